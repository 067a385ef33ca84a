// Task boards: one JSON file per board in its scope folder, with cards in five status
// columns and comments on cards; the identifiers, vocabularies and sanitisers every board
// operation shares.
//
//   auto id = ValidateID(raw, 64);                  // "brd_0123456789ab" or ErrInvalidID
//   auto b = readBoardFile(dir + "/" + *id + ".json");
//   MOLVEK_RETURN_IF_ERROR(writeBoardAtomic(path, *b));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::board {

// "invalid board input", "invalid board or card id", "board or card not found", and "board
// store refused" for a file or folder that another user owns or may write.
const base::Error& ErrInvalidInput();
// Results wrap these values with extra detail, so callers match them through base::Is and not by
// text: ValidateID("a b", 64) fails with a longer message that still matches ErrInvalidID.
const base::Error& ErrInvalidID();
const base::Error& ErrNotFound();
const base::Error& ErrRefused();

struct Artifact {
  std::string Kind;
  std::string Label;
  std::string Ref;
  bool operator==(const Artifact&) const = default;
};

struct CardComment {
  std::string ID;
  std::string AuthorKind;
  std::string AuthorLabel;
  std::string BotID;
  std::string Content;
  std::vector<std::string> PlanDraft;
  bool Dismissed = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const CardComment&) const = default;
};

struct Card {
  std::string ID;
  std::string Key;
  std::string Title;
  std::string Description;
  // The column that holds the card. When plan projection changes it, the card also gets a new
  // Order and both columns are renumbered.
  std::string Status;
  std::int64_t Order = 0;
  std::string AssigneeBotID;
  std::string AssigneeBotName;
  std::string SubAgentChildID;
  std::string ChildSessionID;
  std::string RunID;
  std::vector<Artifact> Artifacts;
  std::vector<std::string> Labels;
  std::vector<std::string> Tags;
  std::vector<CardComment> Comments;
  // Normalised text of the plan step behind the card. ProjectFromPlan matches on this key as well
  // as on the title, so a card whose title was edited is still found.
  std::string SourcePlanStep;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const Card&) const = default;
};

struct Board {
  std::string ID;
  std::string Scope;
  std::string Title;
  std::string Prefix;
  // A board whose one card is QX-1 holds 2 here in the round-trip test; a stored 0 is read back as
  // 1.
  std::int64_t NextSeq = 0;
  bool IsDefault = false;
  std::vector<Card> Cards;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const Board&) const = default;
};

// Measured after trimming: 64 letters with a space on both sides pass, 65 letters fail.
inline constexpr std::size_t kMaxIDLen = 64;
// Limits named Runes count code points, so 300 three-byte characters fit although they take 900
// bytes. validateTitle refuses a longer title, while ProjectFromPlan cuts it.
inline constexpr std::size_t kMaxTitleRunes = 300;
inline constexpr std::size_t kMaxDescriptionRunes = 16000;
inline constexpr std::size_t kMaxCommentRunes = 8000;
inline constexpr std::size_t kMaxAuthorLabelRunes = 64;
inline constexpr std::size_t kMaxArtifacts = 32;
inline constexpr std::size_t kMaxLabels = 32;
inline constexpr std::size_t kMaxTags = 12;
inline constexpr std::size_t kMaxTagRunes = 32;
inline constexpr std::size_t kMaxPlanDraft = 8;
inline constexpr std::size_t kMaxPlanDraftRunes = 300;
// 16 << 20 is 16777216 bytes. Reading and writing both hold to it, so a board that has grown past
// the limit fails at the write instead of becoming a file the reader refuses.
inline constexpr std::int64_t kMaxBoardFileBytes = 16 << 20;
inline constexpr std::string_view kDefaultPrefix = "QX";

// Unsafe forms are tested before the first character, so "-a.b" is reported as unsafe. Ids become
// file names, which is why "/" and ".." must not pass.
base::Result<std::string> ValidateID(std::string_view raw, std::size_t max_len);
base::Result<std::string> ValidateBoardID(std::string_view raw);
base::Result<std::string> ValidateCommentID(std::string_view raw);

// A usable raw prefix wins and is cut to six letters; otherwise the title supplies one. Several
// words give up to four initials ("a b c d e" gives ABCD), one word its first three letters
// ("Roadmap" gives ROA), and a title with nothing usable gives kDefaultPrefix.
std::string NormalizePrefix(std::string_view raw, std::string_view title);
std::optional<std::string> NormalizeStatus(std::string_view raw);
// Looser than NormalizeStatus, since plans use other words: "doing" maps to in_progress here but
// is nullopt there.
std::optional<std::string> MapPlanStatus(std::string_view raw);
std::optional<std::string> NormalizeCommentAuthorKind(std::string_view raw);
// Plan steps and card titles must both pass through this before they are compared, as it folds
// case and runs of whitespace.
std::string NormalizePlanStepKey(std::string_view raw);

