#include "internal/base/json_reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/json_scanner.h"
#include "internal/base/strconv.h"
#include "internal/base/utf8.h"

namespace molvek::base {
namespace json_detail {
namespace {

Error SyntaxError(std::string message, std::size_t offset) {
  return Error(std::move(message)).WithDetail(std::make_shared<const JsonSyntaxError>(offset));
}

// Go's quoteChar: the byte as a rune (so 0xE9 shows as 'é'), quoted with single quotes.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  AppendRune(rune, c);
  std::string q = Quote(rune);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char32_t Hex4(std::string_view s, std::size_t i) {
  char32_t r = 0;
  for (std::size_t k = i; k < i + 4; ++k) r = (r << 4) | static_cast<char32_t>(HexValue(s[k]));
  return r;
}

// The first byte at or after j that ends a run of plain bytes (and, with high_is_plain, of
// bytes of 0x80 and above too), or n. Sixteen bytes at a time where the machine has SSE2:
// most of a document is string content. Inlined: a string of non-ASCII text stops the run at
// each of its runes, and a call for each costs more than the run's own work.
[[gnu::always_inline]] inline std::size_t SkipStringRun(const unsigned char* p, std::size_t j, std::size_t n, bool high_is_plain) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  const __m128i minus_one = _mm_set1_epi8(-1);
  for (; j + 16 <= n; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    // Signed, bytes of 0x80 and above are below 0x20 too.
    __m128i low = _mm_cmplt_epi8(v, space);
    if (high_is_plain) low = _mm_and_si128(low, _mm_cmpgt_epi8(v, minus_one));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), low);
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return j + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  if (high_is_plain) {
    while (j < n && (kStringByteClass[p[j]] == kStrPlain || kStringByteClass[p[j]] == kStrHigh)) ++j;
  } else {
    while (j < n && kStringByteClass[p[j]] == kStrPlain) ++j;
  }
  return j;
}

// The width of the valid UTF-8 sequence at p[j] (a byte of 0x80 and above), or 0 where the
// bytes there are no rune's shortest form: no overlong forms, surrogates or runes past
// U+10FFFF, as the rune decoder has it.
std::size_t ValidSequenceWidth(const unsigned char* p, std::size_t j, std::size_t n) {
  const unsigned c = p[j];
  const auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return k < n && p[k] >= lo && p[k] <= hi; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return in(j + 1, 0x80, 0xBF) ? 2 : 0;
  if (c < 0xF0) {
    return in(j + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && in(j + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c < 0xF5) {
    return in(j + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && in(j + 2, 0x80, 0xBF) &&
                   in(j + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// Decodes the body of a validated string literal (quotes removed) as Go's unquote does.
void DecodeStringBody(std::string_view b, std::string& out) {
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    // A validated body holds no quote or control byte: the run ends at an escape or a byte of
    // 0x80 and above.
    i = SkipStringRun(reinterpret_cast<const unsigned char*>(b.data()), i, n, false);
    out.append(b.data() + start, i - start);
    if (i >= n) break;
    if (b[i] != '\\') {
      const DecodedRune r = DecodeRune(b.substr(i));
      if (r.rune == kRuneError && r.width == 1) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(b.data() + i, r.width);
      }
      i += r.width;
      continue;
    }
    const char e = b[i + 1];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const char32_t r = Hex4(b, i + 2);
        if (r < 0xD800 || r >= 0xE000) {
          AppendRune(out, r);
          i += 6;
          continue;
        }
        // A high surrogate pairs with a following low one; anything else is U+FFFD.
        if (r < 0xDC00 && i + 12 <= n && b[i + 6] == '\\' && b[i + 7] == 'u') {
          const char32_t r2 = Hex4(b, i + 8);
          if (r2 >= 0xDC00 && r2 < 0xE000) {
            AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
            i += 12;
            continue;
          }
        }
        AppendRune(out, kRuneError);
        i += 6;
        continue;
      }
      default: out.push_back(e); break;  // " \ /
    }
    i += 2;
  }
}

// For an out-of-range literal: whether it overflows (rather than underflows).
bool LiteralOverflows(std::string_view lit) {
  std::size_t i = lit[0] == '-' ? 1 : 0;
  const std::size_t n = lit.size();
  bool found = false;
  long int_digits = 0;
  long frac_zeros = 0;
  for (; i < n && IsDigit(lit[i]); ++i) {
    if (lit[i] != '0') found = true;
    if (found) ++int_digits;
  }
  if (i < n && lit[i] == '.') {
    for (++i; i < n && IsDigit(lit[i]); ++i) {
      if (found) continue;
      if (lit[i] == '0') {
        ++frac_zeros;
      } else {
        found = true;
      }
    }
  }
  long exp = 0;
  if (i < n && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    const bool neg = i < n && lit[i] == '-';
    if (i < n && (lit[i] == '-' || lit[i] == '+')) ++i;
    for (; i < n && IsDigit(lit[i]); ++i) {
      if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  if (!found) return false;
  const long magnitude = int_digits > 0 ? int_digits - 1 + exp : exp - frac_zeros - 1;
  return magnitude > 0;
}

template <class F>
bool ParseFloatLiteral(std::string_view lit, F& out) {
  F v{};
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    if (LiteralOverflows(lit)) return false;
    out = lit[0] == '-' ? -F(0) : F(0);
    return true;
  }
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) return false;
  out = v;
  return true;
}

// A number literal as a document value; false when it does not fit a double.
bool NumberValue(std::string_view lit, boost::json::value& v) {
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    const char* end = lit.data() + lit.size();
    std::int64_t i = 0;
    auto r = std::from_chars(lit.data(), end, i);
    if (r.ec == std::errc() && r.ptr == end) {
      if (i == 0 && lit[0] == '-') {
        v.emplace_double() = -0.0;
      } else {
        v.emplace_int64() = i;
      }
      return true;
    }
    if (lit[0] != '-') {
      std::uint64_t u = 0;
      r = std::from_chars(lit.data(), end, u);
      if (r.ec == std::errc() && r.ptr == end) {
        v.emplace_uint64() = u;
        return true;
      }
    }
  }
  double d = 0;
  if (!ParseFloatLiteral(lit, d)) return false;
  v.emplace_double() = d;
  return true;
}

Error Misuse(std::string_view what, std::size_t at) {
  return Error("json: reader misuse: " + std::string(what) + " at offset " + std::to_string(at));
}

class FirstOverflow final : public NumberOverflowSink {
 public:
  void Overflow(std::string_view literal) override {
    if (!literal_) literal_ = std::string(literal);
  }
  Status Result() const {
    if (!literal_) return OkStatus();
    return Unexpected("expected a number from -1.8e308 to 1.8e308, got " + *literal_);
  }

 private:
  std::optional<std::string> literal_;
};

}  // namespace

Error InvalidCharacter(unsigned char c, std::string_view context, std::size_t offset) {
  std::string msg = "invalid character ";
  msg += QuoteChar(c);
  msg.push_back(' ');
  msg.append(context);
  return SyntaxError(std::move(msg), offset);
}

Error UnexpectedEnd(std::size_t offset) { return SyntaxError("unexpected end of JSON input", offset); }

Result<StringToken> ScanString(std::string_view s, std::size_t i, bool check_utf8) {
  StringToken t{0, false, false, false, false};
  const std::size_t n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t j = i + 1;
  // Unchecked, or once a bad sequence is met, bytes of 0x80 and above are skipped as plain.
  bool skip_high = false;
  for (;;) {
    j = SkipStringRun(p, j, n, skip_high);
    if (j >= n) return Unexpected(UnexpectedEnd(n));
    switch (kStringByteClass[p[j]]) {
      case kStrQuote:
        t.end = j + 1;
        return t;
      case kStrHigh:
        t.high = true;
        if (!check_utf8 || t.bad_utf8) {
          skip_high = true;
          j = SkipStringRun(p, j + 1, n, true);
          break;
        }
        // The runes are checked where they stand, so that the string is read once.
        while (j < n && p[j] >= 0x80) {
          const std::size_t w = ValidSequenceWidth(p, j, n);
          if (w == 0) {
            t.bad_utf8 = true;
            break;
          }
          if (w == 3 && p[j] == 0xE2 && p[j + 1] == 0x80 && (p[j + 2] & ~1u) == 0xA8) t.separator = true;
          j += w;
        }
        break;
      case kStrControl:
        return Unexpected(InvalidCharacter(p[j], "in string literal", j));
      default: {
        t.escaped = true;
        const unsigned char e = j + 1 < n ? p[j + 1] : ' ';
        switch (e) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            j += 2;
            break;
          case 'u':
            for (std::size_t k = j + 2; k < j + 6; ++k) {
              const unsigned char h = k < n ? p[k] : ' ';
              if (!IsHex(h)) return Unexpected(InvalidCharacter(h, "in \\u hexadecimal character escape", k));
            }
            j += 6;
            break;
          default:
            return Unexpected(InvalidCharacter(e, "in string escape code", j + 1));
        }
      }
    }
  }
}

