/*
 * Walks a text with RE2 one match after another, and cuts text into pieces on top of that walk.
 * ForEachRegexMatch drives the loop and hands results to a callback; RegexSplit is one such
 * callback. The views they give out point into the caller's text, which must outlive them.
 */
#include "internal/base/re2_match.h"

#include <re2/re2.h>

#include "internal/base/utf8.h"

namespace molvek::base {

std::unique_ptr<re2::RE2> CompileBytePattern(std::string_view pattern) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  // A pattern whose program outgrows this 64 MiB budget fails to compile, so check ok() before
  // matching.
  o.set_max_mem(64 << 20);
  return std::make_unique<re2::RE2>(pattern, o);
}

void ForEachRegexMatch(const re2::RE2& re, std::string_view text,
                       const std::function<void(std::size_t start, std::span<const std::string_view> groups)>& visit) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
  std::vector<std::string_view> groups(static_cast<std::size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  bool have_prev = false;
  std::size_t prev_end = 0;
  while (pos <= text.size()) {
    // Passing the whole text with an offset, not a substring, lets \b and ^ see what precedes pos.
    if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, sub.data(), n)) break;
    const std::size_t start = static_cast<std::size_t>(sub[0].data() - whole.data());
    const std::size_t end = start + sub[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match: never one that touches the previous match, and the scan moves on by
      // one character so that it cannot stall.
      if (have_prev && start == prev_end) accept = false;
      if (pos >= text.size()) {
        pos = text.size() + 1;
      } else {
        const std::size_t width = DecodeRune(text.substr(pos)).width;
        pos += width > 0 ? width : 1;
      }
    } else {
      pos = end;
    }
    // Recorded for rejected matches too.
    have_prev = true;
    prev_end = end;
    if (!accept) continue;
    for (int i = 0; i < n; ++i) {
      const auto& s = sub[static_cast<std::size_t>(i)];
      // The null data() is kept so that visit can tell an unused group from one that matched
      // nothing.
      groups[static_cast<std::size_t>(i)] = s.data() == nullptr ? std::string_view() : std::string_view(s.data(), s.size());
    }
    visit(start, groups);
  }
}

std::vector<std::string_view> RegexSplit(const re2::RE2& re, std::string_view text) {
  if (text.empty()) return {std::string_view()};
  std::vector<std::string_view> out;
  std::size_t beg = 0;
  std::size_t end = 0;
  ForEachRegexMatch(re, text, [&](std::size_t start, std::span<const std::string_view> g) {
    end = start;
    // An empty match at offset 0 adds no piece: "abc" split by "x*" starts with "a".
    if (start + g[0].size() != 0) out.push_back(text.substr(beg, end - beg));
    beg = start + g[0].size();
  });
  // When the last match starts at the end of the text, its piece is already out.
  if (end != text.size()) out.push_back(text.substr(beg));
  return out;
}

}  // namespace molvek::base
