// The workflow family: the workflow manager over the host-call broker, the permission policy
// for actor and command sessions, and the actor callbacks into the run handler, the tool
// mailbox and the gate broker.
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/backup/handlers.h"
#include "internal/agenthost/services.h"
#include "internal/assembly/handler.h"
#include "internal/base/format.h"
#include "internal/base/launch.h"
#include "internal/base/process.h"
#include "internal/base/program_trust.h"
#include "internal/base/scope_exit.h"
#include "internal/engine/command_sandbox.h"
#include "internal/engine/engine.h"
#include "internal/engine/methods/workflow_methods.h"
#include "internal/permission/policy_engine.h"
#include "internal/workflow/manager.h"

namespace molvek::engine {
namespace {

class workflowCaller final : public workflow::HostCaller {
 public:
  explicit workflowCaller(std::shared_ptr<HostRPCBroker> b) : broker_(std::move(b)) {}
  workflow::HostAnswer CallHostTool(const base::Context& ctx, std::string_view owner, std::string_view name,
                                    std::string_view params) override {
    session::HostCallResult r = broker_->CallHostTool(ctx, owner, name, RawJSON(params));
    return {std::move(r.Text), r.Failed, std::move(r.Err)};
  }
  std::optional<std::pair<workflow::Value, std::optional<base::Error>>> CallHostToolResult(
      const base::Context& ctx, std::string_view owner, std::string_view name, std::string_view params) override {
    tools::ExecuteResult r = broker_->CallHostToolResult(ctx, owner, name, RawJSON(params));
    workflow::Value v;
    if (auto text = base::ToJSON(r.result)) {
      if (auto parsed = workflow::parseValue(*text)) v = std::move(*parsed);
    }
    return std::pair{std::move(v), std::move(r.error)};
  }

 private:
  std::shared_ptr<HostRPCBroker> broker_;
};

class workflowPolicy final : public workflow::SessionPolicy {
 public:
  explicit workflowPolicy(std::shared_ptr<permission::Runtime> rt) : rt_(std::move(rt)) {}
  base::Status InheritSessionPolicy(std::string_view parent, std::string_view child,
                                    std::string_view workspace) override {
    if (!rt_ || !rt_->Policy) return {};
    auto b = rt_->Policy->InheritSessionPolicy(std::string(parent), child, workspace);
    if (!b) return std::unexpected(b.error());
    return {};
  }

 private:
  std::shared_ptr<permission::Runtime> rt_;
};

// The run handler's event sink over an actor's sink.
class actorSink final : public assembly::EventSink {
 public:
  explicit actorSink(workflow::AgentSink& s) : s_(s) {}
  base::Status SendEvent(std::string_view event, const RawJSON& data) override {
    return s_.SendEvent(event, data.empty() ? std::string_view("null") : data.view());
  }

 private:
  workflow::AgentSink& s_;
};

// A request's stream sink as the workflow's event sink.
class streamEvents final : public workflow::EventSink {
 public:
  explicit streamEvents(StreamSink& s) : s_(s) {}
  base::Status SendRawEventLine(std::string_view line) override { return s_.SendRawEventLine(line); }

 private:
  StreamSink& s_;
};

// The variables a workflow's command keeps of this program's: its search path (only the
// folders the program rule passes), home and locale. The sandbox puts its own home, caches and
// temporary folder in place of the user's.
std::vector<tools::envPair> commandEnvironment(const std::string& search_path) {
  std::vector<tools::envPair> env{{"PATH", search_path}};
  for (const char* key : {"HOME", "LANG", "LC_ALL", "LC_CTYPE", "TZ"}) {
    if (const char* v = std::getenv(key)) env.push_back({key, v});
  }
  return env;
}

// Starts a workflow's command in the run's sandbox (the one the process tools use, writable
// in the workspace alone, its .git and this program's folders out of reach), found by the one
// program lookup; where the sandbox cannot run, the command does not run.
// One workflow command confined as a run's command is: workspace-write with the workspace as its
// write root (never the run's published artifacts), network through the sandbox's proxy.
class worldCommandConfinement final : public base::Confinement {
 public:
  worldCommandConfinement(std::shared_ptr<tools::CommandSandbox> sandbox, const tools::HiddenFilesFinder& hidden,
                          const workflow::worldCommand& c, std::string search_path)
      : sandbox_(std::move(sandbox)), hidden_(hidden), command_(c), search_path_(std::move(search_path)) {}

