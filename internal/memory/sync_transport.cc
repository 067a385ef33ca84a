/*
 * Carries the steps of a synchronisation to the host as named calls with JSON parameters, and
 * turns the answers into records or coded errors. Apart from Commit, which has to tell whether an
 * operation may have left, the host calls go through callText and then decodeAnswer. Loading and
 * storing local state use the manager's own store when there is one and the host otherwise. The
 * free functions at the end choose a transport and add error normalisation and validation around
 * its raw operations.
 */
#include "internal/memory/sync_transport.h"

#include <initializer_list>
#include <utility>

#include "internal/base/strings.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_codec.h"

namespace molvek::memory {

namespace {

constexpr std::string_view kHostUnavailable = "MEMORY_SYNC_HOST_UNAVAILABLE";
constexpr std::string_view kInvalidResponse = "MEMORY_SYNC_HOST_INVALID_RESPONSE";
constexpr std::string_view kCancelled = "MEMORY_SYNC_CANCELLED";

// One parameter object, members given in byte order of their names.
std::string params(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  // The values go in unescaped and unchecked, so each has to be JSON text already.
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // A length above 1 means that a member already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += value;
  }
  out += '}';
  return out;
}

template <class T>
std::string json(const T& v) {
  // A value that cannot be encoded is sent as `null`, which keeps the parameter object well
  // formed; the caller gets no error from here.
  auto text = base::ToJSON(v);
  return text ? std::move(*text) : std::string("null");
}

// An object answer is decoded strictly; `null`, `true` and `false` as plain JSON, where `null`
// leaves the record as it is for the callers' checks to refuse.
template <class T>
base::Status decodeAnswer(std::string_view text, T& out, std::initializer_list<std::string_view> required) {
  const std::string_view trimmed = base::TrimSpace(text);
  base::Status st;
  // The size is checked before any parsing. An answer of exactly the limit is still read.
  if (text.size() > kMaxHostAnswerBytes) {
    st = base::Unexpected(base::Error("answer too large"));
  } else if (trimmed.starts_with('{')) {
    st = decodeStrict(text, out, required);
  } else if (trimmed == "null") {
    // For an optional, `null` becomes none, the answer by which a renewal or pull says it has
    // nothing. A plain record stays default-constructed, with empty revisions for instance.
    if constexpr (requires { out.reset(); }) out.reset();
  } else {
    st = base::FromJSON(text, out);
  }
  // The decoder's own message is dropped for one code, so no part of the answer's text travels on
  // in the error.
  if (!st) return base::Unexpected(codeErr(kInvalidResponse));
  return {};
}

}  // namespace

base::Error normalizeHostError(const base::Error& err, std::string_view fallback) {
  // An error reading "socket closed" has no code and takes the fallback, while "
  // MEMORY_SYNC_BUSY\n" comes out as that code without the blanks.
  const std::string code = reportedCode(err);
  return codeErr(code.empty() ? fallback : std::string_view(code));
}

rpcHost::rpcHost(Manager& m, std::string scope, std::string request_id, base::Context ctx, bool preserve_previous)
    : m_(m), scope_(std::move(scope)), requestID_(std::move(request_id)), ctx_(std::move(ctx)),
      preservePrevious_(preserve_previous) {}

base::Result<std::string> rpcHost::callText(std::string_view method, const std::string& p, bool cancellable) {
  // Looked up anew for each call; the shared pointer keeps the caller alive until the reply is in.
  std::shared_ptr<HostCaller> caller = m_.callerFor(ctx_);
  if (!caller) return base::Unexpected(codeErr(kHostUnavailable));
  // Acquire and Release ask for the detached context. Cut off halfway, an acquisition could leave
  // a granted lease whose token nobody here knows, and a release could leave the lease held.
  const base::Context call_ctx = cancellable ? ctx_ : base::WithoutCancel(ctx_);
  session::HostCallResult reply = caller->CallHostTool(call_ctx, requestID_, method, base::RawJSON(p));
  // An error beside an unflagged reply is the broker's note; the reply stands.
  if (!reply.Failed) return std::move(reply.Text);
  // This asks the original context, because the detached one would not show the cancellation. A
  // failed call after a cancellation is therefore reported as cancelled, whatever its text says.
  if (ctx_.Cancelled()) return base::Unexpected(codeErr(kCancelled));
  // The failure text comes from outside, so it is passed on as a code if it has the form of one;
  // anything else becomes the unavailable code.
  const std::string_view text = base::TrimSpace(reply.Text);
  return base::Unexpected(codeErr(wellFormedMemoryCode(text) ? text : kHostUnavailable));
}

