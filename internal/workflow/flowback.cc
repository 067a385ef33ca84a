// The flowback driver: the outcome of a settled run flows back into its origin session as one
// more turn that the desktop host runs, under the outbox lease, kept alive by heartbeats and
// retried while the failure is safe to retry.
#include <algorithm>
#include <chrono>

#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/legacycodec/write.h"
#include "internal/prompt/desktop_slot.h"
#include "internal/prompt/preset.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/store.h"

namespace molvek::workflow {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeat = 20s;
constexpr auto kRetry = 5100ms;
constexpr std::int64_t kMinStartMs = 100;
constexpr std::int64_t kMaxStartMs = 65000;
constexpr std::int64_t kStartSlackMs = 100;
constexpr std::size_t kMaxErrorChars = 1000;
constexpr std::string_view kUncertain = "WORKFLOW_FLOWBACK_UNCERTAIN";

std::unexpected<base::Error> fail(std::string text) { return base::Unexpected(std::move(text)); }

bool isTrue(const Value& v) { return v.isBool() && v.asBool(); }
bool nonEmptyText(const Value& v) { return v.isString() && !v.string().empty(); }

std::int64_t i64Or0(const Value& v) {
  std::int64_t i = 0;
  return asI64(v, i) ? i : 0;
}

// The first wait of a recovery: until the later of the retry time and the lease end, plus a
// little, within [100 ms, 65 s]. Written so that no stored value can overflow it.
std::int64_t recoveryWaitMs(const Value& entry, std::int64_t now) {
  const std::int64_t later = std::max(i64Or0(get(entry, "retryAt")), i64Or0(get(entry, "leaseUntil")));
  if (later >= now + kMaxStartMs - kStartSlackMs) return kMaxStartMs;
  if (later <= now) return kMinStartMs;
  return std::max(kMinStartMs, later - now + kStartSlackMs);
}

Value recoveredContext(const flowbackParams& p, const Value& view) {
  const Value& origin = get(view, "originContext");
  Value c(Object{});
  set(c, "originSessionId", clone(get(view, "originSessionId")));
  set(c, "workspaceCwd", clone(get(view, "workspaceCwd")));
  set(c, "stateDir", p.StateDir);
  set(c, "scopeKey", p.ScopeKey);
  for (std::string_view k : {"agentId", "runtimeScope", "storageScopeId"}) set(c, k, clone(get(origin, k)));
  return c;
}

void tellListeners(Manager& m, EventSink* sink, std::string_view owner, const Value& data) {
  m.publishEvent("workflow.flowback", data);
  sendEventLine(sink, owner, "workflow.flowback", data);
}

}  // namespace

// One driver per run and process. The wake channel has room for one signal: a wake that comes
// while no wait runs is kept for the next wait, one that comes during a wait ends it.
struct Manager::flowbackDelivery {
  std::mutex mu;
  bool scheduled = false;
  bool woken = false;
  bool waiting = false;
  base::CancelFunc endWait;

  void setScheduled(bool v) {
    std::lock_guard lock(mu);
    scheduled = v;
  }
  void wakeIfScheduled() {
    std::lock_guard lock(mu);
    if (!scheduled) return;
    if (waiting) {
      endWait();
    } else {
      woken = true;
    }
  }
  // Waits d, or for a wake; false when ctx ended.
  bool wait(const base::Clock& clock, const base::Context& ctx, std::chrono::nanoseconds d) {
    base::Context wctx;
    {
      std::lock_guard lock(mu);
      if (woken) {
        woken = false;
        return !ctx.Cancelled();
      }
      auto [c, cancel] = base::WithCancel(ctx);
      wctx = c;
      endWait = cancel;
      waiting = true;
    }
    (void)clock.Sleep(wctx, d);
    {
      std::lock_guard lock(mu);
      waiting = false;
      endWait();
      endWait = {};
    }
    return !ctx.Cancelled();
  }
};

base::Result<flowbackParams> parseFlowbackParams(const Value& v) {
  if (!v.isObject()) return base::Unexpected(invalidType(v, "struct FlowbackParams"));
  MOLVEK_RETURN_IF_ERROR(checkFields(v, {"state_dir", "run_id", "scope_key", "recover", "context"}));
  flowbackParams p;
  MOLVEK_ASSIGN_OR_RETURN(p.StateDir, reqString(v, "state_dir"));
  MOLVEK_ASSIGN_OR_RETURN(p.RunID, reqString(v, "run_id"));
  MOLVEK_ASSIGN_OR_RETURN(p.ScopeKey, reqString(v, "scope_key"));
  const Value& recover = get(v, "recover");
  if (!recover.isNull() && !recover.isBool()) return base::Unexpected(invalidType(recover, "a boolean"));
  p.Recover = recover.isBool() && recover.asBool();
  p.Context = clone(get(v, "context"));
  return p;
}

