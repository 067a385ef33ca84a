/*
 * Turns one wire event and a copy of the run's flags into the event to publish, the next flags and
 * signals for the caller. StepTurnEvent keeps nothing between calls, so the caller must pass each
 * returned State into the next call, in event order. Receipts are made strict before the flags
 * step, because the run_outcome branch compares the strict error_class. The batch form shares that
 * receipt step but touches no flags.
 */
#include "internal/chat/turn_state.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace molvek::chat {

namespace json = boost::json;

namespace {

const json::value& nullValue() {
  static const json::value kNull;
  return kNull;
}

std::string fromVocabulary(const json::value* value, std::initializer_list<std::string_view> accepted) {
  const std::string token = normalizeDiagnosticToken(value);
  if (std::find(accepted.begin(), accepted.end(), token) == accepted.end()) return "unknown";
  return token;
}

// Rebuilds the receipt from the raw data, replacing the one already in ev; when data is not an
// object, ev keeps what it had.
void strictenReceipt(NormalizedEvent& ev, const json::value* data) {
  if (ev.Type == "run_outcome" && data != nullptr && data->is_object()) {
    ev.Receipt = sanitizeRuntimeRunReceiptStrict(data->get_object());
  }
}

}  // namespace

std::string normalizeDiagnosticToken(const json::value* value) {
  if (value == nullptr || !value->is_string()) return {};
  const json::string& s = value->get_string();
  // Trims before replacing, or outer spaces would become underscores: "  Max-Turns " gives
  // max_turns. Each inner space or hyphen gets its own underscore, so a doubled one matches no
  // listed token.
  std::string token = base::ToLower(base::TrimSpace(std::string_view(s.data(), s.size())));
  std::replace_if(token.begin(), token.end(), [](char c) { return c == ' ' || c == '-'; }, '_');
  return token;
}

std::string normalizeAgentRunEndReason(const json::value* value) {
  return fromVocabulary(value, {"completed", "max_turns", "aborted", "error", "budget", "fallback"});
}

std::string normalizeAgentRunErrorClass(const json::value* value) {
  std::string token =
      fromVocabulary(value, {"runtime_error", "provider_protocol", "provider_incomplete", "provider_invalid_request",
                             "sub_agent_failed", "sub_agent_timeout", "sub_agent_cancelled", "sub_agent_canceled",
                             "sub_agent_upstream"});
  if (token == "sub_agent_canceled") token = "sub_agent_cancelled";
  return token;
}

std::string normalizeAgentRunFallbackReason(const json::value* value) {
  return fromVocabulary(value, {"empty", "budget", "max_turns", "policy_deny", "explicit_deny", "runtime_fallback",
                                "empty_final_reply", "sub_agent_failure", "clarification_empty",
                                "confirmation_timeout"});
}

json::object sanitizeRuntimeRunReceiptStrict(const json::object& raw) {
  json::object out = sanitizeRunReceipt(raw);
  // A null end_reason becomes "unknown", while a null error_class or fallback stays null; a key
  // missing from raw is not added here.
  if (const json::value* v = raw.if_contains("end_reason")) out["end_reason"] = normalizeAgentRunEndReason(v);
  if (const json::value* v = raw.if_contains("error_class")) {
    out["error_class"] = v->is_null() ? json::value(nullptr) : json::value(normalizeAgentRunErrorClass(v));
  }
  if (const json::value* v = raw.if_contains("fallback")) {
    out["fallback"] = v->is_null() ? json::value(nullptr) : json::value(normalizeAgentRunFallbackReason(v));
  }
  return out;
}

StepTurnEventResult StepTurnEvent(const StepTurnEventRequest& req) {
  StepTurnEventResult res;
  res.State = req.State;
  if (req.Event == "prefix_diagnostic") {
    res.DropNormalized = true;
    return res;
  }
  const json::value& data = req.Data != nullptr ? *req.Data : nullValue();
  // A null pointer means not yet normalised; a pointer to an empty optional means there is no
  // normalised form, and the event is dropped.
  res.Normalized = req.Normalized != nullptr ? *req.Normalized : NormalizeWireEvent(req.Event, data);
  if (!res.Normalized) {
    res.DropNormalized = true;
    return res;
  }
  NormalizedEvent& ev = *res.Normalized;
  strictenReceipt(ev, req.Data);
  TurnEventState& st = res.State;
  const std::string& type = ev.Type;
  if (type == "tool_start" || type == "tool_end") {
    st.SawPendingToolCall = false;
  } else if (type == "tool_use_start" || type == "tool_call_start") {
    st.SawPendingToolCall = true;
  } else if (type == "text_delta") {
    if (!base::TrimSpace(ev.Text).empty()) st.SawStreamedText = true;
  } else if (type == "turn_start") {
    if (ev.Turn) st.LastTurn = ev.Turn;
    // A turn_start inside an open reply keeps the continuation flag, so this test must come before
    // the reply is marked open.
    if (!st.ContinuationReplyOpen) st.SawTextContinuation = false;
    st.ContinuationReplyOpen = true;
  } else if (type == "message_complete") {
    st.ContinuationReplyOpen = false;
    // Without the empty check, a blank message would equal an unset fallback and be dropped.
    if (req.Aborted && !req.EmptyFallbackReply.empty() &&
        base::TrimSpace(assistantVisibleText(ev.Message)) == base::TrimSpace(req.EmptyFallbackReply)) {
      // ev and type refer into this optional, so nothing may read them after the reset.
      res.Normalized.reset();
      res.DropNormalized = true;
    }
  } else if (type == "agent_end") {
    if (!st.PartialRecoveryBlocked && !st.ProviderIncompleteOutputRetained && ev.Reason == "error" &&
        (st.SawStreamedText || st.SawPendingToolCall)) {
      res.State = req.State;
      // Normalized stays set; holding the end back is left to the caller.
      res.SuppressErrorEnd = true;
    }
  } else if (type == "run_outcome") {
    const std::string_view error_class = stringField(ev.Receipt, "error_class");
    // No branch here clears this flag or PartialRecoveryBlocked, so both last until the caller
    // supplies a fresh state.
    if (error_class == "provider_incomplete") st.ProviderIncompleteOutputRetained = true;
    if (error_class == "provider_protocol") {
      st.PartialRecoveryBlocked = true;
      // Set even when no end was held, since State keeps no record of one.
      res.EmitSuppressedEnd = true;
    }
  } else if (type == "provider_continuation") {
    const bool discard = ev.DiscardPartial.value_or(false);
    if (ev.Mode == "continue" && discard) {
      st.SawPendingToolCall = false;
    } else if (ev.DiscardPartial ? discard : ev.Mode != "continue") {
      st.SawTextContinuation = false;
      st.ContinuationReplyOpen = false;
      st.SawStreamedText = false;
      st.SawPendingToolCall = false;
      res.EmitRetryReset = true;
    } else {
      st.SawTextContinuation = true;
    }
  }
  return res;
}

std::vector<std::optional<NormalizedEvent>> NormalizeWireEventsBatch(const std::vector<WireEventInput>& events) {
  std::vector<std::optional<NormalizedEvent>> out;
  out.reserve(events.size());
  for (const WireEventInput& in : events) {
    std::optional<NormalizedEvent> ev = NormalizeWireEvent(in.Event, in.Data);
    if (ev) strictenReceipt(*ev, &in.Data);
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace molvek::chat
