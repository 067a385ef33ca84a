/*
 * Puts a permission question to the host and blocks the asking thread until the question is
 * settled. Request files an entry under a random id, emits the encoded line and loops in wait.
 * Resolve and SetHold run on other threads: they look the entry up by id and principal, queue a
 * message on it and cancel the waiter's current round so that it looks again. Taking the entry out
 * of the map is what decides the outcome, so an answer and a time-out cannot both win. The
 * broker's mutex guards the map and the counts, while each entry has its own mutex for its wake
 * function.
 */
#include "internal/permission/broker.h"

#include <boost/json/value.hpp>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/permission/subject.h"
#include "internal/tools/approval_wait.h"
#include "internal/tools/mailbox.h"

namespace molvek::permission {

namespace {

// Room for hold messages the waiter has not read yet. When eight are queued, SetHold adds nothing
// more and still returns true.
constexpr std::size_t kHoldQueue = 8;

struct holdMessage {
  bool held = false;
  std::chrono::steady_clock::time_point at;  // when it was sent: the timer stops there
};

// The pointer refers into the input and lives no longer than it. A key whose value is JSON null
// gives a non-null pointer, so it counts as present.
const boost::json::value* member(const ToolInput& input, std::string_view key) {
  auto it = input.find(key);
  return it == input.end() ? nullptr : &it->value();
}

// The first of the two keys that is present, when its text is one of the allowed values.
template <class Allowed>
void WriteChosenText(base::JsonWriter& w, const ToolInput& input, std::string_view key, std::string_view alt_key,
                     const Allowed& allowed) {
  // Presence decides, not validity: with execution_profile 5 and executionProfile "local" the
  // first key is taken and null is written.
  const boost::json::value* v = member(input, key);
  if (v == nullptr) v = member(input, alt_key);
  if (v != nullptr && v->is_string() && allowed.contains(std::string_view(v->get_string()))) {
    w.String(v->get_string());
  } else {
    w.Null();
  }
}

// Reduces the policy object to its mode; a policy that is a plain string or has another mode
// becomes null.
void WriteNetworkPolicy(base::JsonWriter& w, const ToolInput& input) {
  const boost::json::value* v = member(input, "network_policy");
  if (v == nullptr) v = member(input, "networkPolicy");
  if (v != nullptr && v->is_object()) {
    if (const boost::json::value* mode = v->get_object().if_contains("mode"); mode != nullptr && mode->is_string()) {
      const std::string_view m(mode->get_string());
      if (m == "disabled" || m == "proxy") return w.String(m);
    }
  }
  w.Null();
}

void StringOrNull(base::JsonWriter& w, std::string_view s) {
  if (s.empty()) return w.Null();
  w.String(s);
}

// Anything but exactly "allow" becomes a deny, so an answer of "yes please" refuses the call. The
// scope passes through unchanged, even on a deny.
Outcome Answered(const Response& answer) {
  return Outcome{.Decision = std::string(answer.Decision == kDecisionAllow ? kDecisionAllow : kDecisionDeny),
                 .Scope = answer.Scope,
                 .Asked = true,
                 .Answered = true};
}

constexpr auto kExecutionProfiles = MakeWordSet("local", "macos-seatbelt");
constexpr auto kSandboxLevels =
    MakeWordSet(kSandboxReadOnly, kSandboxWorkspaceContained, kSandboxWorkspaceWrite, kSandboxDangerFullAccess);

}  // namespace

// One waiting question. The waiter sleeps on a context of its own that every arrival (an
// answer, a hold message, the drain) cancels; a fresh one is made for each round of the wait.
struct Broker::pending {
  std::string principal;  // the asking run's; fixed before the entry is filed
  base::Chan<Response> resp{1};
  base::Chan<holdMessage> hold{kHoldQueue};

  std::mutex mu;
  base::CancelFunc wake;

