/*
 * Turns text into checked relative registry paths and joins them. Parsing first makes every
 * backslash a slash, then walks the segments from left to right and stops at the first one that
 * breaks a rule. Joining parses the added text on its own, and the fixed-text helpers abort where
 * parsing would return an error.
 */
#include "internal/registry/path.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace molvek::registry {
namespace {

// Decodes runes rather than bytes, so the controls above 0x7F are caught too: bytes C2 85 decode
// to U+0085 and are refused.
bool forbiddenSegment(std::string_view seg) {
  for (std::size_t i = 0; i < seg.size();) {
    auto d = base::DecodeRune(seg.substr(i));
    char32_t r = d.rune;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
    if (r < 0x80 && std::string_view("<>:\"|?*").find(static_cast<char>(r)) != std::string_view::npos) return true;
    i += d.width == 0 ? 1 : d.width;
  }
  return false;
}

}  // namespace

base::Result<Path> ParsePath(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // Done before the checks, so \abs is refused as absolute.
    if (c == '\\') c = '/';
  }
  if (s.empty()) return Path();
  if (s.front() == '/' || s.front() == '~') {
    return base::Unexpected(base::Sprintf("registry path must be relative: %s", text));
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find('/', start);
    std::string_view seg = std::string_view(s).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return base::Unexpected(
          base::Sprintf("registry path must not contain empty, `.` or `..` segments: %s", text));
    }
    if (forbiddenSegment(seg)) {
      return base::Unexpected(base::Sprintf("registry path contains a forbidden character: %s", text));
    }
    if (end == std::string::npos) break;
    // After a trailing slash start equals the size, so the next segment is empty and "a/" is
    // refused.
    start = end + 1;
  }
  return Path(std::move(s));
}

base::Result<Path> Path::Join(std::string_view text) const {
  auto seg = ParsePath(text);
  if (!seg) return seg;
  // An empty side gets no slash, or the result would start or end with one.
  if (seg->IsRoot()) return *this;
  if (IsRoot()) return seg;
  return Path(raw_ + "/" + seg->raw_);
}

namespace {

Path must(base::Result<Path> p) {
  if (!p) {
    std::fprintf(stderr, "registry: invalid fixed path: %s\n", p.error().Message().c_str());
    std::abort();
  }
  return *std::move(p);
}

}  // namespace

Path MustPath(std::string_view text) { return must(ParsePath(text)); }

Path mustJoin(const Path& base, std::string_view segment) { return must(base.Join(segment)); }

}  // namespace molvek::registry
