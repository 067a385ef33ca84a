// Declarative output extraction of a model action's answer (`output.extract`): the whole
// cleaned text, a JSON block, a JSON field or path, a regular expression (RE2, named groups)
// or labelled lines, then the post transforms of extract_text.h.
//
//   MOLVEK_ASSIGN_OR_RETURN(declarativeExtract e, decodeExtract(*action.Output.Extract));
//   MOLVEK_RETURN_IF_ERROR(e.validate());
//   extractResult r = runDeclarativeExtract(action, answer);   // value, parsed JSON text, found
//
// Extraction never fails: problems end as not found, and the runner's defaults take over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/hooks/json_path.h"
#include "internal/hooks/manifest.h"
#include "internal/legacycodec/value.h"

namespace re2 {
class RE2;
}

namespace molvek::hooks {

struct lineKVField {
  std::string Key;
  std::string OutputKey;
  std::uint64_t MaxChars = 0;
  std::vector<std::string> NoneValues;
  std::string Default;
  std::optional<bool> StripMarkdown;
};

struct lineKVExtract {
  std::vector<std::string> Keys;
  std::vector<lineKVField> Fields;
  std::string PrimaryKey;
  bool CaseSensitive = false;
  bool PreserveKeyCase = false;
  std::string FallbackToFullTextTo;
  std::vector<lineKVField> normalizedFields() const;
};

struct declarativeExtract {
  std::string Type;
  std::string JSONField;
  std::string JSONPath;
  std::string Regex;
  std::optional<std::int64_t> RegexGroup;
  std::string RegexGroupName;
  std::optional<lineKVExtract> LineKV;
  std::optional<bool> StripMarkdown;
  std::optional<bool> FirstNonemptyLine;
  std::optional<std::string> StripPrefix;
  std::uint64_t MaxChars = 0;
  std::string Default;
  bool AllowRawFallback = false;
  bool AsJSON = false;
  std::shared_ptr<const re2::RE2> compiledRe;
  std::optional<std::vector<jsonPathSegment>> pathSegments;

  base::Result<std::string> effectiveType() const;
  // Caches the compiled pattern or the path steps on success.
  base::Status validate();
};

// Strict decoding of an `output.extract` object: unknown keys and wrong types are refused.
base::Result<declarativeExtract> decodeExtract(const legacycodec::Any& v, bool foldCase = false);

struct extractResult {
  std::string value;
  std::optional<std::string> parsed;  // a JSON text
  bool found = false;
};
extractResult runDeclarativeExtract(const modelAction& action, std::string_view answer);
extractResult runDeclarativeExtract(const modelAction& action, const declarativeExtract& e, std::string_view answer);
// The extract's `default`, empty without one.
std::string extractDefaultText(const modelAction& action);

extractResult extractJSONBlock(std::string_view text);
extractResult extractJSONField(std::string_view text, std::string_view field);
extractResult extractJSONPath(std::string_view text, const std::vector<jsonPathSegment>& path);
extractResult extractRegex(std::string_view text, const declarativeExtract& e);
extractResult extractLineKV(std::string_view text, const lineKVExtract& kv);
extractResult formatExtractedJSONValue(const legacycodec::Any& v);
// The decoded value and its standard encoding; none when no JSON value is found.
std::optional<std::pair<legacycodec::Any, std::string>> findAndParseJSON(std::string_view text);
std::optional<std::pair<legacycodec::Any, std::string>> decodeStrictJSON(std::string_view text);

// The compact encoding with sorted members, HTML-safe escapes and numbers as written (as
// doubles, shortest form, with numbers_as_doubles).
std::string standardJSON(const legacycodec::Any& v, bool numbers_as_doubles = false);

}  // namespace molvek::hooks
