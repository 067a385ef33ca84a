// The hook and plugin families of a local engine: the names of hooks::Methods served by
// hooks::Handle. A configuration file named by the caller must lie in this process's data
// folders: the methods write hook and plugin state into it and read hooks and plugins beside it.
// Without one they use the engine's own configuration file, the one its runs read.
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/hooks/action_runner.h"
#include "internal/hooks/methods.h"
#include "internal/legacycodec/write.h"
#include "internal/session/storage_migration.h"

namespace molvek::engine {

namespace {

// The largest configuration file a caller may name; the store reads no more.
constexpr std::size_t kMaxNamedConfigBytes = 64u << 20;

// The refusal of a config_path outside the data folders, or of one that is not an existing
// regular file (opened without blocking, so a FIFO answers at once; a missing file is never
// made from the template there); none when the path may be used.
std::optional<protocol::Response> refusedConfigPath(const session::Manager* sessions, const protocol::Request& req) {
  const std::optional<legacycodec::Object> params = hooks::requestParams(req.Params.view());
  const legacycodec::Any* path = params ? params->Find("config_path") : nullptr;
  if (!path || !path->AsString()) return std::nullopt;
  const std::string& named = *path->AsString();
  if (sessions && !session::PathWithinRoots(named, sessions->MigrationRoots())) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                   base::Sprintf("config_path is outside the known data folders: %s", named));
  }
  if (!base::OpenCallerFile(named, kMaxNamedConfigBytes)) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                   base::Sprintf("config_path %s is not an existing regular file", named));
  }
  return std::nullopt;
}

// The request with config_path set to the engine's configuration file when it names none, so
// that these methods and the engine's runs read and write one file.
protocol::Request withDefaultConfigPath(const protocol::Request& req, std::string_view data_dir) {
  if (base::TrimSpace(data_dir).empty()) return req;
  std::optional<legacycodec::Object> params = hooks::requestParams(req.Params.view());
  if (params && params->Contains("config_path")) return req;
  // No parameters at all stay so where a method needs some: it refuses them as missing.
  if (!params && !req.Method.ends_with(".list") && req.Method != "plugins.run-action") return req;
  if (!params) params.emplace();
  const std::string path = config::DefaultConfigPath(data_dir);
  // The engine's own file is made from the template when missing, as the default file always
  // was; the action runner reads only files that exist.
  if (req.Method == "plugins.run-action" && !base::Stat(path)) (void)config::Store(path).Load();
  params->Set("config_path", legacycodec::Any(path));
  protocol::Request out = req;
  out.Params = base::RawJSON(legacycodec::ToString(legacycodec::Any(std::move(*params))));
  return out;
}

}  // namespace

protocol::Response Engine::handleHooksRequest(const base::Context& ctx, const protocol::Request& req) const {
  if (auto refused = refusedConfigPath(session_mgr_.get(), req)) return *refused;
  return hooks::Handle(ctx, withDefaultConfigPath(req, data_dir_));
}

void Engine::registerCronHooksWeixin() {
  registerCronMethods();
  for (std::string_view name : hooks::Methods) {
    Register({.Name = std::string(name),
              .Handler = [this](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                return handleHooksRequest(ctx, req);
              }});
  }
  registerRunAction();
}

void Engine::registerRunAction() {
  Register({.Name = "plugins.run-action",
            .Cancellable = true,
            .Handler = [this](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
              if (!IsLocal()) return hooks::RunActionWithOptions(ctx, req, nullptr, {.Stateless = true});
              if (auto refused = refusedConfigPath(session_mgr_.get(), req)) return *refused;
              return hooks::RunActionWithOptions(ctx, withDefaultConfigPath(req, data_dir_), nullptr, {});
            }});
}

}  // namespace molvek::engine
