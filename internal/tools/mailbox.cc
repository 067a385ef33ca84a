/*
 * Pairs answers that arrive from outside with the tool calls waiting for them. RegisterScoped puts
 * a one-slot queue in a table under an execution id, and an answer takes that entry out before the
 * result is sent, so one registration receives at most one answer. HandleHostedToolResult is the
 * wire side: it decodes the parameters, builds a ToolResult and passes it to DeliverFrom, which
 * compares scopes. One mutex guards the table and both flags, and it is released before a queue is
 * sent to or closed.
 */
#include "internal/tools/mailbox.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/logging/writer.h"
#include "internal/tools/flexible_response.h"

namespace molvek::tools {
namespace {

const base::ContextKey<CallbackScope> kCallbackScopeKey;

struct ExecutionIDWire {
  std::string execution_id;
  std::string request_id;
};

struct HostedToolResultParams {
  std::string execution_id;
  std::string request_id;
  std::string run_id;
  base::RawJSON result;
  base::RawJSON content;
  std::optional<std::string> output;
  std::optional<bool> is_error;
  bool host_failure = false;
};

struct OutcomeWire {
  std::optional<ToolOutcome> outcome;
};

struct DeliveredAnswer {
  std::string execution_id;
  bool ok = true;
};

}  // namespace
}  // namespace molvek::tools

// These specialisations must come before the first FromJSON on the types they describe, because
// specialising a template after its implicit use is ill-formed. That is why the unnamed namespace
// is closed here and reopened below.
template <>
struct molvek::base::JsonFields<molvek::tools::ExecutionIDWire> {
  using T = molvek::tools::ExecutionIDWire;
  static constexpr std::string_view kName = "tools.executionIDWire";
  static constexpr auto kFields =
      std::make_tuple(JsonField("execution_id", &T::execution_id), JsonField("request_id", &T::request_id));
};
template <>
struct molvek::base::JsonFields<molvek::tools::HostedToolResultParams> {
  using T = molvek::tools::HostedToolResultParams;
  static constexpr std::string_view kName = "tools.hostedToolResultParams";
  static constexpr auto kFields = std::make_tuple(
      JsonField("execution_id", &T::execution_id), JsonField("request_id", &T::request_id),
      JsonField("run_id", &T::run_id), JsonField("result", &T::result), JsonField("content", &T::content),
      JsonField("output", &T::output), JsonField("is_error", &T::is_error),
      JsonField("host_failure", &T::host_failure));
};
template <>
struct molvek::base::JsonFields<molvek::tools::OutcomeWire> {
  using T = molvek::tools::OutcomeWire;
  static constexpr std::string_view kName = "tools.outcomeWire";
  static constexpr auto kFields = std::make_tuple(JsonField("outcome", &T::outcome));
};
template <>
struct molvek::base::JsonFields<molvek::tools::DeliveredAnswer> {
  using T = molvek::tools::DeliveredAnswer;
  static constexpr std::string_view kName = "tools.deliveredAnswer";
  static constexpr auto kFields =
      std::make_tuple(JsonField("execution_id", &T::execution_id), JsonField("ok", &T::ok));
};

namespace molvek::tools {
namespace {

bool Blank(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  return t.empty() || t == "null";
}

// An owner without a principal takes answers from anyone; otherwise the principals must match, so
// an empty caller principal is refused. Run ids are compared only when both are set: owner {run1,
// alice} accepts alice with no run but not alice with run2.
bool Accepts(const CallbackScope& owner, const CallbackScope& caller) {
  if (!owner.Principal.empty() && !SamePrincipal(owner.Principal, caller.Principal)) return false;
  if (owner.RunID.empty() || caller.RunID.empty()) return true;
  return owner.RunID == caller.RunID;
}

ToolResult Text(std::string text, bool failed) {
  return failed ? ErrorResult(std::move(text)) : TextResult(std::move(text));
}

}  // namespace

bool SamePrincipal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are ORed together, so diff stays 0 only if every byte pair matches: "bob" against
  // "bab" leaves 0x6f ^ 0x61 = 0x0e, and no later pair can clear it.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

CallbackScope CallbackScopeFrom(const base::Context& ctx) {
  if (const CallbackScope* s = ctx.Value(kCallbackScopeKey)) return *s;
  return {};
}

base::Context WithCallbackScope(const base::Context& parent, CallbackScope scope) {
  return base::WithValue(parent, kCallbackScopeKey, std::move(scope));
}

std::string NextExecutionID() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) {
    (void)logging::ProcessStderr()->Write(base::Sprintf("crypto/rand unavailable: %v\n", bytes.error()));
    std::abort();
  }
  return std::string(kExecutionIDPrefix) + base::HexLower(*bytes);
}

// A decoding failure gives up on both ids: an execution_id of 7 yields an empty string even beside
// a good request_id. The result is copied because the trimmed view points into the local wire.
std::string PeekExecutionID(const base::RawJSON& params) {
  const std::string_view p = base::TrimSpace(params.view());
  if (p.empty() || p == "null") return {};
  ExecutionIDWire wire;
  if (!base::FromJSON(p, wire)) return {};
  std::string_view id = base::TrimSpace(wire.execution_id);
  if (id.empty()) id = base::TrimSpace(wire.request_id);
  return std::string(id);
}

std::shared_ptr<MailboxBroker> NewMailboxBroker() { return std::make_shared<MailboxBroker>(); }

void MailboxBroker::SetKeepBlockedOutcome(bool on) {
  std::lock_guard lock(mu_);
  keep_blocked_outcome_ = on;
}

