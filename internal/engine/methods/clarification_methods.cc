#include "internal/engine/methods/clarification_methods.h"

#include "internal/engine/engine.h"
#include "internal/tools/collab/clarification.h"

namespace molvek::engine {

void RegisterClarificationMethods(Engine& engine) {
  std::shared_ptr<tools::ClarificationBroker> broker = tools::SharedClarificationBroker();
  engine.Register({.Name = std::string(tools::kClarificationRespondMethod),
                   .Handler = [broker](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                     return tools::HandleClarificationRespond(ctx, *broker, req);
                   }});
  engine.Register({.Name = std::string(tools::kClarificationListPendingMethod),
                   .Handler = [broker](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                     return tools::HandleClarificationListPending(ctx, *broker, req);
                   }});
}

}  // namespace molvek::engine
