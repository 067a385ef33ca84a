#include "internal/agenthost/gate.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <re2/re2.h>

#include <utility>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/tools/approval_wait.h"
#include "internal/tools/mailbox.h"

namespace molvek::agenthost {
namespace {

// The parameters of tool.gate.respond on both paths; the default path also refuses an empty
// request id, the byte-compatible one only a missing or null one.
struct gateRespondWire {
  std::optional<std::string> request_id;
  std::optional<bool> allow;
  std::optional<bool> user_approved;
  base::RawJSON result;
  base::RawJSON skill_invocation;
};

const re2::RE2& gateUUIDRe() {
  static const re2::RE2 re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$");
  return re;
}
const re2::RE2& gateSlugRe() {
  static const re2::RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,254}$");
  return re;
}
const re2::RE2& gateVerRe() {
  static const re2::RE2 re("^[A-Za-z0-9][A-Za-z0-9._+-]{0,63}$");
  return re;
}
const re2::RE2& gateDigestRe() {
  static const re2::RE2 re("^[0-9a-f]{64}$");
  return re;
}

bool matches(const std::optional<std::string>& v, const re2::RE2& re) { return v && re2::RE2::PartialMatch(*v, re); }

protocol::Response invalid(const protocol::Request& req, std::string message) {
  return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(message));
}
protocol::Response unknownGate(const protocol::Request& req, std::string_view id) {
  return invalid(req, base::Sprintf("unknown tool gate request: %s", id));
}

// The member of obj named key: an exact match first, then one equal under case folding, as
// the lenient decoding matches record keys.
const boost::json::value* memberFold(const boost::json::object& obj, std::string_view key) {
  if (const auto* v = obj.if_contains(key)) return v;
  for (const auto& m : obj) {
    if (base::EqualFold(m.key(), key)) return &m.value();
  }
  return nullptr;
}

// A member that must be a string or null: false for any other type.
bool optionalString(const boost::json::value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

}  // namespace
}  // namespace molvek::agenthost

template <>
struct molvek::base::JsonFields<molvek::agenthost::gateRespondWire> {
  using T = molvek::agenthost::gateRespondWire;
  static constexpr std::string_view kName = "gateRespondWire";
  static constexpr auto kFields =
      std::make_tuple(JsonField("request_id", &T::request_id), JsonField("allow", &T::allow),
                      JsonField("user_approved", &T::user_approved), JsonField("result", &T::result),
                      JsonField("skill_invocation", &T::skill_invocation));
};

namespace molvek::agenthost {

std::shared_ptr<GateBroker> NewGateBroker() { return std::make_shared<GateBroker>(); }

bool isNullRaw(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  return t.empty() || t == "null";
}

GateAwaitOutcome GateBroker::Await(const base::Context& ctx, const boost::json::object& data, bool after,
                                   const tools::CallbackEmitFunc& emit) {
  if (!emit) return {{}, base::Error("tool gate broker unavailable")};
  const std::string principal = tools::CallbackScopeFrom(ctx).Principal;
  const std::uint64_t n = seq_.fetch_add(1) + 1;
  std::string id;
  if (principal.empty()) {
    id = "toolgate-" + std::to_string(n);
  } else {
    auto bytes = base::RandomBytes(16);
    if (!bytes) return {{}, bytes.error()};
    id = "toolgate-" + base::HexLower(*bytes);
  }
  auto ch = std::make_shared<replyQueue>(1);
  {
    std::lock_guard lock(mu_);
    pending_[id] = pendingGate{after, ch, principal};
  }

  boost::json::object payload = data;
  payload["request_id"] = id;
  auto text = base::MarshalJSONValue(payload, {.escape_html = true, .sort_keys = true});
  base::Status sent = text ? emit("tool.gate", base::RawJSON(std::move(*text))) : base::Status(std::unexpected(text.error()));
  if (!sent) {
    CancelPending(id);
    return {{}, sent.error()};
  }

  tools::ApprovalWaitTracker* tracker = tools::ApprovalWaitTrackerFrom(ctx);
  const std::function<void()> end_wait = tools::BeginWait(tracker);
  base::ScopeExit ender([&end_wait] { end_wait(); });

  // The drain signal ends the wait like a cancellation of its own.
  base::Context wait_ctx = ctx;
  std::optional<base::CancelFunc> wait_cancel;
  base::Subscription drain_sub;
  std::optional<base::Signal> drain = tools::DrainCh(tracker);
  if (drain) {
    auto [child, cancel] = base::WithCancel(ctx);
    wait_ctx = child;
    wait_cancel = cancel;
    drain_sub = drain->OnClose([cancel = cancel] { cancel(); });
  }
  auto got = ch->Recv(wait_ctx);
  if (wait_cancel) (*wait_cancel)();  // releases the child context from its parent
  if (got) {
    auto decoded = decodeGateReply(*got, after);
    if (!decoded) return {{}, decoded.error()};
    return {std::move(*decoded), std::nullopt};
  }
  GateAwaitResult cancelled{.Cancelled = true};
  if (got.error() == base::ChanStatus::kClosed) return {cancelled, ctx.Err()};
  CancelPending(id);
  if (ctx.Cancelled()) return {cancelled, ctx.Err()};
  tools::MarkDrainInterrupted(tracker);
  return {cancelled, std::nullopt};
}

base::Result<GateAwaitResult> decodeGateReply(const gateReply& reply, bool after) {
  GateAwaitResult out;
  if (after) {
    out.After = true;
    out.SkillInvoke = reply.skillInvoke;
    // A null result keeps the tool's own, as an absent one does.
    if (!isNullRaw(reply.replacement.view())) {
      auto r = base::FromJSON<tools::ToolResult>(reply.replacement.view());
      if (!r) return std::unexpected(base::Error("tool.gate after replacement is not a valid ToolResult"));
      out.Replacement = std::move(*r);
    }
    return out;
  }
  if (!reply.denyResult.empty()) {
    auto r = base::FromJSON<tools::ToolResult>(reply.denyResult.view());
    if (!r) return std::unexpected(base::Error("tool.gate deny result is not a valid ToolResult"));
    out.DenyResult = std::move(*r);
    out.AllowDeny = false;
    return out;
  }
  out.AllowDeny = true;
  out.UserApproved = reply.userApproved;
  return out;
}

protocol::Response GateBroker::HandleRespond(const protocol::Request& req) { return respond("", false, req); }

protocol::Response GateBroker::HandleRespondAs(std::string_view principal, const protocol::Request& req) {
  return respond(principal, true, req);
}

void GateBroker::SetLegacyRespond(bool on) {
  std::lock_guard lock(mu_);
  legacyRespond_ = on;
}

bool GateBroker::CancelPending(std::string_view request_id) {
  std::shared_ptr<replyQueue> ch;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::string(request_id));
    if (it == pending_.end()) return false;
    ch = std::move(it->second.ch);
    pending_.erase(it);
  }
  ch->Close();
  return true;
}

