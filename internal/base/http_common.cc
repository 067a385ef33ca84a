/*
 * Stores header fields and query pairs in insertion order, and escapes or decodes URL text. Header
 * names are canonicalised on the way in and matched without case on the way out, while query keys
 * are compared byte for byte. HttpHeaders counts its live fields in n_; slots of fields_ past that
 * count are spares whose strings Add overwrites, so lookups and removals must stop at n_. Recycle
 * and DropFields make such spares. ParseQuery splits raw text, decodes each half and fills a
 * QueryValues, whose Encode does the reverse through the same escape rules.
 */
#include "internal/base/http_common.h"

#include <algorithm>
#include <array>

#include "internal/base/assign_kept.h"
#include "internal/base/strconv.h"

namespace molvek::base {

namespace {

// Bytes allowed in a header name (RFC 7230 tchar), as a table: every header of every request
// is looked at byte by byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Bytes from 128 up match no range and no listed character, so a name holding UTF-8 is not a
    // token.
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
  }
  return t;
}();

// The unsigned parameter keeps the index within 0 to 255; a signed char of 0x80 or more would
// index below the table.
bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

// The digit's value, as 11 for 'b' or 'B', or -1 for a byte that is no hex digit, which Unescape
// tests for.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The modes differ in two ways: a query writes a space as '+' and reads it back so, and a path
// segment leaves a few more characters unescaped.
enum class EscapeMode { kQuery, kPathSegment };

// As Go's shouldEscape: a path segment keeps the sub-delimiters that cannot end it.
bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if (IsUnreserved(c)) return false;
  // '/', '?', ';' and ',' are not in the list and get escaped, so a slash inside a segment becomes
  // %2F and does not split it.
  if (mode == EscapeMode::kPathSegment)
    return std::string_view("$&+:=@").find(static_cast<char>(c)) == std::string_view::npos;
  return true;
}

std::string Escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Taken as unsigned so that the shift below yields 0 to 15 for high bytes too: 0xC3 gives 'C'
  // and '3', hence "%C3".
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == EscapeMode::kQuery) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2, and 0 + 2 >= 2 refuses it before s[2] is
      // read.
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        // substr stops at the end of s, so a cut-off escape is quoted as far as it goes.
        return Unexpected("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      // With the loop's own step this passes three bytes. The decoded byte is not looked at again,
      // so "%2541" gives "%41" and not "A".
      i += 2;
    } else if (c == '+' && mode == EscapeMode::kQuery) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace {

// CanonicalHeaderKey into out, reusing its storage.
void AssignCanonicalKey(std::string& out, std::string_view name) {
  AssignKept(out, name);
  bool upper = true;
  for (char& c : out) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) {
      // Letters before the bad byte were changed already ("foo bar" is "Foo bar" by now), so the
      // name is copied afresh. For that, name must not lie in out.
      AssignKept(out, name);  // left as it is
      return;
    }
    c = upper ? Upper(c) : Lower(c);
    // Only '-' starts a new word: "x-api-key" becomes "X-Api-Key", but "x_y" becomes "X_y".
    upper = c == '-';
  }
}

// a == b for the short texts header names are, inline where the library's compare is a call:
// eight bytes at a time, the last eight overlapping the ones before.
bool SameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  // Below eight bytes an eight-byte load would read past the text, and n - 8 further down would
  // wrap around.
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  // The strict bound leaves the final block to the compare after the loop. For n = 20 the loads
  // start at 0, 8 and then 12; for n = 16 at 0 and then 8.
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (detail::Load8(a.data() + i) != detail::Load8(b.data() + i)) return false;
  }
  return detail::Load8(a.data() + n - 8) == detail::Load8(b.data() + n - 8);
}

// Fields Recycle keeps at most, and the longest name or value it keeps the storage of.
constexpr std::size_t kSpareFields = 16;
constexpr std::size_t kSpareFieldBytes = 256;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  AssignCanonicalKey(out, name);
  return out;
}

bool IsHttpToken(std::string_view s) {
  // The loop would accept an empty text, which is no token.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A line end is dropped only here, at the back; one in front stays. The result is a view into
  // the caller's bytes, and is empty when s is all white space.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  // No spare slot is left, so the vector has to grow by one.
  if (n_ == fields_.size()) {
    // Made before fields_ can grow: name and value may lie in it.
    Field f{CanonicalHeaderKey(name), std::string(value)};
    fields_.push_back(std::move(f));
    ++n_;
    return;
  }
  // A kept slot lies past every field, so neither name nor value can be in it.
  Field& f = fields_[n_];
  // A name canonical already stays so.
  if (!SameBytes(f.name, name)) AssignCanonicalKey(f.name, name);
  AssignKept(f.value, value);
  // Counted last: if copying the name or value throws, the half-filled slot stays a spare and no
  // lookup sees it.
  ++n_;
}

void HttpHeaders::Recycle() {
  // Counts spares as well as live fields. After 20 fields, 16 slots remain and the other four are
  // freed.
  if (fields_.size() > kSpareFields) {
    fields_.resize(kSpareFields);
    fields_.shrink_to_fit();  // a head of many fields leaves no long array behind
  }
  for (Field& f : fields_) {
    // Swapping with a temporary frees the buffer, where clear() would keep its capacity.
    if (f.name.capacity() > kSpareFieldBytes) std::string().swap(f.name);
    if (f.value.capacity() > kSpareFieldBytes) std::string().swap(f.value);
  }
  // The slots keep their old text, so Add can leave a name alone when the next request sends the
  // same one in the same place.
  n_ = 0;
}

