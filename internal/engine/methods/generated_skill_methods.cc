/*
 * Puts the skills.generated.* methods into the engine's table, each forwarding its request to one
 * member function of a single shared handler. The handler and the manager it points to sit in one
 * shared object that each registered closure holds, so neither can go while a closure remains. A
 * null manager registers nothing.
 */
#include "internal/engine/methods/generated_skill_methods.h"

#include <string>

#include "internal/engine/engine.h"
#include "internal/genskills/handler.h"
#include "internal/registry/manager.h"

namespace molvek::engine {

void RegisterGeneratedSkillMethods(Engine& engine, std::shared_ptr<registry::Manager> manager) {
  if (!manager) return;
  // The handler keeps a plain pointer; the shared one keeps the manager alive with it.
  struct Bound {
    std::shared_ptr<registry::Manager> manager;
    genskills::Handler handler;
  };
  // manager is copied, not moved: braces are evaluated left to right, so moving it into the first
  // member would leave manager.get() null for the handler.
  auto bound = std::make_shared<Bound>(Bound{manager, genskills::Handler(manager.get())});
  auto reg = [&engine, bound](std::string name, protocol::Response (genskills::Handler::*handle)(
                                                    const base::Context&, const protocol::Request&)) {
    engine.Register({.Name = std::move(name),
                     .Handler = [bound, handle](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                       return (bound->handler.*handle)(ctx, req);
                     }});
  };
  reg("skills.generated.list", &genskills::Handler::HandleList);
  reg("skills.generated.read", &genskills::Handler::HandleRead);
  reg("skills.generated.write", &genskills::Handler::HandleWrite);
  reg("skills.generated.disable", &genskills::Handler::HandleDisable);
  reg("skills.generated.rollback", &genskills::Handler::HandleRollback);
}

}  // namespace molvek::engine
