#include "internal/engine/methods/registry_methods.h"

#include <string>

#include "internal/engine/engine.h"
#include "internal/registry/manager.h"

namespace molvek::engine {

std::shared_ptr<registry::Manager> NewRegistryManager(Engine& engine) {
  if (!engine.HostRPC()) return nullptr;
  return std::make_shared<registry::Manager>(engine.HostRPC().get());
}

std::shared_ptr<registry::Manager> RegisterRegistryMethods(Engine& engine) {
  std::shared_ptr<registry::Manager> m = engine.RegistryManager() ? engine.RegistryManager() : NewRegistryManager(engine);
  if (!m) return nullptr;
  auto reg = [&engine, m](std::string name, protocol::Response (registry::Manager::*handle)(
                                                const base::Context&, const protocol::Request&)) {
    engine.Register({.Name = std::move(name),
                     .Handler = [m, handle](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                       return ((*m).*handle)(ctx, req);
                     }});
  };
  engine.Register({.Name = "registry.configure",
                   .Handler = [&engine, m](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                     if (auto refused = engine.RefusedStoreRoot(req)) return *refused;
                     return m->HandleConfigure(ctx, req);
                   }});
  reg("registry.status", &registry::Manager::HandleStatus);
  reg("registry.list_created_by_session", &registry::Manager::HandleListCreatedBySession);
  return m;
}

}  // namespace molvek::engine
