/*
 * Orders version strings that need not follow any fixed scheme. Compare and IsSameMajor cut their
 * input with split into numeric parts and lower-cased text parts, and Compare walks both lists
 * side by side until a pair differs. Two numbers are settled as doubles; a pair with a text in it
 * is turned back into strings and goes through collate, which compares lists of weights.
 * IsDowngrade is Compare behind a check for blank input. The functions share nothing but constant
 * tables.
 */
#include "internal/capabilityversion/version.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::capabilityversion {
namespace {

struct part {
  bool isNum = false;
  // Whole numbers above 2^53 can round to the same double, so 9007199254740993 and
  // 9007199254740992 count as equal.
  double num = 0;
  std::string str;  // lower case
};

struct weight {
  // Decides first: a blank is 1, punctuation 2 to 33, digits 100 to 109, letters 200 to 225, and
  // other characters 1000 plus their code point.
  long primary = 0;
  // Looked at once all primaries match: 0 for a plain letter, the lower-cased code point for an
  // accented one.
  long secondary = 0;
  friend bool operator==(const weight&, const weight&) = default;
};

// Lower-case accented Latin letters and the base letter each folds to, by code point.
constexpr auto latinFold = [] {
  constexpr std::pair<char, std::u32string_view> groups[] = {
      {'a', U"\u00e0\u00e1\u00e2\u00e3\u00e4\u00e5\u0101\u0103\u0105"},
      {'c', U"\u00e7\u0107\u0109\u010b\u010d"},
      {'d', U"\u010f\u0111"},
      {'e', U"\u00e8\u00e9\u00ea\u00eb\u0113\u0115\u0117\u0119\u011b"},
      {'g', U"\u011d\u011f\u0121\u0123"},
      {'h', U"\u0125\u0127"},
      {'i', U"\u00ec\u00ed\u00ee\u00ef\u0129\u012b\u012d\u012f\u0131"},
      {'j', U"\u0135"},
      {'k', U"\u0137"},
      {'l', U"\u013a\u013c\u013e\u0140\u0142"},
      {'n', U"\u00f1\u0144\u0146\u0148\u0149"},
      {'o', U"\u00f2\u00f3\u00f4\u00f5\u00f6\u00f8\u014d\u014f\u0151"},
      {'r', U"\u0155\u0157\u0159"},
      {'s', U"\u015b\u015d\u015f\u0161"},
      {'t', U"\u0163\u0165\u0167"},
      {'u', U"\u00f9\u00fa\u00fb\u00fc\u0169\u016b\u016d\u016f\u0171\u0173"},
      {'w', U"\u0175"},
      {'y', U"\u00fd\u00ff\u0177"},
      {'z', U"\u017a\u017c\u017e"},
  };
  std::array<std::pair<char32_t, char>, 88> table{};
  std::size_t n = 0;
  for (const auto& [base, chars] : groups) {
    for (char32_t c : chars) table[n++] = {c, base};
  }
  // The groups run by base letter, not by code point ('a' ends at U+0105, 'c' starts at U+00E7),
  // while the binary search in foldOf needs ascending code points.
  std::sort(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(n));
  if (n != 88) throw "latinFold size";  // a compile-time check of the table above
  return table;
}();

// The base letter of a lower-case character, or 0.
char foldOf(char32_t lower) {
  auto it = std::lower_bound(latinFold.begin(), latinFold.end(), lower,
                             [](const std::pair<char32_t, char>& e, char32_t c) { return e.first < c; });
  return it != latinFold.end() && it->first == lower ? it->second : 0;
}

constexpr std::string_view kPunctuation = "_-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$";

bool isAllASCIIDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isSeparator(char c) { return c == '.' || c == '-' || c == '_' || c == '+'; }

// Runs of separators leave no empty part: "1..2" gives 1 and 2, and "v1.2-RC" gives "v1", 2 and
// "rc".
std::vector<part> split(std::string_view version) {
  std::vector<part> parts;
  std::string_view s = base::TrimSpace(version);
  std::size_t i = 0;
  while (i < s.size()) {
    if (isSeparator(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && !isSeparator(s[j])) ++j;
    const std::string_view field = s.substr(i, j - i);
    part p;
    if (isAllASCIIDigits(field)) {
      p.isNum = true;
      // Correctly rounded; a value past the largest double is infinite.
      const auto r = std::from_chars(field.data(), field.data() + field.size(), p.num);
      // from_chars leaves num untouched when the value is out of range, so without this line a 1
      // followed by 400 zeros would count as 0.
      if (r.ec == std::errc::result_out_of_range) p.num = std::numeric_limits<double>::infinity();
    } else {
      p.str = base::ToLower(field);
    }
    parts.push_back(std::move(p));
    i = j;
  }
  return parts;
}

std::string text(const part& p) {
  if (!p.isNum) return p.str;
  if (std::isinf(p.num)) return "Infinity";
  char buf[400];
  // Below 1e21 the digits are written out in full; from there on collate sees the short form, such
  // as "1e+21".
  const auto fmt = p.num < 1e21 ? std::chars_format::fixed : std::chars_format::scientific;
  const auto r = std::to_chars(buf, buf + sizeof buf, p.num, fmt);
  return std::string(buf, r.ptr);
}

std::vector<weight> weights(std::string_view s) {
  std::vector<weight> out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    // Runs before the blank test, so a tab vanishes instead of weighing 1, and "a\tb" equals "ab".
    if (r < 0x20 || r == 0x7F) continue;
    if (base::IsSpace(r)) {
      out.push_back({1, 0});
    } else if (r >= 0x80) {
      const auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
      // Folding the lower-cased form gives "É" and "é" the same weight, {204, 233}, right after
      // the {204, 0} of a plain "e".
      if (const char b = foldOf(lower)) {
        out.push_back({200 + (b - 'a'), static_cast<long>(lower)});
      } else {
        out.push_back({static_cast<long>(r) + 1000, 0});
      }
    } else if (r >= '0' && r <= '9') {
      out.push_back({100 + static_cast<long>(r - '0'), 0});
    } else if (r >= 'a' && r <= 'z') {
      out.push_back({200 + static_cast<long>(r - 'a'), 0});
    } else if (r >= 'A' && r <= 'Z') {
      out.push_back({200 + static_cast<long>(r - 'A'), 0});
    } else {
      // Only ASCII punctuation gets here, and kPunctuation holds all 32 of those characters, so
      // find succeeds; its order is the sort order.
      out.push_back({2 + static_cast<long>(kPunctuation.find(static_cast<char>(r))), 0});
    }
  }
  return out;
}

int collate(std::string_view a, std::string_view b) {
  const std::vector<weight> wa = weights(a);
  const std::vector<weight> wb = weights(b);
  const std::size_t n = std::min(wa.size(), wb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (wa[i].primary != wb[i].primary) return wa[i].primary < wb[i].primary ? -1 : 1;
  }
  // Length counts before accents: "é" sorts before "ea", although its secondary weight is the
  // higher one.
  if (wa.size() != wb.size()) return wa.size() < wb.size() ? -1 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (wa[i].secondary != wb[i].secondary) return wa[i].secondary < wb[i].secondary ? -1 : 1;
  }
  return 0;
}