base::Result<std::shared_ptr<ToolResultQueue>> MailboxBroker::RegisterScoped(const std::string& id,
                                                                             CallbackScope scope) {
  // Room for one result lets deliver send without a receiver being ready. The closed and duplicate
  // checks share one lock with the insertion, so no box can slip in after Close or replace a
  // waiter's.
  auto ch = std::make_shared<ToolResultQueue>(1);
  std::lock_guard lock(mu_);
  if (closed_) return base::Unexpected(base::Error("mailbox broker closed"));
  if (boxes_.contains(id)) return base::Unexpected(base::Error("duplicate execution_id"));
  boxes_.emplace(id, Box{ch, std::move(scope)});
  return ch;
}

// The answer may be out of date once the lock is released, so a true here does not promise a
// delivery; deliver looks the id up again for itself.
bool MailboxBroker::HasPending(std::string_view id) const {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  return boxes_.find(id) != boxes_.end();
}

std::size_t MailboxBroker::PendingCount() const {
  std::lock_guard lock(mu_);
  return boxes_.size();
}

// False can also mean that deliver has already taken the entry, in which case a result is in the
// waiter's queue or about to be sent to it.
bool MailboxBroker::Remove(std::string_view id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = boxes_.find(id);
  if (it == boxes_.end()) return false;
  boxes_.erase(it);
  return true;
}

bool MailboxBroker::Deliver(std::string_view id, ToolResult result) { return deliver(id, nullptr, std::move(result)); }

bool MailboxBroker::DeliverFrom(std::string_view id, const CallbackScope& caller, ToolResult result) {
  return deliver(id, &caller, std::move(result));
}

bool MailboxBroker::deliver(std::string_view id, const CallbackScope* caller, ToolResult result) {
  if (id.empty()) return false;
  std::shared_ptr<ToolResultQueue> ch;
  {
    // Lookup, scope check and removal happen under one lock, so of two answers racing for an id
    // only one finds the entry. A refused caller leaves the box in place for the right one. The
    // queue is moved out first because erase destroys the box.
    std::lock_guard lock(mu_);
    auto it = boxes_.find(id);
    if (it == boxes_.end() || (caller != nullptr && !Accepts(it->second.scope, *caller))) return false;
    ch = std::move(it->second.ch);
    boxes_.erase(it);
  }
  // The entry left the table, so this is the queue's only send and it has room.
  (void)ch->TrySend(std::move(result));
  return true;
}

void MailboxBroker::Close() {
  std::map<std::string, Box, std::less<>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taking the boxes in the same locked step as setting closed_ means each queue is either sent
    // to by deliver or closed here, not both. Closing outside the lock lets woken waiters call
    // back into the broker. A second Close finds nothing to do.
    waiting.swap(boxes_);
  }
  for (auto& [id, box] : waiting) box.ch->Close();
}

protocol::Response MailboxBroker::HandleHostedToolResult(const base::Context& ctx, const protocol::Request& req) {
  auto bad = [&req](std::string message) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(message));
  };
  const std::string_view raw = base::TrimSpace(req.Params.view());
  if (raw.empty() || raw == "null") return bad("missing params");
  HostedToolResultParams p;
  if (auto st = base::FromJSON(raw, p); !st) {
    return bad(base::Sprintf("invalid hosted.tool_result params: %v", st.error()));
  }
  std::string id(base::TrimSpace(p.execution_id));
  if (id.empty()) id = std::string(base::TrimSpace(p.request_id));
  if (id.empty()) return bad("missing params.execution_id");

  ToolResult result;
  if (!Blank(p.result.view())) {
    result = decodeFlexibleToolResponse(base::TrimSpace(p.result.view()));
  } else if (!Blank(p.content.view())) {
    // Here the whole parameter object is decoded, not just `content`, so that fields beside it
    // such as `is_error` reach the decoder too.
    result = decodeFlexibleToolResponse(raw);
  } else {
    result = Text(p.output.value_or(""), p.is_error.value_or(false));
  }
  // Set after the branches, since each of them replaces the whole result.
  result.HostFailure = p.host_failure;
  bool keep_blocked = false;
  {
    // The flag is copied out in its own scope because DeliverFrom locks the same non-recursive
    // mutex further down.
    std::lock_guard lock(mu_);
    keep_blocked = keep_blocked_outcome_;
  }
  if (keep_blocked && !base::TrimSpace(p.result.view()).empty()) {
    // The outcome is read a second time from the raw result, because the flexible decoder turns
    // "policy_blocked" into a plain tool failure. If this decode fails or names another kind, the
    // decoder's outcome stands.
    OutcomeWire wire;
    if (base::FromJSON(base::TrimSpace(p.result.view()), wire) && wire.outcome &&
        wire.outcome->Kind == kOutcomePolicyBlocked) {
      result.Outcome = std::move(*wire.outcome);
    }
  }
  // The principal comes from the context and not from the parameters, so a request body cannot
  // choose whom it speaks for; only the run id is the body's own claim.
  const CallbackScope caller{.RunID = std::string(base::TrimSpace(p.run_id)),
                             .Principal = CallbackScopeFrom(ctx).Principal};
  // An unknown id and a refused scope give the same message, so the reply does not reveal that
  // another caller's id is pending.
  if (!DeliverFrom(id, caller, std::move(result))) {
    return bad(base::Sprintf("unknown or expired tool execution_id: %s", id));
  }
  return protocol::OKResponse(req.ID, DeliveredAnswer{.execution_id = id, .ok = true});
}

}  // namespace molvek::tools
