// Types shared by the HTTP client and server: ordered header fields with case-insensitive
// lookup, status texts, query values and URL escaping, all with Go's net/http behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace molvek::base {

// Go's http.CanonicalHeaderKey: "content-type" -> "Content-Type". A name holding a byte that
// is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A non-empty RFC 7230 token: what method and header names are made of.
bool IsHttpToken(std::string_view s);

// Optional white space off a field value or a status line's part: spaces and tabs in front,
// those and a line's end behind.
std::string_view TrimOWS(std::string_view s);

namespace detail {
inline std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace detail

// ASCII case-insensitive equality. Inline: header lookups call it for every field.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  // Names mostly come in the one spelling: the bytes that are equal as they are go eight at a
  // time, and a tail shorter than eight is taken with the last eight bytes, which overlap the
  // ones compared already.
  std::size_t i = 0;
  while (i + 8 <= n && detail::Load8(a.data() + i) == detail::Load8(b.data() + i)) i += 8;
  if (i + 8 > n && n >= 8 && detail::Load8(a.data() + n - 8) == detail::Load8(b.data() + n - 8)) return true;
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Bytes that differ by case alone are one letter in its two cases.
    const auto lower = static_cast<unsigned char>(x | 0x20);
    if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

// Header fields in arrival (or insertion) order. Names are stored canonicalised; lookups
// ignore case.
class HttpHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  // A copy takes the fields, never the storage kept by Recycle.
  HttpHeaders(const HttpHeaders& o) : fields_(o.begin(), o.end()), n_(o.n_) {}
  HttpHeaders(HttpHeaders&& o) noexcept : fields_(std::move(o.fields_)), n_(o.n_) { o.clear(); }
  HttpHeaders& operator=(const HttpHeaders& o) {
    if (this != &o) {
      fields_.assign(o.begin(), o.end());
      n_ = o.n_;
    }
    return *this;
  }
  HttpHeaders& operator=(HttpHeaders&& o) noexcept {
    if (this != &o) {
      fields_ = std::move(o.fields_);
      n_ = o.n_;
      o.clear();
    }
    return *this;
  }

  // Appends a field.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one, kept at the place of the first.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value, or "" when absent (as Go's Header.Get).
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  std::span<const Field> Fields() const { return {fields_.data(), n_}; }
  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + n_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() {
    fields_.clear();
    n_ = 0;
  }
  // As clear, but keeps the storage of a few short fields where they lie, for the ones added
  // next: a connection's next request or reply mostly sends the same fields in the same order,
  // and allocates or moves nothing for them.
  void Recycle();

 private:
  // The first n_ are the fields; the ones after them keep their storage for the next.
  std::vector<Field> fields_;
  std::size_t n_ = 0;
};

// Go's http.StatusText: "Not Found" for 404, "" for unknown codes.
std::string_view StatusText(int code);

// Parsed query parameters in their order, as Go's url.Values (one key may repeat).
class QueryValues {
 public:
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  // First value of the key, "" when absent.
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> Values(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }
  // Go's Values.Encode: sorted by key, values in order, query-escaped.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Go's url.ParseQuery: pairs separated by "&", "+" read as a space, percent escapes decoded.
// A pair that does not decode (or holds ";") is skipped and the first such failure is
// returned next to the values that did decode.
std::pair<QueryValues, std::optional<Error>> ParseQuery(std::string_view raw);

// Go's url.QueryEscape / url.PathEscape and their inverses.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace molvek::base
