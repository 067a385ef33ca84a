// Script validation by a check-only worker, and draft preparation: a validated run recorded in
// the journal with its route preview so that it can be reviewed and then executed unchanged.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/workflow/run.h"
#include "internal/workflow/store.h"

namespace molvek::workflow {
namespace {

constexpr std::size_t kMaxScript = 262144;
constexpr std::size_t kReplyCap = 4194304;
constexpr auto kValidateTimeout = std::chrono::seconds(30);

std::unexpected<base::Error> fail(std::string text) { return base::Unexpected(std::move(text)); }

}  // namespace

// The parameter checks run before the worker is started, so a refused request costs no process.
// The error side carries bad parameters, cancellation, timeout and worker failures; a script with
// faults is a normal answer with ok false and its diagnostics.
base::Result<Value> validateScript(const base::Context& ctx, const Value& params) {
  const Value& delivery_from = get(params, "delivery_from");
  const Value& policy = get(params, "completion_policy");
  if (delivery_from.isString() && !isText(policy, "require_primary_artifact")) {
    return fail("WORKFLOW_DELIVERY_POLICY_REQUIRED: recovery requires a published primary artifact");
  }
  const Value& script = get(params, "script");
  // The size is counted in bytes: 262144 pass and 262145 are refused, as is a script of nothing
  // but white space.
  if (!script.isString() || base::TrimSpace(script.string()).empty() || script.string().size() > kMaxScript) {
    return fail("invalid workflow script size");
  }
  const Value& node = get(params, "node_executable");
  if (!node.isString()) return fail("node_executable required");
  const Value& cwd = get(params, "cwd");
  if (!cwd.isString() || !cwd.string().starts_with("/")) return fail("absolute cwd required");

  // Declared before proc and the guard, so it is destroyed only after the guard has reaped the
  // process whose command line uses its path.
  MOLVEK_ASSIGN_OR_RETURN(workerScriptFile worker, sealedWorkerScript());
  auto proc = spawnWorker(workerCommand(node.string(), worker.path, cwd.string()), base::Stdio::Null());
  if (!proc) return fail(ioErr(proc.error()));

  // The reader gets a context of its own, not derived from ctx. A caller that gives up ends the
  // wait below, and the guard then stops the reader in its turn.
  auto [read_ctx, cancel_read] = base::WithCancel(base::Background());
  base::Chan<lineResult> lines(1);
  std::jthread reader([&, c = read_ctx] { readStdout(c, proc->Stdout(), lines); });
  // The worker is killed and reaped on every way out, also after a good reply.
  base::ScopeExit guard([&p = *proc, cancel = cancel_read, &reader] {
    // The cancel comes first and the join last, so a reader that is still waiting is told to stop
    // before this thread waits for it. The reader holds references to lines and proc, which must
    // outlive it.
    cancel();
    (void)p.KillGroup();
    (void)p.Wait(base::Background());
    (void)p.SweepDescendants();
    reader.join();
  });

  Value data(Object{});
  set(data, "completion_policy", clone(policy));
  // The run's folder, whose package scripts a command may hand its words to.
  set(data, "cwd", cwd.string());
  set(data, "delivery_from", clone(delivery_from));
  set(data, "script", script.string());
  set(data, "validate_only", true);
  Value start(Object{});
  set(start, "data", std::move(data));
  set(start, "op", "start");
  std::string line = toJSON(start) + "\n";
  // One deadline covers handing the script over and the reply.
  auto [wait_ctx, cancel_wait] = base::WithTimeout(ctx, kValidateTimeout);
  // A worker that exits before reading leaves its reply (or its end) to the reader.
  (void)proc->Stdin()->Write(wait_ctx, line);
  // Closing the pipe tells the worker that the single start line was its whole input.
  proc->Stdin()->Close();
  auto got = lines.Recv(wait_ctx);
  cancel_wait();
  if (!got) {
    // Asked first because wait_ctx derives from ctx and ends with it; otherwise a cancelled caller
    // would be told of a timeout. What remains after the closed channel is the 30 second deadline.
    if (ctx.Cancelled()) return fail("workflow validation cancelled");
    if (got.error() == base::ChanStatus::kClosed) return fail("validation worker exited");
    return fail("workflow validation timed out");
  }
  lineResult r = std::move(*got);
  if (r.cap) return fail("workflow diagnostics exceed output cap");
  // Only an empty line counts as an exit. A last line that ended at end of output without a
  // newline is still parsed as the reply.
  if (r.line.empty() && (r.eof || r.err)) {
    if (r.err) return fail(ioErr(*r.err));
    return fail("validation worker exited");
  }
  stripLine(r.line);
  if (r.line.size() > kReplyCap) return fail("workflow diagnostics exceed output cap");
  MOLVEK_ASSIGN_OR_RETURN(Value msg, parseValue(r.line));
  const Value& event = get(msg, "event");
  if (isText(event, "validated")) return clone(get(msg, "data"));
  // Diagnostics are a successful result here; prepare tells them from an accepted script by the ok
  // member.
  if (isText(event, "diagnostics")) {
    Value out(Object{});
    set(out, "diagnostics", clone(get(msg, "data")));
    set(out, "ok", false);
    return out;
  }
  // Any other event lands here, also a missing one, and its data becomes the text:
  // {"message":"boom"} gives workflow validation failed: {"message":"boom"}.
  return fail("workflow validation failed: " + toJSON(get(msg, "data")));
}

// Parameters, delivery binding and script are judged before ownRunFolder, so a refusal by any of
// them leaves the run identifier free to be prepared later.
base::Result<Value> Manager::prepare(const base::Context& ctx, const Value& params) {
  MOLVEK_ASSIGN_OR_RETURN(execParams p, parseExecParams(params));
  MOLVEK_RETURN_IF_ERROR(validateSnapshot(p.Snapshot));
  // An absent limit skips the check; 1 and 16 pass, 0 and 17 are refused.
  if (p.MaxConcurrency && (*p.MaxConcurrency < 1 || *p.MaxConcurrency > 16)) {
    return fail("workflow concurrency must be 1..16");
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, runDir(p.value()));
  // The journal beneath the state folder as judged, which the draft is written to.
  MOLVEK_ASSIGN_OR_RETURN(auto st, stateStore(p.StateDir, p.Cwd, true));
  MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> root, deliveryBind(*st, p));
  MOLVEK_ASSIGN_OR_RETURN(Value checked, validateScript(ctx, p.value()));
  const Value& ok = get(checked, "ok");
  // The diagnostics go back unchanged as a successful answer. An ok that is missing or not a
  // boolean counts as refused too.
  if (!ok.isBool() || !ok.asBool()) return checked;