std::size_t GateBroker::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::optional<GateBroker::pendingGate> GateBroker::findLocked(const std::string& id, std::string_view principal,
                                                              bool enforce) const {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  // A question asked without a principal belongs to the caller without one.
  if (enforce && !tools::SamePrincipal(it->second.principal, principal)) return std::nullopt;
  return it->second;
}

protocol::Response GateBroker::respond(std::string_view principal, bool enforce, const protocol::Request& req) {
  bool legacy = false;
  {
    std::lock_guard lock(mu_);
    legacy = legacyRespond_;
  }
  return legacy ? respondLegacy(principal, enforce, req) : respondDefault(principal, enforce, req);
}

protocol::Response GateBroker::respondDefault(std::string_view principal, bool enforce, const protocol::Request& req) {
  if (isNullRaw(req.Params.view())) return invalid(req, "missing params");
  auto p = base::FromMessageJSON<gateRespondWire>(base::TrimSpace(req.Params.view()));
  if (!p || !p->request_id || p->request_id->empty()) return invalid(req, "invalid tool.gate.respond params");
  const std::string& id = *p->request_id;
  std::shared_ptr<replyQueue> ch;
  gateReply item;
  {
    std::lock_guard lock(mu_);
    std::optional<pendingGate> q = findLocked(id, principal, enforce);
    if (!q) return unknownGate(req, id);
    const bool allow = p->allow.value_or(true);
    if (!q->after && !allow && isNullRaw(p->result.view())) {
      return invalid(req, "tool.gate.respond with allow=false requires a valid result");
    }
    if (q->after) {
      item.after = true;
      item.replacement = p->result;
      item.skillInvoke = p->skill_invocation;
    } else if (allow) {
      item.allow = true;
      item.userApproved = p->user_approved.value_or(false);
    } else {
      item.denyResult = p->result;
    }
    ch = std::move(q->ch);
    pending_.erase(id);
  }
  (void)ch->TrySend(std::move(item));
  return protocol::OKResponse(req.ID, std::string("ok"));
}

protocol::Response GateBroker::respondLegacy(std::string_view principal, bool enforce, const protocol::Request& req) {
  if (isNullRaw(req.Params.view())) return invalid(req, "missing params");
  auto p = base::FromMessageJSON<gateRespondWire>(base::TrimSpace(req.Params.view()));
  if (!p || !p->request_id) return invalid(req, "invalid tool.gate.respond params");
  const bool has_skill = !isNullRaw(p->skill_invocation.view());
  std::optional<skillAttribution> skill;
  if (has_skill) {
    skill = parseSkillAttribution(p->skill_invocation.view());
    if (!skill) return invalid(req, "invalid tool.gate.respond params");
  }
  const std::string& id = *p->request_id;
  std::optional<pendingGate> q;
  {
    std::lock_guard lock(mu_);
    q = findLocked(id, principal, enforce);
  }
  if (!q) return unknownGate(req, id);

