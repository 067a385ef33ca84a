// The display helpers that turn persistence and history preparation need of the session UI
// projection: user display blocks, artifact splitting, image block media, previews, steering
// and image-reference rewrites, and the reduction of a turn's display hints.
//
// The reduction here pairs ready-made turn hints with the assistant messages; replaying
// recorded stream events and settling task plans are the UI projection's and not done here.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace re2 {
class RE2;
}

namespace molvek::chat {

// A string value's text; "" for anything else or nullptr.
std::string_view stringValue(const boost::json::value* v);

// <antArtifact attrs>body</antArtifact>: group 1 the attributes, group 2 the body.
const re2::RE2& artifactTagPattern();
// The quoted value of the type or title attribute, "" when there is none.
std::string artifactAttr(std::string_view attrs, std::string_view name);

// Two-space indented JSON with sorted keys and no HTML escaping; "{}" for an absent value or
// one that cannot be encoded.
std::string prettyJSONNoEscape(const boost::json::value* value);
// Text blocks split along their <antArtifact> tags into text and artifact blocks.
boost::json::array expandTextBlocks(const boost::json::array& blocks);
std::string extractToolResultRawText(const boost::json::value* content);

struct ImageBlockMedia {
  std::string MediaType;
  std::string Data;
  std::string Ref;
};
std::optional<ImageBlockMedia> readImageBlockMedia(const boost::json::object& block);

std::string StripMarkdownPreview(std::string_view text);

boost::json::array stripSteerUserMessages(const boost::json::array& messages, const std::vector<std::string>& prompts);
boost::json::array attachUserImageRefs(const boost::json::array& messages, const std::vector<std::string>& refs);

struct UserDisplayImageInput {
  std::string Data;
  std::string MediaType;
  std::string Ref;
};
struct SelectedSkillInput {
  std::string Name;
};
struct BuildUserDisplayBlocksRequest {
  std::string Prompt;
  std::string DisplayPrompt;
  boost::json::array Files;
  std::vector<UserDisplayImageInput> Images;
  std::vector<SelectedSkillInput> SelectedSkills;
  std::string PreviewSource;
};
struct BuildUserDisplayBlocksResult {
  boost::json::array DisplayBlocks;
  std::string DisplayText;
  std::string Preview;
};
BuildUserDisplayBlocksResult BuildUserDisplayBlocks(const BuildUserDisplayBlocksRequest& req);

struct ReducedAssistantTurnHint {
  std::optional<std::string> MessageKey;
  std::vector<std::string> DeclaredToolUseIDs;
  std::string Thinking;
  boost::json::array DisplayBlocks;
  boost::json::object MemoryCitation;
  std::optional<std::int64_t> StartedAt;
  std::optional<std::int64_t> EndedAt;
};

struct AlignedAssistantPersistHint {
  bool Matched = false;
  std::string Thinking;
  boost::json::array DisplayBlocks;
  boost::json::object MemoryCitation;
  std::optional<std::int64_t> StartedAt;
  std::optional<std::int64_t> EndedAt;
};

struct ReduceHistoryHintsRequest {
  boost::json::array Messages;
  std::vector<boost::json::array> AssistantBaseBlocks;
  boost::json::array PreludeToolBlocks;
  boost::json::array RecordedEvents;
  std::vector<ReducedAssistantTurnHint> PrebuiltTurns;
  std::string SettleReason;
  std::optional<std::int64_t> ActivityStartedAt;
  std::optional<std::int64_t> ActivityEndedAt;
  std::optional<std::int64_t> NowMs;
};

struct ReduceHistoryHintsResult {
  boost::json::array Messages;
  std::vector<AlignedAssistantPersistHint> AlignedAssistantHints;
  std::map<std::string, std::string> RawToolResultTextByID;
};

ReduceHistoryHintsResult ReduceTurnHistoryHints(const ReduceHistoryHintsRequest& req);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::UserDisplayImageInput> {
  using T = chat::UserDisplayImageInput;
  static constexpr std::string_view kName = "UserDisplayImageInput";
  static constexpr auto kFields = std::make_tuple(JsonField("data", &T::Data), JsonField("mediaType", &T::MediaType),
                                                  JsonField("ref", &T::Ref));
};
template <>
struct JsonFields<chat::SelectedSkillInput> {
  using T = chat::SelectedSkillInput;
  static constexpr std::string_view kName = "SelectedSkillInput";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::Name));
};
template <>
struct JsonFields<chat::ReducedAssistantTurnHint> {
  using T = chat::ReducedAssistantTurnHint;
  static constexpr std::string_view kName = "ReducedAssistantTurnHint";
  static constexpr auto kFields = std::make_tuple(
      JsonField("messageKey", &T::MessageKey), JsonField("declaredToolUseIds", &T::DeclaredToolUseIDs),
      JsonField("thinking", &T::Thinking), JsonField("displayBlocks", &T::DisplayBlocks),
      JsonField("memoryCitation", &T::MemoryCitation, kOmitEmpty), JsonField("startedAt", &T::StartedAt, kOmitEmpty),
      JsonField("endedAt", &T::EndedAt, kOmitEmpty));
};

}  // namespace molvek::base