  base::Result<base::Confined> Confine(const base::Program& program, const base::SpawnOptions& o) const override {
    // Inside, the program is named as the call named it: the sandbox's own view finds it on the
    // same PATH (a copy the host finds first in a folder the view does not show is passed over).
    const tools::resolvedTarget target{.program = o.argv.empty() ? program.Path() : o.argv[0],
                                       .args = command_.args,
                                       .env = commandEnvironment(search_path_)};
    tools::processContext pc{.cwd = command_.cwd,
                             .workspace = command_.cwd,
                             .extraWorkspaceRoots = command_.write_roots,
                             .wholeEnvironment = true};
    if (hidden_) {
      MOLVEK_ASSIGN_OR_RETURN(pc.hiddenFiles, hidden_(pc));
    }
    const tools::processSandboxPolicy policy{std::string(tools::kSandboxWorkspaceWrite), std::string(tools::kNetworkProxy)};
    MOLVEK_ASSIGN_OR_RETURN(tools::sandboxedCommand wrapped, sandbox_->wrapOSSandbox(target, policy, pc, command_.session));
    base::Confined out{.program = wrapped.program,
                       .argv = {wrapped.program},
                       .env = {},
                       .cleanup = std::move(wrapped.cleanup),
                       .note = std::move(wrapped.note),
                       .ends_descendants = wrapped.endsDescendants,
                       .pass_files = std::move(wrapped.passed)};
    out.argv.insert(out.argv.end(), wrapped.args.begin(), wrapped.args.end());
    for (const tools::envPair& e : wrapped.env) out.env.push_back(e.key + "=" + e.value);
    return out;
  }

