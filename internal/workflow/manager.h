// The host side of the durable workflow runtime: the workflow method table and its handler,
// the registry of runs executing in this process, run views read with dead-run detection,
// the worker process that runs a script and the receiving loop that serves it, model actors,
// native workspace reads and delivery recovery.
//
//   auto m = std::make_shared<Manager>(caller, policy, agent);
//   protocol::Response r = m->Handle(ctx, &sink, req);   // any of the methods
//   auto [events, unsubscribe] = m->SubscribeEvents(0);  // "workflow.event" notices
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/task_group.h"
#include "internal/protocol/envelope.h"
#include "internal/workflow/params.h"
#include "internal/workflow/value.h"

namespace re2 {
class RE2;
}

namespace molvek::workflow {

class store;

// A run folder a request names and the journal of its state folder, opened beneath the folder
// judged for it; st is null where no journal is there (nothing was made to find out).
struct scopedRun {
  std::string dir;
  std::unique_ptr<store> st;
};

// What the desktop host answered to one host call.
struct HostAnswer {
  std::string text;
  bool is_error = false;
  std::optional<base::Error> err;
};

// The host-call broker as the workflow sees it. The tool-result form answers the JSON form of
// a tool result ({content, outcome, ...}); a caller without it answers nullopt.
class HostCaller {
 public:
  virtual ~HostCaller() = default;
  virtual HostAnswer CallHostTool(const base::Context& ctx, std::string_view owner, std::string_view name,
                                  std::string_view params_json) = 0;
  virtual std::optional<std::pair<Value, std::optional<base::Error>>> CallHostToolResult(
      const base::Context& ctx, std::string_view owner, std::string_view name, std::string_view params_json) {
    (void)ctx, (void)owner, (void)name, (void)params_json;
    return std::nullopt;
  }
};

class SessionPolicy {
 public:
  virtual ~SessionPolicy() = default;
  virtual base::Status InheritSessionPolicy(std::string_view parent, std::string_view child,
                                            std::string_view workspace) = 0;
};

// Receives the events of one actor's agent run (data as JSON text).
class AgentSink {
 public:
  virtual ~AgentSink() = default;
  virtual base::Status SendEvent(std::string_view name, std::string_view data_json) = 0;
};

// The requester's event stream: one finished event line per call.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual base::Status SendRawEventLine(std::string_view line) = 0;
};

// One command a workflow runs on this host: its program and words, in the run's folder, which
// with write_roots is all it may write.
struct worldCommand {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> write_roots;
  std::chrono::milliseconds timeout{300000};
  std::string session;  // the run's command session
};
// How it ended: its exit code and its streams, each cut at max_output bytes (over when cut).
struct worldCommandResult {
  int exit_code = 0;
  std::string out;
  std::string err;
  bool out_over = false;
  bool err_over = false;
};
// Starts a workflow's command in the run's sandbox: the only way one starts on this host. A
// command that could not start, or that outlived its time, is the error.
using CommandLauncher =
    std::function<base::Result<worldCommandResult>(const base::Context&, const worldCommand&, std::size_t max_output)>;

// The engine's callbacks for model actors. The tool result goes as its JSON form.
struct AgentBackend {
  std::function<protocol::Response(const base::Context&, const protocol::Request&, AgentSink&)> Run;
  std::function<bool(std::string_view execution_id, const Value& tool_result)> DeliverTool;
  std::function<base::Status(const Value& reply)> RespondGate;
};

struct MethodEntry {
  std::string_view name;
  bool cancellable;
};
// The workflow methods with their cancellable flags.
extern const std::vector<MethodEntry> Methods;

// The fixed capabilities document (197 bytes).
extern const std::string_view kCapabilities;
// The capabilities text of the HTTP routes (269 bytes): the document with the HTTP API and the
// native host operations.
extern const std::string_view kCapabilitiesHTTP;

struct Event {
  std::string Name;
  std::string Payload;
};
using EventQueue = std::shared_ptr<base::Chan<Event>>;

// The worker script every launch hands the runtime.
std::string_view workerScript();

// Lower-case hexadecimal SHA-256 of the bytes.
std::string hexSHA256(std::string_view s);

// Checks a script in a check-only worker: the worker's preview reply, or {ok:false, diagnostics}.
base::Result<Value> validateScript(const base::Context& ctx, const Value& params);

class workerRPC;
struct actorRun;
struct siteTable;
class projection;
class Manager;