base::Result<SyncLocalState> rpcHost::LoadLocal() {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, m_.localStore(scope_));
  if (store) {
    // The store is not given the context, so this is the place where a cancellation can still stop
    // the read.
    if (ctx_.Cancelled()) return base::Unexpected(codeErr(kCancelled));
    return store->LoadLocal();
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string text,
                          callText("__memory_sync_load_local", params({{"scope_binding", json(scope_)}}), true));
  SyncLocalState state;
  // The governance marker is not among the required names, since a state without one is
  // legitimate.
  MOLVEK_RETURN_IF_ERROR(decodeAnswer(text, state, {"local_revision", "source_revision", "objects", "sync"}));
  return state;
}

base::Result<SyncLocalState> rpcHost::StoreLocal(std::string_view expected, const SyncLocalUpdate& next) {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, m_.localStore(scope_));
  if (store) {
    if (ctx_.Cancelled()) return base::Unexpected(codeErr(kCancelled));
    // The expected revision goes to the store as the caller gave it; nothing is compared here.
    MOLVEK_ASSIGN_OR_RETURN(storeResult stored, store->StoreLocal(expected, next, preservePrevious_));
    // Told after the store has succeeded, so listeners do not hear of a marker that was not
    // written. The host path below sends no such notice.
    if (stored.governanceChanged) m_.notifyGovernanceChanged(ctx_, scope_);
    return std::move(stored.state);
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string text,
                          callText("__memory_sync_store_local",
                                   params({{"expected_local_revision", json(std::string(expected))},
                                           {"next", json(next)},
                                           {"scope_binding", json(scope_)}}),
                                   true));
  SyncLocalState state;
  MOLVEK_RETURN_IF_ERROR(decodeAnswer(text, state, {"local_revision", "source_revision", "objects", "sync"}));
  return state;
}

base::Result<bool> rpcHost::Enabled() {
  MOLVEK_ASSIGN_OR_RETURN(std::string text,
                          callText("__memory_sync_enabled", params({{"scope_binding", json(scope_)}}), true));
  // Optional, so that `null` can be told from `false` and refused instead of being read as
  // switched off.
  std::optional<bool> enabled;
  MOLVEK_RETURN_IF_ERROR(decodeAnswer(text, enabled, {}));
  if (!enabled) return base::Unexpected(codeErr(kInvalidResponse));
  return *enabled;
}

base::Result<syncAcquireResult> rpcHost::Acquire() {
  MOLVEK_ASSIGN_OR_RETURN(std::string text,
                          callText("__memory_sync_acquire", params({{"scope_binding", json(scope_)}}), false));
  syncAcquireResult r;
  // The outcome alone is required because a busy answer brings no lease or snapshot. Whether the
  // parts fit the outcome is a matter for validate, which is not called here.
  MOLVEK_RETURN_IF_ERROR(decodeAnswer(text, r, {"outcome"}));
  return r;
}

base::Result<std::optional<SyncLease>> rpcHost::Renew(std::string_view token) {
  MOLVEK_ASSIGN_OR_RETURN(
      std::string text,
      callText("__memory_sync_renew",
               params({{"scope_binding", json(scope_)}, {"token", json(std::string(token))}}), true));
  std::optional<SyncLease> lease;
  MOLVEK_RETURN_IF_ERROR(decodeAnswer(text, lease, {}));
  return lease;
}

base::Status rpcHost::Release(std::string_view token) {
  MOLVEK_ASSIGN_OR_RETURN(
      std::string text,
      callText("__memory_sync_release",
               params({{"scope_binding", json(scope_)}, {"token", json(std::string(token))}}), false));
  std::optional<bool> released;
  MOLVEK_RETURN_IF_ERROR(decodeAnswer(text, released, {}));
  // An empty optional also differs from true, so `null` and `false` are both refused.
  if (released != true) return base::Unexpected(codeErr(kInvalidResponse));
  return {};
}

base::Result<std::optional<SyncSnapshot>> rpcHost::Pull() {
  MOLVEK_ASSIGN_OR_RETURN(std::string text,
                          callText("__memory_sync_pull", params({{"scope_binding", json(scope_)}}), true));
  std::optional<SyncSnapshot> snapshot;
  MOLVEK_RETURN_IF_ERROR(decodeAnswer(text, snapshot, {}));
  return snapshot;
}

