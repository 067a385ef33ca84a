/*
 * Renders printf-like format strings by Go's rules. FormatInto walks the format once, copies
 * literal text, reads flags, width and precision into a Spec and gives each verb with its next
 * argument to One. One chooses a renderer by verb and argument kind; the renderers build the
 * unpadded text and let Pad bring it to the width. Misuse raises no error: it is written into the
 * output as a note starting with "%!". Output is only appended, so what the caller's string held
 * before stays.
 */
#include "internal/base/format.h"

#include <charconv>
#include <cmath>

#include "internal/base/strconv.h"
#include "internal/base/utf8.h"

namespace molvek::base {
namespace {

// -1 means not given, which differs from 0: for 2.5, %f prints "2.500000" and %.0f prints "2".
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

// Width is a minimum and counts characters, not bytes: a single two-byte letter in %5s gets four
// spaces. A missing width of -1 makes n negative, so the body goes out as it is. The minus flag
// wins over zero, since zeros on the right would change a number.
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  const int n = spec.width - static_cast<int>(RuneCount(body));
  if (n <= 0) {
    out += body;
    return;
  }
  if (spec.minus) {
    out += body;
    out.append(n, ' ');
  } else if (spec.zero && numeric) {
    // Zero padding goes after the sign.
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    // For %05d and -42 the body has three characters, so two zeros go between sign and digits:
    // "-0042".
    out += body.substr(0, sign);
    out.append(n, '0');
    out += body.substr(sign);
  } else if (spec.zero) {
    out.append(n, '0');
    out += body;
  } else {
    out.append(n, ' ');
    out += body;
  }
}

const char* TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kFloat: return "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kError: return "*errors.errorString";
    case FmtArg::Kind::kNil: return "<nil>";
  }
  return "?";
}

void PlainValue(std::string& out, const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError: out += a.str(); break;
    case FmtArg::Kind::kInt: out += std::to_string(a.i()); break;
    case FmtArg::Kind::kUint: out += std::to_string(a.u()); break;
    case FmtArg::Kind::kFloat: AppendFloat(out, a.f(), 'g', -1); break;
    case FmtArg::Kind::kBool: out += a.b() ? "true" : "false"; break;
    case FmtArg::Kind::kNil: out += "<nil>"; break;
  }
}

void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  if (a.kind() == FmtArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += TypeName(a);
    out.push_back('=');
    PlainValue(out, a);
  }
  out.push_back(')');
}

// Sign and magnitude come apart so that one routine covers all of int64 and uint64. Precision is a
// minimum count of digits, without sign or prefix: %.5d of -42 gives "-00042".
void Integer(std::string& out, bool neg, std::uint64_t mag, int base, bool upper, const Spec& spec) {
  // 64 bits need at most 64 digits even in base 2, so to_chars has room and its error code can be
  // ignored.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string body;
  if (neg) body.push_back('-');
  else if (spec.plus) body.push_back('+');
  else if (spec.space) body.push_back(' ');
  if (spec.sharp && base == 16) body += upper ? "0X" : "0x";
  std::string digits(buf, r.ptr);
  if (upper) for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (spec.prec >= 0 && static_cast<int>(digits.size()) < spec.prec) body.append(spec.prec - digits.size(), '0');
  body += digits;
  Pad(out, body, spec, spec.prec < 0);
}

void HexString(std::string& out, std::string_view s, bool upper, const Spec& spec) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string body;
  if (spec.sharp) body += upper ? "0X" : "0x";
  // The bytes must be unsigned: a negative char would give a negative table index after the shift.
  for (unsigned char c : s) {
    body.push_back(hex[c >> 4]);
    body.push_back(hex[c & 0xF]);
  }
  Pad(out, body, spec, false);
}

// Precision counts characters and is applied before the width: %8.3s of "abcdef" keeps "abc" and
// adds five spaces.
void Truncated(std::string& out, std::string_view s, const Spec& spec) {
  if (spec.prec >= 0) {
    std::size_t i = 0;
    // Each round moves on by at least one byte whatever width is decoded, and the min below keeps
    // the cut inside s.
    for (int n = 0; n < spec.prec && i < s.size(); ++n) i += std::max<std::size_t>(1, DecodeRune(s.substr(i)).width);
    s = s.substr(0, std::min(i, s.size()));
  }
  Pad(out, s, spec, false);
}

void Float(std::string& out, double v, char fmt, int prec, const Spec& spec) {
  std::string body;
  // Infinities carry their sign already.
  if (!std::signbit(v) && !std::isinf(v)) {
    if (spec.plus) body.push_back('+');
    else if (spec.space) body.push_back(' ');
  }
  AppendFloat(body, v, fmt, prec);
  Pad(out, body, spec, true);
}