  // A plain create: a run identifier is prepared once.
  MOLVEK_RETURN_IF_ERROR(ownRunFolder(*st, p.RunID, /*fresh=*/true));

  Value view(Object{});
  set(view, "runId", p.RunID);
  set(view, "name", p.Name ? Value(*p.Name) : Value());
  set(view, "status", "draft");
  set(view, "originSessionId", clone(get(p.AgentParams, "session_id")));
  set(view, "originContext", clone(get(p.AgentParams, "workflow_origin")));
  set(view, "workspaceCwd", p.Cwd);
  set(view, "startedAt", timestamp());
  set(view, "actors", Value(Array{}));
  for (std::string_view k : {"spentTokens", "settledSteps", "observedSteps", "events"}) set(view, k, num(0));
  set(view, "logTail", Value(Array{}));
  set(view, "route", clone(get(checked, "preview")));
  set(view, "evidence", Value(Array{}));
  // Without a bound root both members are left out altogether, not set to null.
  if (root) {
    set(view, "deliveryRoot", *root);
    set(view, "deliveryFrom", p.DeliveryFrom ? Value(*p.DeliveryFrom) : Value());
  }

  // The record takes a clone of the view because the original is moved into the answer below; the
  // journal and the caller thus get the same draft.
  Value rec(Object{});
  set(rec, "config", p.preparedConfig());
  set(rec, "run_id", p.RunID);
  set(rec, "view", clone(view));
  auto stored = st->call("prepare", rec);
  // Closed before the result is looked at, so a failed call closes the journal as well.
  st->close();
  if (!stored) return std::unexpected(stored.error());

  Value out(Object{});
  set(out, "ok", true);
  set(out, "preview", clone(get(checked, "preview")));
  set(out, "view", std::move(view));
  return out;
}

}  // namespace molvek::workflow