commitOutcome rpcHost::Commit(const SyncPendingOperation& op) {
  // Whatever cannot be shown to have stayed here counts as possibly dispatched.
  auto unknown = [this](std::string_view code) {
    // A cancellation replaces the code but not the dispatched flag: the operation may have arrived
    // although the request was given up.
    return std::unexpected(commitError{.code = std::string(ctx_.Cancelled() ? kCancelled : code), .dispatched = true});
  };
  std::shared_ptr<HostCaller> caller = m_.callerFor(ctx_);
  if (!caller) return unknown(kHostUnavailable);
  // Detached from cancellation, so that a commit under way still gets its answer.
  session::HostCallResult reply =
      caller->CallHostTool(base::WithoutCancel(ctx_), requestID_, "__memory_sync_commit",
                           base::RawJSON(params({{"operation", json(op)}, {"scope_binding", json(scope_)}})));
  // Unlike in callText, the text of a failed reply is not read for a code.
  if (reply.Failed) return unknown(kHostUnavailable);
  syncCommitTransport answer;
  auto invalid = std::unexpected(commitError{.code = std::string(kInvalidResponse), .dispatched = true});
  // Decoded directly rather than through decodeAnswer, so a `null` answer fails on the missing
  // `transport` member.
  if (reply.Text.size() > kMaxHostAnswerBytes || !decodeStrict(reply.Text, answer, {"transport"})) return invalid;
  if (answer.Transport == "result" && answer.Result) return std::move(*answer.Result);
  // The one path that can report an operation as not dispatched: the peer has to state it together
  // with a well-formed code. With any of the three parts missing the answer is invalid and counts
  // as dispatched.
  if (answer.Transport == "error" && answer.Code && answer.Dispatched && wellFormedMemoryCode(*answer.Code)) {
    return std::unexpected(commitError{.code = *answer.Code, .dispatched = *answer.Dispatched});
  }
  return invalid;
}

base::Result<std::optional<SyncWritePlan>> rpcHost::BuildPlan(const SyncSnapshot& snapshot,
                                                              const base::RawJSON& build_request) {
  // An empty request would leave a member without a value and break the parameter object, so it is
  // sent as `null`.
  const std::string request = build_request.empty() ? std::string("null") : std::string(build_request.view());
  MOLVEK_ASSIGN_OR_RETURN(
      std::string text,
      callText("__memory_sync_build_plan",
               params({{"build_request", request}, {"scope_binding", json(scope_)}, {"snapshot", json(snapshot)}}),
               true));
  std::optional<SyncWritePlan> plan;
  MOLVEK_RETURN_IF_ERROR(decodeAnswer(text, plan, {}));
  // No plan is a valid answer. A plan that breaks the rules returns with the code of its own
  // check.
  if (plan) MOLVEK_RETURN_IF_ERROR(validate(*plan));
  return plan;
}

std::unique_ptr<SyncTransport> newSyncTransport(Manager& m, const base::Context& ctx, std::string_view scope,
                                                std::string_view request_id, bool preserve_previous) {
  // The request id matters to the host transport alone; the cloud transport is made without it.
  if (auto cloud = newCloudTransportFor(m, ctx, scope, preserve_previous)) return cloud;
  return std::make_unique<rpcHost>(m, std::string(scope), std::string(request_id), ctx, preserve_previous);
}

base::Result<SyncLocalState> loadLocalChecked(SyncTransport& t) {
  auto state = t.LoadLocal();
  if (!state) return base::Unexpected(normalizeHostError(state.error(), "MEMORY_SYNC_UNAVAILABLE"));
  MOLVEK_RETURN_IF_ERROR(validate(*state));
  return state;
}

base::Result<SyncLocalState> storeLocalChecked(SyncTransport& t, const SyncLocalState& previous,
                                               const SyncLocalUpdate& next) {
  // The revision of `previous` is the expected one, so pass the state most recently loaded or
  // returned.
  auto state = t.StoreLocal(previous.LocalRevision, next);
  if (!state) return base::Unexpected(normalizeHostError(state.error(), "MEMORY_SYNC_UNAVAILABLE"));
  // This checks the answer to a write already made, so an error here does not mean that nothing
  // was stored.
  MOLVEK_RETURN_IF_ERROR(validate(*state));
  return state;
}

base::Result<bool> enabledChecked(SyncTransport& t) {
  auto enabled = t.Enabled();
  if (!enabled) return base::Unexpected(normalizeHostError(enabled.error(), "MEMORY_SYNC_UNAVAILABLE"));
  return enabled;
}

SyncLocalUpdate updateFrom(const SyncLocalState& state) {
  // The two revisions are left out: the update has no members for them, and the expected one is
  // passed separately on storing.
  return SyncLocalUpdate{.Objects = state.Objects, .Governance = state.Governance, .Sync = state.Sync};
}

}  // namespace molvek::memory