// Go's scanner sees a space at the end of the input, so a cut-off literal names ' '.
Result<std::size_t> ScanNumber(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  auto at = [&](std::size_t j) -> unsigned char { return j < n ? static_cast<unsigned char>(s[j]) : ' '; };
  if (s[i] == '-') {
    ++i;
    if (!IsDigit(at(i))) return Unexpected(InvalidCharacter(at(i), "in numeric literal", i));
  }
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!IsDigit(at(i))) return Unexpected(InvalidCharacter(at(i), "after decimal point in numeric literal", i));
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!IsDigit(at(i))) return Unexpected(InvalidCharacter(at(i), "in exponent of numeric literal", i));
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

Result<std::size_t> ScanLiteral(std::string_view s, std::size_t i) {
  const std::string_view word = s[i] == 't' ? "true" : s[i] == 'f' ? "false" : "null";
  for (std::size_t k = 1; k < word.size(); ++k) {
    const unsigned char c = i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : ' ';
    if (c != static_cast<unsigned char>(word[k])) {
      std::string context = "in literal ";
      context.append(word);
      context.append(" (expecting '");
      context.push_back(word[k]);
      context.append("')");
      return Unexpected(InvalidCharacter(c, context, i + k));
    }
  }
  return i + word.size();
}

bool ParseFloat64(std::string_view literal, double& out) { return ParseFloatLiteral(literal, out); }
bool ParseFloat32(std::string_view literal, float& out) { return ParseFloatLiteral(literal, out); }

