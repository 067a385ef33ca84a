// Go's regexp iteration over RE2: successive non-overlapping matches, leftmost first, and
// Split. An empty match right after the previous match is not reported, as Go's FindAll does.
//
//   ForEachRegexMatch(re, text, [&](std::size_t start, std::span<const std::string_view> g) {
//     use(g[0], g[1]);   // the whole match and its first group
//   });
//   for (std::string_view piece : RegexSplit(re, "a, b,c")) ...
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace molvek::base {

// Calls visit with the byte offset of each match and its group texts: groups[0] is the whole
// match, groups[k] the k-th group; a group that took no part has a null data(). Empty matches
// are reported too (callers that want none skip groups[0].empty()).
void ForEachRegexMatch(const re2::RE2& re, std::string_view text,
                       const std::function<void(std::size_t start, std::span<const std::string_view> groups)>& visit);

// A pattern matched over bytes as they are (Latin-1): invalid UTF-8 and binary text are walked
// through, not refused. Not logged when it does not compile (ok() says so).
std::unique_ptr<re2::RE2> CompileBytePattern(std::string_view pattern);

// regexp.Split(text, -1): the pieces between matches, empty ones included; the empty text
// gives one empty piece.
std::vector<std::string_view> RegexSplit(const re2::RE2& re, std::string_view text);

}  // namespace molvek::base
