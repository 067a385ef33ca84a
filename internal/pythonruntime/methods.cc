#include "internal/pythonruntime/methods.h"

#include "internal/base/path.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::pythonruntime {
namespace {

struct SnapshotReply {
  std::optional<PythonRuntimeSnapshot> snapshot;
};
struct AbandonReply {
  bool ok = true;
};

}  // namespace
}  // namespace molvek::pythonruntime

template <>
struct molvek::base::JsonFields<molvek::pythonruntime::SnapshotReply> {
  using T = molvek::pythonruntime::SnapshotReply;
  static constexpr std::string_view kName = "pythonruntime.SnapshotReply";
  static constexpr auto kFields = std::make_tuple(JsonField("snapshot", &T::snapshot));
};
template <>
struct molvek::base::JsonFields<molvek::pythonruntime::AbandonReply> {
  using T = molvek::pythonruntime::AbandonReply;
  static constexpr std::string_view kName = "pythonruntime.AbandonReply";
  static constexpr auto kFields = std::make_tuple(JsonField("ok", &T::ok));
};

namespace molvek::pythonruntime {

std::string requestString(const protocol::Request& req, std::string_view key) {
  auto members = tools::JSONObject(req.Params.str());
  if (!members) return "";
  auto it = members->find(key);
  if (it == members->end()) return "";
  return tools::RawString(it->second).value_or("");
}

protocol::Response HandlePythonRuntime(Runtime& runtime, const protocol::Request& req) {
  std::string cwd = requestString(req, "cwd");
  if (cwd.empty()) cwd = base::Getwd().value_or(".");
  const std::string workspace = requestString(req, "workspace");
  const std::string runtime_cwd = requestString(req, "runtime_cwd");
  std::string scope = requestString(req, "runtime_scope");
  if (scope != kScopeWorkspace && scope != kScopeSessionScratch) scope = kScopeAuto;

  std::string_view name = req.Method;
  if (name.starts_with("python-runtime.")) name.remove_prefix(std::string_view("python-runtime.").size());
  if (name == "status") {
    return protocol::OKResponse(req.ID,
                                SnapshotReply{runtime.PythonRuntimeStatus(cwd, workspace, runtime_cwd, scope)});
  }
  if (name == "prepare") {
    auto snap = runtime.StartPythonRuntimePrewarm(cwd, workspace, runtime_cwd, scope);
    if (!snap) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, snap.error().Message());
    return protocol::OKResponse(req.ID, SnapshotReply{std::move(*snap)});
  }
  if (name == "abandon") {
    runtime.AbandonPythonRuntimePrewarm(cwd, workspace, runtime_cwd, scope);
    return protocol::OKResponse(req.ID, AbandonReply{});
  }
  return protocol::ErrorResponse(req.ID, protocol::ErrUnknownMethod, "unknown python-runtime method: " + req.Method);
}

}  // namespace molvek::pythonruntime
