/*
 * Reads, edits and writes JSON values whose object members keep their order. parseOrdered and
 * ojDecode both go through decodeAt, which builds the value tree recursively and sends each number
 * through ojNumberText; write later walks the tree back into compact text. Numbers are held as
 * text from then on, so writing does not round them again. A repeated key keeps its first place
 * and takes its last value, whether it was read or set.
 */
#include "internal/tools/hosted/hosted_json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "internal/base/utf8.h"

namespace molvek::tools {
namespace {

// Deeper documents than this are refused rather than read by deep recursion.
constexpr int kMaxDepth = 256;
// Objects with more members than this are read with an index of their keys.
constexpr std::size_t kIndexFrom = 16;

// Reads one value and leaves the reader just behind it. The outermost value has depth 0, so a
// value at depth 256 is still read and one at 257 is refused.
base::Result<ojValue> decodeAt(base::JsonReader& r, int depth) {
  if (depth > kMaxDepth) return std::unexpected(errOrderedJSON());
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType type, r.Peek());
  ojValue v;
  switch (type) {
    case base::JsonType::kNull:
      MOLVEK_RETURN_IF_ERROR(r.ReadNull());
      return v;
    case base::JsonType::kBool: {
      MOLVEK_ASSIGN_OR_RETURN(v.b, r.ReadBool());
      v.kind = ojKind::boolean;
      return v;
    }
    case base::JsonType::kNumber: {
      MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
      v.kind = ojKind::number;
      v.num = ojNumberText(lit);  // "null" beyond the float range
      return v;
    }
    case base::JsonType::kString:
      v.kind = ojKind::string;
      MOLVEK_RETURN_IF_ERROR(r.ReadString(v.str));
      return v;
    case base::JsonType::kArray: {
      v.kind = ojKind::array;
      MOLVEK_RETURN_IF_ERROR(r.BeginArray());
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
        if (!more) break;
        MOLVEK_ASSIGN_OR_RETURN(ojValue item, decodeAt(r, depth + 1));
        v.arr.push_back(std::move(item));
      }
      return v;
    }
    case base::JsonType::kObject: {
      v.kind = ojKind::object;
      MOLVEK_RETURN_IF_ERROR(r.BeginObject());
      std::unordered_map<std::string, std::size_t> index;
      for (;;) {
        std::string_view key_view;
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key_view));
        if (!more) break;
        // Copied before the nested read, so the key does not depend on the reader's view staying
        // valid.
        std::string key(key_view);
        MOLVEK_ASSIGN_OR_RETURN(ojValue val, decodeAt(r, depth + 1));
        // Below 16 members, set finds duplicates by a linear search. Adding the sixteenth builds
        // the index from everything read so far, and from then on this branch is closed and each
        // key goes through the index, so a large object does not cost a full scan per member.
        if (v.fields.size() < kIndexFrom) {
          v.set(key, std::move(val));
          if (v.fields.size() == kIndexFrom) {
            for (std::size_t i = 0; i < v.fields.size(); ++i) index.emplace(v.fields[i].key, i);
          }
          continue;
        }
        if (auto it = index.find(key); it != index.end()) {
          // Members are never removed while reading, so the positions in the index stay right.
          v.fields[it->second].val = std::move(val);
        } else {
          // The index must be filled first: the size is still the new member's position, and the
          // next line moves the key away.
          index.emplace(key, v.fields.size());
          v.fields.push_back({std::move(key), std::move(val)});
        }
      }
      return v;
    }
  }
  return std::unexpected(errOrderedJSON());
}

// Writes every digit of an integral double. The caller keeps magnitudes below 1e21, so at most 21
// digits and a sign are needed.
std::string exactIntegral(double d) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  return std::string(buf, res.ptr);
}

