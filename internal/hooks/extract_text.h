// Text clean-up of a model action's answer before and after extraction: code fences, label
// prefixes ("Title: ..."), first-line and markdown trimming, character caps, labelled lines
// and "none" values.
//
//   stripMarkdownFences("```json\n{\"a\":1}\n```")        // {"a":1}
//   stripDeclarativePrefix("TITLE - Hello", "Title")        // Hello
//   applyPostTransforms(text, true, "Title", true, 60)
//
// All functions are pure; white space is Unicode white space, characters are code points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvek::hooks {

std::string stripMarkdownFences(std::string_view text);
std::string stripDeclarativePrefix(std::string_view text, std::string_view prefix);
std::string applyPostTransforms(std::string_view text, bool first_line, std::string_view prefix, bool strip_markdown,
                                std::uint64_t max_chars);
// The first max characters (invalid bytes among them become U+FFFD), trimmed; unchanged when
// max is 0 or the text is not longer.
std::string truncateChars(std::string_view text, std::uint64_t max_chars);
// The value of a line such as "**Title**: X" for the key Title; none when the line does not
// carry the key followed by a colon.
std::optional<std::string> extractDeclarativeLineField(std::string_view line, std::string_view key,
                                                       bool case_sensitive);
// Code points, each invalid byte counting as one.
std::uint64_t countChars(std::string_view text);
// The text without the leading and trailing characters for which drop holds.
std::string_view trimRunesIf(std::string_view text, bool (*drop)(char32_t));
bool matchesNoneValue(std::string_view value, const std::vector<std::string>& none_values);

}  // namespace molvek::hooks
