/*
 * Builds the wording of type errors and name lists. TypeErr puts Unexpected's description of a
 * value in front of the expected text; Unexpected classifies numbers from their literal and sends
 * strings through LegacyDebugStr. That function walks UTF-8 one character at a time and escapes
 * what would not show clearly in a message.
 */
#include "internal/legacycodec/describe.h"

#include <utf8proc.h>

#include <charconv>

#include "internal/base/utf8.h"
#include "internal/legacycodec/number.h"

namespace molvek::legacycodec {
namespace {

// Spacing marks (Mc) are left out on purpose of this test and stay unescaped.
bool IsCombiningMark(char32_t r) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME;
}

void AppendHexEscape(std::string& out, char32_t r) {
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(r), 16);
  out += "\\u{";
  out.append(buf, res.ptr);
  out.push_back('}');
}

}  // namespace

std::string LegacyDebugStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed and would pass
    // for ASCII.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // Each `continue` goes on with the while loop; i has already moved past the byte.
      switch (c) {
        case 0: out += "\\0"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        AppendHexEscape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (!base::IsPrint(r.rune) || IsCombiningMark(r.rune)) {
      AppendHexEscape(out, r.rune);
    } else if (r.rune == base::kRuneError && r.width == 1) {
      // Width 1 marks an invalid byte; a real U+FFFD takes three bytes and is copied below.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out.push_back('"');
  return out;
}

std::string Unexpected(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::kNull:
      return "null";
    case Any::Kind::kBool:
      return *v.AsBool() ? "boolean `true`" : "boolean `false`";
    case Any::Kind::kNumber: {
      // The literal's text decides: "-0" reads as floating point `-0.0`.
      const NumberClass c = ClassifyNumber(v.AsNumber()->text);
      switch (c.kind) {
        case NumKind::kUnsigned: return "integer `" + std::to_string(c.u) + "`";
        case NumKind::kSigned: return "integer `" + std::to_string(c.i) + "`";
        case NumKind::kFloat: return "floating point `" + FormatFloat(c.f) + "`";
      }
      return "map";
    }
    case Any::Kind::kList:
      return "sequence";
    case Any::Kind::kString:
      return "string " + LegacyDebugStr(*v.AsString());
    default:
      return "map";
  }
}

base::Error TypeErr(const Any& v, std::string_view expected) {
  std::string msg = "invalid type: ";
  msg += Unexpected(v);
  msg += ", expected ";
  msg.append(expected);
  return base::Error(std::move(msg));
}

std::string Backticked(const std::vector<std::string_view>& names) {
  auto tick = [](std::string& out, std::string_view name) {
    out.push_back('`');
    out.append(name);
    out.push_back('`');
  };
  std::string out;
  if (names.size() == 1) {
    tick(out, names[0]);
  } else if (names.size() == 2) {
    tick(out, names[0]);
    out += " or ";
    tick(out, names[1]);
  } else {
    // An empty list also lands here and yields just "one of ".
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      tick(out, names[i]);
    }
  }
  return out;
}

}  // namespace molvek::legacycodec
