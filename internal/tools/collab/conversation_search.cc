/*
 * Splits a search query into plain tokens and weighted keywords. A word without CJK characters
 * goes in whole, lower-cased and in compact form; from a mixed word only the ASCII runs are taken.
 * The CJK runs of the whole query follow, cut into tiles of two or three characters, with
 * overlapping pairs added as weaker keywords. One collector gathers everything and drops repeats,
 * so the order of these steps decides both the token order and which weight a repeated text keeps.
 */
#include "internal/tools/collab/conversation_search.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::tools {
namespace {

// Both ends are inclusive. Kana and Hangul lie outside these ranges, so they end a CJK run.
constexpr std::array<std::pair<char32_t, char32_t>, 9> kCJKRanges = {{{0x3400, 0x4DBF},
                                                                     {0x4E00, 0x9FFF},
                                                                     {0xF900, 0xFAFF},
                                                                     {0x20000, 0x2A6DF},
                                                                     {0x2A700, 0x2B73F},
                                                                     {0x2B740, 0x2B81F},
                                                                     {0x2B820, 0x2CEAF},
                                                                     {0x2CEB0, 0x2EBEF},
                                                                     {0x30000, 0x3134F}}};

// 请 帮 我 找 的 了 和 与 及
constexpr std::array<char32_t, 9> kNoiseRunes = {0x8BF7, 0x5E2E, 0x6211, 0x627E, 0x7684,
                                                 0x4E86, 0x548C, 0x4E0E, 0x53CA};

bool isNoise(char32_t r) { return std::find(kNoiseRunes.begin(), kNoiseRunes.end(), r) != kNoiseRunes.end(); }

bool isASCIIAlnum(char32_t r) { return (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z'); }

bool isLetterOrNumber(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Calls fn with each code point; an invalid byte is U+FFFD.
template <class F>
void forEachRune(std::string_view s, F&& fn) {
  // The loop relies on a width of at least 1 for a non-empty rest; a width of 0 would never end.
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    fn(d.rune);
    i += d.width;
  }
}

std::string encode(const std::u32string& runes) {
  std::string out;
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

class collector {
 public:
  // The first weight wins: for "foo-bar foobar" the compact form enters "foobar" at 2, and the
  // later word does not raise it to 3. Text without a letter or number, such as "--", is no
  // keyword, though add still makes it a token.
  void keyword(const std::string& text, int weight) {
    if (text.empty() || !hasConversationSearchableChar(text) || !keyword_seen_.insert(text).second) return;
    out_.Keywords.push_back({text, weight});
  }
  void add(const std::string& text, int weight) {
    keyword(text, weight);
    if (token_seen_.insert(text).second) out_.Tokens.push_back(text);
  }
  // A word's lower-cased form, and its compact form when that differs.
  void word(std::string_view text) {
    const std::string lower = base::ToLower(text);
    add(lower, 3);
    const std::string compact = conversationCompactToken(lower);
    if (!compact.empty() && compact != lower) add(compact, 2);
  }
  ConversationSearchResult& result() { return out_; }

 private:
  ConversationSearchResult out_;
  // Kept apart from keyword_seen_ because a pair can come first as a keyword alone and later, from
  // another run, as a token.
  std::unordered_set<std::string> token_seen_;
  std::unordered_set<std::string> keyword_seen_;
};

}  // namespace

bool conversationIsCJKChar(char32_t r) {
  return std::any_of(kCJKRanges.begin(), kCJKRanges.end(), [r](auto range) { return r >= range.first && r <= range.second; });
}

bool conversationContainsCJK(std::string_view text) {
  bool found = false;
  forEachRune(text, [&](char32_t r) { found = found || conversationIsCJKChar(r); });
  return found;
}

bool hasConversationSearchableChar(std::string_view text) {
  bool found = false;
  forEachRune(text, [&](char32_t r) { found = found || isLetterOrNumber(r); });
  return found;
}

std::string conversationCompactToken(std::string_view text) {
  std::string out;
  forEachRune(text, [&](char32_t r) {
    if (isLetterOrNumber(r)) base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
  });
  return out;
}

std::vector<std::string> conversationASCIIRuns(std::string_view text) {
  std::vector<std::string> runs;
  std::string run;
  bool has_alnum = false;
  // Drops runs of punctuation alone, such as "...". It must also run after the loop, or a run that
  // reaches the end of the text is lost.
  auto flush = [&] {
    if (has_alnum) runs.push_back(run);
    run.clear();
    has_alnum = false;
  };
  forEachRune(text, [&](char32_t r) {
    if (isASCIIAlnum(r) || r == '-' || r == '_' || r == '.') {
      run.push_back(static_cast<char>(r));
      has_alnum = has_alnum || isASCIIAlnum(r);
    } else {
      flush();
    }
  });
  flush();
  return runs;
}

std::vector<std::u32string> conversationCJKRuns(std::string_view text) {
  std::vector<std::u32string> runs;
  std::u32string run;
  forEachRune(text, [&](char32_t r) {
    // A noise character ends the run instead of being skipped, so its two neighbours never form a
    // pair that the query does not contain.
    if (conversationIsCJKChar(r) && !isNoise(r)) {
      run.push_back(r);
    } else if (!run.empty()) {
      runs.push_back(std::move(run));
      run.clear();
    }
  });
  if (!run.empty()) runs.push_back(std::move(run));
  return runs;
}

std::vector<std::string> conversationTileCJKRun(const std::u32string& run) {
  std::vector<std::string> pieces;
  if (run.empty()) return pieces;
  if (run.size() <= 3) return {encode(run)};
  for (std::size_t i = 0; i < run.size();) {
    // Taking a rest of three whole avoids a lone last character: 5 splits into 2+3, 7 into 2+2+3,
    // and 4 into 2+2.
    const std::size_t take = run.size() - i == 3 ? 3 : 2;
    pieces.push_back(encode(run.substr(i, take)));
    i += take;
  }
  return pieces;
}

ConversationSearchResult TokenizeConversationSearch(std::string_view query) {
  collector c;
  const std::string_view trimmed = base::TrimSpace(query);
  c.result().Query = std::string(trimmed);
  for (std::string_view part : base::Fields(trimmed)) {
    if (conversationContainsCJK(part)) {
      for (const std::string& run : conversationASCIIRuns(part)) c.word(run);
    } else {
      c.word(part);
    }
  }
  if (conversationContainsCJK(trimmed)) {
    for (const std::u32string& run : conversationCJKRuns(trimmed)) {
      for (const std::string& piece : conversationTileCJKRun(run)) c.add(piece, 3);
      if (run.size() <= 3) continue;
      // For a run of four, the tiles cover characters 1-2 and 3-4 at weight 3, so this loop adds
      // only the pair 2-3 at weight 2, unless a pair repeats. Shorter runs are already keywords as
      // a whole.
      for (std::size_t i = 0; i + 1 < run.size(); ++i) c.keyword(encode(run.substr(i, 2)), 2);
    }
  }
  return std::move(c.result());
}

std::vector<std::string> TokenizeConversationSearchQuery(std::string_view query) {
  return TokenizeConversationSearch(query).Tokens;
}

}  // namespace molvek::tools
