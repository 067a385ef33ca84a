/*
 * Turns the raw JSON text of a queue draft, an update or a list of item ids into typed values, or
 * refuses it with a code that names the rule broken. Each public function opens the outer object
 * or array, then hands members to the small string and number decoders, or to list validators that
 * run an EntryReader over each element. The first rule that fails ends the whole call, so the
 * order of the checks decides which code a caller sees when several members are bad. No state is
 * kept between calls.
 */
#include "internal/session/turn_queue_validation.h"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <memory>
#include <optional>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/session/json_util.h"

namespace molvek::session {

using base::Result;
using base::Unexpected;
using detail::RawObject;

namespace {

using Raw = std::optional<std::string_view>;  // a member's raw value; nullopt when absent

// The code fills both arguments of the error and travels once more in a typed detail.
std::unexpected<base::Error> Refuse(std::string_view code) {
  std::string c(code);
  return Unexpected(base::Error(c, c).WithDetail(std::make_shared<TurnQueueValidationError>(c)));
}

// Gives nullopt both for another kind of value and for an object that fails to parse; the caller
// picks the code, since the same decoder serves the outer object and the list elements.
std::optional<RawObject> DecodeRawObject(std::string_view raw) {
  raw = base::TrimSpace(raw);
  // The empty test must come first, as front() on an empty view is undefined. Both "null" and "[]"
  // stop here.
  if (raw.empty() || raw.front() != '{') return std::nullopt;
  auto obj = RawObject::Parse(raw);
  if (!obj) return std::nullopt;
  return std::move(*obj);
}

// The elements are views, not copies, so the text behind them has to outlive the returned vector.
std::optional<std::vector<std::string_view>> DecodeArray(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.empty() || raw.front() != '[') return std::nullopt;
  auto elements = detail::DecodeRawArray(raw);
  if (!elements) return std::nullopt;
  return std::move(*elements);
}

// A JSON string, null counting as the empty one.
Result<std::string> DecodeStrictString(Raw raw, std::string_view code) {
  if (!raw) return Refuse(code);
  auto s = detail::DecodeString(base::TrimSpace(*raw));
  if (!s) return Refuse(code);
  return std::move(*s);
}

// A strict string that is not blank; it passes on untrimmed.
Result<std::string> DecodeNonEmptyString(Raw raw, std::string_view code) {
  MOLVEK_ASSIGN_OR_RETURN(std::string s, DecodeStrictString(raw, code));
  // A null has become the empty string by now, so it is refused here along with text such as "  ".
  if (detail::IsBlank(s)) return Refuse(code);
  return s;
}

// A number in the double range, null counting as 0.
Result<double> DecodeFiniteNumber(Raw raw, std::string_view code) {
  if (!raw) return Refuse(code);
  const std::string_view v = base::TrimSpace(*raw);
  if (v == "null") return 0.0;
  // The raw value is valid JSON, so one that begins so is a number literal.
  if (v.empty() || !(v.front() == '-' || (v.front() >= '0' && v.front() <= '9'))) return Refuse(code);
  const std::optional<double> d = base::ParseJSONFloat64(v);
  // A literal too large for a double, such as 1e400, is refused here. Sign and fraction are not
  // looked at, so -1.5 passes.
  if (!d || !std::isfinite(*d)) return Refuse(code);
  return *d;
}

// Takes 1 to 128 ASCII letters, digits, underscores and hyphens: "run_2-a" passes, while "a/b",
// "a.b" and any non-ASCII byte fail. The ranges are spelled out, so the answer does not depend on
// the locale.
bool IsSessionRefID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// N is deduced, so lists of different lengths share this one function. The match is exact, case
// included: "Text" is not "text".
template <std::size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

constexpr std::array<std::string_view, 3> kFileSources = {"picked-file", "pasted-text", "generated-file"};
constexpr std::array<std::string_view, 4> kAttachmentKinds = {"text", "document", "image", "directory"};

// The entry as stored: its keys in byte order, numbers as doubles.
Result<RawJSON> EncodeEntry(const boost::json::object& entry) {
  auto text = base::MarshalJSONValue(boost::json::value(entry), base::JsonWriteOptions{.sort_keys = true});
  if (!text) return Unexpected(text.error());
  return RawJSON(std::move(*text));
}

// Reads the members of one kind of list entry. Each rule is the member's key and its code;
// optional members are checked only when present.
class EntryReader {
 public:
  explicit EntryReader(const RawObject& obj) : obj_(obj) {}