// One finished event line on the requester's stream: {data, event, id}, id null without owner.
void sendEventLine(EventSink* sink, std::string_view owner, std::string_view event, const Value& data);

// The parameters of workflow.flowback.drive.
struct flowbackParams {
  std::string StateDir;
  std::string RunID;
  std::string ScopeKey;
  bool Recover = false;
  Value Context;  // the flow context, passed to the host as it is
};
base::Result<flowbackParams> parseFlowbackParams(const Value& v);

// Works off the run's flowback delivery inside the request: returns once it is applied, given
// up for now, or cannot proceed.
base::Status driveFlowback(Manager& m, const base::Context& ctx, std::string_view owner, const flowbackParams& p,
                           EventSink* sink);
// One delivery attempt under a won claim: the host's reply, recorded as applied, or why not.
base::Result<std::string> flowbackAttempt(Manager& m, const base::Context& ctx, std::string_view owner,
                                          const Value& flow_ctx, const Value& view, const Value& scope,
                                          const Value& delivery, store& st);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(std::shared_ptr<HostCaller> caller, std::shared_ptr<SessionPolicy> policy,
          std::shared_ptr<AgentBackend> agent)
      : caller_(std::move(caller)), agent_(std::move(agent)), policy_(std::move(policy)) {
    validate_fn = [](const base::Context& ctx, const Value& p) { return validateScript(ctx, p); };
    prepare_fn = [this](const base::Context& ctx, const Value& p) { return prepare(ctx, p); };
    flowback_fn = [this](const base::Context& ctx, std::string_view owner, const flowbackParams& p,
                         EventSink* sink) { return driveFlowback(*this, ctx, owner, p, sink); };
  }

  protocol::Response Handle(const base::Context& ctx, EventSink* sink, const protocol::Request& req);

  std::pair<EventQueue, std::function<void()>> SubscribeEvents(int buffer);
  void publishEvent(std::string_view name, const Value& value);
  static Value DecorateViewForUI(const Value& view);

  // HTTP adapters.
  std::string_view CapabilitiesHTTP() const { return kCapabilitiesHTTP; }
  // principal: who asks (the HTTP token's name); another principal's run reads as not found.
  base::Result<std::string> ListViewsHTTP(std::string_view state_dir, bool decorate, std::string_view principal);
  base::Result<std::string> GetViewHTTP(std::string_view state_dir, std::string_view run_id, bool decorate,
                                        std::string_view principal);
  base::Result<std::string> CancelHTTP(std::string_view state_dir, std::string_view run_id, std::string_view reason,
                                       std::string_view principal);
  base::Result<std::string> PermissionHTTP(std::string_view body, std::string_view principal);
  base::Result<std::string> EffectsHTTP(std::string_view state_dir, std::string_view run_id, std::string_view principal);
  base::Result<std::string> ResolveEffectHTTP(std::string_view body, std::string_view principal);
  // Validation and preparation; prepare also publishes "draft-prepared".
  base::Result<std::string> ValidateHTTP(const base::Context& ctx, std::string_view body);
  base::Result<std::string> PrepareHTTP(const base::Context& ctx, std::string_view body);

  // Registry.
  base::Status registerRun(const std::string& key, base::CancelFunc cancel, base::Context ctx);
  void releaseRun(const std::string& key);
  bool requestStop(const std::string& key, std::string_view reason);
  std::string decidedStopReason(const std::string& key);

  // The view of the run at dir from st, the journal of its state folder.
  base::Result<Value> readView(store& st, const std::string& dir);
  // No state folder there, or one without a journal, lists as an empty store.
  base::Result<Value> listViews(const std::string& state_dir, std::string_view principal);
  // "workflow run not found" when the run at dir was started by another principal; a run
  // started off HTTP, or by an earlier release, records none and is anyone's.
  base::Status ownedBy(store& st, const std::string& dir, std::string_view principal);
  // ownedBy of a run whose view can be read (the operation refuses the others itself).
  base::Status runOwnedBy(scopedRun& run, std::string_view principal);
  base::Result<Value> storeAction(scopedRun& run, std::string_view action, const Value& params);
  base::Result<bool> cancelDraft(store& st, const Value& params);
  // The effects of a run whose outcome is unknown ({effect_id, record} each), and the user's
  // decision on one of them ("confirm" or "discard") while no worker runs the run.
  base::Result<Value> uncertainEffects(scopedRun& run);
  base::Result<Value> resolveEffect(scopedRun& run, const Value& params);
  // A state folder is made only inside the data folder or the run's workspace (the latter for
  // the requests that make runs), named without ".." or NUL, every piece below that root a
  // folder (no link) of this user's that no other user may write in; a request that makes no
  // run may also name a journal that exists elsewhere. Answers the folder judged, held open:
  // a request that makes runs makes the missing pieces, any other finds nullopt there and
  // makes nothing.
  base::Result<std::optional<base::ConfinedDir>> checkStateDir(std::string_view state_dir, std::string_view workspace,
                                                               bool makes_runs) const;
  // The journal of the state folder checkStateDir judged, opened beneath that folder: made when
  // the request makes runs, otherwise null where there is none.
  base::Result<std::unique_ptr<store>> stateStore(std::string_view state_dir, std::string_view workspace,
                                                  bool makes_runs) const;
  base::Result<Value> hostJSON(const base::Context& ctx, std::string_view owner, std::string_view tool,
                               const Value& value);

  base::Result<Value> execute(const base::Context& ctx, std::string_view owner, const execParams& p, EventSink* sink);
  // Validates an execution request and records the accepted script as a draft run.
  base::Result<Value> prepare(const base::Context& ctx, const Value& params);

  // Used by the receiving loop and the operation tasks of a run.
  base::Result<Value> journal(const base::Context& ctx, std::string_view op, const execParams& p,
                              const std::string& dir, store& st, const Value& data, projection& proj,
                              Value& view);
  base::Result<Value> workerOperation(const base::Context& ctx, std::string_view owner, const execParams& p,
                                      const std::string& dir, actorRun& actors, const siteTable& sites,
                                      std::string_view op, const Value& data);
  // The stages of a world read and of an artifact publication.
  base::Result<Value> worldOperation(const base::Context& ctx, std::string_view owner, const execParams& p,
                                     store& st, const Value& data);
  base::Result<Value> artifactOperation(const base::Context& ctx, std::string_view owner, const execParams& p,
                                        store& st, const std::string& dir, const Value& data);

  // Test seams: the validation, preparation and flowback bodies (validateScript, prepare and
  // driveFlowback unless replaced).
  std::function<base::Result<Value>(const base::Context&, const Value&)> validate_fn;
  std::function<base::Result<Value>(const base::Context&, const Value&)> prepare_fn;
  std::function<base::Status(const base::Context&, std::string_view owner, const flowbackParams&, EventSink*)>
      flowback_fn;
  // The clock the flowback driver waits and reads the time with.
  const base::Clock* clock = &base::SystemClock();
  // How long a starting execute retries a run.lock that a view reader briefly holds.
  std::chrono::milliseconds lock_retry{250};
  // The data folder of the engine; empty, state folders are made only in a run's workspace.
  std::string data_dir;
  // Where a run with native host operations starts its commands (the engine's sandbox); unset,
  // its commands go to the desktop host as every other run's do.
  CommandLauncher launch_command;
  // Who a request's context speaks for (the HTTP token's name); unset, everyone is "".
  std::function<std::string(const base::Context&)> principal_of;
  std::string principalOf(const base::Context& ctx) const { return principal_of ? principal_of(ctx) : std::string(); }

  HostCaller* caller() const { return caller_.get(); }
  AgentBackend* agent() const { return agent_.get(); }
  SessionPolicy* policy() const { return policy_.get(); }

 private:
  struct activeRun {
    base::Context ctx;
    base::CancelFunc cancel;
    std::string stopReason;
  };
  struct eventSub {
    EventQueue ch;
    std::shared_mutex mu;
    bool closed = false;
  };
  struct flowbackDelivery;
  friend base::Status driveFlowback(Manager&, const base::Context&, std::string_view, const flowbackParams&,
                                    EventSink*);

  // checkStateDir of the state_dir of a request that makes no run, when it names an absolute one
  // (the request's own checks refuse the rest); scopedRunStore is runDir, then the journal of
  // its state folder as such a request finds it.
  base::Status checkScope(const Value& params) const;
  base::Result<scopedRun> scopedRunStore(const Value& params) const;
  base::Result<Value> dispatch(const base::Context& ctx, EventSink* sink, const protocol::Request& req,
                               const Value& params, bool has_params, std::int64_t& code);

  std::shared_ptr<HostCaller> caller_;
  std::shared_ptr<AgentBackend> agent_;
  std::shared_ptr<SessionPolicy> policy_;
  std::mutex mu_;
  std::map<std::string, activeRun, std::less<>> active_;
  std::shared_mutex subs_mu_;
  std::uint64_t next_sub_ = 0;
  std::map<std::uint64_t, std::shared_ptr<eventSub>> subs_;
  // The flowback drivers of this process by canonical run key, guarded by mu_.
  std::map<std::string, std::shared_ptr<flowbackDelivery>, std::less<>> deliveries_;
  // Flowback attempts; an attempt a failed abort left running may outlive its driver, never the
  // manager. Last, so it is joined before anything an attempt uses goes away.
  base::TaskGroup attempts_;
};

