#include "internal/piiredact/key_material.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "internal/base/re2_match.h"

namespace molvek::piiredact {
namespace {

// What of a PKCS#12 store is read to know it by its header alone.
constexpr std::size_t kStoreHeadBytes = 256;

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A JWK's private member, its value base64url; the object must name its key type near it.
constexpr std::string_view kJWKMember =
    R"re(\\?"(?:d|p|q|dp|dq|qi|k)\\?"[ \t\r\n]*:[ \t\r\n]*\\?"([A-Za-z0-9_-]{16,}={0,2})\\?")re";
constexpr std::size_t kJWKReach = 4096;

// A private member's label in openssl's text dump, then its block of hex pairs ("    6c:1a:...").
constexpr std::string_view kDumpBlock =
    R"re((?m)^[ \t]*(?:privateExponent|prime1|prime2|exponent1|exponent2|coefficient|priv|private-key|privateKey):[ \t]*\r?\n(?:[ \t]+[0-9a-fA-F]{2}(?::[0-9a-fA-F]{2})*:?[ \t]*(?:\r?\n|$))+)re";

// One line of `openssl asn1parse`: "    7:d=1  hl=4 l= 257 prim: INTEGER           :C3A1..."; its
// depth, whether it is primitive, and what follows the kind's colon.
struct asn1Line {
  int depth = -1;
  bool prim = false;
  std::string_view rest;   // "INTEGER           :C3A1..."
};

bool parseASN1Line(std::string_view line, asn1Line& out) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos) return false;
  const std::size_t colon = line.find(":d=", at);
  if (colon == std::string_view::npos || colon == at) return false;
  for (std::size_t i = at; i < colon; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  at = colon + 3;
  int depth = 0;
  if (at >= line.size() || line[at] < '0' || line[at] > '9') return false;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') depth = depth * 10 + (line[at++] - '0');
  const std::size_t prim = line.find("prim:", at), cons = line.find("cons:", at);
  if (prim == std::string_view::npos && cons == std::string_view::npos) return false;
  out.depth = depth;
  out.prim = prim != std::string_view::npos;
  const std::size_t kind = (out.prim ? prim : cons) + 5;
  out.rest = line.substr(std::min(kind, line.size()));
  return true;
}

// The value of an asn1parse member: the hex after the last colon of its line.
std::string_view asn1Value(std::string_view rest) {
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view v = rest.substr(colon + 1);
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
  return std::all_of(v.begin(), v.end(), hexDigit) ? v : std::string_view();
}

// The members of a private key's structure in asn1parse's lines: after a top SEQUENCE whose
// first member is the version INTEGER 0 or 1, every long integer and octet string of it.
void asn1Runs(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  if (text.find(":d=") == std::string_view::npos) return;
  bool top_sequence = false, in_key = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, nl - at);
    asn1Line l;
    if (!parseASN1Line(line, l)) {
      top_sequence = in_key = false;
    } else if (l.depth == 0) {
      top_sequence = !l.prim && l.rest.find("SEQUENCE") != std::string_view::npos;
      in_key = false;
    } else if (top_sequence && l.depth == 1 && l.prim && l.rest.find("INTEGER") != std::string_view::npos) {
      const std::string_view v = asn1Value(l.rest);
      if (v == "00" || v == "01") in_key = true;
      top_sequence = false;
    } else if (in_key && l.prim) {
      const std::string_view v = asn1Value(l.rest);
      if (v.size() >= 16) {
        const std::size_t start = static_cast<std::size_t>(v.data() - text.data());
        out.emplace_back(start, start + v.size());
      }
    } else {
      top_sequence = false;
    }
    at = nl + 1;
  }
}

}  // namespace

bool KeyDER(std::string_view b) {
  static constexpr std::string_view kOpenSSH("openssh-key-v1\0", 15);
  if (b.starts_with(kOpenSSH)) return true;
  if (b.size() < 8 || byteAt(b, 0) != 0x30) return false;
  std::size_t at = 1;
  const unsigned char len = byteAt(b, at++);
  std::size_t total = len;
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 3 || at + n > b.size()) return false;
    total = 0;
    for (std::size_t i = 0; i < n; ++i) total = (total << 8) | byteAt(b, at++);
  }
  if (total < 16 || at + 4 > b.size() || byteAt(b, at) != 0x02 || byteAt(b, at + 1) != 0x01) return false;
  const unsigned char version = byteAt(b, at + 2), next = byteAt(b, at + 3);
  if (version == 0) return next == 0x02 || next == 0x30;  // PKCS#1, PKCS#8
  if (version == 1) return next == 0x04 || next == 0x30;  // SEC1, PKCS#8 v2
  // A PKCS#12 store: its key bag's type stands in clear whether or not the bag is encrypted (an
  // empty password opens it to anyone); a store's first bytes alone are read as one.
  if (version == 3 && next == 0x30) {
    static constexpr std::string_view kKeyBag("\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x0c\x0a\x01", 12);
    const std::size_t bag = b.find(kKeyBag);
    return b.size() <= kStoreHeadBytes ||
           (bag != std::string_view::npos && bag + 12 < b.size() && (byteAt(b, bag + 12) == 1 || byteAt(b, bag + 12) == 2));
  }
  return false;
}

std::vector<std::pair<std::size_t, std::size_t>> KeyMaterialRuns(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (text.find(':') == std::string_view::npos) return out;
  static const RE2* jwk = base::CompileBytePattern(kJWKMember).release();
  static const RE2* dump = base::CompileBytePattern(kDumpBlock).release();
  // The object's type names it a key: "kty" within reach of the member, before or after it.
  if (text.find("kty") != std::string_view::npos) {
    base::ForEachRegexMatch(*jwk, text, [&](std::size_t start, std::span<const std::string_view> g) {
      const std::size_t from = start > kJWKReach ? start - kJWKReach : 0;
      const std::string_view near = text.substr(from, std::min(text.size() - from, 2 * kJWKReach + g[0].size()));
      if (near.find("\"kty") == std::string_view::npos && near.find("\\\"kty") == std::string_view::npos) return;
      const std::size_t v = static_cast<std::size_t>(g[1].data() - text.data());
      out.emplace_back(v, v + g[1].size());
    });
  }
  base::ForEachRegexMatch(*dump, text, [&](std::size_t start, std::span<const std::string_view> g) {
    std::size_t end = start + g[0].size();
    while (end > start && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    out.emplace_back(start, end);
  });
  asn1Runs(text, out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace molvek::piiredact
