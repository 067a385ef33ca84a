#include "internal/engine/hosted_methods.h"

#include "internal/agenthost/hosted_capabilities.h"
#include "internal/agenthost/hosted_run.h"
#include "internal/agenthost/services.h"
#include "internal/engine/engine.h"
#include "internal/tools/mailbox.h"

namespace molvek::engine {

void RegisterAgentHostMethods(Engine& e) {
  if (!e.AgentHost()) return;
  std::weak_ptr<tools::MailboxBroker> mailbox = e.Mailbox();
  e.Register({.Name = "hosted.run",
              .Streaming = true,
              .Cancellable = true,
              .Handler = [mailbox](const base::Context& ctx, const protocol::Request& req, StreamSink& sink) {
                agenthost::EventSinkOf<StreamSink> events(sink);
                return agenthost::HandleHostedRun(ctx, &events, {.Mailbox = mailbox.lock()}, req);
              }});
  const std::string version = e.Version();
  e.Register({.Name = "hosted.capabilities",
              .Handler = [version](const base::Context&, const protocol::Request& req, StreamSink&) {
                return agenthost::HandleHostedCapabilities(req, version);
              }});
  e.Register({.Name = "agent.run.capabilities",
              .Handler = [version](const base::Context&, const protocol::Request& req, StreamSink&) {
                return agenthost::HandleAgentRunCapabilities(req, version);
              }});
  if (!e.IsLocal()) return;

  // A steer reaches only the runs of the caller's own principal; without a registry every
  // target is unknown.
  std::weak_ptr<agenthost::SteerRegistry> steer = e.AgentHost()->Steer;
  e.Register({.Name = "agent.steer",
              .Handler = [steer](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                auto reg = steer.lock();
                return agenthost::HandleSteer(reg.get(), req, CallbackScopeFrom(ctx).Principal);
              }});
}

}  // namespace molvek::engine