// Run directories.
base::Result<std::string> runDir(const Value& params);
// The key of run run_id of this process's registry: the held state folder's device and inode
// with the run id, so every name of that folder meets in one key and a folder put in its place
// meanwhile is another. The journal keeps the folder open, so its inode is not reused while a
// run holds the key.
std::string canonicalRunKey(const store& st, std::string_view run_id);
// Makes the folder name in parent (or finds it, unless fresh) as a folder of this user's,
// owner-only, and answers it held: a link there, or anything but a folder, is refused, never
// followed; what names the folder in the errors ("<what> belongs to another user").
base::Result<base::ConfinedDir> ownFolderIn(const base::ConfinedDir& parent, std::string_view name,
                                            std::string_view what, bool fresh = false);
// The run folders and their lock files lie beneath the state folder that st, its journal, holds.
// ownFolderIn of the run folder run_id there.
base::Status ownRunFolder(store& st, std::string_view run_id, bool fresh = false);
// A lock file (run.lock, delivery.lock) of the run folder run_id, opened through no link and as
// nothing but a regular file, so that a FIFO or a link planted there can neither hold the opener
// nor redirect it; made when create.
base::Result<base::File> openRunFile(store& st, std::string_view run_id, std::string_view name, bool create);
inline base::Result<base::File> openRunLock(store& st, std::string_view run_id, bool create) {
  return openRunFile(st, run_id, "run.lock", create);
}
// Takes run.lock of the run folder run_id (made when missing), retrying a holder for up to
// retry: "workflow already active in another runtime" after that.
base::Result<base::File> lockRun(const base::Context& ctx, store& st, std::string_view run_id,
                                 std::chrono::milliseconds retry);

