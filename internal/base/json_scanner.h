// Byte-level JSON scanning shared by the reader, the compactor and the indenter (private to
// the json_*.cc files). One validating pass with the states and error texts of Go's scanner
// hands its tokens to a sink; the sink decides what to write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_reader.h"

namespace molvek::base::json_detail {

inline constexpr int kMaxNestingDepth = kMaxJsonNestingDepth;

// "invalid character 'x' <context>" with Go's quoting of the byte.
Error InvalidCharacter(unsigned char c, std::string_view context, std::size_t offset);
Error UnexpectedEnd(std::size_t offset);

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Classes of bytes inside a string literal.
enum : std::uint8_t { kStrPlain = 0, kStrQuote, kStrEscape, kStrControl, kStrHigh };
inline constexpr std::array<std::uint8_t, 256> kStringByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 ? kStrControl : c == '"' ? kStrQuote : c == '\\' ? kStrEscape : c >= 0x80 ? kStrHigh : kStrPlain;
  }
  return t;
}();

struct StringToken {
  std::size_t end;  // one past the closing quote
  bool escaped;     // has a backslash escape
  bool high;        // has bytes of 0x80 and above
  bool bad_utf8;    // with check_utf8: has bytes that are not valid UTF-8
  bool separator;   // with check_utf8: holds U+2028 or U+2029 (until a bad byte)
};

// s[i] is the opening quote. With check_utf8 the bytes of 0x80 and above are checked too.
Result<StringToken> ScanString(std::string_view s, std::size_t i, bool check_utf8 = false);
// s[i] is '-' or a digit; returns the end of the literal.
Result<std::size_t> ScanNumber(std::string_view s, std::size_t i);
// s[i] is 't', 'f' or 'n'; returns the end of the literal.
Result<std::size_t> ScanLiteral(std::string_view s, std::size_t i);

// Literal to double with Go's strconv.ParseFloat(s, 64) result: false when the value
// overflows (an underflow gives zero, as in Go).
bool ParseFloat64(std::string_view literal, double& out);
bool ParseFloat32(std::string_view literal, float& out);

// Receives numbers that do not fit a double while a document is built (Go reports them as
// an UnmarshalTypeError for float64 and stores nil).
class NumberOverflowSink {
 public:
  virtual void Overflow(std::string_view literal) = 0;

 protected:
  ~NumberOverflowSink() = default;
};
// Builds the next value of r into out, without recursion, in out's storage.
Status ReadDocument(JsonReader& r, boost::json::value& out, NumberOverflowSink& overflow);
// As ReadDocument, in memory of its own that holds at most max_bytes while the document is
// built (past it, an error with a JsonMemoryBoundError); out takes that memory on.
// "json: document too large to parse: ..." with its JsonMemoryBoundError.
Error MemoryBoundError(std::size_t bound, std::size_t held);
Status ReadBoundedDocument(JsonReader& r, std::size_t max_bytes, boost::json::value& out,
                           NumberOverflowSink& overflow, JsonParseStats* stats = nullptr);

// Sink that keeps nothing: validation and skipping.
struct NullSink {
  void Space(std::size_t, std::size_t) {}
  void String(std::size_t, std::size_t, const StringToken&) {}
  void Scalar(std::size_t, std::size_t) {}
  void Open(char) {}
  void Close(char, bool /*empty*/) {}
  void Comma() {}
  void Colon() {}
};

// Scans the value that begins at s[i] (white space before it already skipped) inside
// `depth` open containers. Returns the index just past the value.
template <class Sink>
Result<std::size_t> ScanValue(std::string_view s, std::size_t i, int depth, Sink& sink) {
  const std::size_t n = s.size();
  KindStack stack;
  auto space = [&](std::size_t j) {
    const std::size_t k = SkipSpace(s, j);
    if (k != j) sink.Space(j, k);
    return k;
  };
  // Reads `"key" :` and the white space after it; i is at the key.
  auto key = [&]() -> Status {
    if (i >= n) return Unexpected(UnexpectedEnd(n));
    if (s[i] != '"') return Unexpected(InvalidCharacter(s[i], "looking for beginning of object key string", i));
    MOLVEK_ASSIGN_OR_RETURN(StringToken t, ScanString(s, i));
    sink.String(i, t.end, t);
    i = space(t.end);
    if (i >= n) return Unexpected(UnexpectedEnd(n));
    if (s[i] != ':') return Unexpected(InvalidCharacter(s[i], "after object key", i));
    sink.Colon();
    i = space(i + 1);
    return OkStatus();
  };
  for (;;) {
    // At the beginning of a value.
    if (i >= n) return Unexpected(UnexpectedEnd(n));
    const auto c = static_cast<unsigned char>(s[i]);
    bool done = true;
    switch (c) {
      case '{':
      case '[': {
        if (depth + stack.size() >= kMaxNestingDepth) {
          return Unexpected(InvalidCharacter(c, "exceeded max depth", i));
        }
        const char close = c == '{' ? '}' : ']';
        sink.Open(static_cast<char>(c));
        i = space(i + 1);
        if (i < n && s[i] == close) {
          sink.Close(close, true);
          ++i;
          break;
        }
        stack.Push(c == '{');
        if (c == '{') MOLVEK_RETURN_IF_ERROR(key());
        done = false;
        break;
      }
      case '"': {
        MOLVEK_ASSIGN_OR_RETURN(StringToken t, ScanString(s, i));
        sink.String(i, t.end, t);
        i = t.end;
        break;
      }
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        MOLVEK_ASSIGN_OR_RETURN(std::size_t end, ScanNumber(s, i));
        sink.Scalar(i, end);
        i = end;
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        MOLVEK_ASSIGN_OR_RETURN(std::size_t end, ScanLiteral(s, i));
        sink.Scalar(i, end);
        i = end;
        break;
      }
      default:
        return Unexpected(InvalidCharacter(c, "looking for beginning of value", i));
    }
    if (!done) continue;
    // After a value: close containers until a separator leads to the next value.
    for (;;) {
      if (stack.empty()) return i;
      i = space(i);
      if (i >= n) return Unexpected(UnexpectedEnd(n));
      const char d = s[i];
      if (stack.TopIsObject()) {
        if (d == ',') {
          sink.Comma();
          i = space(i + 1);
          MOLVEK_RETURN_IF_ERROR(key());
          break;
        }
        if (d != '}') return Unexpected(InvalidCharacter(d, "after object key:value pair", i));
      } else {
        if (d == ',') {
          sink.Comma();
          i = space(i + 1);
          break;
        }
        if (d != ']') return Unexpected(InvalidCharacter(d, "after array element", i));
      }
      sink.Close(d, false);
      ++i;
      stack.Pop();
    }
  }
}

}  // namespace molvek::base::json_detail