 private:
  std::shared_ptr<tools::CommandSandbox> sandbox_;
  tools::HiddenFilesFinder hidden_;
  const workflow::worldCommand& command_;
  std::string search_path_;
};

workflow::CommandLauncher sandboxedLauncher(std::shared_ptr<tools::CommandSandbox> sandbox,
                                            tools::HiddenFilesFinder hidden) {
  return [sandbox, hidden](const base::Context& ctx, const workflow::worldCommand& c,
                   std::size_t max_output) -> base::Result<workflow::worldCommandResult> {
    const char* path = std::getenv("PATH");
    const std::string search_path = base::TrustedSearchPath(path ? path : "");
    MOLVEK_ASSIGN_OR_RETURN(base::Program program, base::Program::Find(c.program, search_path, c.cwd));
    base::SpawnOptions o;
    o.argv = {c.program};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.dir = c.cwd;
    // A sandbox that ends the command's descendants itself turns this off.
    o.reap_descendants = true;
    auto [run_ctx, cancel] = base::WithTimeout(ctx, c.timeout);
    base::ScopeExit stop([cancel = cancel] { cancel(); });
    auto ran = base::LaunchAndWait(run_ctx, program,
                                   base::Place::Sandbox(std::make_shared<worldCommandConfinement>(sandbox, hidden, c, search_path)),
                                   std::move(o), max_output);
    if (!ran) {
      if (run_ctx.Err() && !ctx.Err()) {
        return base::Unexpected(base::Sprintf("the command ran past its time limit of %d ms", c.timeout.count()));
      }
      return std::unexpected(ran.error());
    }
    const int code = ran->status.signal != 0 ? 128 + ran->status.signal : ran->status.code;
    return workflow::worldCommandResult{.exit_code = code,
                                        .out = std::move(ran->out),
                                        .err = std::move(ran->err),
                                        .out_over = ran->out_truncated,
                                        .err_over = ran->err_truncated};
  };
}

// The manager of each engine, held weakly: the method table owns it, so it lives exactly as
// long as the engine's handlers.
std::mutex managers_mu;
std::map<const Engine*, std::weak_ptr<workflow::Manager>>& managers() {
  static auto* m = new std::map<const Engine*, std::weak_ptr<workflow::Manager>>();
  return *m;
}

}  // namespace

std::shared_ptr<workflow::Manager> WorkflowManager(const Engine& e) {
  std::lock_guard lock(managers_mu);
  auto& m = managers();
  auto it = m.find(&e);
  if (it == m.end()) return nullptr;
  auto got = it->second.lock();
  if (!got) m.erase(it);
  return got;
}

void RegisterWorkflowMethods(Engine& e) {
  if (!e.IsLocal() || !e.HostRPC()) return;
  std::shared_ptr<workflow::SessionPolicy> policy;
  if (e.Policy()) policy = std::make_shared<workflowPolicy>(e.Policy());
  std::shared_ptr<workflow::AgentBackend> agent;
  if (e.AgentHost()) {
    agent = std::make_shared<workflow::AgentBackend>();
    assembly::Handler* runner = &e.RunHandler();
    agent->Run = [runner](const base::Context& ctx, const protocol::Request& req, workflow::AgentSink& sink) {
      actorSink s(sink);
      return runner->HandleAgentRun(ctx, req, &s);
    };
    std::weak_ptr<tools::MailboxBroker> mailbox = e.Mailbox();
    agent->DeliverTool = [mailbox](std::string_view id, const workflow::Value& result) {
      auto mb = mailbox.lock();
      if (!mb) return false;
      tools::ToolResult r;
      if (!base::FromJSON(workflow::toJSON(result), r)) return false;
      return mb->Deliver(id, std::move(r));
    };
    std::weak_ptr<agenthost::Services> host = e.AgentHost();
    agent->RespondGate = [host](const workflow::Value& reply) -> base::Status {
      auto services = host.lock();
      if (!services || !services->Gate) return base::Unexpected("tool gate unavailable");
      protocol::Request req;
      req.Method = "tool.gate.respond";
      req.Params = RawJSON(workflow::toJSON(reply));
      protocol::Response resp = services->Gate->HandleRespond(req);
      if (resp.Error) return base::Unexpected(resp.Error->Message);
      return {};
    };
  }
  // The method table holds the one manager for the engine's life.
  auto manager = std::make_shared<workflow::Manager>(std::make_shared<workflowCaller>(e.HostRPC()), policy, agent);
  manager->data_dir = e.DataDir();
  // A workflow's command hides of its folders what a run's command hides. The method table,
  // and so the launcher, lives no longer than the engine.
  manager->launch_command = sandboxedLauncher(
      tools::sandbox::NewCommandSandbox(programFolders(e.SessionManager(), e.DataDir()), sandboxSweepDir(e.DataDir()),
                                        e.Checkpoints() ? backup::KeepOriginalsIn(e.Checkpoints()) : nullptr, true,
                                        commandMergeTold(e)),
      commandHiddenFiles([&e]() -> std::shared_ptr<const permission::Engine> {
        const std::shared_ptr<permission::Runtime>& rt = e.Policy();
        return rt ? rt->Policy : nullptr;
      }));
  manager->principal_of = [](const base::Context& ctx) { return CallbackScopeFrom(ctx).Principal; };
  {
    std::lock_guard lock(managers_mu);
    auto& m = managers();
    // Entries of engines that are gone are dropped here, so the map stays as small as the
    // number of live engines.
    std::erase_if(m, [](const auto& kv) { return kv.second.expired(); });
    m[&e] = manager;
  }
  for (const workflow::MethodEntry& m : workflow::Methods) {
    e.Register({.Name = std::string(m.name),
                .Cancellable = m.cancellable,
                .Handler = [manager](const base::Context& ctx, const protocol::Request& req, StreamSink& sink) {
                  streamEvents events(sink);
                  return manager->Handle(ctx, &events, req);
                }});
  }
}

}  // namespace molvek::engine