// Delivery recovery.
// st is the journal of the run's state folder, which holds the source run too.
base::Result<Value> deliverySource(store& st, const std::string& dir);
Value deliveryPacket(const Value& source);
std::uint64_t usedOr2(const Value& source);
std::optional<Value> deliveryDescribe(store& st, const std::string& dir);
base::Result<std::optional<std::string>> deliveryBind(store& st, execParams& p);
base::Result<base::File> deliveryGuard(const base::Context& ctx, store& st, const std::string& dir);

// Native workspace reads and artifact publishing.
struct nativeRead {
  bool handled = false;
  base::Result<Value> value = Value();
};
nativeRead NativeWorldRead(std::string_view root, std::string_view op, const Value& args);
// A workspace file as files.read reads it: its real path in root, a regular file of at most 1 MiB.
base::Result<std::string> ReadWorkspaceFile(std::string_view root, std::string_view p);
// A checked command of a run ("run" with {program, words, options}), started by launch in the
// run's folder root, its only place to write (never the run's published artifacts): {exitCode,
// stdout, stderr}, or why it could not run as an observation.
base::Result<Value> NativeWorldRun(const base::Context& ctx, const CommandLauncher& launch, std::string_view root,
                                   std::string_view session, const Value& args);
// The artifact is written in the run's "artifacts" folder beneath state_folder, the state folder
// held as judged (named state_dir in the answer's uri).
base::Result<Value> NativeArtifactPublish(const base::ConfinedDir& state_folder, std::string_view state_dir,
                                          std::string_view run_id, std::string_view root, const Value& request);
base::Result<std::string> safeWorkspacePath(std::string_view root, std::string_view p);
base::Result<std::unique_ptr<re2::RE2>> globToRegExp(std::string_view pattern);
std::string globExpression(std::string_view pattern);
std::vector<std::string> walkWorkspaceFiles(std::string_view root);
bool asExactInt(const Value& v, std::int64_t& out);

// The worker process: program, argument and environment of one launch.
struct workerCmd {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
};
workerCmd workerCommand(std::string_view runtime, std::string_view entry, std::string_view cwd);
// The allow-listed environment a worker sees, from the given "KEY=value" entries.
std::vector<std::string> workerEnvironment(const std::vector<std::string>& host_env);

}  // namespace molvek::workflow
