// The turn flags of a chat run, stepped by one wire event at a time, and the strict form of
// the run-outcome receipt.
//
//   StepTurnEventResult r = StepTurnEvent({.Event = "agent_end", .Data = data, .State = run.turnState});
//   run.turnState = r.State;
//   if (r.SuppressErrorEnd) ...   // hold the end back: the user has already seen output
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/chat/normalize.h"

namespace molvek::chat {

struct TurnEventState {
  std::optional<std::int64_t> LastTurn;
  bool SawTextContinuation = false;
  bool ContinuationReplyOpen = false;
  bool SawStreamedText = false;
  bool SawPendingToolCall = false;
  bool ProviderIncompleteOutputRetained = false;
  bool PartialRecoveryBlocked = false;

  friend bool operator==(const TurnEventState&, const TurnEventState&) = default;
};

struct StepTurnEventRequest {
  std::string_view Event;
  const boost::json::value* Data = nullptr;  // absent data reads as null
  TurnEventState State;
  bool Aborted = false;
  std::string_view EmptyFallbackReply;
  // The event already normalised by the caller, to spare a second pass; it must be
  // NormalizeWireEvent of Event and Data.
  const std::optional<NormalizedEvent>* Normalized = nullptr;
};

struct StepTurnEventResult {
  std::optional<NormalizedEvent> Normalized;
  TurnEventState State;
  bool DropNormalized = false;
  bool SuppressErrorEnd = false;
  bool EmitSuppressedEnd = false;
  bool EmitRetryReset = false;
};

struct WireEventInput {
  std::string Event;
  boost::json::value Data;
};

StepTurnEventResult StepTurnEvent(const StepTurnEventRequest& req);

// One entry per input, in order; an event without a normalised form gives none (null).
std::vector<std::optional<NormalizedEvent>> NormalizeWireEventsBatch(const std::vector<WireEventInput>& events);

boost::json::object sanitizeRuntimeRunReceiptStrict(const boost::json::object& raw);

std::string normalizeDiagnosticToken(const boost::json::value* value);
std::string normalizeAgentRunEndReason(const boost::json::value* value);
std::string normalizeAgentRunErrorClass(const boost::json::value* value);
std::string normalizeAgentRunFallbackReason(const boost::json::value* value);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::TurnEventState> {
  using T = chat::TurnEventState;
  static constexpr std::string_view kName = "TurnEventState";
  static constexpr auto kFields = std::make_tuple(
      JsonField("last_turn", &T::LastTurn, kOmitEmpty), JsonField("saw_text_continuation", &T::SawTextContinuation),
      JsonField("continuation_reply_open", &T::ContinuationReplyOpen),
      JsonField("saw_streamed_text", &T::SawStreamedText), JsonField("saw_pending_tool_call", &T::SawPendingToolCall),
      JsonField("provider_incomplete_output_retained", &T::ProviderIncompleteOutputRetained),
      JsonField("partial_recovery_blocked", &T::PartialRecoveryBlocked));
};

template <>
struct JsonFields<chat::WireEventInput> {
  using T = chat::WireEventInput;
  static constexpr std::string_view kName = "WireEventInput";
  static constexpr auto kFields =
      std::make_tuple(JsonField("event", &T::Event), JsonField("data", &T::Data, kOmitEmpty));
};

}  // namespace molvek::base