  // Validated outside the lock; the question stays pending meanwhile.
  gateReply item;
  const bool has_result = !isNullRaw(p->result.view());
  if (q->after) {
    if (has_skill && !skill->valid()) return invalid(req, "invalid tool.gate.respond skill invocation");
    if (has_result && !validToolResult(p->result.view())) {
      return invalid(req, "tool.gate.respond result is not a valid ToolResult");
    }
    item.after = true;
    item.replacement = p->result;
    item.skillInvoke = p->skill_invocation;
  } else if (p->allow.value_or(true)) {
    item.allow = true;
    item.userApproved = p->user_approved.value_or(false);
  } else {
    if (!has_result || !validToolResult(p->result.view())) {
      return invalid(req, "tool.gate.respond with allow=false requires a valid result");
    }
    item.denyResult = p->result;
  }

  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.ch != q->ch) return unknownGate(req, id);
    pending_.erase(it);
  }
  (void)q->ch->TrySend(std::move(item));
  return protocol::OKResponse(req.ID, std::string("ok"));
}

std::optional<skillAttribution> parseSkillAttribution(std::string_view raw) {
  auto v = base::ParseJSON(base::TrimSpace(raw));
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::object& obj = v->as_object();
  static constexpr std::string_view kKeys[] = {"origin",        "definition_id",  "skill_slug",     "skill_name",
                                               "skill_version", "content_digest", "installation_id"};
  for (const auto& m : obj) {
    bool known = false;
    for (std::string_view k : kKeys) known = known || base::EqualFold(m.key(), k);
    if (!known) return std::nullopt;
  }
  skillAttribution s;
  if (!optionalString(memberFold(obj, "origin"), s.origin) ||
      !optionalString(memberFold(obj, "definition_id"), s.definition_id) ||
      !optionalString(memberFold(obj, "skill_slug"), s.skill_slug) ||
      !optionalString(memberFold(obj, "skill_name"), s.skill_name) ||
      !optionalString(memberFold(obj, "skill_version"), s.skill_version) ||
      !optionalString(memberFold(obj, "content_digest"), s.content_digest) ||
      !optionalString(memberFold(obj, "installation_id"), s.installation_id)) {
    return std::nullopt;
  }
  if (!s.origin || !s.definition_id || !s.skill_slug || !s.content_digest) return std::nullopt;
  if (*s.origin != "local" && *s.origin != "market" && *s.origin != "builtin") return std::nullopt;
  return s;
}

bool skillAttribution::valid() const {
  if (!matches(definition_id, gateUUIDRe()) || !matches(skill_slug, gateSlugRe())) return false;
  if (!matches(content_digest, gateDigestRe())) return false;
  if (skill_name && (skill_name->size() >= 256 || skill_name->find_first_of("\r\n") != std::string::npos)) return false;
  if (skill_version && !matches(skill_version, gateVerRe())) return false;
  if (installation_id && !matches(installation_id, gateUUIDRe())) return false;
  const std::string o = origin.value_or("");
  if (o == "local") return installation_id.has_value() && !skill_version.has_value();
  if (o == "builtin") return installation_id.has_value();
  return true;
}

bool validToolResult(std::string_view raw) {
  auto v = base::ParseJSON(base::TrimSpace(raw));
  if (!v || !v->is_object()) return false;
  const boost::json::object& obj = v->as_object();
  const boost::json::value* content = memberFold(obj, "content");
  const boost::json::value* outcome = memberFold(obj, "outcome");
  if (content == nullptr || !content->is_array()) return false;
  if (outcome == nullptr || !outcome->is_object()) return false;
  for (const boost::json::value& el : content->as_array()) {
    if (!el.is_object()) return false;  // null has no type: neither text nor image
    const boost::json::object& block = el.as_object();
    std::optional<std::string> type, text, data, media_type;
    if (!optionalString(memberFold(block, "type"), type) || !optionalString(memberFold(block, "text"), text) ||
        !optionalString(memberFold(block, "data"), data) ||
        !optionalString(memberFold(block, "media_type"), media_type)) {
      return false;
    }
    if (type == "text") {
      if (!text) return false;
    } else if (type == "image") {
      if (!data || !media_type) return false;
    } else {
      return false;
    }
  }
  const boost::json::object& out = outcome->as_object();
  std::optional<std::string> kind;
  if (!optionalString(memberFold(out, "kind"), kind)) return false;
  const std::string k = kind.value_or("");
  if (k == "success" || k == "unknown" || k == "tool_failure" || k == "policy_blocked") return true;
  if (k == "process_exit") {
    const boost::json::value* recovery = memberFold(out, "recovery");
    return recovery != nullptr && !recovery->is_null();
  }
  return false;
}

}  // namespace molvek::agenthost