  // Optional covers only an absent key. A key that is present with null or blank text is refused
  // even when required is false.
  base::Status String(std::string_view key, std::string_view code, bool required = true) {
    const Raw raw = obj_.Get(key);
    if (!required && !raw) return base::OkStatus();
    MOLVEK_ASSIGN_OR_RETURN(std::string s, DecodeNonEmptyString(raw, code));
    entry_[key] = s;
    return base::OkStatus();
  }
  // An absent key reaches the decoder as nullopt, so absent, null, blank and unlisted values all
  // give the same code.
  template <std::size_t N>
  base::Status Choice(std::string_view key, std::string_view code, const std::array<std::string_view, N>& allowed) {
    MOLVEK_ASSIGN_OR_RETURN(std::string s, DecodeNonEmptyString(obj_.Get(key), code));
    if (!OneOf(s, allowed)) return Refuse(code);
    entry_[key] = s;
    return base::OkStatus();
  }
  // A null is stored as 0, whereas an absent optional key leaves no key in the entry at all.
  base::Status Number(std::string_view key, std::string_view code, bool required = true) {
    const Raw raw = obj_.Get(key);
    if (!required && !raw) return base::OkStatus();
    MOLVEK_ASSIGN_OR_RETURN(double d, DecodeFiniteNumber(raw, code));
    entry_[key] = d;
    return base::OkStatus();
  }
  Result<RawJSON> Done() const { return EncodeEntry(entry_); }

