// The message model shared by the run loop, history storage, compaction, redaction and the
// wire drivers. The JSON forms here are stored and exchanged, so their key orders and the
// members they leave out are part of the format:
//
//   Message m = NewUserTextMessage("hi");
//   base::ToJSON(m)                  -> {"role":"user","content":"hi"}
//   Message back;
//   MOLVEK_RETURN_IF_ERROR(UnmarshalJSON(text, back));   // back unchanged on failure
//
// Every type below has a base::JsonCodec, so it can sit inside other JSON records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::provider {

using base::RawJSON;

// Why a model stopped; each wire driver maps its protocol's reasons onto these values.
using StopReason = std::string;
inline constexpr std::string_view kStopEndTurn = "end_turn";
inline constexpr std::string_view kStopToolUse = "tool_use";
inline constexpr std::string_view kStopMaxTokens = "max_tokens";
inline constexpr std::string_view kStopSequence = "stop_sequence";
inline constexpr std::string_view kStopContentFilter = "content_filter";

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";

// The schema tag of normalised usage records.
inline constexpr std::string_view kUsageSchemaVersion = "orvy.usage/v1";

struct TokenUsage {
  std::string UsageSchemaVersion;  // left out when empty
  std::uint32_t InputTokens = 0;
  std::uint32_t OutputTokens = 0;
  std::optional<std::uint32_t> TotalTokens;  // the optional counts are left out when absent
  std::optional<std::uint32_t> ReasoningTokens;
  std::optional<std::uint32_t> CacheCreationInputTokens;
  std::optional<std::uint32_t> CacheReadInputTokens;
  std::optional<std::uint32_t> CacheMissInputTokens;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The form in which usage is emitted and returned: an empty schema version becomes
// kUsageSchemaVersion and an absent total becomes input plus output (wrapping as 32-bit
// unsigned addition does); everything else stays as reported.
TokenUsage NormalizeUsage(TokenUsage usage);

struct ImageSource {
  std::string Type;       // "base64" for inline data; always written
  std::string MediaType;  // "image/png"...; always written
  std::string Data;       // base64 text; left out when empty
  std::string RefPath;    // key "ref": a stored image used in place of inline data; left out when empty

  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

// Whether the wire drivers send an image: inline base64 data of an image media type. Others
// (a stored reference, an empty or foreign payload) are left out of requests.
bool AcceptedImage(const std::optional<ImageSource>& src);

// One block of a block-form tool result.
struct ToolResultBlock {
  std::string Type;  // "text" or "image"
  std::string Text;  // left out when empty
  std::optional<ImageSource> Source;  // left out when absent

  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};

// String-or-array content of a tool result: written as a JSON string in text form, as an
// array in block form.
struct ToolResultContent {
  bool IsBlocks = false;
  std::string Text;
  std::vector<ToolResultBlock> Blocks;

  // The text form's text; in block form the texts of the "text" blocks joined by "\n".
  std::string AsText() const;

  friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

// One block of a user message.
struct UserContentBlock {
  std::string Type;                   // "text", "image" or "tool_result"
  std::string Text;                   // text block
  std::optional<ImageSource> Source;  // image block
  std::string ToolUseID;              // key "tool_use_id": the call a tool result answers
  ToolResultContent Content;          // the tool result
  bool IsError = false;               // key "is_error": the tool result reports a failure

  friend bool operator==(const UserContentBlock&, const UserContentBlock&) = default;
};

// String-or-array content of a user message.
struct UserContent {
  bool IsBlocks = false;
  std::string Text;
  std::vector<UserContentBlock> Blocks;

  friend bool operator==(const UserContent&, const UserContent&) = default;
};

// One block of an assistant message. Written by type (only the keys of that type); any
// other type writes every non-empty member.
struct ContentBlock {
  std::string Type;
  std::string Text;                   // "text"
  RawJSON Citations;                  // "text": the provider's citation list, passed through
  std::optional<ImageSource> Source;  // "image"
  std::string ID;                     // "tool_use", "malformed_tool_use"
  std::string Name;                   // "tool_use", "malformed_tool_use"
  RawJSON Input;                      // "tool_use": the arguments, a JSON object
  std::string Arguments;              // "malformed_tool_use": argument text that was no object
  std::string Thinking;               // "thinking"
  RawJSON Data;                       // "redacted_thinking": a JSON string; "provider_state": opaque
  std::string Provider;               // "provider_state": whose data it is

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// One conversation message: a user message uses UserContent, an assistant message the
// other members.
struct Message {
  std::string Role;  // "user" or "assistant"; nothing else can be written or read
  provider::UserContent UserContent;
  std::vector<ContentBlock> AssistantContent;
  std::optional<provider::StopReason> StopReason;
  std::optional<TokenUsage> Usage;
  bool SteerInjected = false;  // added by steering during a run; never serialised

