// Go regexp-style iteration over RE2 matches: successive non-overlapping matches, and Split.
#pragma once

#include <re2/re2.h>

#include <string_view>
#include <vector>

#include "internal/base/utf8.h"

namespace molvek::permission {

// Calls fn(start, end, groups) for each successive non-overlapping match; groups[0] is the
// whole match and groups[k] the k-th submatch (data() null when it did not take part).
template <class Fn>
void ForEachMatch(const re2::RE2& re, std::string_view text, Fn&& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(n));
  const re2::StringPiece sp(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(sp, pos, text.size(), re2::RE2::UNANCHORED, m.data(), n)) break;
    const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t end = start + m[0].size();
    fn(start, end, m);
    if (end > start) {
      pos = end;
    } else {
      if (end >= text.size()) break;
      pos = end + base::DecodeRune(text.substr(end)).width;
    }
  }
}

// regexp.Split(text, -1): the pieces between matches, empty ones included.
inline std::vector<std::string_view> RegexSplit(const re2::RE2& re, std::string_view text) {
  if (text.empty()) return {std::string_view()};
  std::vector<std::string_view> out;
  std::size_t beg = 0;
  std::size_t end = 0;
  ForEachMatch(re, text, [&](std::size_t s, std::size_t e, const std::vector<re2::StringPiece>&) {
    end = s;
    if (e != 0) out.push_back(text.substr(beg, end - beg));
    beg = e;
  });
  if (end != text.size()) out.push_back(text.substr(beg));
  return out;
}

}  // namespace molvek::permission