namespace {

// Builds the document on a boost value stack, which makes each container once it is
// complete (objects keep the last value of a repeated key, in the first key's place).
Status BuildDocument(JsonReader& r, boost::json::value_stack& st, NumberOverflowSink& overflow) {
  struct Open {
    bool object;
    std::size_t count;
  };
  std::vector<Open> open;
  std::string_view key;
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
    switch (t) {
      case JsonType::kNull:
        MOLVEK_RETURN_IF_ERROR(r.ReadNull());
        st.push_null();
        break;
      case JsonType::kBool: {
        MOLVEK_ASSIGN_OR_RETURN(bool b, r.ReadBool());
        st.push_bool(b);
        break;
      }
      case JsonType::kNumber: {
        MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
        boost::json::value v;
        if (!NumberValue(lit, v)) overflow.Overflow(lit);
        switch (v.kind()) {
          case boost::json::kind::int64: st.push_int64(v.get_int64()); break;
          case boost::json::kind::uint64: st.push_uint64(v.get_uint64()); break;
          case boost::json::kind::double_: st.push_double(v.get_double()); break;
          default: st.push_null(); break;
        }
        break;
      }
      case JsonType::kString: {
        MOLVEK_ASSIGN_OR_RETURN(std::string_view str, r.ReadString());
        st.push_string(boost::json::string_view(str.data(), str.size()));
        break;
      }
      case JsonType::kObject:
        MOLVEK_RETURN_IF_ERROR(r.BeginObject());
        open.push_back(Open{true, 0});
        break;
      case JsonType::kArray:
        MOLVEK_RETURN_IF_ERROR(r.BeginArray());
        open.push_back(Open{false, 0});
        break;
    }
    // Close finished containers until the next value's place is found.
    bool next = false;
    while (!next && !open.empty()) {
      Open& o = open.back();
      bool more;
      if (o.object) {
        MOLVEK_ASSIGN_OR_RETURN(more, r.NextKey(key));
        if (more) st.push_key(boost::json::string_view(key.data(), key.size()));
      } else {
        MOLVEK_ASSIGN_OR_RETURN(more, r.NextElement());
      }
      if (more) {
        ++o.count;
        next = true;
      } else {
        if (o.object) {
          st.push_object(o.count);
        } else {
          st.push_array(o.count);
        }
        open.pop_back();
      }
    }
    if (!next) return OkStatus();
  }
}

}  // namespace

Status ReadDocument(JsonReader& r, boost::json::value& out, NumberOverflowSink& overflow) {
  try {
    boost::json::value_stack st;
    st.reset(out.storage());
    MOLVEK_RETURN_IF_ERROR(BuildDocument(r, st, overflow));
    out = st.release();
    return OkStatus();
  } catch (const std::exception& e) {  // allocation failures and Boost.JSON size limits
    return Unexpected(Error(std::string("json: ") + e.what()));
  }
}

