/*
 * Builds JSON text by appending it to a caller's string. Raw JSON goes through ScanWhole, which
 * drives a sink over the scanner's tokens: one sink copies, one lays out lines, one only looks for
 * white space. JsonWriter instead builds text call by call, with depth_, first_ and after_key_
 * deciding the commas and line breaks, and its Raw method hands over to the scanning path.
 * DocumentWriter walks a Boost.JSON document and feeds it to a JsonWriter. The appending raw-text
 * functions cut their output back on failure, while JsonWriter keeps its first error and goes on,
 * so its status must be checked before the text is used.
 */
#include "internal/base/json_writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_lent.h"
#include "internal/base/json_escape.h"
#include "internal/base/json_scanner.h"
#include "internal/base/strconv.h"
#include "internal/base/utf8.h"

namespace molvek::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are: printable ASCII and DEL, but not `"` or `\`, and with
// HTML escaping not `<`, `>` or `&`.
constexpr std::array<bool, 128> MakeSafe(bool html) {
  std::array<bool, 128> t{};
  // Control characters 0x00 to 0x1F keep the false they start with. The table ends at 0x7F, so
  // callers must test for a byte below 0x80 before they index it.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  if (html) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 128> kSafe = MakeSafe(false);
constexpr std::array<bool, 128> kHTMLSafe = MakeSafe(true);

// The first byte at or after i that the HTML escaping may rewrite (`<`, `>`, `&` or the
// lead byte of U+2028/U+2029), or s.size(). Sixteen bytes at a time where the machine has
// SSE2: such bytes are rare in most text.
std::size_t FindHTMLByte(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'),
                e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  // Runs only while a full block remains, so the load stays inside s; the loop below takes the
  // last bytes, or the whole string without SSE2.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first hit.
    // With `<` at offsets 5 and 9 the mask is 0x220, the count of trailing zeros is 5 and the
    // result is i + 5.
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '<' || c == '>' || c == '&' || c == 0xE2) return i;
  }
  return n;
}

// Whether the byte at i, which FindHTMLByte stopped at, is rewritten: any but a lead byte
// 0xE2 of a rune other than U+2028 and U+2029 (dashes and typographic quotes share it).
bool RewrittenHTMLByte(std::string_view s, std::size_t i) {
  // Clearing the low bit turns 0xA9 into 0xA8, so one comparison covers both E2 80 A8 and E2 80
  // A9. A euro sign, E2 82 AC, fails on its second byte, and a sequence cut off by the end of s is
  // left alone.
  return static_cast<unsigned char>(s[i]) != 0xE2 ||
         (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xA8);
}

// Appends tok with `<` `>` `&` and the line and paragraph separators escaped.
void AppendHTMLEscaped(std::string& out, std::string_view tok) {
  const std::size_t n = tok.size();
  // Marks the first byte not yet copied. A skipped 0xE2 leaves it where it is, so that byte goes
  // out with the next run.
  std::size_t start = 0;
  for (std::size_t i = FindHTMLByte(tok, 0); i < n; i = FindHTMLByte(tok, i + 1)) {
    if (!RewrittenHTMLByte(tok, i)) continue;
    const auto c = static_cast<unsigned char>(tok[i]);
    if (c != 0xE2) {
      out.append(tok.data() + start, i - start);
      out.append("\\u00");
      // `<` is 0x3C, so its two halves give the digits 3 and c.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      start = i + 1;
    } else {
      out.append(tok.data() + start, i - start);
      out.append("\\u202");
      out.push_back(kHex[static_cast<unsigned char>(tok[i + 2]) & 0xF]);
      i += 2;
      start = i + 1;
    }
  }
  out.append(tok.data() + start, n - start);
}

// Copies a string token of raw JSON; with escape_html, Go's encoder escapes `<` `>` `&`
// and the line and paragraph separators of raw values.
void AppendRawString(std::string& out, std::string_view tok, bool escape_html) {
  if (!escape_html) {
    out.append(tok);
    return;
  }
  AppendHTMLEscaped(out, tok);
}

// Copies runs of the source, leaving out insignificant white space.
struct CompactSink {
  std::string& out;
  std::string_view src;
  bool escape_html;
  // Start of the source bytes not yet appended; what lies before it has been written or dropped.
  std::size_t run;

  void Flush(std::size_t to) {
    out.append(src.data() + run, to - run);
    run = to;
  }
  void Space(std::size_t from, std::size_t to) {
    // For `[1, 2]` the blank at offset 3 makes this append `[1,` and move run to 4; the final
    // Flush(6) adds `2]`.
    Flush(from);
    run = to;
  }
  void String(std::size_t from, std::size_t to, const json_detail::StringToken&) {
    // Without HTML escaping the string simply stays in the current run and is copied along with
    // its neighbours.
    if (!escape_html) return;
    Flush(from);
    AppendRawString(out, src.substr(from, to - from), true);
    run = to;
  }
  void Scalar(std::size_t, std::size_t) {}
  void Open(char) {}
  void Close(char, bool) {}
  void Comma() {}
  void Colon() {}
};

// Go's Indent over the tokens, with `depth` levels already open around the value.
struct IndentSink {
  std::string& out;
  std::string_view src;
  bool escape_html;
  std::string_view prefix;
  std::string_view indent;
  int depth;
  // True between an opening bracket and the first token inside it. The new container is not
  // counted in depth until that token arrives.
  bool need_indent = false;

  void Newline() {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  }
  // Empty containers stay {} and []: the line break after an opening waits for content.
  void Token() {
    // For `[[]]` from depth 0, the inner Open finds the flag set, raises depth to 1 and breaks the
    // line, then sets the flag again for itself. The inner Close clears it, giving `[]`, and the
    // outer Close lowers depth and breaks the line.
    if (need_indent) {
      need_indent = false;
      ++depth;
      Newline();
    }
  }
  void Space(std::size_t, std::size_t) {}
  void String(std::size_t from, std::size_t to, const json_detail::StringToken&) {
    Token();
    AppendRawString(out, src.substr(from, to - from), escape_html);
  }
  void Scalar(std::size_t from, std::size_t to) {
    Token();
    out.append(src.data() + from, to - from);
  }
  void Open(char c) {
    Token();
    out.push_back(c);
    need_indent = true;
  }
  void Close(char c, bool) {
    // An empty container did not raise depth, so there is no level to lower and no line break to
    // write.
    if (need_indent) {
      need_indent = false;
    } else {
      --depth;
      Newline();
    }
    out.push_back(c);
  }
  void Comma() {
    out.push_back(',');
    Newline();
  }
  void Colon() {
    out.push_back(':');
    out.push_back(' ');
  }
};

// Scans src as one whole JSON text; returns where the value begins and ends.
template <class SinkFactory>
Status ScanWhole(std::string_view src, SinkFactory make_sink) {
  const std::size_t begin = json_detail::SkipSpace(src, 0);
  if (begin >= src.size()) return Unexpected(json_detail::UnexpectedEnd(src.size()));
  // The sink is made once the value's start is known, because CompactSink begins its first run
  // there. White space around the value is skipped here and not reported to the sink.
  auto sink = make_sink(begin);
  MOLVEK_ASSIGN_OR_RETURN(std::size_t end, json_detail::ScanValue(src, begin, 0, sink));
  const std::size_t rest = json_detail::SkipSpace(src, end);
  if (rest < src.size()) {
    return Unexpected(json_detail::InvalidCharacter(src[rest], "after top-level value", rest));
  }
  // CompactSink still holds its last run when the scan returns. Flushing to end rather than to
  // src.size() leaves trailing white space out; the other sinks write as they go and have no
  // Flush.
  if constexpr (requires { sink.Flush(end); }) sink.Flush(end);
  return OkStatus();
}

Status AppendIndentAt(std::string& out, std::string_view src, bool escape_html, std::string_view prefix,
                      std::string_view indent, int depth) {
  // The sink appends during the scan, so an error found late leaves partial text behind; this is
  // the length to cut back to.
  const std::size_t mark = out.size();
  Status st = ScanWhole(src, [&](std::size_t) { return IndentSink{out, src, escape_html, prefix, indent, depth}; });
  if (!st) out.resize(mark);
  return st;
}

// strconv.FormatFloat(f, fmt, -1, 32) for 'e' and 'f'.
void AppendShortestFloat32(std::string& out, float f, char fmt) {
  char buf[48];
  // Gives the shortest digits that read back as the same float, such as 3.3333334e-01 for a third.
  // The sign is left out here and restored from signbit, which also sees it on negative zero.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  char digs[24];
  int nd = 0;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digs[nd++] = *p;
  }
  int exp10 = 0;
  // from_chars takes a minus sign but not a plus, so a plus is stepped over.
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
  while (nd > 1 && digs[nd - 1] == '0') --nd;
  const bool zero = nd == 1 && digs[0] == '0';
  if (std::signbit(f)) out.push_back('-');
  if (fmt == 'e') {
    out.push_back(digs[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digs + 1, nd - 1);
    }
    int e = zero ? 0 : exp10;
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    if (e < 0) e = -e;
    if (e < 10) out.push_back('0');
    out += std::to_string(e);
    return;
  }
  if (zero) {
    out.push_back('0');
    return;
  }
  // The number of digits before the decimal point. With the digits 15, exp10 -2 gives dp -1 and
  // 0.015, exp10 0 gives dp 1 and 1.5, and exp10 3 gives dp 4 and 1500.
  const int dp = exp10 + 1;
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-dp), '0');
    out.append(digs, nd);
  } else if (dp >= nd) {
    out.append(digs, nd);
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digs, dp);
    out.push_back('.');
    out.append(digs + dp, nd - dp);
  }
}

// Go's encoder writes "e-07" as "e-7".
void CleanExponent(std::string& out, std::size_t start) {
  const std::size_t n = out.size();
  // The length test keeps the check within the number just appended. 1e-07 matches and loses its
  // zero, while 1e-10 and 1e-100 do not match. Positive exponents need no case, as the callers use
  // this form only from 1e21 up.
  if (n - start >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
}

Error UnsupportedFloat(double v) { return Error("json: unsupported value: " + FormatFloat(v, 'g', -1)); }

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  AppendJSONStringChars(out, s, escape_html);
  out.push_back('"');
}

// Copies unchanged runs whole and breaks a run only where an escape goes in. JSONStringSize counts
// the same cases, so the escapes must be changed in both together.
void AppendJSONStringChars(std::string& out, std::string_view s, bool escape_html) {
  const std::array<bool, 128>& safe = escape_html ? kHTMLSafe : kSafe;
  const std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    // Width 1 tells an undecodable byte from a real U+FFFD, which is three bytes long and is kept.
    // Moving on by a single byte gives one escape per bad byte, so a lone E2 80 yields two.
    if (r.rune == kRuneError && r.width == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Escaped whatever escape_html says, whereas raw JSON text has these two changed only when it
    // is set.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append("\\u202");
      out.push_back(kHex[r.rune & 0xF]);
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  out.append(s.data() + start, n - start);
}

std::size_t JSONStringSize(std::string_view s, bool escape_html) {
  const std::array<bool, 128>& safe = escape_html ? kHTMLSafe : kSafe;
  std::size_t n = 2;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool short_escape = b == '"' || b == '\\' || b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t';
      n += safe[b] ? 1 : short_escape ? 2 : 6;
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.width == 1) {
      n += 6;
      ++i;
    } else {
      n += r.rune == 0x2028 || r.rune == 0x2029 ? 6 : r.width;
      i += r.width;
    }
  }
  return n;
}

std::string QuoteJSON(std::string_view s, bool escape_html) {
  std::string out;
  AppendJSONString(out, s, escape_html);
  return out;
}

Status AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return Unexpected(UnsupportedFloat(v));
  const double a = std::fabs(v);
  // Zero is tested first because it is below 1e-6 and would otherwise get an exponent. 0.000001
  // and 1e20 stay plain, 1e-7 and 1e21 take the e form.
  const char fmt = a != 0 && (a < 1e-6 || a >= 1e21) ? 'e' : 'f';
  const std::size_t start = out.size();
  AppendFloat(out, v, fmt, -1);
  if (fmt == 'e') CleanExponent(out, start);
  return OkStatus();
}

Status AppendJSONFloat32(std::string& out, float v) {
  if (!std::isfinite(v)) return Unexpected(UnsupportedFloat(v));
  const float a = std::fabs(v);
  // The limits have to be floats. 1e-6f is slightly less than the double 1e-6, so comparing in
  // double would give it an exponent instead of 0.000001.
  const char fmt = a != 0 && (a < 1e-6f || a >= 1e21f) ? 'e' : 'f';
  const std::size_t start = out.size();
  AppendShortestFloat32(out, v, fmt);
  if (fmt == 'e') CleanExponent(out, start);
  return OkStatus();
}

Status AppendCompactJSON(std::string& out, std::string_view src, bool escape_html) {
  const std::size_t mark = out.size();
  Status st = ScanWhole(src, [&](std::size_t begin) { return CompactSink{out, src, escape_html, begin}; });
  if (!st) out.resize(mark);
  return st;
}

// Does not parse: text from `from` on must already be JSON, where these characters occur only
// inside strings, so that an escape keeps the meaning.
void EscapeHTMLInCompactJSON(std::string& text, std::size_t from) {
  // Only a byte that is rewritten makes a copy of the rest: most runes after 0xE2 stay.
  std::size_t first = FindHTMLByte(text, from);
  while (first < text.size() && !RewrittenHTMLByte(text, first)) first = FindHTMLByte(text, first + 1);
  if (first == text.size()) return;
  // A copy is needed because AppendHTMLEscaped reads its input while appending to text, which may
  // move text's buffer.
  const std::string tail = text.substr(first);
  text.resize(first);
  AppendHTMLEscaped(text, tail);
}

namespace {
// Only notes whether the scan met white space.
struct SpaceSink {
  // A reference, because ScanWhole owns the sink and the answer is read after the sink is gone.
  bool& spaced;
  void Space(std::size_t, std::size_t) { spaced = true; }
  void String(std::size_t, std::size_t, const json_detail::StringToken&) {}
  void Scalar(std::size_t, std::size_t) {}
  void Open(char) {}
  void Close(char, bool) {}
  void Comma() {}
  void Colon() {}
};
}  // namespace

Result<bool> IsCompactJSON(std::string_view src) {
  bool spaced = false;
  // The scan does not report white space around the value to the sink, hence the separate look at
  // the first and last byte. Those exist because empty text has already returned an error here.
  MOLVEK_RETURN_IF_ERROR(ScanWhole(src, [&](std::size_t) { return SpaceSink{spaced}; }));
  // White space around the value is left out as well.
  return !spaced && !json_detail::IsSpace(static_cast<unsigned char>(src.front())) &&
         !json_detail::IsSpace(static_cast<unsigned char>(src.back()));
}

Result<std::string> CompactJSON(std::string_view src, bool escape_html) {
  std::string out;
  MOLVEK_RETURN_IF_ERROR(AppendCompactJSON(out, src, escape_html));
  return out;
}

Status AppendIndentJSON(std::string& out, std::string_view src, std::string_view prefix, std::string_view indent) {
  return AppendIndentAt(out, src, false, prefix, indent, 0);
}

Result<std::string> IndentJSON(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  MOLVEK_RETURN_IF_ERROR(AppendIndentJSON(out, src, prefix, indent));
  return out;
}

Result<std::string> MarshalJSONValue(const boost::json::value& v, JsonWriteOptions options) {
  std::string out;
  JsonWriter w(out, options);
  w.Value(v);
  // Value returns nothing, so a number that cannot be written shows only here, and the partial
  // text is dropped.
  MOLVEK_RETURN_IF_ERROR(w.status());
  return out;
}

Status JsonWriter::status() const {
  if (error_) return Unexpected(*error_);
  return OkStatus();
}

void JsonWriter::Fail(Error e) {
  // Nothing stops the writer after an error: later calls go on appending, and one check at the end
  // is enough.
  if (!error_) error_ = std::move(e);
}

void JsonWriter::Newline(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Writes what separates a value from the one before it. After a key nothing is due, since Key has
// already written the comma, the line break and the colon. At depth 0 nothing is written either,
// so a second top-level value would directly follow the first.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_.push_back(',');
  first_ = false;
  if (opts_.pretty) Newline(depth_);
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  ++depth_;
  // One flag serves all levels. It now speaks for the new container, and closing that container
  // sets it to false, because the enclosing one then holds at least this value.
  first_ = true;
}

void JsonWriter::EndObject() {
  // depth_ drops before the line break, so the closing brace lines up with the line that opened
  // the object. If first_ is still true, the object is empty and stays {}.
  --depth_;
  if (!first_ && opts_.pretty) Newline(depth_);
  out_.push_back('}');
  first_ = false;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  ++depth_;
  first_ = true;
}

void JsonWriter::EndArray() {
  --depth_;
  if (!first_ && opts_.pretty) Newline(depth_);
  out_.push_back(']');
  first_ = false;
}

void JsonWriter::Key(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  if (opts_.pretty) Newline(depth_);
  AppendJSONString(out_, key, opts_.escape_html);
  out_.push_back(':');
  if (opts_.pretty) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Int(std::int64_t v) {
  BeforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room enough.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (Status st = AppendJSONFloat(out_, v); !st) Fail(st.error());
}

void JsonWriter::Float(float v) {
  BeforeValue();
  if (Status st = AppendJSONFloat32(out_, v); !st) Fail(st.error());
}

void JsonWriter::Number(std::string_view literal) {
  BeforeValue();
  // Empty text, a leading `+` or a letter is refused before the scan. The scan must then reach the
  // end of the literal, so trailing characters fail too. An accepted literal such as 1.50e3 is
  // written unchanged.
  const bool valid = !literal.empty() && (literal[0] == '-' || (literal[0] >= '0' && literal[0] <= '9'));
  auto end = valid ? json_detail::ScanNumber(literal, 0) : Result<std::size_t>(0);
  if (!valid || !end || *end != literal.size()) {
    Fail(Error("json: invalid number literal " + Quote(literal)));
    return;
  }
  out_.append(literal);
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJSONString(out_, s, opts_.escape_html);
}

// out_ is bound to the LentJSON's own text, so that object must outlive the writer.
JsonWriter::JsonWriter(LentJSON& out, JsonWriteOptions options) : out_(out.text), lent_(&out), opts_(options) {}

void JsonWriter::StableString(std::string_view s) {
  // String calls BeforeValue itself, so this return must come before the call below, or an array
  // element would get its separator twice.
  if (lent_ == nullptr || s.size() < LentJSON::kLendAtLeast) return String(s);
  BeforeValue();
  lent_->Lend(s, opts_.escape_html);
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // Only zero-length text becomes null; text of nothing but white space is a syntax error.
  if (json.empty()) {
    out_.append("null");
    return;
  }
  // Passing depth_ lines the raw text up with its surroundings: at depth 1 its members are
  // indented by four spaces and its closing brace by two.
  Status st = opts_.pretty ? AppendIndentAt(out_, json, opts_.escape_html, "", "  ", depth_)
                           : AppendCompactJSON(out_, json, opts_.escape_html);
  if (!st) Fail(Errorf("invalid raw JSON: %w", st.error()));
}

namespace {

// Writes a document without recursion, so that any depth the reader accepts can be written.
class DocumentWriter {
 public:
  explicit DocumentWriter(JsonWriter& w) : w_(w) {}

  void Run(const boost::json::value& v) {
    Emit(v);
    Drain();
  }
  void Run(const boost::json::object& o) {
    Open(o);
    Drain();
  }
  void Run(const boost::json::array& a) {
    w_.BeginArray();
    stack_.push_back(Frame{nullptr, &a, 0, {}});
    Drain();
  }

 private:
  struct Frame {
    // Exactly one of obj and arr is set. Both point into the caller's document, which must not
    // change during Run.
    const boost::json::object* obj;
    const boost::json::array* arr;
    std::size_t next;
    std::vector<const boost::json::key_value_pair*> order;  // sorted members, when sorting
  };

  void Open(const boost::json::object& o) {
    w_.BeginObject();
    Frame f{&o, nullptr, 0, {}};
    // With fewer than two members order stays empty, which Drain takes to mean stored order.
    if (w_.options().sort_keys && o.size() > 1) {
      f.order.reserve(o.size());
      for (const auto& kv : o) f.order.push_back(&kv);
      // string_view compares bytes as unsigned, so `A` comes before `a` and non-ASCII keys come
      // after both. Only pointers are moved, not the document's members.
      std::sort(f.order.begin(), f.order.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
    }
    stack_.push_back(std::move(f));
  }

  // A scalar is written at once. A container gets only its opening bracket and a frame on the
  // stack; Drain writes the rest.
  void Emit(const boost::json::value& v) {
    switch (v.kind()) {
      case boost::json::kind::null: w_.Null(); break;
      case boost::json::kind::bool_: w_.Bool(v.get_bool()); break;
      case boost::json::kind::int64: w_.Int(v.get_int64()); break;
      case boost::json::kind::uint64: w_.Uint(v.get_uint64()); break;
      case boost::json::kind::double_: w_.Double(v.get_double()); break;
      case boost::json::kind::string: {
        const boost::json::string& s = v.get_string();
        w_.String(std::string_view(s.data(), s.size()));
        break;
      }
      case boost::json::kind::object: Open(v.get_object()); break;
      case boost::json::kind::array:
        w_.BeginArray();
        stack_.push_back(Frame{nullptr, &v.get_array(), 0, {}});
        break;
    }
  }

  void Drain() {
    // Each turn writes one member or element of the innermost container, or closes it. {"a":[1]}
    // takes four turns: the key with `[`, then 1, then `]`, then `}`.
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.obj != nullptr) {
        if (f.next == f.obj->size()) {
          stack_.pop_back();
          w_.EndObject();
          continue;
        }
        const boost::json::key_value_pair& kv = f.order.empty() ? f.obj->begin()[f.next] : *f.order[f.next];
        ++f.next;
        w_.Key(std::string_view(kv.key().data(), kv.key().size()));
        Emit(kv.value());  // may grow the stack: f is not used after this
      } else {
        if (f.next == f.arr->size()) {
          stack_.pop_back();
          w_.EndArray();
          continue;
        }
        // Refers into the document, not the stack, so it stays valid when Emit pushes a frame.
        const boost::json::value& e = (*f.arr)[f.next];
        ++f.next;
        Emit(e);
      }
    }
  }

  JsonWriter& w_;
  std::vector<Frame> stack_;
};

}  // namespace

// Works in the middle of other output too: the first call DocumentWriter makes goes through
// BeforeValue, which adds the separator due at that point.
void JsonWriter::Value(const boost::json::value& v) { DocumentWriter(*this).Run(v); }
void JsonWriter::Value(const boost::json::object& v) { DocumentWriter(*this).Run(v); }
void JsonWriter::Value(const boost::json::array& v) { DocumentWriter(*this).Run(v); }

}  // namespace molvek::base