base::Result<std::string> flowbackAttempt(Manager& m, const base::Context& ctx, std::string_view owner,
                                          const Value& flow_ctx, const Value& view, const Value& scope,
                                          const Value& delivery, store& st) {
  MOLVEK_ASSIGN_OR_RETURN(Value host, m.hostJSON(ctx, owner, "__workflow_flowback_context", flow_ctx));
  if (!isTrue(get(host, "active"))) {
    const Value& switched = get(host, "account_switched");
    return fail(switched.isString() ? switched.string() : "WORKFLOW_ACCOUNT_CHANGED");
  }
  Value payload(Object{});
  const Value& run_id = get(view, "runId");
  set(payload, "run_id", run_id.isString() ? clone(run_id) : clone(get(scope, "run_id")));
  set(payload, "status", clone(get(view, "status")));
  static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
      {"name", "name"},           {"resultPreview", "result"},  {"error", "error"},
      {"evidence", "evidence"},   {"settledAt", "settled_at"}, {"deliveryRecovery", "delivery_recovery"}};
  for (auto [from, to] : kCopied) {
    if (has(view, from)) set(payload, to, clone(get(view, from)));
  }
  Value facts(Object{});
  // The slot needs one of its languages; a host that names none (or one the slot does not
  // have) gets the default rather than a flowback that never renders.
  const Value& language = get(host, "language");
  set(facts, "language",
      std::string(prompt::languageNames[prompt::languageIndex(language.isString() ? language.string() : "")]));
  set(facts, "payload", std::move(payload));
  MOLVEK_ASSIGN_OR_RETURN(legacycodec::Any rendered,
                          prompt::RenderDesktopSlot("workflow_result", base::RawJSON(toJSON(facts))));
  MOLVEK_ASSIGN_OR_RETURN(Value prompt_value, parseValue(legacycodec::ToString(rendered)));

  Value turn(Object{});
  set(turn, "context", clone(flow_ctx));
  set(turn, "prompt", std::move(prompt_value));
  set(turn, "scope", clone(scope));
  Value d(Object{});
  set(d, "id", clone(get(delivery, "deliveryId")));
  set(d, "generationStarted", clone(get(delivery, "generationStarted")));
  set(turn, "delivery", std::move(d));
  MOLVEK_ASSIGN_OR_RETURN(Value reply, m.hostJSON(ctx, owner, "__workflow_flowback_run", turn));
  if (!reply.isString()) return fail("invalid flowback reply");
  if (!base::TrimSpace(reply.string()).empty()) {
    Value receipt = clone(scope);
    set(receipt, "status", "applied");
    set(receipt, "reply", reply.string());
    MOLVEK_ASSIGN_OR_RETURN(Value applied, st.call("receipt", receipt));
    // Refused: the lease ran out and another driver may own the delivery now.
    if (!isTrue(applied)) return fail("WORKFLOW_FLOWBACK_LEASE_LOST");
    return reply.string();
  }
  MOLVEK_ASSIGN_OR_RETURN(Value again, m.hostJSON(ctx, owner, "__workflow_flowback_context", flow_ctx));
  const Value& empty = get(again, "empty_reply");
  return fail(empty.isString() ? empty.string() : "WORKFLOW_FLOWBACK_EMPTY_REPLY");
}

