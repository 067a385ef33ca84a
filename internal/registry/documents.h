// The text documents of the capability registry: the strict reader of small JSON objects and
// their typed fields, the origin record of every folder the registry writes, its pretty JSON
// and time stamp, the entry document's front-matter builder, and the strict front-matter
// reader with the summaries of skill and agent documents.
//
//   std::string doc = BuildEntryMarkdown("a-b", "Deploys\n  the app", "Body\n\n");
//   // "---\nname: a-b\ndescription: Deploys the app\n---\n\nBody\n"
//   auto [name, desc] = SummarizeSkillDoc(doc, "fallback");
//   if (auto origin = ParseSkillOrigin(text)) ...          // nullopt reads as "no origin file"
//
// This front-matter reader is strict on the block's shape (it must open at the first byte,
// keys must be plain identifiers) and keeps values as written but for one pair of double
// quotes; the skill discovery of package skills has a tolerant reader of its own with typed
// values. The two are kept apart on purpose: stored documents rely on each one's quirks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::registry {

// ---- strict JSON objects ----

// The raw JSON value of each key of an object; a key given twice keeps its last value.
using RawObject = std::map<std::string, base::RawJSON, std::less<>>;

// The object of a JSON text; nullopt for null, arrays, scalars and malformed text.
std::optional<RawObject> DecodeObject(std::string_view text);

// The value of a present, non-null key that decodes into T; nullopt otherwise. T is
// std::string, std::uint32_t (a whole number without fraction or exponent) or
// std::vector<base::RawJSON> (an array's elements).
template <class T>
std::optional<T> RequiredField(const RawObject& object, std::string_view key);

template <class T>
struct OptionalValue {
  T value{};
  bool present = false;
  bool ok = true;  // false: the key holds a value of another type (a malformed document)
};
// A missing key or null: not present, ok. Otherwise the decoded value, or not ok. T is
// std::string, std::uint32_t, bool or std::vector<std::string>.
template <class T>
OptionalValue<T> OptionalField(const RawObject& object, std::string_view key);

// ---- origin record, JSON writer, time stamp ----

// `.wembra-skill-origin.json`: which session wrote the folder, and for generated skills the
// generator, version and source run.
struct SkillOriginRecord {
  std::string SessionID;
  std::string UpdatedAt;
  std::string Name;
  std::string Mode;  // "agent", "skill" or empty
  std::optional<std::string> Generator;
  std::optional<std::uint32_t> Version;
  std::optional<std::string> SourceRun;

  // The record's PrettyJSON text.
  std::string JSON() const;
};

inline constexpr std::string_view kOriginFileName = ".wembra-skill-origin.json";

// The record of an origin file's text; nullopt (read as a missing file) when it is not an
// object, a required string is missing, the mode is present but neither "agent" nor "skill",
// or an optional field has the wrong type.
std::optional<SkillOriginRecord> ParseSkillOrigin(std::string_view text);

namespace detail {
// Writes the U+2028, U+2029 and U+FFFD escapes of the JSON writer as the characters and drops
// trailing line feeds.
std::string RawSeparators(std::string_view json);
}  // namespace detail

// The record as indented JSON: two blanks per level, keys in declared order, `<` `>` `&` and
// the line and paragraph separators as themselves, no trailing line feed.
template <class T>
base::Result<std::string> PrettyJSON(const T& record) {
  auto out = base::ToPrettyJSON(record);
  if (!out) return base::Unexpected(out.error());
  return detail::RawSeparators(*out);
}

// The registry time stamp of now: UTC, milliseconds truncated, "2026-01-02T03:04:05.678Z".
std::string NowISO(const base::Clock& clock = base::SystemClock());

// ---- front-matter builder ----

// The words of the text joined by single blanks.
std::string FlattenDescription(std::string_view text);
// The one-line value as it goes after "description: ": in double quotes (backslashes and
// quotes escaped) when YAML would read it otherwise, else unchanged.
std::string EscapeFrontmatterScalar(std::string_view value);
// The entry document: the front matter with name and description, an empty line, the body
// without a leading front matter of its own and without trailing white space, a line feed.
std::string BuildEntryMarkdown(std::string_view name, std::string_view description, std::string_view body);
// The body without its leading front-matter block (after a byte-order mark and white space);
// unchanged when it has none or the block never closes.
std::string StripLeadingFrontmatter(std::string_view body);

// ---- front-matter reader ----

struct KV {
  std::string Key;
  std::string Value;
  friend bool operator==(const KV&, const KV&) = default;
};

// The lines of a text: split at line feeds, a final empty piece dropped, one trailing carriage
// return removed from each.
std::vector<std::string> legacyLines(std::string_view text);
// The block between a "---" line at the first byte and the first line feed followed by "---".
std::optional<std::string_view> frontmatterBlock(std::string_view document);
// The block's entries in document order, duplicates kept; lines whose key is not a plain
// identifier right before the colon are skipped.
std::vector<KV> ParseFrontmatter(std::string_view document);
// The value of the first entry with exactly that key.
std::optional<std::string> FrontmatterValue(std::string_view document, std::string_view key);

// ---- summaries ----

// The name (the first "name" entry when non-empty, else the fallback) and the description
// (the first "description" entry when non-empty, else the first plain line of the document).
std::pair<std::string, std::string> SummarizeSkillDoc(std::string_view document, std::string_view fallback_name);
// The agent's name from a "name:" first line of the block (any letter case).
std::optional<std::string> AgentDisplayName(std::string_view document);
// The value of the last "description" entry; empty when there is none.
std::string AgentDescription(std::string_view document);

}  // namespace molvek::registry

template <>
struct molvek::base::JsonFields<molvek::registry::SkillOriginRecord> {
  using T = molvek::registry::SkillOriginRecord;
  static constexpr std::string_view kName = "SkillOriginRecord";
  static constexpr auto kFields = std::make_tuple(
      JsonField("sessionId", &T::SessionID), JsonField("updatedAt", &T::UpdatedAt), JsonField("name", &T::Name),
      JsonField("mode", &T::Mode, kOmitEmpty), JsonField("generator", &T::Generator, kOmitEmpty),
      JsonField("version", &T::Version, kOmitEmpty), JsonField("sourceRun", &T::SourceRun, kOmitEmpty));
};
