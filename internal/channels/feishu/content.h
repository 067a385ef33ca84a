// Pure functions over Feishu message payloads: plain text and media references out of the
// message content, mentions recognised and removed, group admission under a bot's group
// policy, outgoing mention tags and the interactive card the bot sends.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/json_record.h"

namespace molvek::channels::feishu {

// "open" (the default), "disabled", "allowlist", "blacklist" or "admin_only".
using GroupPolicy = std::string;

// Identifiers of one sender. AllowGroupMessage accepts a list match on any of them, while equality
// compares all three, so two values with the same OpenID can still differ.
struct SenderIdentity {
  std::string OpenID;
  std::string UnionID;
  std::string UserID;
  friend bool operator==(const SenderIdentity&, const SenderIdentity&) = default;
};

struct Mention {
  // The placeholder as it stands in the message text, such as "@_user_1"; StripMentions deletes
  // each occurrence and ignores a blank key.
  std::string Key;
  SenderIdentity ID;
  std::string IDType;
  std::string Name;
  friend bool operator==(const Mention&, const Mention&) = default;
};

// Someone to be tagged in an outgoing message. A target with a blank OpenID produces no tag, and a
// blank Name is replaced by the id in text messages.
struct MentionTarget {
  std::string OpenID;
  std::string Name;
};

struct MediaRef {
  std::string Kind;          // "image" or "file"
  // The parsers trim this and create no reference when it is blank.
  std::string FileKey;
  std::string ResourceType;  // "image" or "file"
  // Left empty for images, and for other media whose payload carries no name.
  std::string FileName;
  friend bool operator==(const MediaRef&, const MediaRef&) = default;
};

// Both members are empty when a message has nothing usable, so callers cannot tell bad JSON from
// an unsupported type here.
struct ParsedContent {
  std::string Text;
  std::vector<MediaRef> MediaRefs;
};

GroupPolicy NormalizeGroupPolicy(std::string_view raw);
bool AllowGroupMessage(std::string_view policy, const SenderIdentity& sender, const std::vector<std::string>& allowed,
                       const std::vector<std::string>& blocked, const std::vector<std::string>& admins);
std::unordered_set<std::string> identitySet(const std::vector<std::string>& values);
bool IsBotMentioned(const std::vector<Mention>& mentions, std::string_view bot_open_id, std::string_view bot_name);
std::string StripMentions(std::string_view text, const std::vector<Mention>& mentions);
// The type is matched without regard to case or outer spaces.
ParsedContent ParseMessageContent(std::string_view message_type, std::string_view content);
ParsedContent parsePostContent(std::string_view raw);
std::string FormatTextWithMentions(std::string_view text, const std::vector<MentionTarget>& mentions);
std::string FormatCardMarkdownWithMentions(std::string_view markdown, const std::vector<MentionTarget>& mentions);
std::string BuildInteractiveCardJSON(std::string_view markdown);

}  // namespace molvek::channels::feishu

// The specializations stand outside the feishu namespace because C++ requires a namespace that
// encloses the primary template. The JSON names are spelled out, so renaming a member leaves the
// payload format alone.
template <>
struct molvek::base::JsonFields<molvek::channels::feishu::SenderIdentity> {
  using T = molvek::channels::feishu::SenderIdentity;
  static constexpr std::string_view kName = "SenderIdentity";
  static constexpr auto kFields =
      std::make_tuple(JsonField("open_id", &T::OpenID, kOmitEmpty), JsonField("union_id", &T::UnionID, kOmitEmpty),
                      JsonField("user_id", &T::UserID, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::Mention> {
  using T = molvek::channels::feishu::Mention;
  static constexpr std::string_view kName = "Mention";
  static constexpr auto kFields =
      std::make_tuple(JsonField("key", &T::Key, kOmitEmpty), JsonField("id", &T::ID, kOmitEmpty),
                      JsonField("id_type", &T::IDType, kOmitEmpty), JsonField("name", &T::Name, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::MentionTarget> {
  using T = molvek::channels::feishu::MentionTarget;
  static constexpr std::string_view kName = "MentionTarget";
  // Unlike the name, open_id does not carry kOmitEmpty.
  static constexpr auto kFields =
      std::make_tuple(JsonField("open_id", &T::OpenID), JsonField("name", &T::Name, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::MediaRef> {
  using T = molvek::channels::feishu::MediaRef;
  static constexpr std::string_view kName = "MediaRef";
  // The three fields without kOmitEmpty are the ones the parsers fill in each reference; file_name
  // is the one that may be blank.
  static constexpr auto kFields =
      std::make_tuple(JsonField("kind", &T::Kind), JsonField("file_key", &T::FileKey),
                      JsonField("resource_type", &T::ResourceType), JsonField("file_name", &T::FileName, kOmitEmpty));
};
