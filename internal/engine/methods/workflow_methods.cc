// The workflow family: the workflow manager over the host-call broker, the permission policy
// for actor and command sessions, and the actor callbacks into the run handler, the tool
// mailbox and the gate broker.
#include <map>
#include <mutex>

#include "internal/agenthost/services.h"
#include "internal/assembly/handler.h"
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