  friend bool operator==(const Message&, const Message&) = default;
};

// The result of one model call. Written alone as {"content":...,"stop_reason":...,"usage":...}
// with content null when there are no blocks, stop_reason null when absent and usage left
// out when absent.
struct AssistantMessage {
  std::vector<ContentBlock> Content;
  std::optional<provider::StopReason> StopReason;
  std::optional<TokenUsage> Usage;

  // The texts of the "text" blocks, concatenated.
  std::string Text() const;

  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

// A tool as offered to the model; all three keys are always written.
struct ToolSchema {
  std::string Name;
  std::string Description;
  RawJSON InputSchema;  // key "input_schema": a JSON Schema

  friend bool operator==(const ToolSchema&, const ToolSchema&) = default;
};

// A user message holding text in text form.
Message NewUserTextMessage(std::string text);

// Parsers of the string-or-array contents: white space around the text is dropped; empty
// or null gives the empty text form, a string the text form, an array the block form.
// Anything else fails with "invalid user content: %s" / "invalid tool_result content: %s"
// (the trimmed text); the JSON decoder's errors are passed on unchanged.
base::Result<UserContent> ParseUserContent(std::string_view data);
base::Result<ToolResultContent> ParseToolResultContent(std::string_view data);
// Parses a message; a role other than "user" or "assistant" fails with
// "unsupported message role %q".
base::Result<Message> ParseMessage(std::string_view data);

// json.Unmarshal of one of these types: the whole text must be one JSON value; the target is
// left unchanged when anything fails.
base::Status UnmarshalJSON(std::string_view data, Message& out);
base::Status UnmarshalJSON(std::string_view data, UserContent& out);
base::Status UnmarshalJSON(std::string_view data, ToolResultContent& out);

// The error of writing a message whose role cannot be serialised.
base::Error UnsupportedRoleError(std::string_view role);

}  // namespace molvek::provider

namespace molvek::base {

template <>
struct JsonFields<provider::TokenUsage> {
  using T = provider::TokenUsage;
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
struct JsonFields<provider::ImageSource> {
  using T = provider::ImageSource;
  static constexpr std::string_view kName = "ImageSource";
  static constexpr auto kFields =
      std::make_tuple(JsonField("type", &T::Type), JsonField("media_type", &T::MediaType),
                      JsonField("data", &T::Data, kOmitEmpty), JsonField("ref", &T::RefPath, kOmitEmpty));
};

template <>
struct JsonFields<provider::ToolResultBlock> {
  using T = provider::ToolResultBlock;
  static constexpr std::string_view kName = "ToolResultBlock";
  static constexpr auto kFields = std::make_tuple(JsonField("type", &T::Type), JsonField("text", &T::Text, kOmitEmpty),
                                                  JsonField("source", &T::Source, kOmitEmpty));
};

template <>
struct JsonFields<provider::ToolSchema> {
  using T = provider::ToolSchema;
  static constexpr std::string_view kName = "ToolSchema";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::Name), JsonField("description", &T::Description),
                                                  JsonField("input_schema", &T::InputSchema));
};

template <>
struct JsonCodec<provider::ToolResultContent> {
  static void Write(JsonWriter& w, const provider::ToolResultContent& v);
  static Status Read(JsonDecoder& d, provider::ToolResultContent& v);
  static std::string TypeName() { return "provider.ToolResultContent"; }
};

template <>
struct JsonCodec<provider::UserContentBlock> {
  static void Write(JsonWriter& w, const provider::UserContentBlock& v);
  static Status Read(JsonDecoder& d, provider::UserContentBlock& v);
  static std::string TypeName() { return "provider.UserContentBlock"; }
};

template <>
struct JsonCodec<provider::UserContent> {
  static void Write(JsonWriter& w, const provider::UserContent& v);
  static Status Read(JsonDecoder& d, provider::UserContent& v);
  static std::string TypeName() { return "provider.UserContent"; }
};

template <>
struct JsonCodec<provider::ContentBlock> {
  static void Write(JsonWriter& w, const provider::ContentBlock& v);
  static Status Read(JsonDecoder& d, provider::ContentBlock& v);
  static std::string TypeName() { return "provider.ContentBlock"; }
};

template <>
struct JsonCodec<provider::Message> {
  static void Write(JsonWriter& w, const provider::Message& v);
  static Status Read(JsonDecoder& d, provider::Message& v);
  static std::string TypeName() { return "provider.Message"; }
};

template <>
struct JsonCodec<provider::AssistantMessage> {
  static void Write(JsonWriter& w, const provider::AssistantMessage& v);
  static Status Read(JsonDecoder& d, provider::AssistantMessage& v);
  static std::string TypeName() { return "provider.AssistantMessage"; }
};

}  // namespace molvek::base
