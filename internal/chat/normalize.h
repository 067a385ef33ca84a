// Wire events of a chat run turned into their normalised form, and the small readers that the
// chat package shares: integers, token usage, tool calls and results, content blocks, the
// lenient run receipt and the reply-end heuristics.
//
//   std::optional<NormalizedEvent> ev = NormalizeWireEvent("tool_input_delta", data);
//   if (ev) base::ToJSON(*ev);   // {"type":"tool_input_delta","id":"t1","partialJson":"{\"a"}
//
// Event data is read leniently: a key of the wrong type reads as empty or absent. Every
// function here is pure and may be called from any task.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/chat/message.h"

namespace molvek::chat {

inline constexpr std::string_view kChatUsageSchemaVersion = "orvy.usage/v1";

struct TokenUsage {
  std::string UsageSchemaVersion;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::optional<std::int64_t> TotalTokens;
  std::optional<std::int64_t> ReasoningTokens;
  std::optional<std::int64_t> CacheCreationInputTokens;
  std::optional<std::int64_t> CacheReadInputTokens;
  std::optional<std::int64_t> CacheMissInputTokens;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The chat package's own tool call record.
struct ToolCall {
  std::string ID;
  std::string Name;
  boost::json::object Input;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResult {
  std::vector<ContentBlock> Content;
  bool IsError = false;
  boost::json::object Details;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct NormalizedEvent {
  std::string Type;
  std::string Text;
  std::string Thinking;
  std::optional<std::int64_t> Turn;
  std::string ID;
  std::string Name;
  std::string PartialJSON;
  std::optional<ToolCall> Call;
  std::optional<ToolResult> Result;
  std::string Reason;
  std::string Source;
  std::string Error;
  chat::Message Message;
  std::optional<TokenUsage> Usage;
  boost::json::object Receipt;
  std::string SteerID;
  std::string Status;
  boost::json::object Metadata;
  std::optional<std::int64_t> CompactedMessageCount;
  std::optional<std::int64_t> RecentMessageCount;
  std::optional<std::int64_t> Attempt;
  std::optional<std::int64_t> MaxAttempts;
  std::string Cause;
  std::optional<bool> ContextChanged;
  std::string Mode;
  std::optional<bool> DiscardPartial;
  std::vector<std::string> IDs;
  std::string ClientInvocationID;
  std::string InvokeType;
  std::string Origin;
  std::string DefinitionID;
  std::string SkillSlug;
  std::string SkillName;
  std::string SkillVersion;
  std::string ContentDigest;
  std::string InstallationID;

  friend bool operator==(const NormalizedEvent&, const NormalizedEvent&) = default;
};

// The event made inside the package when a provider attempt is discarded.
inline constexpr std::string_view kRetryResetEvent = "retry_reset";

// The normalised form of one wire event, or nothing when the event has none. The value is the
// event's data as a JSON document.
std::optional<NormalizedEvent> NormalizeWireEvent(std::string_view event, const boost::json::value& value);

std::optional<TokenUsage> NormalizeRuntimeTokenUsage(const boost::json::value* value);
// The usage record as it is kept inside a message.
boost::json::object tokenUsageObject(const TokenUsage& usage);

ToolCall toToolCall(const boost::json::object& data);
ToolResult toToolResult(const boost::json::value* value);
// Never fails: anything that is not a string or a list gives no blocks.
std::vector<ContentBlock> parseContentBlocks(const boost::json::value* value);
boost::json::object sanitizeRunReceipt(const boost::json::object& raw);

// Integers out of JSON numbers: asInt takes a floating-point value only when it is whole,
// asInt64 truncates it toward zero. Values outside the signed 64-bit range fail.
std::optional<std::int64_t> asInt(const boost::json::value* value);
std::optional<std::int64_t> asInt64(const boost::json::value* value);

bool endsWithEmoji(std::string_view text);
bool isCompleteReplyEnd(std::string_view text);
bool LooksTruncatedReplyEnd(std::string_view text);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::TokenUsage> {
  using T = chat::TokenUsage;
  static constexpr std::string_view kName = "TokenUsage";
  static constexpr auto kFields = std::make_tuple(
      JsonField("usage_schema_version", &T::UsageSchemaVersion, kOmitEmpty),
      JsonField("input_tokens", &T::InputTokens), JsonField("output_tokens", &T::OutputTokens),
      JsonField("total_tokens", &T::TotalTokens, kOmitEmpty),
      JsonField("reasoning_tokens", &T::ReasoningTokens, kOmitEmpty),
      JsonField("cache_creation_input_tokens", &T::CacheCreationInputTokens, kOmitEmpty),
      JsonField("cache_read_input_tokens", &T::CacheReadInputTokens, kOmitEmpty),
      JsonField("cache_miss_input_tokens", &T::CacheMissInputTokens, kOmitEmpty));
};

template <>
struct JsonFields<chat::ToolCall> {
  using T = chat::ToolCall;
  static constexpr std::string_view kName = "ToolCall";
  static constexpr auto kFields = std::make_tuple(JsonField("id", &T::ID), JsonField("name", &T::Name),
                                                  JsonField("input", &T::Input, kSortKeys));
};

template <>
struct JsonFields<chat::ToolResult> {
  using T = chat::ToolResult;
  static constexpr std::string_view kName = "ToolResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("content", &T::Content, kSortKeys), JsonField("is_error", &T::IsError, kOmitEmpty),
                      JsonField("details", &T::Details, kOmitEmpty | kSortKeys));
};

template <>
struct JsonFields<chat::NormalizedEvent> {
  using T = chat::NormalizedEvent;
  static constexpr std::string_view kName = "NormalizedEvent";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::Type), JsonField("text", &T::Text, kOmitEmpty),
      JsonField("thinking", &T::Thinking, kOmitEmpty), JsonField("turn", &T::Turn, kOmitEmpty),
      JsonField("id", &T::ID, kOmitEmpty), JsonField("name", &T::Name, kOmitEmpty),
      JsonField("partialJson", &T::PartialJSON, kOmitEmpty), JsonField("call", &T::Call, kOmitEmpty),
      JsonField("result", &T::Result, kOmitEmpty), JsonField("reason", &T::Reason, kOmitEmpty),
      JsonField("source", &T::Source, kOmitEmpty), JsonField("error", &T::Error, kOmitEmpty),
      JsonField("message", &T::Message, kOmitEmpty | kSortKeys), JsonField("usage", &T::Usage, kOmitEmpty),
      JsonField("receipt", &T::Receipt, kOmitEmpty | kSortKeys), JsonField("steerId", &T::SteerID, kOmitEmpty),
      JsonField("status", &T::Status, kOmitEmpty), JsonField("metadata", &T::Metadata, kOmitEmpty | kSortKeys),
      JsonField("compactedMessageCount", &T::CompactedMessageCount, kOmitEmpty),
      JsonField("recentMessageCount", &T::RecentMessageCount, kOmitEmpty),
      JsonField("attempt", &T::Attempt, kOmitEmpty), JsonField("maxAttempts", &T::MaxAttempts, kOmitEmpty),
      JsonField("cause", &T::Cause, kOmitEmpty), JsonField("contextChanged", &T::ContextChanged, kOmitEmpty),
      JsonField("mode", &T::Mode, kOmitEmpty), JsonField("discardPartial", &T::DiscardPartial, kOmitEmpty),
      JsonField("ids", &T::IDs, kOmitEmpty), JsonField("clientInvocationId", &T::ClientInvocationID, kOmitEmpty),
      JsonField("invokeType", &T::InvokeType, kOmitEmpty), JsonField("origin", &T::Origin, kOmitEmpty),
      JsonField("definitionId", &T::DefinitionID, kOmitEmpty), JsonField("skillSlug", &T::SkillSlug, kOmitEmpty),
      JsonField("skillName", &T::SkillName, kOmitEmpty), JsonField("skillVersion", &T::SkillVersion, kOmitEmpty),
      JsonField("contentDigest", &T::ContentDigest, kOmitEmpty),
      JsonField("installationId", &T::InstallationID, kOmitEmpty));
};

}  // namespace molvek::base