Error MemoryBoundError(std::size_t bound, std::size_t held) {
  return Error("json: document too large to parse: it needs more than " + std::to_string(bound) + " bytes of memory")
      .WithDetail(std::make_shared<const JsonMemoryBoundError>(bound, held));
}

namespace {

// What the parse running on a thread may still take and has taken. Kept as room left, so
// that an allocation, far more frequent while a parse runs than a free, costs one compare and
// one subtraction; the least room is noted before each free, so it and the room at the end
// give the peak.
struct ParseCount {
  explicit ParseCount(std::size_t b) : bound(b), room(b), least_room(b) {}
  std::size_t held() const { return bound - room; }
  std::size_t peak() const { return bound - std::min(least_room, room); }

  const std::size_t bound;
  std::size_t room;
  std::size_t least_room;
  bool refused = false;
};

// The parse open on this thread, if any. A parse runs start to end on one thread and calls
// nothing outside the reader, so whatever this thread allocates or frees through ParseMemory
// meanwhile is the parse's own.
thread_local ParseCount* open_parse = nullptr;

// Memory of every parsed document: operator new and delete, counted against the bound of the
// parse open on the calling thread. One object for the whole process that is never destroyed,
// so documents may point to it without owning it (no reference count on every value copied)
// and outlive any parse, their thread and the static objects destroyed at exit.
class ParseMemory final : public boost::json::memory_resource {
 public:
  static ParseMemory& Get() {
    static ParseMemory* const memory = new ParseMemory;
    return *memory;
  }

 private:
  ParseMemory() = default;
  ~ParseMemory() override = default;

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (ParseCount* c = open_parse) {
      if (n > c->room) {
        c->refused = true;
        throw std::bad_alloc();
      }
      c->room -= n;
    }
    return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n, std::align_val_t(align)) : ::operator new(n);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) noexcept override {
    if (ParseCount* c = open_parse) {
      c->least_room = std::min(c->least_room, c->room);
      // Clamped: only the parse's own memory is freed while it is open, but room past the
      // bound would lift it.
      c->room += std::min(n, c->held());
    }
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, n, std::align_val_t(align));
    } else {
      ::operator delete(p, n);
    }
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }
};

// Opens a parse on this thread for the scope.
class OpenParse {
 public:
  explicit OpenParse(ParseCount& c) : outer_(std::exchange(open_parse, &c)) {}
  ~OpenParse() { Close(); }
  OpenParse(const OpenParse&) = delete;
  OpenParse& operator=(const OpenParse&) = delete;
  void Close() {
    if (!closed_) open_parse = outer_;
    closed_ = true;
  }

 private:
  ParseCount* const outer_;
  bool closed_ = false;
};

// Builds the next value of r within max_bytes into out, which is null in the default memory
// (so nothing of its own is freed while the parse is open), and leaves it null on failure.
Status BuildBoundedInto(JsonReader& r, std::size_t max_bytes, boost::json::value& out, NumberOverflowSink& overflow,
                        JsonParseStats* stats) {
  ParseCount count(max_bytes);
  // Not owned: the memory outlives every document.
  const boost::json::storage_ptr sp(&ParseMemory::Get());
  auto report = [&] {
    if (stats != nullptr) *stats = JsonParseStats{.bound = max_bytes, .peak = count.peak(), .kept = count.held()};
  };
  OpenParse open(count);
  try {
    // The value stack's own memory counts too: for a flat array it is as large as the array.
    boost::json::value_stack st(sp);
    st.reset(sp);
    MOLVEK_RETURN_IF_ERROR(BuildDocument(r, st, overflow));
    // Moved in by construction, so out takes the document's memory rather than a copy.
    std::destroy_at(&out);
    std::construct_at(&out, st.release());
  } catch (const std::exception& e) {  // allocation failures and Boost.JSON size limits
    open.Close();
    report();
    if (count.refused) return Unexpected(MemoryBoundError(max_bytes, count.held()));
    return Unexpected(Error(std::string("json: ") + e.what()));
  }
  // Closed once the stack is gone, so that what is held is what the document keeps.
  open.Close();
  report();
  return OkStatus();
}

}  // namespace

Status ReadBoundedDocument(JsonReader& r, std::size_t max_bytes, boost::json::value& out,
                           NumberOverflowSink& overflow, JsonParseStats* stats) {
  boost::json::value doc;
  MOLVEK_RETURN_IF_ERROR(BuildBoundedInto(r, max_bytes, doc, overflow, stats));
  // Freed once the parse is closed; moved in by construction, as above.
  std::destroy_at(&out);
  std::construct_at(&out, std::move(doc));
  return OkStatus();
}

}  // namespace json_detail

