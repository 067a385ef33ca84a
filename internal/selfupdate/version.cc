/*
 * Parses a version string into a Version and ranks two of them. ParseVersion trims and checks the
 * text, then cuts it from the right end inward: first the build part, then the pre-release, and
 * last the three numbers. It returns an error at the first rule broken. CompareVersions parses
 * both texts and hands them to Version::Compare, and IsNewer turns that result into a yes or no.
 * No state is kept between calls, so they may come in any order.
 */
#include "internal/selfupdate/version.h"

#include <limits>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::selfupdate {
namespace {

constexpr std::size_t kMaxVersionLength = 128;

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits only, within int64; nullopt-like false otherwise.
bool parseStrictDigits(std::string_view s, std::int64_t& out) {
  if (!isDigits(s)) return false;
  std::int64_t v = 0;
  for (char c : s) {
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // a next digit of 7 still fits, while 8 lowers the limit to 922337203685477579 and is refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

base::Result<std::int64_t> parseNonNegSemverInt(std::string_view part) {
  if (part.empty()) return base::Unexpected("empty numeric segment");
  // A lone 0 passes. This test runs before the digit test, so 0x is reported as a leading zero and
  // not as a bad character.
  if (part.size() > 1 && part[0] == '0') return base::Unexpected(base::Sprintf("leading zero in %q", part));
  if (!isDigits(part)) return base::Unexpected(base::Sprintf("non-digit character in %q", part));
  std::int64_t v = 0;
  if (!parseStrictDigits(part, v)) return base::Unexpected(base::Sprintf("invalid integer %q", part));
  return v;
}

bool validSemverIdentifiers(std::string_view text, bool leading_zero_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
      if (!ok) return false;
    }
    // Only all-digit identifiers fall under the rule: 01 fails, while 0 and 0a pass. Build
    // metadata is checked with the rule off, so +01 is accepted.
    if (leading_zero_rule && id.size() > 1 && id[0] == '0' && isDigits(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Keeps empty pieces, so the result has at least one element, and "1.2." gives three, the last of
// them empty.
std::vector<std::string> splitDots(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

int sign(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

base::Result<Version> ParseVersion(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::Unexpected("empty version string");
  if (s.size() > kMaxVersionLength) return base::Unexpected("version string too long");
  if (s.find_first_of("/\\ \t\r\n:") != std::string_view::npos || s.find("..") != std::string_view::npos) {
    return base::Unexpected(base::Sprintf("invalid version %q: forbidden characters", s));
  }
  std::string_view rest = s;
  // Takes off one letter only; in vv1.2.3 the second v stays in the major part and fails there as
  // a non-digit.
  if (rest.front() == 'v' || rest.front() == 'V') rest.remove_prefix(1);
  if (rest.empty()) return base::Unexpected(base::Sprintf("invalid version %q", s));

  Version v;
  v.Raw = std::string(s);
  // The build part must go first because it may hold dashes: 1.2.3+a-b has build a-b and no
  // pre-release, which a search for the dash first would get wrong.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    if (!validSemverIdentifiers(build, false)) {
      return base::Unexpected(base::Sprintf("invalid build metadata in version %q", s));
    }
    v.Build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Cuts at the first dash, so later ones stay in the identifiers: 1.2.3-rc-1 gives the single
  // identifier rc-1.
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    if (!validSemverIdentifiers(pre, true)) return base::Unexpected(base::Sprintf("invalid prerelease in version %q", s));
    v.Prerelease = splitDots(pre);
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string> parts = splitDots(rest);
  if (parts.size() != 3) return base::Unexpected(base::Sprintf("invalid version %q: expected MAJOR.MINOR.PATCH", s));
  static constexpr const char* kNames[] = {"major", "minor", "patch"};
  std::int64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parseNonNegSemverInt(parts[i]);
    if (!n) {
      // The inner call fills in only the part's name; the doubled percent signs leave %q and %w
      // for Errorf.
      return base::Unexpected(base::Errorf(base::Sprintf("invalid %s version in %%q: %%w", kNames[i]), s, n.error()));
    }
    *fields[i] = *n;
  }
  return v;
}

std::string Version::Canonical() const {
  std::string out = std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  if (!Prerelease.empty()) out += "-" + base::JoinStrings(Prerelease, ".");
  return out;
}

int comparePrereleaseIdent(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  std::int64_t na = 0;
  std::int64_t nb = 0;
  const bool a_num = parseStrictDigits(a, na);
  const bool b_num = parseStrictDigits(b, nb);
  if (a_num && b_num) return sign(na, nb);
  if (a_num) return -1;
  if (b_num) return 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int Version::Compare(const Version& other) const {
  // sign gives 0 for equal parts, which is false here, so the next part decides only on a tie.
  if (int c = sign(Major, other.Major)) return c;
  if (int c = sign(Minor, other.Minor)) return c;
  if (int c = sign(Patch, other.Patch)) return c;
  if (Prerelease.empty() && other.Prerelease.empty()) return 0;
  if (Prerelease.empty()) return 1;
  if (other.Prerelease.empty()) return -1;
  const std::size_t n = std::min(Prerelease.size(), other.Prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = comparePrereleaseIdent(Prerelease[i], other.Prerelease[i])) return c;
  }
  // All shared identifiers are equal, so the longer list ranks higher: alpha is below alpha.1.
  return sign(static_cast<std::int64_t>(Prerelease.size()), static_cast<std::int64_t>(other.Prerelease.size()));
}

base::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  if (!va) return base::Unexpected(base::Errorf("parse version %q: %w", a, va.error()));
  auto vb = ParseVersion(b);
  if (!vb) return base::Unexpected(base::Errorf("parse version %q: %w", b, vb.error()));
  return va->Compare(*vb);
}

base::Result<bool> IsNewer(std::string_view candidate, std::string_view current) {
  MOLVEK_ASSIGN_OR_RETURN(const int c, CompareVersions(candidate, current));
  return c > 0;
}

}  // namespace molvek::selfupdate
