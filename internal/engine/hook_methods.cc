// The hook and plugin families of a local engine: the names of hooks::Methods served by
// hooks::Handle. A configuration file named by the caller must lie in this process's data
// folders: the methods write hook and plugin state into it and read hooks and plugins beside it.
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/hooks/action_runner.h"
#include "internal/hooks/methods.h"
#include "internal/session/storage_migration.h"

namespace molvek::engine {

namespace {

// The refusal of a config_path outside the data folders, none when the path may be used.
std::optional<protocol::Response> foreignConfigPath(const session::Manager* sessions, const protocol::Request& req) {
  if (std::optional<legacycodec::Object> params = hooks::requestParams(req.Params.view())) {
    const legacycodec::Any* path = params->Find("config_path");
    if (path && path->AsString() && sessions &&
        !session::PathWithinRoots(*path->AsString(), sessions->MigrationRoots())) {
      return protocol::ErrorResponse(
          req.ID, protocol::ErrInvalidParams,
          base::Sprintf("config_path is outside the known data folders: %s", *path->AsString()));
    }
  }
  return std::nullopt;
}

}  // namespace

protocol::Response Engine::handleHooksRequest(const base::Context& ctx, const protocol::Request& req) const {
  if (auto refused = foreignConfigPath(session_mgr_.get(), req)) return *refused;
  return hooks::Handle(ctx, req);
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
              if (auto refused = foreignConfigPath(session_mgr_.get(), req)) return *refused;
              return hooks::RunActionWithOptions(ctx, req, nullptr, {});
            }});
}

}  // namespace molvek::engine