Error JsonMemoryBoundRefusal(std::size_t bound, std::size_t held) { return json_detail::MemoryBoundError(bound, held); }

std::size_t DefaultJSONParseBound(std::size_t text_size) {
  constexpr std::size_t kFloor = std::size_t{1} << 20;
  // Objects of small members take about fourteen times their text, so stored records of that
  // shape still read; only runs of bare small numbers (nearly thirty times) are refused.
  constexpr std::size_t kTimesText = 16;
  if (text_size > (SIZE_MAX - kFloor) / kTimesText) return SIZE_MAX;
  return std::max(kFloor, kTimesText * text_size);
}

using json_detail::InvalidCharacter;
using json_detail::Misuse;
using json_detail::SkipSpace;
using json_detail::UnexpectedEnd;

Result<JsonType> JsonReader::PeekAfterSpace() {
  pos_ = SkipSpace(s_, pos_);
  if (pos_ >= s_.size()) return Unexpected(UnexpectedEnd(s_.size()));
  const auto c = static_cast<unsigned char>(s_[pos_]);
  switch (c) {
    case '{': return JsonType::kObject;
    case '[': return JsonType::kArray;
    case '"': return JsonType::kString;
    case 't':
    case 'f': return JsonType::kBool;
    case 'n': return JsonType::kNull;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return JsonType::kNumber;
    default:
      return Unexpected(InvalidCharacter(c, "looking for beginning of value", pos_));
  }
}

Status JsonReader::ReadNull() {
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, Peek());
  if (t != JsonType::kNull) return Unexpected(Misuse("no null", pos_));
  MOLVEK_ASSIGN_OR_RETURN(pos_, json_detail::ScanLiteral(s_, pos_));
  return OkStatus();
}

Result<bool> JsonReader::ReadBool() {
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, Peek());
  if (t != JsonType::kBool) return Unexpected(Misuse("no bool", pos_));
  const bool value = s_[pos_] == 't';
  MOLVEK_ASSIGN_OR_RETURN(pos_, json_detail::ScanLiteral(s_, pos_));
  return value;
}

Result<std::string_view> JsonReader::ReadNumber() {
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, Peek());
  if (t != JsonType::kNumber) return Unexpected(Misuse("no number", pos_));
  const std::size_t start = pos_;
  MOLVEK_ASSIGN_OR_RETURN(pos_, json_detail::ScanNumber(s_, pos_));
  return s_.substr(start, pos_ - start);
}

Result<std::string_view> JsonReader::ReadStringAt() {
  MOLVEK_ASSIGN_OR_RETURN(json_detail::StringToken t, json_detail::ScanString(s_, pos_, true));
  const std::string_view body = s_.substr(pos_ + 1, t.end - pos_ - 2);
  pos_ = t.end;
  last_separator_ = false;
  if (!t.escaped && !t.bad_utf8) {
    last_separator_ = t.separator;
    return body;
  }
  scratch_.clear();
  json_detail::DecodeStringBody(body, scratch_);
  return std::string_view(scratch_);
}

Result<std::string_view> JsonReader::ReadStringAfterSpace() {
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, Peek());
  if (t != JsonType::kString) return Unexpected(Misuse("no string", pos_));
  return ReadStringAt();
}

Status JsonReader::ReadString(std::string& out) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view v, ReadString());
  out.assign(v.data(), v.size());
  return OkStatus();
}

Status JsonReader::Push(bool object) {
  if (stack_.size() >= json_detail::kMaxNestingDepth) {
    return Unexpected(InvalidCharacter(s_[pos_], "exceeded max depth", pos_));
  }
  stack_.Push(object);
  ++pos_;
  first_ = true;
  return OkStatus();
}

void JsonReader::Pop() {
  ++pos_;
  stack_.Pop();
  first_ = false;
}

Status JsonReader::BeginObject() {
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, Peek());
  if (t != JsonType::kObject) return Unexpected(Misuse("no object", pos_));
  return Push(true);
}

Status JsonReader::BeginArray() {
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, Peek());
  if (t != JsonType::kArray) return Unexpected(Misuse("no array", pos_));
  return Push(false);
}