 private:
  // Borrowed, so the object must outlive the reader; ValidateEntries keeps both within one pass of
  // its loop.
  const RawObject& obj_;
  // Holds only members that a rule has accepted. Keys no rule asks for are dropped: an image entry
  // with data, mediaType and "x" is stored without "x".
  boost::json::object entry_;
};

// The entries of a list, each read by read_entry, refused with list_code when it is not an
// array and with entry_code for an element that is not an object.
template <class ReadEntry>
Result<std::vector<RawJSON>> ValidateEntries(std::string_view raw, std::string_view list_code,
                                             std::string_view entry_code, const ReadEntry& read_entry) {
  // An empty array is accepted and gives an empty list.
  auto elements = DecodeArray(raw);
  if (!elements) return Refuse(list_code);
  std::vector<RawJSON> out;
  out.reserve(elements->size());
  for (std::string_view el : *elements) {
    auto obj = DecodeRawObject(el);
    if (!obj) return Refuse(entry_code);
    EntryReader r(*obj);
    // One bad entry refuses the whole list; the entries already read are discarded with out.
    MOLVEK_RETURN_IF_ERROR(read_entry(r));
    MOLVEK_ASSIGN_OR_RETURN(RawJSON entry, r.Done());
    out.push_back(std::move(entry));
  }
  return out;
}

// The rules run in the order written, so an entry lacking both name and path is reported for its
// name.
Result<std::vector<RawJSON>> ValidateQueueFilesRaw(std::string_view raw) {
  return ValidateEntries(raw, "AI_INVALID_QUEUE_FILES", "AI_INVALID_QUEUE_FILE", [](EntryReader& r) -> base::Status {
    MOLVEK_RETURN_IF_ERROR(r.String("name", "AI_INVALID_QUEUE_FILE_NAME"));
    MOLVEK_RETURN_IF_ERROR(r.String("path", "AI_INVALID_QUEUE_FILE_PATH"));
    MOLVEK_RETURN_IF_ERROR(r.Number("size", "AI_INVALID_QUEUE_FILE_SIZE"));
    MOLVEK_RETURN_IF_ERROR(r.Choice("source", "AI_INVALID_QUEUE_FILE_SOURCE", kFileSources));
    MOLVEK_RETURN_IF_ERROR(r.Choice("attachmentKind", "AI_INVALID_QUEUE_ATTACHMENT_KIND", kAttachmentKinds));
    MOLVEK_RETURN_IF_ERROR(r.String("capabilityToken", "AI_INVALID_QUEUE_FILE_CAPABILITY", false));
    MOLVEK_RETURN_IF_ERROR(r.String("ref", "AI_INVALID_QUEUE_FILE_REF", false));
    return r.Number("charCount", "AI_INVALID_QUEUE_FILE_CHAR_COUNT", false);
  });
}

Result<std::vector<RawJSON>> ValidateQueueImagesRaw(std::string_view raw) {
  return ValidateEntries(raw, "AI_INVALID_QUEUE_IMAGES", "AI_INVALID_QUEUE_IMAGE", [](EntryReader& r) -> base::Status {
    MOLVEK_RETURN_IF_ERROR(r.String("data", "AI_INVALID_QUEUE_IMAGE_DATA"));
    MOLVEK_RETURN_IF_ERROR(r.String("mediaType", "AI_INVALID_QUEUE_IMAGE_MEDIA_TYPE"));
    return r.String("ref", "AI_INVALID_QUEUE_IMAGE_REF", false);
  });
}

Result<std::vector<RawJSON>> ValidateQueueSkillsRaw(std::string_view raw) {
  return ValidateEntries(raw, "AI_INVALID_QUEUE_SKILLS", "AI_INVALID_QUEUE_SKILL", [](EntryReader& r) -> base::Status {
    MOLVEK_RETURN_IF_ERROR(r.String("name", "AI_INVALID_QUEUE_SKILL_NAME"));
    return r.String("filePath", "AI_INVALID_QUEUE_SKILL_FILE_PATH");
  });
}

// Unlike the other lists, this one yields typed references instead of re-encoded JSON and uses one
// code for every fault. The size limit is tested before any element is decoded. Repeated
// references are kept as they come.
Result<std::vector<TurnQueueSessionReference>> ValidateQueueSessionReferencesRaw(std::string_view raw) {
  constexpr std::string_view kCode = "AI_INVALID_SESSION_REFERENCES";
  auto elements = DecodeArray(raw);
  if (!elements || elements->size() > kTurnQueueMaxSessionReferences) return Refuse(kCode);
  std::vector<TurnQueueSessionReference> out;
  out.reserve(elements->size());
  for (std::string_view el : *elements) {
    auto obj = DecodeRawObject(el);
    if (!obj) return Refuse(kCode);
    TurnQueueSessionReference ref;
    MOLVEK_ASSIGN_OR_RETURN(ref.SessionID, DecodeStrictString(obj->Get("sessionId"), kCode));
    // A null sessionId decodes to the empty string and is refused here for its length.
    if (!IsSessionRefID(ref.SessionID)) return Refuse(kCode);
    if (const Raw through = obj->Get("throughRecordId")) {
      MOLVEK_ASSIGN_OR_RETURN(ref.ThroughRecordID, DecodeStrictString(through, kCode));
      // The key may be left out, but a present one must hold a full id, so null or "" is refused.
      if (!IsSessionRefID(ref.ThroughRecordID)) return Refuse(kCode);
    }
    if (const Raw title = obj->Get("title")) {
      // The title has no further rule: null becomes the empty string, and blank text is kept.
      MOLVEK_ASSIGN_OR_RETURN(ref.Title, DecodeStrictString(title, kCode));
    }
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace

Result<TurnQueueDraft> ValidateTurnQueueDraft(std::string_view raw) {
  auto obj = DecodeRawObject(raw);
  if (!obj) return Refuse("AI_INVALID_QUEUE_DRAFT");
  TurnQueueDraft draft;
  // The blank test has to wait until files and images are known, since a draft with an attachment
  // may have a blank prompt. The key itself is still required: {"files":[...]} without a prompt is
  // refused.
  MOLVEK_ASSIGN_OR_RETURN(draft.Prompt, DecodeStrictString(obj->Get("prompt"), "AI_INVALID_QUEUE_PROMPT"));
  if (const Raw v = obj->Get("accountScopeKey")) {
    MOLVEK_ASSIGN_OR_RETURN(draft.AccountScopeKey, DecodeNonEmptyString(v, "AI_INVALID_ACCOUNT_SCOPE_KEY"));
  }
  if (const Raw v = obj->Get("clientMessageId")) {
    MOLVEK_ASSIGN_OR_RETURN(draft.ClientMessageID, DecodeNonEmptyString(v, "AI_INVALID_CLIENT_MESSAGE_ID"));
  }
  if (const Raw v = obj->Get("sessionReferences")) {
    MOLVEK_ASSIGN_OR_RETURN(draft.SessionReferences, ValidateQueueSessionReferencesRaw(*v));
  }
  if (const Raw v = obj->Get("files")) {
    MOLVEK_ASSIGN_OR_RETURN(draft.Files, ValidateQueueFilesRaw(*v));
  }
  if (const Raw v = obj->Get("images")) {
    MOLVEK_ASSIGN_OR_RETURN(draft.Images, ValidateQueueImagesRaw(*v));
  }
  if (const Raw v = obj->Get("selectedSkills")) {
    MOLVEK_ASSIGN_OR_RETURN(draft.SelectedSkills, ValidateQueueSkillsRaw(*v));
  }
  // Skills or references alone do not make a turn.
  if (detail::IsBlank(draft.Prompt) && draft.Files.empty() && draft.Images.empty()) {
    // Reached, for example, by a prompt of "  " with one skill and "files":[], with the same code
    // as an absent prompt.
    return Refuse("AI_INVALID_QUEUE_PROMPT");
  }
  return draft;
}

Result<TurnQueueUpdate> ValidateTurnQueueUpdate(std::string_view raw) {
  auto obj = DecodeRawObject(raw);
  if (!obj) return Refuse("AI_INVALID_QUEUE_UPDATE");
  TurnQueueUpdate update;
  // Tracks whether a known key was present, not whether it held anything: {"images":[]} counts as
  // an update, while {} or an object of unknown keys does not.
  bool any = false;
  if (const Raw v = obj->Get("prompt")) {
    // Stricter than the draft: a blank prompt is refused even when files come with it.
    MOLVEK_ASSIGN_OR_RETURN(update.Prompt, DecodeNonEmptyString(v, "AI_INVALID_QUEUE_PROMPT"));
    any = true;
  }
  if (const Raw v = obj->Get("sessionReferences")) {
    MOLVEK_ASSIGN_OR_RETURN(update.SessionReferences, ValidateQueueSessionReferencesRaw(*v));
    // Records that the key was given, so that an empty list can be told from an absent one.
    update.HasSessionReferences = any = true;
  }
  if (const Raw v = obj->Get("files")) {
    MOLVEK_ASSIGN_OR_RETURN(update.Files, ValidateQueueFilesRaw(*v));
    any = true;
  }
  if (const Raw v = obj->Get("images")) {
    MOLVEK_ASSIGN_OR_RETURN(update.Images, ValidateQueueImagesRaw(*v));
    any = true;
  }
  if (const Raw v = obj->Get("selectedSkills")) {
    MOLVEK_ASSIGN_OR_RETURN(update.SelectedSkills, ValidateQueueSkillsRaw(*v));
    any = true;
  }
  if (!any) return Refuse("AI_INVALID_QUEUE_UPDATE");
  return update;
}

// Ids keep their order, their duplicates and any surrounding spaces. An empty array gets the same
// code as a value that is not an array.
Result<std::vector<std::string>> ValidateTurnQueueItemIDs(std::string_view raw) {
  auto elements = DecodeArray(raw);
  if (!elements || elements->empty()) return Refuse("AI_INVALID_QUEUE_ITEM_IDS");
  std::vector<std::string> ids;
  ids.reserve(elements->size());
  for (std::string_view el : *elements) {
    // An element that is null, blank or not a string refuses the whole list with the code for a
    // single id.
    MOLVEK_ASSIGN_OR_RETURN(std::string id, DecodeNonEmptyString(el, "AI_INVALID_QUEUE_ITEM_ID"));
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace molvek::session