base::Result<std::string> validateTitle(std::string_view raw, std::string_view field);
base::Result<std::string> sanitizeDescription(std::string_view raw);
// Blank content is an error here, whereas sanitizeDescription turns blank text into an empty
// string.
base::Result<std::string> sanitizeCommentContent(std::string_view raw);
std::string sanitizeAuthorLabel(std::string_view raw);
std::vector<Artifact> sanitizeArtifacts(const std::vector<Artifact>& in);
std::vector<std::string> sanitizeLabels(const std::vector<std::string>& in);
// Cuts and lower-cases a tag before looking for duplicates, so two long tags that differ only
// after 32 characters count as one.
std::vector<std::string> sanitizeTags(const std::vector<std::string>& in);
std::vector<std::string> sanitizePlanDraft(const std::vector<std::string>& in);

std::string randomHex(std::size_t n);
// The same input gives the same 12 hex digits, which lets a scope's default board be found again
// under a fixed id.
std::string deterministicShortHash(std::string_view s);
std::string newBoardID();
std::string newCardID();
std::string newCommentID();

base::Result<Board> readBoardFile(const std::string& path);
// Entries that are not readable board files are left out without failing the listing, so one
// damaged file does not hide the others.
base::Result<std::vector<Board>> readBoardsInDir(const std::string& dir);
// The file's bytes: indented JSON with HTML characters escaped and one final line feed.
base::Result<std::string> encodeBoard(const Board& b);
// Creates absent parent folders with mode 0700 and the file with 0600.
base::Status writeBoardAtomic(const std::string& path, const Board& b);

}  // namespace molvek::board

// Tuple order in these records is key order in the file, and the round-trip test compares whole
// files, so moving a field changes the stored bytes.
template <>
struct molvek::base::JsonFields<molvek::board::Artifact> {
  using A = molvek::board::Artifact;
  static constexpr std::string_view kName = "Artifact";
  static constexpr auto kFields =
      std::make_tuple(JsonField("kind", &A::Kind), JsonField("label", &A::Label), JsonField("ref", &A::Ref));
};
template <>
struct molvek::base::JsonFields<molvek::board::CardComment> {
  using C = molvek::board::CardComment;
  static constexpr std::string_view kName = "CardComment";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &C::ID), JsonField("author_kind", &C::AuthorKind),
      JsonField("author_label", &C::AuthorLabel, kOmitEmpty), JsonField("bot_id", &C::BotID, kOmitEmpty),
      JsonField("content", &C::Content), JsonField("plan_draft", &C::PlanDraft, kOmitEmpty),
      JsonField("dismissed", &C::Dismissed, kOmitEmpty), JsonField("created_at", &C::CreatedAt),
      JsonField("updated_at", &C::UpdatedAt, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::board::Card> {
  using C = molvek::board::Card;
  static constexpr std::string_view kName = "Card";
  // order is written even when 0, because 0 is a real position in a column; fields marked
  // kOmitEmpty vanish when empty.
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &C::ID), JsonField("key", &C::Key), JsonField("title", &C::Title),
      JsonField("description", &C::Description, kOmitEmpty), JsonField("status", &C::Status),
      JsonField("order", &C::Order), JsonField("assignee_bot_id", &C::AssigneeBotID, kOmitEmpty),
      JsonField("assignee_bot_name", &C::AssigneeBotName, kOmitEmpty),
      JsonField("sub_agent_child_id", &C::SubAgentChildID, kOmitEmpty),
      JsonField("child_session_id", &C::ChildSessionID, kOmitEmpty), JsonField("run_id", &C::RunID, kOmitEmpty),
      JsonField("artifacts", &C::Artifacts, kOmitEmpty), JsonField("labels", &C::Labels, kOmitEmpty),
      JsonField("tags", &C::Tags, kOmitEmpty), JsonField("comments", &C::Comments, kOmitEmpty),
      JsonField("source_plan_step", &C::SourcePlanStep, kOmitEmpty), JsonField("created_at", &C::CreatedAt),
      JsonField("updated_at", &C::UpdatedAt));
};
template <>
struct molvek::base::JsonFields<molvek::board::Board> {
  using B = molvek::board::Board;
  static constexpr std::string_view kName = "Board";
  // No field is omitted here. A null cards value still reads as an empty list.
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &B::ID), JsonField("scope", &B::Scope), JsonField("title", &B::Title),
      JsonField("prefix", &B::Prefix), JsonField("next_seq", &B::NextSeq), JsonField("is_default", &B::IsDefault),
      JsonField("cards", &B::Cards), JsonField("created_at", &B::CreatedAt), JsonField("updated_at", &B::UpdatedAt));
};