  void SetWake(base::CancelFunc f) {
    std::lock_guard lock(mu);
    wake = std::move(f);
  }
  void Wake() {
    std::lock_guard lock(mu);
    wake();
  }
};

// Members appear in the order they are written here, and the host-facing test compares the line
// byte for byte. Writing errors collect in the writer and are checked once at the end, so a NaN in
// the input fails the whole line.
base::Result<std::string> EncodePermissionRequest(const PermissionRequestLine& r) {
  const PromptOptions& o = r.Options;
  std::string out;
  base::JsonWriter w(out, {.escape_html = true});
  w.BeginObject();
  w.Key("data");
  w.BeginObject();
  w.Key("request_id");
  w.String(r.RequestID);
  w.Key("tool");
  w.String(r.Tool);
  w.Key("params");
  {
    // Sorts the keys of the tool's input at every depth, so equal inputs give equal text. The
    // scope ends with this block, and the members after it keep their written order.
    base::JsonWriter::SortKeysScope sorted(w);
    w.Value(r.Input);
  }
  w.Key("reason");
  w.String(r.Reason);
  w.Key("risk_level");
  w.String(o.RiskLevel);
  w.Key("confirmation_level");
  w.String(o.ConfirmationLevel);
  w.Key("countdown_seconds");
  if (o.CountdownSeconds) {
    w.Uint(*o.CountdownSeconds);
  } else {
    w.Null();
  }
  w.Key("allow_session_scope");
  w.Bool(o.AllowSessionScope);
  w.Key("session_id");
  StringOrNull(w, r.SessionID);
  w.Key("request_count_for_session");
  w.Uint(r.RequestCount);
  w.Key("grant_subject");
  // An explicit subject wins. Without one, the call's policy subject is named if a session
  // approval is on offer, as with run_process_python for "uv run t.py"; otherwise there is nothing
  // to grant and the member is null.
  if (!o.GrantSubject.empty()) {
    w.String(o.GrantSubject);
  } else if (o.AllowSessionScope) {
    w.String(PolicySubject(r.Tool, r.Input));
  } else {
    w.Null();
  }
  w.Key("grant_pattern");
  const boost::json::value* cwd = member(r.Input, "cwd");
  if (o.GrantSubject == "execution_directory" && cwd != nullptr && cwd->is_string()) {
    w.String(cwd->get_string());
  } else {
    w.Null();
  }
  w.Key("executionProfile");
  WriteChosenText(w, r.Input, "execution_profile", "executionProfile", kExecutionProfiles);
  w.Key("sandboxLevel");
  WriteChosenText(w, r.Input, "sandbox_mode", "sandboxMode", kSandboxLevels);
  w.Key("networkPolicy");
  WriteNetworkPolicy(w, r.Input);
  // From here on an unset member is left out, while those above are written as null.
  if (!o.PermissionClass.empty()) {
    w.Key("permission_class");
    w.String(o.PermissionClass);
  }
  if (!o.SessionScopeWithheld.empty()) {
    w.Key("session_scope_withheld");
    w.String(o.SessionScopeWithheld);
  }
  if (o.ScopedPermission) {
    w.Key("scoped_permission");
    base::WriteJSON(w, *o.ScopedPermission);
  }
  if (o.RiskClassification) {
    w.Key("risk_classification");
    base::WriteJSON(w, *o.RiskClassification);
  }
  w.EndObject();
  w.Key("event");
  w.String(kPermissionRequestEvent);
  w.Key("id");
  w.String(r.RequestID);
  w.EndObject();
  if (!w.ok()) return base::Unexpected(w.error());
  return out;
}

// The clock is kept by reference and must outlive the broker. An empty random source is replaced
// by base::RandomBytes.
Broker::Broker(Emitter emit, std::chrono::nanoseconds timeout, const base::Clock& clock, RandomSource random)
    : emit_(std::move(emit)),
      timeout_(timeout),
      clock_(clock),
      random_(random ? std::move(random) : RandomSource(base::RandomBytes)) {}

base::Result<std::string> Broker::newRequestID() const {
  MOLVEK_ASSIGN_OR_RETURN(std::string b, random_(16));
  if (b.size() != 16) return base::Unexpected(base::Errorf("random source gave %d bytes, want 16", b.size()));
  // Sets the UUID's version to 4 and its variant bits to binary 10, leaving the other bits random:
  // a byte 6 of 0x06 becomes 0x46, and a byte 8 of 0x08 becomes 0x88.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = base::HexLower(b);
  std::string id = "perm-";
  id.append(hex, 0, 8).append("-").append(hex, 8, 4).append("-").append(hex, 12, 4).append("-");
  id.append(hex, 16, 4).append("-").append(hex, 20, 12);
  return id;
}

// Lookup, ownership check and erase happen under one lock, so just one caller gets the entry. A
// null principal skips the check, but a pointer to an empty name is still compared.
std::shared_ptr<Broker::pending> Broker::remove(const std::string& request_id, const std::string_view* principal) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return nullptr;
  if (principal && !tools::SamePrincipal(it->second->principal, *principal)) return nullptr;
  std::shared_ptr<pending> entry = std::move(it->second);
  pending_.erase(it);
  return entry;
}

// Leaves the question filed. The shared pointer keeps the entry alive if the waiter removes it
// meanwhile.
std::shared_ptr<Broker::pending> Broker::find(std::string_view request_id, std::string_view principal) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(std::string(request_id));
  if (it == pending_.end() || !tools::SamePrincipal(it->second->principal, principal)) return nullptr;
  return it->second;
}

bool Broker::Resolve(const Response& response) {
  const std::string_view principal = response.Principal;
  std::shared_ptr<pending> entry = remove(response.RequestID, &principal);
  if (!entry) return false;
  // The entry left the map under the mutex, so this is its only answer and the queue has room.
  (void)entry->resp.TrySend(response);
  // Wakes after the send, so the woken waiter finds the answer in the queue.
  entry->Wake();
  return true;
}

bool Broker::SetHold(std::string_view request_id, bool held, std::string_view principal) {
  std::shared_ptr<pending> entry = find(request_id, principal);
  if (!entry) return false;
  if (entry->hold.TrySend(holdMessage{held, clock_.SteadyNow()})) entry->Wake();
  return true;
}

