/*
 * Holds a memory change back until it is answered: Request registers it, publishes an event and
 * blocks its thread, returning true only for a confirmation whose scope still matches. Respond,
 * the time limit, the end of the caller's context and the cancel calls compete to end a request,
 * and settle picks the winner by removing it from pending_ under mu_. The lock is released before
 * events are published, the current scope is asked for or the thread sleeps. The static entry
 * points accept a null broker, which confirms nothing and has nothing pending.
 */
#include "internal/memory/confirm_broker.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "internal/base/format.h"
#include "internal/memory/js.h"
#include "internal/memory/store.h"

namespace molvek::memory {

namespace {

struct cancelledEvent {
  std::string request_id;
};

// Principals are compared in constant time: the names of tokens are not to be probed.
bool samePrincipal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
  // Two empty principals are equal without a look at their data pointers.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// Event values are encoded as the engine encodes them: <, > and & escaped inside strings.
template <class T>
base::Result<std::string> eventJSON(const T& value) {
  return base::ToJSON(value, base::JsonWriteOptions{.escape_html = true});
}

}  // namespace
}  // namespace molvek::memory

namespace molvek::base {
MOLVEK_MEMORY_RECORD(cancelledEvent, JsonField("request_id", &R::request_id));
}  // namespace molvek::base

namespace molvek::memory {

// Without a clock option the system clock is used. The same clock gives created_at and times the
// wait in Request.
ConfirmBroker::ConfirmBroker(ConfirmBrokerOptions options)
    : publishEvent_(std::move(options.publishEvent)),
      currentScope_(std::move(options.currentScope)),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      ttl_(options.ttl) {}

// Best effort: a failed encoding or publication is dropped, because the request has already ended
// and nothing could be taken back.
void ConfirmBroker::publishCancelled(std::string_view request_id) {
  if (!publishEvent_) return;
  auto data = eventJSON(cancelledEvent{std::string(request_id)});
  if (data) (void)publishEvent_("memory.change.cancelled", base::RawJSON(std::move(*data)));
}

// Returns true to exactly one caller per request; later ones find no entry and get false, with no
// second event.
bool ConfirmBroker::settle(std::string_view request_id, bool confirmed) {
  std::shared_ptr<answerSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return false;
    // Shares ownership of the slot, since the map entry that held it is erased before wake is
    // called.
    slot = it->second.resp;
    // Whoever removes the request is the only one who answers it.
    slot->answer = confirmed;
    pending_.erase(it);
  }
  // Called after the lock is released and after the answer is stored, so the woken Request can
  // take mu_ and find the answer there.
  slot->wake();
  if (!confirmed) publishCancelled(request_id);
  return true;
}

// Only two known, different scopes are a mismatch. With "a" expected, a current "b" fails, while
// an empty current scope, an empty expectation or no scope callback passes.
bool ConfirmBroker::scopeMatches(ConfirmBroker* b, std::string_view expected) {
  if (b == nullptr || !b->currentScope_ || expected.empty()) return true;
  const std::string current = b->currentScope_();
  return current.empty() || current == expected;
}

// Blocks the calling thread for up to ttl_. The checks at the top return before anything is
// registered or published, so they leave no event behind.
bool ConfirmBroker::Request(ConfirmBroker* b, const base::Context& ctx, const ConfirmRequestInput& input) {
  if (b == nullptr || !b->publishEvent_) return false;
  if (ctx.Cancelled()) return false;
  if (!scopeMatches(b, input.ScopeBinding)) return false;
  if (input.Operation != "correct" && input.Operation != "forget") return false;

  PendingConfirmationView view{
      .request_id = newUUID(),
      .session_id = input.SessionID,
      .run_id = input.RunID,
      .operation = input.Operation,
      .detail = jsTrim(input.Detail).empty() ? FormatConfirmDetail(input.Operation, input.Changes) : input.Detail,
      .changes = input.Changes,
      .created_at = std::chrono::duration_cast<std::chrono::milliseconds>(b->clock_.Now().time_since_epoch()).count()};
  // Copied now because view is moved into the map below.
  const std::string id = view.request_id;
  // A child context: wake ends only this wait and leaves the caller's ctx alone.
  auto [wait_ctx, wake] = base::WithCancel(ctx);
  auto slot = std::make_shared<answerSlot>(answerSlot{std::nullopt, wake});
  // Must be encoded before view is moved away.
  auto data = eventJSON(view);
  {
    std::lock_guard lock(b->mu_);
    // Registered before the event goes out, so that an answer arriving while it is still being
    // published finds its request.
    b->pending_.emplace(id, pendingConfirmation{input.ScopeBinding, input.Principal, std::move(view), slot});
  }
  base::Status published = data ? b->publishEvent_("memory.change.request", base::RawJSON(std::move(*data)))
                                : base::Status(base::Unexpected(data.error()));
  if (!published) {
    b->settle(id, false);
    wake();
    return false;
  }

  // Wakes on the answer (settle cancels wait_ctx), the end of ctx, or the time limit.
  b->clock_.Sleep(wait_ctx, b->ttl_);
  bool answer = false;
  // If this settle succeeds, nobody answered in time and the request ends as cancelled. If it
  // fails, another thread removed the request first, and its stored answer counts: a confirmation
  // that just beats the time limit is honoured.
  if (!b->settle(id, false)) {
    std::lock_guard lock(b->mu_);
    answer = slot->answer.value_or(false);
  }
  wake();
  if (!answer) return false;
  // The scope may have changed between the confirmation and this thread waking. The entry is gone
  // by then, so settle would send nothing and the cancelled event is published directly.
  if (!scopeMatches(b, input.ScopeBinding)) {
    b->publishCancelled(id);
    return false;
  }
  return true;
}

