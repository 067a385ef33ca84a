#include "internal/engine/methods/checkpoint_methods.h"

#include "internal/backup/handlers.h"
#include "internal/engine/engine.h"

namespace molvek::engine {

void RegisterCheckpointMethods(Engine& engine, std::shared_ptr<backup::Manager> manager) {
  auto reg = [&engine](std::string_view name, auto handle) {
    engine.Register({.Name = std::string(name),
                     .Handler = [handle = std::move(handle)](const base::Context& ctx, const protocol::Request& req,
                                                             StreamSink&) { return handle(ctx, req); }});
  };
  reg(backup::kMethodBeginTurn,
      [manager](const base::Context& ctx, const protocol::Request& req) { return manager->HandleBeginTurn(ctx, req); });
  reg(backup::kMethodRollback,
      [manager](const base::Context& ctx, const protocol::Request& req) { return manager->HandleRollback(ctx, req); });
  reg(backup::kMethodListTurns,
      [manager](const base::Context& ctx, const protocol::Request& req) { return manager->HandleListTurns(ctx, req); });
}

tools::BackupResolver backupResolver(std::shared_ptr<backup::Manager> manager) {
  return [manager = std::move(manager)](std::string_view workspace) -> std::shared_ptr<tools::FileBackup> {
    if (workspace.empty()) return nullptr;
    return manager->Lookup(workspace);
  };
}

}  // namespace molvek::engine