bool equalParts(const part& a, const part& b) {
  if (a.isNum != b.isNum) return false;
  return a.isNum ? a.num == b.num : a.str == b.str;
}

}  // namespace

int Compare(std::string_view left, std::string_view right) {
  const std::vector<part> l = split(left);
  const std::vector<part> r = split(right);
  // Stands in for parts the shorter version lacks, which makes "1.0.0" equal to "1".
  const part zero{.isNum = true};
  for (std::size_t i = 0; i < std::max(l.size(), r.size()); ++i) {
    const part& a = i < l.size() ? l[i] : zero;
    const part& b = i < r.size() ? r[i] : zero;
    if (equalParts(a, b)) continue;
    if (a.isNum && b.isNum) return a.num > b.num ? 1 : -1;
    // Reached when at least one side is a text. For "2" against "v1" the weights 102 and 221 give
    // -1.
    return collate(text(a), text(b));
  }
  return 0;
}

bool HasParts(std::string_view version) {
  return std::ranges::any_of(base::TrimSpace(version), [](char c) { return !isSeparator(c); });
}

bool IsDowngrade(std::string_view incoming, std::string_view installed) {
  incoming = base::TrimSpace(incoming);
  installed = base::TrimSpace(installed);
  // Must come before Compare, which would read a blank version as 0 and report "" as older than
  // "1".
  if (incoming.empty() || installed.empty()) return false;
  return Compare(incoming, installed) == -1;
}

bool IsSameMajor(std::string_view a, std::string_view b) {
  const std::vector<part> pa = split(a);
  const std::vector<part> pb = split(b);
  // front() needs a part to exist. A missing first part is not padded with 0 here, so "." and "0"
  // differ.
  if (pa.empty() || pb.empty()) return pa.empty() && pb.empty();
  return equalParts(pa.front(), pb.front());
}

}  // namespace molvek::capabilityversion