// The shortest round-trip digits: plain between 1e-5 and 1e16, else with an exponent that
// has no plus sign and no leading zeros.
std::string shortestLiteral(double d) {
  char buf[64];
  // The scientific form supplies the shortest digits and the exponent. 0.000001 gives 1e-06, whose
  // exponent is read back as -6 and written as 1e-6.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const std::size_t e = sci.find('e');
  const std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const double mag = std::fabs(d);
  if (mag != 0 && (mag < 1e-5 || mag >= 1e16)) return std::string(mant) + "e" + std::to_string(exp);
  // This overwrites the buffer that mant points into, so mant must not be used from here on.
  auto plain = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, plain.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

const base::Error& errOrderedJSON() {
  static const base::Error e("invalid json");
  return e;
}

// The input must hold exactly one value. White space after it passes, but "1 2" is refused by
// Finish.
base::Result<ojValue> parseOrdered(std::string_view bytes) {
  base::JsonReader r(bytes);
  MOLVEK_ASSIGN_OR_RETURN(ojValue v, ojDecode(r));
  if (!r.Finish()) return std::unexpected(errOrderedJSON());
  return v;
}

base::Result<ojValue> ojDecode(base::JsonReader& r) { return decodeAt(r, 0); }

// Expects a JSON number literal. The two integer passes keep 64-bit values exact where a double
// would round them. -0 is read as the integer 0, while -0.0 goes through the double and keeps its
// sign.
std::string ojNumberText(std::string_view lit) {
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    if (auto res = std::from_chars(first, last, i); res.ec == std::errc() && res.ptr == last) return std::to_string(i);
    std::uint64_t u = 0;
    if (auto res = std::from_chars(first, last, u); res.ec == std::errc() && res.ptr == last) return std::to_string(u);
  }
  double d = 0;
  auto res = std::from_chars(first, last, d);
  // A literal such as 1e400 becomes the text null, although the value that holds it keeps the kind
  // number.
  if (res.ec != std::errc() || res.ptr != last || !std::isfinite(d)) return "null";
  // Integral values below 1e21 are written in full even if the literal had a fraction or an
  // exponent, so 1e3 gives 1000.
  if (d != std::trunc(d) || std::fabs(d) >= 1e21) return shortestLiteral(d);
  return exactIntegral(d);
}

void appendOJString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const base::DecodedRune dr = base::DecodeRune(s.substr(i));
      // Width 1 marks a broken byte. A real U+FFFD in the input decodes to the same rune with
      // width 3 and is copied as it stands.
      if (dr.rune == base::kRuneError && dr.width == 1) {
        out += "\\ufffd";
      } else {
        out.append(s.substr(i, dr.width));
      }
      i += dr.width;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string ojString(std::string_view s) {
  std::string out;
  appendOJString(out, s);
  return out;
}

// Appends to out and reads only the fields that belong to the kind.
void ojValue::write(std::string& out) const {
  switch (kind) {
    case ojKind::null: out += "null"; return;
    case ojKind::boolean: out += b ? "true" : "false"; return;
    case ojKind::number: out += num; return;
    case ojKind::string: appendOJString(out, str); return;
    case ojKind::array:
      out += '[';
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (i > 0) out += ',';
        arr[i].write(out);
      }
      out += ']';
      return;
    case ojKind::object:
      out += '{';
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        appendOJString(out, fields[i].key);
        out += ':';
        fields[i].val.write(out);
      }
      out += '}';
      return;
  }
}

std::string ojValue::json() const {
  std::string out;
  write(out);
  return out;
}

// Arrays and members are held by value, so a plain copy is already deep and later changes to one
// side do not reach the other.
ojValue ojValue::clone() const { return *this; }

// The pointer leads into fields, so a later set that appends a member may invalidate it.
const ojValue* ojValue::get(std::string_view key) const {
  if (kind != ojKind::object) return nullptr;
  for (const ojField& f : fields) {
    if (f.key == key) return &f.val;
  }
  return nullptr;
}

// On a value that is no object this does nothing and reports nothing.
void ojValue::set(std::string_view key, ojValue val) {
  if (kind != ojKind::object) return;
  for (ojField& f : fields) {
    if (f.key == key) {
      f.val = std::move(val);
      return;
    }
  }
  fields.push_back({std::string(key), std::move(val)});
}

ojValue ojNullV() { return {}; }

ojValue ojBoolV(bool b) {
  ojValue v;
  v.kind = ojKind::boolean;
  v.b = b;
  return v;
}

ojValue ojIntV(std::int64_t n) {
  ojValue v;
  v.kind = ojKind::number;
  v.num = std::to_string(n);
  return v;
}

ojValue ojStrV(std::string s) {
  ojValue v;
  v.kind = ojKind::string;
  v.str = std::move(s);
  return v;
}

ojValue ojArrV(std::vector<ojValue> items) {
  ojValue v;
  v.kind = ojKind::array;
  v.arr = std::move(items);
  return v;
}

// Goes through set, so the members b=1, a=x, b=2 give {"b":2,"a":"x"}.
ojValue ojObjV(std::vector<std::pair<std::string, ojValue>> members) {
  ojValue v;
  v.kind = ojKind::object;
  for (auto& [k, val] : members) v.set(k, std::move(val));
  return v;
}

}  // namespace molvek::tools