base::Status driveFlowback(Manager& m, const base::Context& ctx, std::string_view owner, const flowbackParams& p,
                           EventSink* sink) {
  Value run_scope(Object{});
  set(run_scope, "state_dir", p.StateDir);
  set(run_scope, "run_id", p.RunID);
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, runDir(run_scope));
  // Shared with the attempt, which may outlive this call after a failed abort.
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<store> st, m.stateStore(p.StateDir, "", false));
  if (!st) return fail("workflow run not found");
  const std::string key = canonicalRunKey(*st, p.RunID);

  auto d = std::make_shared<Manager::flowbackDelivery>();
  {
    std::lock_guard lock(m.mu_);
    auto it = m.deliveries_.find(key);
    if (it != m.deliveries_.end()) {
      // A driver already works this run: an ordinary call brings its waiting retry forward.
      if (!p.Recover) it->second->wakeIfScheduled();
      return {};
    }
    d->scheduled = p.Recover;
    m.deliveries_.emplace(key, d);
  }
  base::ScopeExit release([&m, &key, &d] {
    std::lock_guard lock(m.mu_);
    auto it = m.deliveries_.find(key);
    if (it != m.deliveries_.end() && it->second == d) m.deliveries_.erase(it);
  });

  Value flow_ctx = clone(p.Context);
  std::optional<std::chrono::nanoseconds> wait;
  if (p.Recover) {
    MOLVEK_ASSIGN_OR_RETURN(Value view, m.readView(*st, dir));
    const Value& entry = get(view, "flowBack");
    std::int64_t attempts = 0;
    const bool resumable = entry.isObject() && !isText(get(entry, "status"), "applied") &&
                           nonEmptyText(get(view, "originSessionId")) && nonEmptyText(get(view, "workspaceCwd")) &&
                           isText(get(view, {"originContext", "scopeKey"}), p.ScopeKey) &&
                           asI64(get(entry, "attempts"), attempts) && attempts <= 4;
    if (!resumable) return {};
    flow_ctx = recoveredContext(p, view);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(m.clock->Now().time_since_epoch());
    wait = std::chrono::milliseconds(recoveryWaitMs(entry, now.count()));
  }

  for (;;) {
    if (wait && !d->wait(*m.clock, ctx, *wait)) return {};
    d->setScheduled(false);
    MOLVEK_ASSIGN_OR_RETURN(Value host, m.hostJSON(ctx, owner, "__workflow_flowback_context", flow_ctx));
    if (!isTrue(get(host, "active"))) return {};
    MOLVEK_ASSIGN_OR_RETURN(Value view, m.readView(*st, dir));
    const Value& entry = get(view, "flowBack");
    if (!(isText(get(view, "status"), "completed") || isText(get(view, "status"), "errored")) ||
        !entry.isObject() || isText(get(entry, "status"), "applied")) {
      return {};
    }
    Value scope = clone(run_scope);
    set(scope, "delivery_id", clone(get(entry, "deliveryId")));
    MOLVEK_ASSIGN_OR_RETURN(Value claim, st->call("claim", clone(scope)));
    if (!claim.isObject()) return {};
    set(scope, "ownership_token", clone(get(claim, "ownership_token")));

    // The attempt runs on a context of its own: cancelling the call does not cut a turn short.
    // Its outcome is written before done is cancelled and read after.
    auto outcome = std::make_shared<base::Result<std::string>>(fail("workflow flowback attempt did not run"));
    auto attempt = base::WithCancel(base::WithoutCancel(ctx));
    const base::Context actx = attempt.first;
    const base::CancelFunc acancel = attempt.second;
    auto ended = base::WithCancel(base::Background());
    const base::Context done = ended.first;
    const base::CancelFunc finished = ended.second;
    const bool started = m.attempts_.Go([&m, outcome, actx, finished, st, owner = std::string(owner),
                                         flow_ctx = clone(flow_ctx), view = clone(view), scope = clone(scope),
                                         delivery = clone(get(claim, "delivery"))] {
      *outcome = flowbackAttempt(m, actx, owner, flow_ctx, view, scope, delivery, *st);
      finished();
    });
    if (!started) finished();
    while (m.clock->Sleep(done, kHeartbeat)) {
      auto beat = st->call("heartbeat", clone(scope));
      if (beat && isTrue(*beat)) continue;
      auto aborted = m.hostJSON(actx, owner, "__workflow_flowback_abort", Value(Object{}));
      if (!aborted) {
        acancel();
        return std::unexpected(aborted.error());
      }
    }
    acancel();

    if (!*outcome) {
      const std::string& message = outcome->error().Message();
      // Judged on the whole text, so an uncertain turn is never retried whatever comes first.
      const bool uncertain = message.find(kUncertain) != std::string::npos;
      Value receipt = clone(scope);
      set(receipt, "status", "failed");
      set(receipt, "error", takeChars(message, kMaxErrorChars));
      set(receipt, "retryable", !uncertain);
      MOLVEK_RETURN_IF_ERROR(st->call("receipt", receipt));
      Value data(Object{});
      set(data, "context", clone(flow_ctx));
      set(data, "view", std::move(view));
      tellListeners(m, sink, owner, data);
      if (uncertain || ctx.Cancelled()) return {};
      d->setScheduled(true);
      wait = kRetry;
      continue;
    }
    Value data(Object{});
    set(data, "context", clone(flow_ctx));
    set(data, "view", std::move(view));
    set(data, "reply", **outcome);
    set(data, "seq", clone(get(get(claim, "delivery"), "seq")));
    tellListeners(m, sink, owner, data);
    return {};
  }
}

}  // namespace molvek::workflow