Result<bool> JsonReader::NextKey(std::string_view& key) {
  if (stack_.empty() || !stack_.TopIsObject()) return Unexpected(Misuse("NextKey outside an object", pos_));
  pos_ = SkipSpace(s_, pos_);
  if (pos_ >= s_.size()) return Unexpected(UnexpectedEnd(s_.size()));
  auto c = static_cast<unsigned char>(s_[pos_]);
  if (c == '}') {
    Pop();
    return false;
  }
  if (!first_) {
    if (c != ',') return Unexpected(InvalidCharacter(c, "after object key:value pair", pos_));
    pos_ = SkipSpace(s_, pos_ + 1);
    if (pos_ >= s_.size()) return Unexpected(UnexpectedEnd(s_.size()));
    c = static_cast<unsigned char>(s_[pos_]);
  }
  if (c != '"') return Unexpected(InvalidCharacter(c, "looking for beginning of object key string", pos_));
  MOLVEK_ASSIGN_OR_RETURN(key, ReadStringAt());
  pos_ = SkipSpace(s_, pos_);
  if (pos_ >= s_.size()) return Unexpected(UnexpectedEnd(s_.size()));
  if (s_[pos_] != ':') return Unexpected(InvalidCharacter(s_[pos_], "after object key", pos_));
  ++pos_;
  first_ = false;
  return true;
}

Result<bool> JsonReader::NextElement() {
  if (stack_.empty() || stack_.TopIsObject()) return Unexpected(Misuse("NextElement outside an array", pos_));
  pos_ = SkipSpace(s_, pos_);
  if (pos_ >= s_.size()) return Unexpected(UnexpectedEnd(s_.size()));
  const auto c = static_cast<unsigned char>(s_[pos_]);
  if (c == ']') {
    Pop();
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return Unexpected(InvalidCharacter(c, "after array element", pos_));
  ++pos_;
  return true;
}

Result<std::string_view> JsonReader::SkipValue() {
  pos_ = SkipSpace(s_, pos_);
  if (pos_ >= s_.size()) return Unexpected(UnexpectedEnd(s_.size()));
  const std::size_t start = pos_;
  json_detail::NullSink sink;
  MOLVEK_ASSIGN_OR_RETURN(pos_, json_detail::ScanValue(s_, pos_, stack_.size(), sink));
  return s_.substr(start, pos_ - start);
}

Status JsonReader::ReadValue(boost::json::value& out, std::size_t max_bytes) {
  json_detail::FirstOverflow overflow;
  if (max_bytes == 0) max_bytes = DefaultJSONParseBound(s_.size() - std::min(pos_, s_.size()));
  MOLVEK_RETURN_IF_ERROR(json_detail::ReadBoundedDocument(*this, max_bytes, out, overflow));
  return overflow.Result();
}

Status JsonReader::Finish() {
  if (!stack_.empty()) return Unexpected(Misuse("Finish inside a container", pos_));
  pos_ = SkipSpace(s_, pos_);
  if (pos_ < s_.size()) return Unexpected(InvalidCharacter(s_[pos_], "after top-level value", pos_));
  return OkStatus();
}

Result<boost::json::value> ParseJSON(std::string_view text, std::size_t max_bytes, JsonParseStats* stats) {
  JsonReader r(text);
  json_detail::FirstOverflow overflow;
  if (max_bytes == 0) max_bytes = DefaultJSONParseBound(text.size());
  // Built straight into the result.
  Result<boost::json::value> v(std::in_place);
  MOLVEK_RETURN_IF_ERROR(json_detail::BuildBoundedInto(r, max_bytes, *v, overflow, stats));
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  MOLVEK_RETURN_IF_ERROR(overflow.Result());
  return v;
}

Status ValidateJSON(std::string_view text) {
  std::size_t i = SkipSpace(text, 0);
  if (i >= text.size()) return Unexpected(UnexpectedEnd(text.size()));
  json_detail::NullSink sink;
  MOLVEK_ASSIGN_OR_RETURN(i, json_detail::ScanValue(text, i, 0, sink));
  i = SkipSpace(text, i);
  if (i < text.size()) return Unexpected(InvalidCharacter(text[i], "after top-level value", i));
  return OkStatus();
}

bool ValidJSON(std::string_view text) { return ValidateJSON(text).has_value(); }

std::optional<double> ParseJSONFloat64(std::string_view literal) {
  double d = 0;
  const bool starts_number = !literal.empty() && (literal[0] == '-' || (literal[0] >= '0' && literal[0] <= '9'));
  if (!starts_number || !json_detail::ParseFloat64(literal, d)) return std::nullopt;
  return d;
}

}  // namespace molvek::base
