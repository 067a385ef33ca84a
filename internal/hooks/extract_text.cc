#include "internal/hooks/extract_text.h"

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::hooks {
namespace {

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

// Drops leading runes for which drop holds.
template <class Pred>
std::string_view trimLeftRunes(std::string_view s, Pred drop) {
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (!drop(r.rune) || (r.rune == base::kRuneError && r.width == 1)) break;
    s.remove_prefix(r.width);
  }
  return s;
}

template <class Pred>
std::string_view trimRunes(std::string_view s, Pred drop) {
  s = trimLeftRunes(s, drop);
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeLastRune(s);
    if (!drop(r.rune) || (r.rune == base::kRuneError && r.width == 1)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

bool anyOf(char32_t r, std::u32string_view set) { return set.find(r) != std::u32string_view::npos; }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first n runes of s as one view; none when s has fewer.
std::optional<std::size_t> prefixOfRunes(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (at >= s.size()) return std::nullopt;
    at += base::DecodeRune(s.substr(at)).width;
  }
  return at;
}

}  // namespace

std::string stripMarkdownFences(std::string_view text_in) {
  std::string_view text = trim(text_in);
  if (text.size() < 3 || !text.starts_with("```")) return std::string(text);
  std::string_view rest = text.substr(3);
  if (const std::size_t nl = rest.find('\n'); nl == std::string_view::npos) {
    if (rest.size() >= 4 && base::EqualFold(rest.substr(0, 4), "json")) rest.remove_prefix(4);
  } else {
    const std::string_view tag = trim(rest.substr(0, nl));
    if (tag.empty() || tag.find_first_of(" \t{}\"") == std::string_view::npos) rest.remove_prefix(nl + 1);
  }
  rest = trim(rest);
  if (rest.size() > 2 && rest.ends_with("```")) rest.remove_suffix(3);
  return std::string(trim(rest));
}

std::string stripDeclarativePrefix(std::string_view text, std::string_view prefix) {
  if (prefix.empty() || text.size() < prefix.size()) return std::string(text);
  if (text.size() > prefix.size() && isContinuation(text[prefix.size()])) return std::string(text);
  if (!base::EqualFold(text.substr(0, prefix.size()), prefix)) return std::string(text);
  std::string_view rest = trimLeftRunes(text.substr(prefix.size()), base::IsSpace);
  const base::DecodedRune sep = base::DecodeRune(rest);
  if (rest.empty() || !(sep.rune == U':' || sep.rune == U'-' || sep.rune == U'\uFF1A')) return std::string(text);
  return std::string(trimLeftRunes(rest.substr(sep.width), base::IsSpace));
}

std::string truncateChars(std::string_view text, std::uint64_t max_chars) {
  if (max_chars == 0 || base::RuneCount(text) <= max_chars) return std::string(text);
  std::string out;
  std::string_view rest = text;
  for (std::uint64_t i = 0; i < max_chars && !rest.empty(); ++i) {
    base::DecodedRune r = base::DecodeRune(rest);
    base::AppendRune(out, r.rune);
    rest.remove_prefix(r.width);
  }
  return std::string(trim(out));
}

std::string applyPostTransforms(std::string_view text_in, bool first_line, std::string_view prefix, bool strip_markdown,
                                std::uint64_t max_chars) {
  std::string_view text = trim(text_in);
  std::string line;
  if (first_line) {
    std::string_view rest = text;
    for (;;) {
      const std::size_t nl = rest.find('\n');
      const std::string_view l = rest.substr(0, nl);
      if (!trim(l).empty()) {
        line = std::string(l);
        break;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  } else {
    line = std::string(text);
  }
  std::string out = stripDeclarativePrefix(line, prefix);
  if (strip_markdown) {
    std::string_view s = trimLeftRunes(out, [](char32_t r) { return anyOf(r, U"#*-"); });
    s = trimLeftRunes(s, base::IsSpace);
    s = trimRunes(s, [](char32_t r) { return base::IsSpace(r) || anyOf(r, U"\"'`"); });
    std::string again = stripDeclarativePrefix(s, prefix);
    out = std::string(trimRunes(again, [](char32_t r) { return base::IsSpace(r) || anyOf(r, U"\"'`*"); }));
  }
  return truncateChars(trim(out), max_chars);
}

std::optional<std::string> extractDeclarativeLineField(std::string_view line_in, std::string_view key,
                                                       bool case_sensitive) {
  std::string_view line = trimLeftRunes(trim(line_in), [](char32_t r) { return base::IsSpace(r) || anyOf(r, U"#*-_"); });
  const std::optional<std::size_t> head = prefixOfRunes(line, base::RuneCount(key));
  if (!head) return std::nullopt;
  const std::string_view start = line.substr(0, *head);
  if (case_sensitive ? start != key : !base::EqualFold(start, key)) return std::nullopt;
  std::string_view rest = trimLeftRunes(line.substr(*head), [](char32_t r) { return base::IsSpace(r) || anyOf(r, U"*_"); });
  const base::DecodedRune colon = base::DecodeRune(rest);
  if (rest.empty() || !(colon.rune == U':' || colon.rune == U'\uFF1A')) return std::nullopt;
  return std::string(trimRunes(rest.substr(colon.width), [](char32_t r) {
    return base::IsSpace(r) || anyOf(r, U"_*\"\u201C\u201D");
  }));
}

bool matchesNoneValue(std::string_view value_in, const std::vector<std::string>& none_values) {
  const std::string_view value = trim(value_in);
  std::string_view bare = value;
  if (bare.ends_with('.')) bare.remove_suffix(1);
  for (const std::string& c : none_values) {
    std::string_view cand = trim(c);
    if (cand.empty()) continue;
    if (base::EqualFold(cand, value)) return true;
    if (cand.ends_with('.')) cand.remove_suffix(1);
    if (base::EqualFold(cand, bare)) return true;
  }
  return false;
}

std::uint64_t countChars(std::string_view text) {
  std::uint64_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(base::DecodeRune(text).width);
    ++n;
  }
  return n;
}

std::string_view trimRunesIf(std::string_view text, bool (*drop)(char32_t)) { return trimRunes(text, drop); }

}  // namespace molvek::hooks
