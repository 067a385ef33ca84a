// Feeds arbitrary command lines to the command analysis and the classification of a command
// tool call: neither may crash, hang or break its own invariants.
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/permission/classify.h"
#include "internal/permission/command_analysis.h"

namespace {

using namespace molvek::permission;

// A file system of one workspace folder, so runs never touch the real one.
molvek::base::Result<std::string> FakeResolve(const std::string& path) {
  if (path == "/ws" || path.starts_with("/ws/")) return path;
  if (path == "/") return path;
  return molvek::base::Unexpected("lstat " + path + ": no such file or directory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view command(reinterpret_cast<const char*>(data), size);
  if (MaskQuotedOperators(command).size() != command.size()) std::abort();
  (void)StripShellQuoting(command);
  (void)CommandPrograms(command);
  auto writes = redirectWrites(command, "/ws");
  if (!writes.reason.empty() && !writes.targets.empty()) std::abort();
  for (const auto& t : writes.targets) {
    if (t.empty() || t.front() != '/') std::abort();
  }
  for (std::string_view tool : {"run_shell", "run_process"}) {
    ClassifyRiskInput in;
    in.Tool = std::string(tool);
    in.Params = boost::json::object{{"command", command}};
    in.WorkspaceRoot = "/ws";
    in.RiskLevel = "standard";
    in.ConfirmationLevel = "standard";
    in.EvalSymlinks = FakeResolve;
    PermissionRisk r = ClassifyPermissionRisk(in);
    if (r.Risk == kRiskHigh ? r.Reason.empty() : (r.Risk != kRiskLow || r.Kind.empty())) std::abort();
  }
  return 0;
}
