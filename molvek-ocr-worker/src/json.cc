/*
 * Turns Json values into compact text, and parses one request line into a request or an error
 * message. Writing appends to the caller's string: WriteJson visits the value, recurses into
 * arrays and objects, and leaves strings and numbers to small helpers. Parsing builds no tree: a
 * Reader moves forward through the line, and ParseOcrWorkerRequest takes each key and value from
 * it, checks the kind and fills the matching field. The Reader's first failure ends the parse.
 * Success is marked only once the closing brace, the end of the line and the required keys have
 * been checked.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace molvek_ocr {
namespace {

// Appends `s` quoted. Only the quote, the backslash and bytes below 0x20 are escaped; bytes from
// 0x80 up pass through unchanged, so UTF-8 text stays as it is. The loop variable has to be
// unsigned: as a signed char such a byte would be negative and fall into the control-character
// branch.
void WriteString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Controls without a short escape are written by their two hex digits: 0x1f gives kHex[1]
        // and kHex[15], so the escape ends in 001f.
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

template <typename T>
void WriteInteger(T v, std::string& out) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator, hence the append by pointer range.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

// Appends the shortest text that reads back as the same double. JSON has no spelling for NaN or
// the infinities, so those become null.
void WriteJsonDouble(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, res.ptr - buf);
  out += text;
  // A whole value such as 3.0 comes out of to_chars as "3"; the suffix makes it "3.0", so a reader
  // still sees a floating-point number. Text like "1e+30" already shows that by its exponent and
  // is left alone.
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

// Appends to `out` without clearing it, which is what lets the recursive calls build one string.
// The type tests are exact, so a bool is not taken for an integer. Whatever matches no earlier
// branch is treated as an object, so a new alternative in Json needs its own branch before the
// last one.
void WriteJson(const Json& value, std::string& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Json::Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          WriteInteger(v, out);
        } else if constexpr (std::is_same_v<T, double>) {
          WriteJsonDouble(v, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteString(v, out);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out.push_back('[');
          bool first = true;
          for (const Json& item : v) {
            if (!first) out.push_back(',');
            first = false;
            WriteJson(item, out);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out.push_back(',');
            first = false;
            WriteString(key, out);
            out.push_back(':');
            WriteJson(item, out);
          }
          out.push_back('}');
        }
      },
      value.value());
}

std::string ToJson(const Json& value) {
  std::string out;
  WriteJson(value, out);
  return out;
}

// These spellings are the ones ParseOcrWorkerRequest accepts for `action`; a change here has to be
// made there too. The return after the switch is reached only by a value outside the enumerators.
const char* OcrActionName(OcrAction action) {
  switch (action) {
    case OcrAction::kRecognize:
      return "recognize";
    case OcrAction::kStatus:
      return "status";
    case OcrAction::kInstall:
      return "install";
    case OcrAction::kCheck:
      return "check";
  }
  return "check";
}

namespace {

// A strict reader over one line. Values of keys the request does not know are checked for
// well-formedness and skipped; nesting is bounded so a hostile line cannot exhaust the stack.
class Reader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  // What was learned of one value. `b` matters only for kBool, `u` and `too_large` only for
  // kUnsigned, `str` only for kString. Negative and floating-point numbers keep just their kind,
  // since no request field takes them.
  struct Scalar {
    enum Kind { kNull, kBool, kUnsigned, kNegative, kFloat, kString, kOther } kind = kOther;
    bool b = false;
    std::uint64_t u = 0;
    bool too_large = false;
    std::string str;
  };

  // Set by the first Fail. Every false returned by the reading methods comes from a Fail, so a
  // caller seeing false may dereference it.
  std::optional<std::string> error;

  void SkipWs() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Gives a NUL at the end of input, which matches none of the characters the callers look for, so
  // they can test without a bounds check. Messages use AtEnd to tell the end from an unexpected
  // character.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  std::size_t pos() const { return pos_; }

  // Keeps the first message only and returns false, so callers can write `return Fail(...)`. The
  // column is a count of bytes from 1, not of characters: after a two-byte letter it is one higher
  // than an editor would show.
  bool Fail(std::string msg) {
    if (!error) error = std::move(msg) + " at column " + std::to_string(pos_ + 1);
    return false;
  }

  // Skips whitespace before `c` but not after it.
  bool Expect(char c) {
    SkipWs();
    if (Peek() != c)
      return Fail(AtEnd() ? std::string("unexpected end of input, expected '") + c + "'"
                          : std::string("expected '") + c + "'");
    ++pos_;
    return true;
  }

  // Reads from the opening quote, which must be the current byte: whitespace is left to the
  // caller. The decoded text is appended to `out`, which keeps a partial result on failure.
  bool ReadString(std::string& out) {
    if (Peek() != '"') return Fail("expected a string");
    ++pos_;
    while (true) {
      if (AtEnd()) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("control character in string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return Fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!ReadHex4(cp)) return false;
          // Characters above U+FFFF arrive as two escapes. For D83D then DE00: 0x3D shifted left
          // by 10 is 0xF400, plus 0x200, plus 0x10000, which gives U+1F600. Either half alone is
          // refused because it has no valid UTF-8 form.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (!ReadHex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return Fail("invalid unicode surrogate pair");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              return Fail("lone leading surrogate in string");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Fail("lone trailing surrogate in string");
          }
          AppendUtf8(cp, out);
          break;
        }
        default:
          return Fail("invalid escape in string");
      }
    }
  }

  // Reads a value of any kind. Arrays and objects are checked and passed over, leaving only kOther
  // in `sc`. `depth` is the nesting level an array or object starting here would have.
  bool ReadScalarOrSkip(Scalar& sc, int depth) {
    SkipWs();
    if (AtEnd()) return Fail("unexpected end of input");
    char c = Peek();
    if (c == '"') {
      sc.kind = Scalar::kString;
      return ReadString(sc.str);
    }
    if (c == '{' || c == '[') {
      sc.kind = Scalar::kOther;
      return SkipComposite(depth);
    }
    if (c == 't' || c == 'f' || c == 'n') {
      for (std::string_view word : {"true", "false", "null"}) {
        // Only the word's own length is compared, so "truex" passes here as true and fails in the
        // caller, which finds 'x' where a comma or closing bracket should be.
        if (s_.substr(pos_, word.size()) == word) {
          pos_ += word.size();
          sc.kind = word == "null" ? Scalar::kNull : Scalar::kBool;
          sc.b = word == "true";
          return true;
        }
      }
      return Fail("invalid literal");
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber(sc);
    return Fail("unexpected character");
  }

 private:
  // Shifts four digits into `cp`, which the caller must have set to zero. Both letter cases are
  // accepted.
  bool ReadHex4(std::uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return Fail("invalid \\u escape");
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9')
        cp |= h - '0';
      else if (h >= 'a' && h <= 'f')
        cp |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        cp |= h - 'A' + 10;
      else
        return Fail("invalid \\u escape");
    }
    return true;
  }

  // Encodes by size into one to four bytes: U+00E9 becomes C3 A9, and U+1F600 becomes F0 9F 98 80.
  // Surrogates have been combined or refused before this is called.
  static void AppendUtf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Follows the JSON grammar and classifies by spelling, not value: 1e3 and 1.0 are floats and -0
  // is negative, so none of them fits an integer field.
  bool ReadNumber(Scalar& sc) {
    bool negative = false;
    if (Peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (!IsDigit(Peek())) return Fail("invalid number");
    std::size_t int_start = pos_;
    // A leading zero stands alone. In "012" the number ends after the 0, and the caller then fails
    // on the 1.
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (IsDigit(Peek())) ++pos_;
    }
    std::size_t int_end = pos_;
    bool is_float = false;
    if (Peek() == '.') {
      is_float = true;
      ++pos_;
      if (!IsDigit(Peek())) return Fail("invalid number");
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      is_float = true;
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) return Fail("invalid number");
      while (IsDigit(Peek())) ++pos_;
    }
    if (is_float) {
      sc.kind = Scalar::kFloat;
    } else if (negative) {
      sc.kind = Scalar::kNegative;
    } else {
      sc.kind = Scalar::kUnsigned;
      auto res = std::from_chars(s_.data() + int_start, s_.data() + int_end, sc.u);
      // 18446744073709551616, one past the 64-bit maximum, sets the flag and leaves `u` at 0. It
      // is not an error here, since the number may belong to a key nobody reads.
      sc.too_large = res.ec == std::errc::result_out_of_range;
    }
    return true;
  }

  bool SkipComposite(int depth) {
    // The request's own object is not counted and its values start at depth 1, so 128 nested
    // levels inside it pass and the 129th is refused.
    if (depth > 128) return Fail("recursion limit exceeded");
    char open = s_[pos_++];
    char close = open == '{' ? '}' : ']';
    SkipWs();
    if (Peek() == close) {
      ++pos_;
      return true;
    }
    // A comma always leads to another member, so a trailing one fails: "[1,]" finds ']' where a
    // value must start, and an object finds '}' where a key must start. Repeated keys are not
    // checked at this level.
    while (true) {
      if (open == '{') {
        SkipWs();
        std::string key;
        if (!ReadString(key)) return false;
        if (!Expect(':')) return false;
      }
      Scalar ignored;
      if (!ReadScalarOrSkip(ignored, depth + 1)) return false;
      SkipWs();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == close) {
        ++pos_;
        return true;
      }
      return Fail(AtEnd() ? "unexpected end of input" : std::string("expected ',' or '") + close + "'");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

const char* KindName(Reader::Scalar::Kind kind) {
  switch (kind) {
    case Reader::Scalar::kNull:
      return "null";
    case Reader::Scalar::kBool:
      return "a boolean";
    case Reader::Scalar::kUnsigned:
      return "an integer";
    case Reader::Scalar::kNegative:
      return "a negative integer";
    case Reader::Scalar::kFloat:
      return "a floating-point number";
    case Reader::Scalar::kString:
      return "a string";
    case Reader::Scalar::kOther:
      return "an array or object";
  }
  return "a value";
}

}  // namespace

// Parses one whole line. On failure the result carries the message and may hold fields already
// filled, so callers must look at `ok` before using the request.
RequestOrError ParseOcrWorkerRequest(std::string_view line) {
  RequestOrError result;
  Reader r(line);
  auto fail = [&](std::string msg) {
    result.error = std::move(msg);
    return result;
  };
  r.SkipWs();
  if (r.AtEnd()) return fail("EOF while parsing a value at column 1");
  if (r.Peek() != '{') return fail("expected a JSON object at column " + std::to_string(r.pos() + 1));
  r.Expect('{');

  bool seen_id = false, seen_action = false, seen_path = false, seen_boxes = false, seen_max = false,
       seen_table = false, seen_descriptor = false;
  auto mismatch = [](const std::string& key, const Reader::Scalar& sc, const char* want) {
    return "invalid type for `" + key + "`: " + KindName(sc.kind) + ", expected " + want;
  };
  r.SkipWs();
  if (r.Peek() == '}') {
    r.Expect('}');
  } else {
    while (true) {
      r.SkipWs();
      std::string key;
      if (!r.ReadString(key) || !r.Expect(':')) return fail(*r.error);
      Reader::Scalar sc;
      if (!r.ReadScalarOrSkip(sc, 1)) return fail(*r.error);
      // Stays null for an unknown key, whose value has by now been checked for form and is
      // dropped; such keys may also repeat. A known key may appear once, even if its first value
      // was null.
      bool* seen = nullptr;
      if (key == "id")
        seen = &seen_id;
      else if (key == "action")
        seen = &seen_action;
      else if (key == "path")
        seen = &seen_path;
      else if (key == "includeBoxes")
        seen = &seen_boxes;
      else if (key == "maxTextChars")
        seen = &seen_max;
      else if (key == "table")
        seen = &seen_table;
      else if (key == "descriptor")
        seen = &seen_descriptor;
      if (seen != nullptr) {
        if (*seen) return fail("duplicate field `" + key + "`");
        *seen = true;
        if (key == "id" || key == "maxTextChars") {
          // `too_large` is set only for an unsigned number, so a value of the wrong kind gets the
          // mismatch text and never the range text.
          if (sc.kind != Reader::Scalar::kUnsigned || sc.too_large)
            return fail(sc.too_large ? "integer out of range for `" + key + "`"
                                     : mismatch(key, sc, "an unsigned 64-bit integer"));
          (key == "id" ? result.request.id : result.request.max_text_chars) = sc.u;
        } else if (key == "descriptor") {
          if (sc.kind != Reader::Scalar::kBool) return fail(mismatch(key, sc, "a boolean"));
          result.request.descriptor = sc.b;
        } else if (key == "includeBoxes" || key == "table") {
          if (sc.kind != Reader::Scalar::kBool) return fail(mismatch(key, sc, "a boolean"));
          (key == "table" ? result.request.table : result.request.include_boxes) = sc.b;
        } else if (key == "path") {
          // Null is accepted and has the same effect as leaving `path` out: `has_path` is not set.
          if (sc.kind == Reader::Scalar::kString) {
            result.request.has_path = true;
            result.request.path = std::move(sc.str);
          } else if (sc.kind != Reader::Scalar::kNull) {
            return fail(mismatch(key, sc, "a string or null"));
          }
        } else {
          if (sc.kind != Reader::Scalar::kString) return fail(mismatch(key, sc, "a string"));
          if (sc.str == "recognize")
            result.request.action = OcrAction::kRecognize;
          else if (sc.str == "status")
            result.request.action = OcrAction::kStatus;
          else if (sc.str == "install")
            result.request.action = OcrAction::kInstall;
          else if (sc.str == "check")
            result.request.action = OcrAction::kCheck;
          else
            return fail("unknown variant `" + sc.str +
                        "` for `action`, expected one of `recognize`, `status`, `install`, `check`");
        }
      }
      r.SkipWs();
      if (r.Peek() == ',') {
        r.Expect(',');
        continue;
      }
      if (!r.Expect('}')) return fail(*r.error);
      break;
    }
  }
  r.SkipWs();
  // Comes before the check for missing fields, so "{} x" is reported as trailing characters at
  // column 4, not as a missing `id`.
  if (!r.AtEnd()) return fail("trailing characters at column " + std::to_string(r.pos() + 1));
  // The required keys, in the order they are reported; only the first one missing is named. `path`
  // and `descriptor` are not in the list, so a request without them keeps the values those fields
  // started with.
  for (auto [seen, name] : {std::pair{seen_id, "id"},
                            {seen_action, "action"},
                            {seen_boxes, "includeBoxes"},
                            {seen_max, "maxTextChars"},
                            {seen_table, "table"}}) {
    if (!seen) return fail(std::string("missing field `") + name + "`");
  }
  result.ok = true;
  return result;
}

}  // namespace molvek_ocr
