// Strict JSON pull reader with Go's encoding/json syntax rules and error texts.
//
//   JsonReader r(text);
//   MOLVEK_RETURN_IF_ERROR(r.BeginObject());
//   std::string_view key;
//   for (;;) {
//     MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
//     if (!more) break;
//     if (key == "id") {
//       MOLVEK_ASSIGN_OR_RETURN(std::string_view id, r.ReadString());
//     } else {
//       MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, r.SkipValue());  // exact bytes
//     }
//   }
//   MOLVEK_RETURN_IF_ERROR(r.Finish());   // nothing but white space may follow
//
// Syntax errors read as Go's ("invalid character '}' after object key", "unexpected end of
// JSON input") and carry a JsonSyntaxError detail with the byte offset. Nesting deeper than
// 10000 levels is refused, as Go refuses it, so hostile input cannot exhaust the stack; the
// reader itself never recurses. Skipping a value does not allocate (below 256 levels).
//
// ParseJSON and JsonReader::ReadValue produce a boost::json::value; include
// <boost/json/value.hpp> where the result is used.
//
// A document costs many times its text (a line of small numbers nearly thirty times), so
// every parse runs within a memory bound: the caller's, or one derived from the text's size.
//   auto v = ParseJSON(line, 8 << 20);   // refused past 8 MiB: As<JsonMemoryBoundError>(v.error())
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace molvek::base {

// Detail of every syntax error of the reader (Go's *json.SyntaxError).
// The deepest nesting of arrays and objects any reader takes.
inline constexpr int kMaxJsonNestingDepth = 10000;

struct JsonSyntaxError final : ErrorDetail {
  explicit JsonSyntaxError(std::size_t at) : offset(at) {}
  std::size_t offset;  // byte offset of the offending character (input size at the end)
};

// Detail of a parse refused because its document would need more memory than its bound.
struct JsonMemoryBoundError final : ErrorDetail {
  JsonMemoryBoundError(std::size_t b, std::size_t h) : bound(b), held(h) {}
  std::size_t bound;  // bytes the parse could hold at once
  std::size_t held;   // bytes it held when the next allocation was refused
};

// The refusal of a document past its memory bound ("json: document too large to parse: it
// needs more than <bound> bytes of memory", with its JsonMemoryBoundError), for readers that
// build a tree of their own within a bound.
Error JsonMemoryBoundRefusal(std::size_t bound, std::size_t held);

// What one parse held: the document is built in memory of its own that refuses to hold more
// than `bound` at once while the parse runs; the bound ends with the parse, so the finished
// document can be changed and copied like any other.
struct JsonParseStats {
  std::size_t bound = 0;
  std::size_t peak = 0;  // the most it held at once, the parser's own stack included
  std::size_t kept = 0;  // what the finished document holds
};

// The bound a parse gets when its caller names none: sixteen times the text, never under
// 1 MiB, which objects of small members fit; readers of outside input name a bound that fits
// what they accept.
std::size_t DefaultJSONParseBound(std::size_t text_size);
// The bound for one message of a peer: its own size again (text parses to about its size)
// and `structure` bytes for what is built around the text. Dense structure, which parses to
// many times its size, is refused after its first few MiB.
inline std::size_t MessageParseBound(std::size_t text_size, std::size_t structure = std::size_t{8} << 20) {
  return text_size > SIZE_MAX - structure ? SIZE_MAX : text_size + structure;
}

enum class JsonType { kNull, kBool, kNumber, kString, kObject, kArray };

namespace json_detail {
// Kinds of the open containers, one bit each; the first 256 levels live inline.
class KindStack {
 public:
  int size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Push(bool object) {
    const int w = size_ >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (size_ & 63);
    std::uint64_t* word;
    if (w < kInlineWords) {
      word = &inline_[w];
    } else {
      if (more_.size() <= static_cast<std::size_t>(w - kInlineWords)) more_.push_back(0);
      word = &more_[w - kInlineWords];
    }
    *word = object ? (*word | bit) : (*word & ~bit);
    ++size_;
  }
  void Pop() { --size_; }
  bool TopIsObject() const {
    const int i = size_ - 1;
    const int w = i >> 6;
    const std::uint64_t word = w < kInlineWords ? inline_[w] : more_[w - kInlineWords];
    return (word >> (i & 63)) & 1;
  }

 private:
  static constexpr int kInlineWords = 4;
  std::uint64_t inline_[kInlineWords] = {};
  std::vector<std::uint64_t> more_;
  int size_ = 0;
};
}  // namespace json_detail

class JsonReader {
 public:
  // The input must outlive the reader and every view it hands out.
  explicit JsonReader(std::string_view input) : s_(input) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Type of the next value (leading white space skipped). Errors for input that cannot begin
  // a value ("invalid character 'x' looking for beginning of value") or its end.
  Result<JsonType> Peek() {
    // A string or container right here is the common case of a compact text, taken inline.
    if (pos_ < s_.size()) {
      switch (s_[pos_]) {
        case '"': return JsonType::kString;
        case '{': return JsonType::kObject;
        case '[': return JsonType::kArray;
        default: break;
      }
    }
    return PeekAfterSpace();
  }

  Status ReadNull();
  Result<bool> ReadBool();
  // The number's literal text, exactly as written ("-1.50e+3").
  Result<std::string_view> ReadNumber();
  // The decoded string. The view points into the input when the literal has no escapes and
  // is valid UTF-8, else into a buffer of the reader; it is valid until the next call.
  // Invalid UTF-8 and lone surrogate escapes decode to U+FFFD.
  Result<std::string_view> ReadString() {
    if (pos_ < s_.size() && s_[pos_] == '"') return ReadStringAt();
    return ReadStringAfterSpace();
  }
  Status ReadString(std::string& out);
  // Whether the string last read, when handed out as a view of the input, holds U+2028 or
  // U+2029 (false for one decoded into the reader's buffer): the writer escapes those two.
  bool LastStringHasLineSeparator() const { return last_separator_; }

  Status BeginObject();
  // Advances to the next member of the current object: true with its decoded key (a view
  // valid until the next call) and the reader before the member's value, or false once the
  // object's closing brace is consumed.
  Result<bool> NextKey(std::string_view& key);
  Status BeginArray();
  // True before each element, false once the closing bracket is consumed.
  Result<bool> NextElement();

  // Skips the next value after validating it; returns its exact bytes (no surrounding
  // white space).
  Result<std::string_view> SkipValue();
  // Reads the next value into a document: numbers as int64 when they fit, else uint64, else
  // double ("-0" stays a double); duplicate keys keep the last value in the first position.
  // The document is built within max_bytes (0: DefaultJSONParseBound of the rest of the
  // input) in memory of its own, which out takes on.
  Status ReadValue(boost::json::value& out, std::size_t max_bytes = 0);

  // Succeeds when only white space is left after the top-level value.
  Status Finish();

  // Byte offset of the reader: after Peek, where the next value begins; after a read, just
  // past what was read.
  std::size_t offset() const { return pos_; }
  // Open containers around the reader's position.
  int depth() const { return stack_.size(); }
  std::string_view input() const { return s_; }

 private:
  Status Push(bool object);
  void Pop();
  Result<std::string_view> ReadStringAt();
  Result<JsonType> PeekAfterSpace();
  Result<std::string_view> ReadStringAfterSpace();

  std::string_view s_;
  std::size_t pos_ = 0;
  json_detail::KindStack stack_;
  bool first_ = false;  // no member/element read yet in the innermost container
  bool last_separator_ = false;
  std::string scratch_;
};

// json.Unmarshal into an interface{}: the whole text must be one JSON value. The document may
// hold at most max_bytes at once while it is built (0: DefaultJSONParseBound(text.size()));
// past it the parse is refused with a JsonMemoryBoundError naming the bound.
// With stats, what the parse held is written there (on a refusal too).
Result<boost::json::value> ParseJSON(std::string_view text, std::size_t max_bytes = 0, JsonParseStats* stats = nullptr);
// json.Valid: the text is exactly one JSON value, white space around it allowed.
bool ValidJSON(std::string_view text);
// As ValidJSON, with Go's syntax error.
Status ValidateJSON(std::string_view text);

// A number literal as Go's strconv.ParseFloat(s, 64) reads it: nullopt when it is not a
// whole literal or overflows; an underflow gives (signed) zero.
std::optional<double> ParseJSONFloat64(std::string_view literal);

}  // namespace molvek::base
