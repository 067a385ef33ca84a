// The hook and plugin families of a local engine: the names of hooks::Methods served by
// hooks::Handle. A configuration file named by the caller must lie in this process's data
// folders: the methods write hook and plugin state into it and read hooks and plugins beside it.
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/hooks/methods.h"
#include "internal/session/storage_migration.h"

namespace molvek::engine {

protocol::Response Engine::handleHooksRequest(const base::Context& ctx, const protocol::Request& req) const {
  if (std::optional<legacycodec::Object> params = hooks::requestParams(req.Params.view())) {
    const legacycodec::Any* path = params->Find("config_path");
    if (path && path->AsString() && session_mgr_ &&
        !session::PathWithinRoots(*path->AsString(), session_mgr_->MigrationRoots())) {
      return protocol::ErrorResponse(
          req.ID, protocol::ErrInvalidParams,
          base::Sprintf("config_path is outside the known data folders: %s", *path->AsString()));
    }
  }
  return hooks::Handle(ctx, req);
}

void Engine::registerCronHooksWeixin() {
  // The scheduled-job family and plugins.run-action join here with their managers.
  for (std::string_view name : hooks::Methods) {
    Register({.Name = std::string(name),
              .Handler = [this](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                return handleHooksRequest(ctx, req);
              }});
  }
}

}  // namespace molvek::engine
