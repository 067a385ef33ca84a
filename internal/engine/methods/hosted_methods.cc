/*
 * Registers the agent-host methods; each handler gathers what its agenthost or assembly function
 * needs and passes the request on. The mailbox, session manager and steer registry are captured as
 * weak pointers and locked at each call, so a registered handler does not keep them alive between
 * calls. Version and data folder are copied once, at registration.
 */
#include "internal/engine/methods/hosted_methods.h"

#include "internal/agenthost/hosted_capabilities.h"
#include "internal/agenthost/hosted_run.h"
#include "internal/agenthost/services.h"
#include "internal/assembly/agent_compact.h"
#include "internal/engine/engine.h"
#include "internal/provider/driver.h"
#include "internal/tools/mailbox.h"

namespace molvek::engine {

void RegisterAgentHostMethods(Engine& e) {
  // The steer registry below is read through AgentHost() as well, so this check must come before
  // it.
  if (!e.AgentHost()) return;
  std::weak_ptr<tools::MailboxBroker> mailbox = e.Mailbox();
  e.Register({.Name = "hosted.run",
              .Streaming = true,
              .Cancellable = true,
              .Handler = [mailbox](const base::Context& ctx, const protocol::Request& req, StreamSink& sink) {
                // The adapter lives in this frame and is passed by pointer, so it must not be used
                // after HandleHostedRun returns.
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

  // Compaction reads and writes only folders the session manager knows and a configuration
  // file inside the data folder.
  std::weak_ptr<session::Manager> sessions = e.SessionManager();
  const std::string data_dir = e.DataDir();
  e.Register({.Name = "agent.compact",
              .Handler = [sessions, data_dir](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                // mgr holds the manager for the whole call. CheckPaths captures mgr and data_dir
                // by reference, so deps must not outlive this call.
                std::shared_ptr<session::Manager> mgr = sessions.lock();
                assembly::CompactDeps deps{
                    .Store = assembly::NewManagerCompactStore(mgr),
                    .DataDir = data_dir,
                    .Streamer = provider::NewDriver(),
                    .ResolveSystemPrompt = assembly::ResolveSystemPromptFromParams,
                    .CheckPaths = [&mgr, &data_dir](const base::RawJSON& params,
                                                    const assembly::RawParamMap& raw) -> base::Status {
                      // Without a manager the folder check is skipped, while the configuration
                      // path is checked either way.
                      if (mgr) MOLVEK_RETURN_IF_ERROR(mgr->CheckClientDirs(params));
                      return assembly::checkCompactConfigPath(raw, data_dir);
                    }};
                return assembly::HandleCompact(ctx, deps, req);
              }});

  // A steer reaches only the runs of the caller's own principal; without a registry every
  // target is unknown.
  std::weak_ptr<agenthost::SteerRegistry> steer = e.AgentHost()->Steer;
  e.Register({.Name = "agent.steer",
              .Handler = [steer](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                // reg stays a named local so that the raw pointer is good until HandleSteer
                // returns; it is null once the registry has gone. The principal comes from the
                // call's context, not from the request's parameters.
                auto reg = steer.lock();
                return agenthost::HandleSteer(reg.get(), req, CallbackScopeFrom(ctx).Principal);
              }});
}

}  // namespace molvek::engine