ConfirmRespondResult ConfirmBroker::Respond(ConfirmBroker* b, const ConfirmCaller& caller,
                                            std::string_view request_id, std::string_view option_id) {
  const ConfirmRespondResult unknown{.ok = false, .error = "MEMORY_CHANGE_UNKNOWN_REQUEST", .cancelled = false};
  if (b == nullptr) return unknown;
  const std::string id(jsTrim(request_id));
  // A blank session matches every session of the same principal.
  const std::string_view session = jsTrim(caller.SessionID);
  std::string scope;
  {
    std::lock_guard lock(b->mu_);
    auto it = b->pending_.find(id);
    // Another principal's or another session's request is as good as unknown to the caller.
    if (it == b->pending_.end() || !samePrincipal(it->second.principal, caller.Principal) ||
        (!session.empty() && it->second.view.session_id != session)) {
      return unknown;
    }
    // Copied because the entry may be erased as soon as the lock is released; settle and
    // scopeMatches run without it.
    scope = it->second.scopeBinding;
  }
  // Any other option ends the request instead of leaving it open: "yes" cancels it just as a
  // changed scope does below.
  if (option_id != "confirm" && option_id != "cancel") {
    b->settle(id, false);
    return {.ok = false, .error = "MEMORY_CHANGE_INVALID_OPTION", .cancelled = true};
  }
  if (!scopeMatches(b, scope)) {
    b->settle(id, false);
    return {.ok = false, .error = "MEMORY_CHANGE_CONTEXT_CHANGED", .cancelled = true};
  }
  // ok means that the answer was taken, not that the change was approved, so "cancel" yields ok
  // too. A request that ended since the lookup falls through to unknown.
  if (b->settle(id, option_id == "confirm")) return {.ok = true, .error = {}, .cancelled = false};
  return unknown;
}

std::vector<PendingConfirmationView> ConfirmBroker::Pending(ConfirmBroker* b, const ConfirmCaller& caller) {
  std::vector<PendingConfirmationView> out;
  if (b == nullptr) return out;
  const std::string_view session = jsTrim(caller.SessionID);
  {
    std::lock_guard lock(b->mu_);
    for (const auto& [id, p] : b->pending_) {
      if (!samePrincipal(p.principal, caller.Principal)) continue;
      if (!session.empty() && p.view.session_id != session) continue;
      out.push_back(p.view);
    }
  }
  // Oldest first; requests made in the same millisecond are ordered by id, which keeps the list
  // the same from call to call.
  std::sort(out.begin(), out.end(), [](const PendingConfirmationView& a, const PendingConfirmationView& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.request_id < b.request_id;
  });
  return out;
}

template <class Pred>
void ConfirmBroker::cancelWhere(Pred pred) {
  // Ids are collected first because settle takes mu_ and erases from pending_, which must not
  // happen during the loop. A request answered in between is simply skipped by settle.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : pending_) {
      if (pred(p)) ids.push_back(id);
    }
  }
  for (const auto& id : ids) settle(id, false);
}

void ConfirmBroker::CancelByScopeMismatch(ConfirmBroker* b, std::string_view active_scope) {
  if (b == nullptr) return;
  // An exact comparison, unlike scopeMatches: a request with an empty binding is cancelled too
  // unless active_scope is empty.
  b->cancelWhere([&](const pendingConfirmation& p) { return p.scopeBinding != active_scope; });
}

void ConfirmBroker::CancelAll(ConfirmBroker* b) {
  if (b == nullptr) return;
  b->cancelWhere([](const pendingConfirmation&) { return true; });
}

std::string FormatConfirmDetail(std::string_view operation, const std::vector<ConfirmChangePreview>& changes) {
  std::string out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) out += "\n\n\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n\n";
    out += base::Sprintf("%d. Before:\n%s", i + 1, changes[i].before);
    // A correction shows its After part even when empty; other operations only when there is text.
    // A correction from "a" to "b" reads "1. Before:\na\n\nAfter:\nb".
    if (operation == "correct" || !changes[i].after.empty()) out += base::Sprintf("\n\nAfter:\n%s", changes[i].after);
  }
  return out;
}

}  // namespace molvek::memory