namespace {

// Drops the fields in [from, n) that match, keeping the order of the rest; the storage of the
// dropped ones stays past the fields. The new count.
template <class Pred>
std::size_t DropFields(std::vector<HttpHeaders::Field>& fields, std::size_t from, std::size_t n, Pred drop) {
  std::size_t kept = from;  // [from, kept) are kept, in order; [kept, i) dropped
  for (std::size_t i = from; i < n; ++i) {
    if (drop(fields[i])) continue;
    // A swap rather than a move, so the dropped field's strings survive behind the kept ones.
    // Dropping A from A B A C gives B A A C, then B C A A, with a count of 2.
    if (kept != i) std::swap(fields[kept], fields[i]);
    ++kept;
  }
  return kept;
}

}  // namespace

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  // Spare slots still hold old names that could match, so the search ends at the live fields.
  const auto live_end = fields_.begin() + static_cast<std::ptrdiff_t>(n_);
  auto first = std::find_if(fields_.begin(), live_end, [&](const Field& f) { return EqualFoldASCII(f.name, name); });
  if (first == live_end) {
    Add(name, value);
    return;
  }
  // Copied before DropFields moves anything, as value may be a view of a field about to be
  // dropped.
  AssignKept(first->value, value);
  const std::size_t at = static_cast<std::size_t>(first - fields_.begin());
  // first->name is not among those dropped, so it can stand for name.
  const std::string_view kept = first->name;
  n_ = DropFields(fields_, at + 1, n_, [&](const Field& f) { return EqualFoldASCII(f.name, kept); });
}

void HttpHeaders::Del(std::string_view name) {
  const Field* hit = std::find_if(begin(), end(), [&](const Field& f) { return EqualFoldASCII(f.name, name); });
  if (hit == end()) return;
  // name may be a field's own, which moves: compare against a copy.
  const std::string gone(hit->name);
  // Starts at the first match, since the fields before it are known to stay.
  n_ = DropFields(fields_, static_cast<std::size_t>(hit - begin()), n_,
                  [&](const Field& f) { return EqualFoldASCII(f.name, gone); });
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(begin(), end(), [&](const Field& f) { return EqualFoldASCII(f.name, name); });
}

// An absent field and one with an empty value look the same here; Has tells them apart. The view
// points into the stored field, so a later change to the headers can invalidate it.
std::string_view HttpHeaders::Get(std::string_view name) const {
  for (const Field& f : *this) {
    if (EqualFoldASCII(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : *this) {
    if (EqualFoldASCII(f.name, name)) out.push_back(f.value);
  }
  return out;
}

// The view is of static text and stays valid. Codes not listed, such as 306, give an empty one,
// for which the response writer puts "status code 306" in the status line.
std::string_view StatusText(int code) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return {};
}

void QueryValues::Add(std::string_view key, std::string_view value) { pairs_.emplace_back(key, value); }

// The new pair goes to the end, whereas HttpHeaders::Set keeps the place of the first match.
void QueryValues::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void QueryValues::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::string_view QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string_view> QueryValues::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string QueryValues::Encode() const {
  std::vector<std::size_t> order(pairs_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions, leaving the pairs untouched, and stably so that values of one key keep their
  // order: b=2, a=1, a=3 gives positions 1, 2, 0 and "a=1&a=3&b=2". Keys are compared before
  // escaping.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pairs_[a].first < pairs_[b].first; });
  std::string out;
  for (std::size_t i : order) {
    // Each pair writes at least its '=', so out is empty only before the first.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(pairs_[i].first);
    out.push_back('=');
    out += QueryEscape(pairs_[i].second);
  }
  return out;
}

std::pair<QueryValues, std::optional<Error>> ParseQuery(std::string_view raw) {
  QueryValues values;
  std::optional<Error> first_err;
  while (!raw.empty()) {
    std::string_view pair = raw;
    const std::size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // Checked before decoding, so an escaped "%3B" is accepted as data.
    if (pair.find(';') != std::string_view::npos) {
      if (!first_err) first_err = Error("invalid semicolon separator in query");
      continue;
    }
    // Arises from "a&&b" or a leading '&', and is no error.
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    // Only the first '=' splits: "a=b=c" is key "a" with value "b=c". Without one, as in "flag",
    // the value stays empty.
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoded only after the split, so that an escaped '&' or '=' is part of the key or value and
    // not a separator.
    auto k = QueryUnescape(key);
    if (!k) {
      if (!first_err) first_err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!first_err) first_err = v.error();
      continue;
    }
    values.Add(*k, *v);
  }
  return {std::move(values), std::move(first_err)};
}

std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQuery); }
// Meant for a single segment: a whole path would have its slashes escaped too.
std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, EscapeMode::kQuery); }
// '+' stays as it is, so "a+b%2Fc" gives "a+b/c". The decoded slash looks like a separator, which
// is why Router::Dispatch splits the path before decoding each segment.
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, EscapeMode::kPathSegment); }

}  // namespace molvek::base