Outcome Broker::settleAfterRemove(const std::string& request_id, const std::shared_ptr<pending>& entry,
                                  Outcome otherwise) {
  // Once this removal succeeds, Resolve returns false for the id, so no caller is told that an
  // answer counted when it did not.
  if (remove(request_id)) return otherwise;
  // Resolve took the entry first and has already told its caller the answer was delivered;
  // it sends right after releasing the mutex, so this returns promptly.
  auto answer = entry->resp.Recv(base::Background());
  if (!answer) return otherwise;
  return Answered(*answer);
}

// Each pass checks in a fixed order: answer, hold messages, the context's end, the drain, then the
// time. A queued answer therefore beats a cancel or a deadline that passed at the same moment.
Outcome Broker::wait(const base::Context& ctx, const std::string& request_id, const std::shared_ptr<pending>& entry,
                     std::chrono::steady_clock::time_point asked_at) {
  const Outcome denied{.Decision = std::string(kDecisionDeny), .Asked = true};
  const Outcome timed_out{.Decision = std::string(kDecisionDeny), .TimedOut = true, .Asked = true};
  tools::ApprovalWaitTracker* tracker = tools::ApprovalWaitTrackerFrom(ctx);
  const std::optional<base::Signal> drain = tools::DrainCh(tracker);
  base::Subscription drain_sub;
  if (drain) drain_sub = drain->OnClose([entry] { entry->Wake(); });

  bool held = false;
  std::chrono::nanoseconds remaining = timeout_;                   // while held
  std::chrono::steady_clock::time_point deadline = asked_at + timeout_;  // while not held

  for (;;) {
    auto [round, wake] = base::WithCancel(ctx);
    // The wake function is in place before the queues are read. A message sent earlier is found
    // below, and one sent later cancels this round, so the sleep cannot miss it.
    entry->SetWake(wake);
    if (auto answer = entry->resp.TryRecv()) return Answered(*answer);
    if (auto msg = entry->hold.TryRecv()) {
      if (!held) {
        // A hold sent at or after the deadline is too late, even if the waiter had not yet noticed
        // the time.
        if (msg->at >= deadline) return settleAfterRemove(request_id, entry, timed_out);
        // With 60 seconds allowed, a hold at 50 leaves 10, and a release at 1050 moves the
        // deadline to 1060. A second hold skips this block, so the time left stays as the first
        // one fixed it.
        remaining = deadline - msg->at;
      }
      held = msg->held;
      if (!held) deadline = msg->at + remaining;
      continue;
    }
    if (ctx.Cancelled()) return settleAfterRemove(request_id, entry, denied);
    if (drain && drain->IsClosed()) {
      Outcome o = settleAfterRemove(request_id, entry, denied);
      // An answer that allowed the call just before the drain stands, and the run is not marked as
      // interrupted.
      if (o.Decision != kDecisionAllow) tools::MarkDrainInterrupted(tracker);
      return o;
    }
    // No timer runs here: the round ends by a wake or by the end of the asking context, from which
    // it derives.
    if (held) {
      round.Done().Wait();
      continue;
    }
    const std::chrono::nanoseconds left = deadline - clock_.SteadyNow();
    if (left <= std::chrono::nanoseconds::zero()) return settleAfterRemove(request_id, entry, timed_out);
    // Returns when the time is up or the round is cancelled. Either way the loop checks everything
    // again.
    clock_.Sleep(round, left);
  }
}

Outcome Broker::Request(const base::Context& ctx, std::string_view tool, const ToolInput& input,
                        std::string_view reason, std::string_view session_id, const PromptOptions& options) {
  const Outcome denied{.Decision = std::string(kDecisionDeny)};  // nobody was asked
  // Without unpredictable ids anyone could answer a question they never saw: ask nobody.
  base::Result<std::string> id = newRequestID();
  if (!id) return denied;
  const std::string& request_id = *id;
  auto entry = std::make_shared<pending>();
  entry->principal = tools::CallbackScopeFrom(ctx).Principal;
  const std::string subject = options.GrantSubject.empty() ? PolicySubject(tool, input) : options.GrantSubject;

  // The clock runs from the moment the question is filed, before anyone can see it.
  const std::chrono::steady_clock::time_point asked_at = clock_.SteadyNow();
  std::uint32_t count = 0;
  {
    // Filing comes before emitting, so an answer sent right after the line finds its entry. The
    // count is raised under the same lock, so concurrent questions on one subject get different
    // numbers.
    std::lock_guard lock(mu_);
    pending_.emplace(request_id, entry);
    count = ++counts_[countKey(session_id, subject)];
  }
  base::Result<std::string> line =
      EncodePermissionRequest({request_id, tool, input, reason, session_id, count, options});
  if (!line || !emit_) {
    // Nobody has seen this id, and without the removal the entry would stay in the map with no
    // waiter.
    remove(request_id);
    return denied;
  }
  emit_(ctx, *line);

  const std::function<void()> end_wait = tools::BeginWait(tools::ApprovalWaitTrackerFrom(ctx));
  // Reports the end of the wait on every way out of it, so the tracker sees each start matched by
  // an end.
  base::ScopeExit guard([&end_wait] { end_wait(); });
  return wait(ctx, request_id, entry, asked_at);
}

}  // namespace molvek::permission