void One(std::string& out, char verb, const Spec& spec, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (verb) {
    case 'v':
    case 's':
    case 'w':
      if (a.kind() == K::kString || a.kind() == K::kError) {
        Truncated(out, a.str(), spec);
        return;
      }
      if (verb == 'v') {
        if (a.kind() == K::kFloat) {
          Float(out, a.f(), 'g', spec.prec, spec);
          return;
        }
        if (a.kind() == K::kInt || a.kind() == K::kUint) {
          One(out, 'd', spec, a);
          return;
        }
        std::string body;
        PlainValue(body, a);
        Pad(out, body, spec, false);
        return;
      }
      if (a.kind() == K::kNil && verb != 'w') {
        out += "%!s(<nil>)";
        return;
      }
      BadVerb(out, verb, a);
      return;
    case 'd':
      if (a.kind() == K::kInt) {
        const std::int64_t v = a.i();
        // The negation is done in uint64, where it wraps: for the smallest int64, -v would
        // overflow, but 0 - 2^63 is 2^63 again, the right magnitude.
        Integer(out, v < 0, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), 10, false, spec);
      } else if (a.kind() == K::kUint) {
        Integer(out, false, a.u(), 10, false, spec);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case 'x':
    case 'X':
      // Negative numbers print as a minus and the magnitude, not as two's complement: -255 gives
      // "-ff".
      if (a.kind() == K::kInt) {
        const std::int64_t v = a.i();
        Integer(out, v < 0, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), 16, verb == 'X', spec);
      } else if (a.kind() == K::kUint) {
        Integer(out, false, a.u(), 16, verb == 'X', spec);
      } else if (a.kind() == K::kString || a.kind() == K::kError) {
        HexString(out, a.str(), verb == 'X', spec);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case 'q':
      if (a.kind() == K::kString || a.kind() == K::kError) {
        Pad(out, Quote(a.str()), spec, false);
      } else if (a.kind() == K::kInt || a.kind() == K::kUint) {
        Pad(out, QuoteRune(static_cast<char32_t>(a.kind() == K::kInt ? a.i() : static_cast<std::int64_t>(a.u()))), spec, false);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case 'c':
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        std::string body;
        AppendRune(body, static_cast<char32_t>(a.kind() == K::kInt ? a.i() : static_cast<std::int64_t>(a.u())));
        Pad(out, body, spec, false);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case 't':
      if (a.kind() == K::kBool) Pad(out, a.b() ? "true" : "false", spec, false);
      else BadVerb(out, verb, a);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      double v;
      if (a.kind() == K::kFloat) v = a.f();
      else {
        BadVerb(out, verb, a);
        return;
      }
      int prec = spec.prec;
      // %f and %e default to six decimals. %g keeps -1, which asks AppendFloat for the shortest
      // digits.
      if (prec < 0 && (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E')) prec = 6;
      Float(out, v, verb == 'F' ? 'f' : verb, prec, spec);
      return;
    }
    default:
      BadVerb(out, verb, a);
  }
}

}  // namespace

// Errorf uses the returned index to pick the cause from its own argument list, so it must count
// all arguments, including those used up by `*`.
int FormatInto(std::string& out, std::string_view format, std::span<const FmtArg> args) {
  std::size_t argi = 0;
  int wrapped = -1;
  out.reserve(out.size() + format.size() + 16 * args.size());
  for (std::size_t i = 0; i < format.size();) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order. A 0 is a flag only before the width begins: %05d means zero
    // padding to 5, %50d a width of 50.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') spec.minus = true;
      else if (c == '+') spec.plus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    // A width or precision of a million or more is refused as Go refuses it: written digits
    // consume the rest of the format, a `*` argument is reported bad.
    constexpr std::int64_t kTooLarge = 1000000;
    // Reads a `*` or written digits into dst and moves i past them. With neither, dst keeps its
    // value: -1 for the width, 0 for a precision with a bare dot.
    auto number = [&](int& dst, std::string_view bad) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        const bool ok = argi < args.size() && args[argi].kind() == FmtArg::Kind::kInt &&
                        args[argi].i() > -kTooLarge && args[argi].i() < kTooLarge;
        if (ok) {
          dst = static_cast<int>(args[argi].i());
          if (dst < 0 && &dst == &spec.width) {  // a negative width pads on the right
            dst = -dst;
            spec.minus = true;
            spec.zero = false;
          } else if (dst < 0) {
            dst = -1;
          }
        } else {
          dst = -1;
          out += bad;
        }
        // Moves on even when the argument is bad or missing, so the verb takes the one after it.
        ++argi;
        return;
      }
      int v = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Tested before the next digit is added, so v stays below ten million and cannot overflow
        // an int. Setting i to the end makes the caller print NOVERB.
        if (v >= kTooLarge) {
          v = -1;
          i = format.size();
          break;
        }
        v = (v < 0 ? 0 : v * 10) + (format[i] - '0');
        ++i;
      }
      if (v >= 0) dst = v;
    };
    number(spec.width, "%!(BADWIDTH)");
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.prec = 0;
      number(spec.prec, "%!(BADPREC)");
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi];
    // Only the first %w that meets an error counts; later ones print but do not become the cause.
    if (verb == 'w' && wrapped < 0 && a.kind() == FmtArg::Kind::kError) wrapped = static_cast<int>(argi);
    ++argi;
    One(out, verb, spec, a);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]);
      out.push_back('=');
      PlainValue(out, args[k]);
    }
    out.push_back(')');
  }
  return wrapped;
}

}  // namespace molvek::base
