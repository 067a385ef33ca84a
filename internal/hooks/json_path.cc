/*
 * Turns a path text into key and index steps in one scan from left to right. An optional leading $
 * is removed first, then each pass of the loop consumes one dot, one bracket or one bare name.
 * Keys are copied into the result, so it does not depend on the caller's buffer. The first error
 * ends the scan.
 */
#include "internal/hooks/json_path.h"

#include <charconv>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::hooks {

base::Result<std::vector<jsonPathSegment>> parseJSONPath(std::string_view raw) {
  std::string_view p = base::TrimSpace(raw);
  auto fail = [raw](std::string_view format) { return base::Unexpected(base::Sprintf(format, raw)); };
  if (p.empty()) return base::Unexpected("empty json_path");
  if (p == "$") return base::Unexpected("json_path must reference at least one field or index");
  // "$[" loses only the dollar, as the loop needs the bracket. "$." alone leaves nothing and
  // reaches the final empty check.
  if (p.starts_with("$.")) {
    p.remove_prefix(2);
  } else if (p.starts_with("$[")) {
    p.remove_prefix(1);
  } else if (p.starts_with("$")) {
    return fail("unexpected syntax after '$' in %q");
  }
  std::vector<jsonPathSegment> out;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '.') {
      if (i + 1 >= p.size() || p[i + 1] == '.' || p[i + 1] == '[') return fail("invalid dot placement in %q");
      ++i;
      continue;
    }
    if (c == '[') {
      // The nearest ']' closes the bracket even inside quotes: ['a]b'] yields the inner text 'a,
      // which fails as an index.
      const std::size_t close = p.find(']', i + 1);
      if (close == std::string_view::npos) return fail("unclosed '[' in %q");
      const std::string_view inner = base::TrimSpace(p.substr(i + 1, close - i - 1));
      if (inner.empty()) return fail("empty index '[]' in %q");
      // The size check keeps a lone quote from pairing with itself. Backslashes stay as written,
      // and a quoted key may be empty.
      if (inner.size() >= 2 && (inner.front() == '"' || inner.front() == '\'') && inner.back() == inner.front()) {
        out.push_back({.key = std::string(inner.substr(1, inner.size() - 2))});
      } else {
        std::string_view digits = inner;
        bool negative = false;
        // from_chars takes no sign for unsigned types, so it is stripped here; -0 passes as 0.
        if (digits.starts_with('+') || digits.starts_with('-')) {
          negative = digits.front() == '-';
          digits.remove_prefix(1);
        }
        std::uint64_t index = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || (negative && index != 0) ||
            index > static_cast<std::uint64_t>(INT64_MAX)) {
          return base::Unexpected(base::Sprintf("invalid array index %q in %q", inner, raw));
        }
        out.push_back({.isIndex = true, .index = index});
      }
      i = close + 1;
      continue;
    }
    const std::size_t end = p.find_first_of(".[", i);
    const std::string_view name = p.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (name.find(']') != std::string_view::npos) return fail("unexpected ']' in %q");
    const std::string_view key = base::TrimSpace(name);
    if (key.empty()) return fail("empty key segment in %q");
    out.push_back({.key = std::string(key)});
    // Advances by the untrimmed length; the shorter key would leave trailing spaces to be scanned
    // again.
    i += name.size();
  }
  if (out.empty()) return base::Unexpected("empty json_path");
  return out;
}

}  // namespace molvek::hooks
