// The run handler: every agent run of the process (agent.run, agent.start, agent.chat, and the
// runs of later callers) is assembled from its request and carried to its end here. The
// engine builds one Handler from HandlerOptions and binds the run-entry methods to it.
//
//   assembly::HandlerOptions o;
//   o.DataDir = dir, o.SessionStore = store, o.RunLifecycle = coord;
//   auto h = assembly::NewHandler(std::move(o));
//   protocol::Response r = h->HandleAgentRun(ctx, req, &sink);   // events go to sink
//
// The interfaces declared here are implemented elsewhere: the engine's run coordinator is the
// RunLifecycleRegistrar, the front ends' stream sinks are EventSinks, the session manager is the
// SessionStore.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/run_options.h"
#include "internal/assembly/run_types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/kernel/event.h"
#include "internal/protocol/envelope.h"

namespace molvek::agenthost {
struct ChildAssembly;
}

namespace molvek::memory {
class Manager;
}

namespace molvek::channels::feishu {
class Pool;
class PendingConfirmStore;
}  // namespace molvek::channels::feishu

namespace molvek::assembly {

// The handle a registered run keeps until it ends.
class RunDrainHandle {
 public:
  virtual ~RunDrainHandle() = default;
  // Raised once when a drain reaches the run.
  virtual base::Signal DrainCh() const = 0;
  virtual std::string DrainReason() const = 0;
  // Records how the run ended and removes it from the coordinator.
  virtual void Finish(std::string_view end_reason, bool waiting_approval, std::string_view final_status) = 0;
  virtual bool IsWaitingApproval() const = 0;
  virtual void SetWaitingApproval(bool waiting) = 0;
};

class RunLifecycleRegistrar {
 public:
  virtual ~RunLifecycleRegistrar() = default;
  virtual base::Result<std::shared_ptr<RunDrainHandle>> RegisterRun(ActiveRunMeta meta, base::CancelFunc cancel) = 0;
};

// Where a run's events go. data is the event's value as JSON; empty means no data.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual base::Status SendEvent(std::string_view event, const RawJSON& data) = 0;
};

// Offered by sinks that can run work after the request's terminal reply; asked for with
// dynamic_cast at run time.
class AfterResponseSink {
 public:
  virtual ~AfterResponseSink() = default;
  virtual void AfterResponse(std::function<void()> fn) = 0;
};

struct RunLifecycleEvent {
  std::string SessionID;
  std::string SessionsDir;
  bool Finished = false;
  std::string EndReason;
  std::string LastAssistantText;
};

// The process's options for every run (each run's assembly gets them whole), and what the
// request path asks once per request or keeps for itself.
struct HandlerOptions : RunOptions {
  std::function<std::string()> DefaultWorkspace;  // called once per request
  // Further folders a local run's tools treat as workspace; called once per request.
  std::function<std::vector<std::string>()> ExtraWorkspaceRoots;
  EventCallback OnRunEvent;  // receives hook.started and hook.completed first
  // The run coordinator; it outlives the handler. None: runs are not registered.
  RunLifecycleRegistrar* RunLifecycle = nullptr;
  std::function<std::string()> ProcessEpoch;  // called once per request
  std::function<void(const base::Context&, const RunLifecycleEvent&)> OnRunLifecycle;
  // The memory manager of context_assembly runs, asked once per request; none: no manager.
  std::function<std::shared_ptr<memory::Manager>()> Memory;
  // The Feishu adapter pool and pending confirmations, asked once per request (the engine
  // makes them after the handler); none: no run gets the Feishu tools.
  std::function<std::shared_ptr<channels::feishu::Pool>()> FeishuPool;
  std::function<std::shared_ptr<channels::feishu::PendingConfirmStore>()> FeishuPending;
};

struct AssembleOptions;

class Handler {
 public:
  explicit Handler(HandlerOptions options);
  // Joins the tool calls that outlived their time-out: they may still use the services the
  // handler was given, which its owner destroys after it.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const HandlerOptions& Options() const { return opts_; }

  // agent.run: the result object as the terminal answer. sink may be null (events dropped).
  protocol::Response HandleAgentRun(const base::Context& ctx, const protocol::Request& req, EventSink* sink);
  // agent.start: the same, marked as the headless start entry.
  protocol::Response HandleAgentStart(const base::Context& ctx, const protocol::Request& req, EventSink* sink);

  struct ChatAnswer {
    protocol::Response Response;
    bool Suppress = false;  // the run was carried out: no terminal line is written
  };
  // agent.chat: results reach the caller through the sink's events only.
  ChatAnswer HandleAgentChat(const base::Context& ctx, const protocol::Request& req, EventSink* sink);

  // A child run (a sub-agent run in place) assembled with this handler's folders, services and
  // policies; the request id is also its recovery id, and its events reach emit encoded.
  base::Result<agenthost::ChildAssembly> AssembleChildRun(
      const base::Context& ctx, std::string_view params, const std::string& request_id,
      std::function<base::Status(std::string_view event, const RawJSON& data)> emit) const;

 private:
  AssembleOptions assembleOptions(const std::string& request_id, const std::string& recovery_run_id,
                                         std::function<base::Status(std::string_view, const kernel::EventValue&)> emit,
                                         bool start_entry) const;
  ChatAnswer executeRun(const base::Context& ctx, const protocol::Request& req, EventSink* sink, bool terminal,
                        bool start_entry);
  // The run executeRun carries out: the executor's steps, each a stage of the run.
  struct runExecution;

  HandlerOptions opts_;
  std::shared_ptr<base::TaskGroup> late_tool_calls_ = std::make_shared<base::TaskGroup>();
};

std::unique_ptr<Handler> NewHandler(HandlerOptions options);

// "run-" and 16 lower-case hexadecimal digits of 8 random bytes.
std::string newRecoveryRunID();

// Empty when the parameters are acceptable for a headless agent.run; "missing params" or
// "agent.run requires params.session_id" otherwise.
std::string HeadlessAgentRunParamsError(const RawJSON& params);

}  // namespace molvek::assembly
