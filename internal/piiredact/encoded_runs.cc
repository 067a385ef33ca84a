#include "internal/piiredact/encoded_runs.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "internal/base/re2_match.h"
#include "internal/base/secret_forms.h"
#include "internal/base/utf8.h"
#include "internal/piiredact/key_material.h"

namespace molvek::piiredact {
namespace {

// A run worth decoding: base64 of at least 24 bytes, its lines (as `base64` wraps them at 76, or
// hex as `xxd -p` wraps it at 60) one run. A run of hex digits alone is read as hex.
constexpr std::string_view kRunPattern =
    R"re((?m)(?:[A-Za-z0-9+/]{16,}(?:\r?\n|$))+[A-Za-z0-9+/]*={0,2}|[A-Za-z0-9+/]{24,}={0,2})re";

// The decoded bytes of one run are read up to this much; of each way to align a run, its head.
constexpr std::size_t kRunMaxBytes = 1 << 20;
constexpr std::size_t kHeadBytes = 256;
// A run whose first lines are no part of what was encoded (a line a command printed before it):
// decoded from each of these first line starts too.
constexpr int kRunLineStarts = 4;
// Decoded text is read once more for what is encoded inside it (a YAML value of base64).
constexpr int kNestedDepth = 1;
// Of binary bytes, the printable stretches at least this long are read.
constexpr std::size_t kStretchMin = 24;
// The shortest private key block read in them, frame and body (an Ed25519 key's is about 400).
constexpr std::size_t kKeyBodyMin = 160;

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

int hexValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

bool hexRun(std::string_view run) {
  return std::all_of(run.begin(), run.end(), [](char c) { return c == '\n' || c == '\r' || hexValue(c) >= 0; });
}

bool bitRun(std::string_view run) {
  return std::all_of(run.begin(), run.end(), [](char c) { return c == '0' || c == '1' || c == '\n' || c == '\r'; });
}

int bitValue(char c) { return c == '0' || c == '1' ? c - '0' : -1; }

int base32Value(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1; }

// The bytes of a run of symbols of `bits` bits each (base64's six, base32's five); a byte of no
// symbol (a line break, padding) is passed over.
std::string fromSymbols(std::string_view run, std::size_t limit, int (*value)(char), int bits) {
  std::string out;
  unsigned held = 0;
  int have = 0;
  for (char c : run) {
    const int v = value(c);
    if (v < 0) continue;
    held = ((held << bits) | static_cast<unsigned>(v)) & 0xffff;
    have += bits;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((held >> have) & 0xff);
      if (out.size() >= limit) break;
    }
  }
  return out;
}

std::string fromBase64(std::string_view run, std::size_t limit) { return fromSymbols(run, limit, base64Value, 6); }

// `base32`'s alphabet (RFC 4648): upper-case letters, the digits 2 to 7, "=" padding.
bool base32Run(std::string_view run) {
  return std::all_of(run.begin(), run.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || c == '=' || c == '\n' || c == '\r';
  });
}

std::string fromBase32(std::string_view run, std::size_t limit) { return fromSymbols(run, limit, base32Value, 5); }

std::string fromHex(std::string_view run, std::size_t limit) {
  std::string out;
  int high = -1;
  for (char c : run) {
    const int v = hexValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
      if (out.size() >= limit) break;
    }
  }
  return out;
}

// A gzip stream (raw: a zip member's deflate data) inflated, at most kRunMaxBytes of it; empty
// when it is none.
std::string inflated(std::string_view gz, bool raw = false) {
  z_stream zs{};
  if (inflateInit2(&zs, raw ? -MAX_WBITS : 16 + MAX_WBITS) != Z_OK) return {};
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16 << 10];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc != Z_OK || out.size() >= kRunMaxBytes) break;
  }
  return out;
}

unsigned littleEndian(std::string_view s, std::size_t at, int n) {
  unsigned v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// A zip archive's members, stored or deflated, one after another, at most kRunMaxBytes of them.
std::string zipMembers(std::string_view zip) {
  std::string out;
  for (std::size_t at = 0; at + 30 <= zip.size() && zip.substr(at, 4) == std::string_view("PK\x03\x04", 4) &&
                           out.size() < kRunMaxBytes;) {
    // A member written as a stream has its size after its data: the members after it are not found.
    const bool streamed = (littleEndian(zip, at + 6, 2) & 0x08) != 0;
    const unsigned method = littleEndian(zip, at + 8, 2), size = littleEndian(zip, at + 18, 4);
    const std::size_t data = at + 30 + littleEndian(zip, at + 26, 2) + littleEndian(zip, at + 28, 2);
    if (data > zip.size()) break;
    const std::string_view rest = zip.substr(data, std::min<std::size_t>(streamed ? zip.size() : size, zip.size() - data));
    if (method == 0) out.append(rest.substr(0, kRunMaxBytes - out.size()));
    if (method == 8) out += inflated(rest, true);
    out += '\n';
    if (streamed) break;
    at = data + size;
  }
  return out;
}

bool gzipped(std::string_view s) {
  return s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0x1f && static_cast<unsigned char>(s[1]) == 0x8b;
}

// Text, not binary (an image, a hash, key material is the table's by its own forms): nearly every
// byte printable, a blank or of a character of UTF-8 (bytes decoded at a wrong alignment are none).
bool readsAsText(std::string_view s) {
  if (s.size() < 8) return false;
  std::size_t plain = 0;
  for (std::string_view rest = s; !rest.empty();) {
    const auto c = static_cast<unsigned char>(rest[0]);
    if (c < 0x80) {
      plain += c >= 0x20 || c == '\n' || c == '\r' || c == '\t';
      rest.remove_prefix(1);
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(rest);
    // A character cut at the end of what was read counts as one.
    const bool cut = r.rune == base::kRuneError && rest.size() < 4 && c >= 0xc0;
    if (r.rune != base::kRuneError || r.width > 1 || cut) plain += cut ? rest.size() : r.width;
    rest.remove_prefix(cut ? rest.size() : r.width);
  }
  return plain * 20 >= s.size() * 19;
}

// UTF-16 or UTF-32 text (either byte order, a byte-order mark or none): as ASCII's are in them,
// the bytes at some places of every two or four are NUL nearly always and at another nearly never
// (a binary's NUL bytes fall anywhere).
bool wide(std::string_view s) {
  if (s.starts_with("\xff\xfe") || s.starts_with("\xfe\xff")) s.remove_prefix(2);
  s = s.substr(0, std::min<std::size_t>(s.size(), 4096));
  if (s.size() < 8) return false;
  std::array<std::size_t, 4> nul{}, all{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    ++all[i % 4];
    nul[i % 4] += s[i] == '\0';
  }
  int high = 0, low = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    high += nul[k] * 5 >= all[k] * 4;
    low += nul[k] * 5 <= all[k];
  }
  return high >= 2 && low >= 1;
}

// Wide text read as its ASCII: the NUL bytes and the byte-order mark dropped.
std::string narrowed(std::string_view s) {
  if (s.starts_with("\xff\xfe") || s.starts_with("\xfe\xff")) s.remove_prefix(2);
  std::string out;
  out.reserve(s.size() / 2);
  for (char c : s) {
    if (c != '\0') out += c;
  }
  return out;
}

// What one call may still decode, and how deep it reads decoded text again.
struct reading {
  std::size_t budget = kEncodedMaxBytes;
  int depth = kNestedDepth;

  // n bytes more to read; false when the budget is spent.
  bool Take(std::size_t n) {
    if (budget == 0) return false;
    budget -= std::min(n, budget);
    return true;
  }
};

void findRuns(std::string_view text, reading& r, std::vector<std::pair<std::size_t, std::size_t>>& out);

bool secretText(std::string_view text, reading& r) {
  if (base::HoldsSecret(text) || !KeyMaterialRuns(text).empty()) return true;
  if (r.depth == 0) return false;
  --r.depth;
  std::vector<std::pair<std::size_t, std::size_t>> inner;
  findRuns(text, r, inner);
  ++r.depth;
  return !inner.empty();
}

// Whether decoded bytes are key material or text that holds a secret.
bool secretBytes(std::string bytes, reading& r) {
  if (!r.Take(bytes.size())) return false;
  if (gzipped(bytes) || bytes.starts_with("PK\x03\x04")) {
    bytes = gzipped(bytes) ? inflated(bytes) : zipMembers(bytes);
    if (!r.Take(bytes.size())) return false;
  }
  if (KeyDER(bytes)) return true;
  if (wide(bytes)) bytes = narrowed(bytes);
  if (readsAsText(bytes)) return secretText(bytes, r);
  // Binary (an archive, a database page): its printable stretches, as `strings` shows them.
  std::string stretches;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = at;
    while (end < bytes.size() && ((bytes[end] >= 0x20 && bytes[end] < 0x7f) || bytes[end] == '\n' || bytes[end] == '\r' ||
                                  bytes[end] == '\t')) {
      ++end;
    }
    if (end - at >= kStretchMin) stretches.append(bytes, at, end - at).push_back('\n');
    at = end + 1;
  }
  // A program's own texts name a key's frame ("-----BEGIN OPENSSH PRIVATE KEY-----") with no key
  // inside: a frame holds one only with a body.
  const std::vector<base::SecretFinding> found = base::FindSecrets(stretches);
  return std::any_of(found.begin(), found.end(), [](const base::SecretFinding& f) {
    return f.kind != "private_key" || f.length >= kKeyBodyMin;
  });
}

// Whether the first bytes of one way of decoding a run read as something: text (also wide),
// key material, a gzip stream.
bool meaningfulHead(std::string_view head) {
  return gzipped(head) || head.starts_with("PK\x03\x04") || KeyDER(head) || wide(head) || readsAsText(head);
}

// A run of base64 or hex, decoded from its first byte, from each of its first bytes up to an
// alignment and from each of its first line starts: a prefix that is no part of what was encoded
// (`printf A; base64 -w0 f`, `echo BuildId0123456789ab; base64 f`) leaves the rest readable.
bool secretRun(std::string_view run, reading& r) {
  // Binary digits (`basenc --base2msbf`) are hex digits too: read as bits first.
  const bool bits = bitRun(run);
  const bool hex = !bits && hexRun(run);
  const bool base32 = !bits && !hex && base32Run(run);
  const auto decode = [&](std::string_view from, std::size_t limit) {
    return bits ? fromSymbols(from, limit, bitValue, 1)
           : hex  ? fromHex(from, limit)
           : base32 ? fromBase32(from, limit)
                  : fromBase64(from, limit);
  };
  std::vector<std::size_t> starts = {0};
  for (std::size_t at = run.find('\n'); at != std::string_view::npos && starts.size() < static_cast<std::size_t>(kRunLineStarts);
       at = run.find('\n', at + 1)) {
    if (at + 1 < run.size()) starts.push_back(at + 1);
  }
  const std::size_t shifts = bits ? 8 : hex ? 2 : base32 ? 8 : 4;
  for (std::size_t start : starts) {
    for (std::size_t shift = 0; shift < shifts; ++shift) {
      if (start + shift >= run.size() || run[start + shift] == '\n' || run[start + shift] == '\r') break;
      const std::string_view from = run.substr(start + shift);
      if (!meaningfulHead(decode(from, kHeadBytes))) continue;
      return secretBytes(decode(from, kRunMaxBytes), r);
    }
  }
  // Binary whichever way: read as it stands from its first byte.
  return secretBytes(decode(run, kRunMaxBytes), r);
}

// The ways a dump line writes its bytes, as tokens between blanks (or commas).
enum class dumpForm {
  kHex,         // pairs in byte order, any grouping: xxd, -g, -p, -p -c1, -i, hexdump -C, od -tx1
  kHexWords,    // groups of little-endian words: hexdump's default, od -x, xxd -e
  kDecimal,     // od -tu1
  kOctal,       // od -b
  kOctalWords,  // od's default 16-bit octal words
  kDecimalWords,  // od -td2, -tu2
  kBinary,      // xxd -b
};
constexpr std::array kDumpForms = {dumpForm::kHex,        dumpForm::kHexWords,     dumpForm::kDecimal, dumpForm::kOctal,
                                   dumpForm::kOctalWords, dumpForm::kDecimalWords, dumpForm::kBinary};

bool octalDigit(char c) { return c >= '0' && c <= '7'; }

// One token's bytes appended to out; false when it is none of the form's.
bool dumpToken(std::string_view t, dumpForm form, std::string& out) {
  switch (form) {
    case dumpForm::kHex: {
      if (t.starts_with("0x") || t.starts_with("0X")) t.remove_prefix(2);
      std::size_t digits = 0;
      for (char c : t) {
        if (c == ':') continue;
        if (hexValue(c) < 0) return false;
        ++digits;
      }
      if (digits == 0 || digits % 2 != 0) return false;
      out += fromHex(t, kRunMaxBytes);
      return true;
    }
    case dumpForm::kHexWords: {
      if (t.size() < 2 || t.size() > 16 || t.size() % 2 != 0 || !hexRun(t)) return false;
      std::string bytes = fromHex(t, kRunMaxBytes);
      out.append(bytes.rbegin(), bytes.rend());
      return true;
    }
    case dumpForm::kDecimal: {
      if (t.empty() || t.size() > 3 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      const int v = std::stoi(std::string(t));
      if (v > 255) return false;
      out += static_cast<char>(v);
      return true;
    }
    case dumpForm::kOctal:
    case dumpForm::kOctalWords: {
      const std::size_t size = form == dumpForm::kOctal ? 3 : 6;
      if (t.size() != size || !std::all_of(t.begin(), t.end(), octalDigit)) return false;
      unsigned v = 0;
      for (char c : t) v = v * 8 + static_cast<unsigned>(c - '0');
      if (form == dumpForm::kOctal) {
        if (v > 0377) return false;
        out += static_cast<char>(v);
      } else {
        if (v > 0177777) return false;
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
      }
      return true;
    }
    case dumpForm::kDecimalWords: {
      const bool negative = t.starts_with('-');
      const std::string_view digits = negative ? t.substr(1) : t;
      if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      long v = std::stol(std::string(digits));
      if (negative) v = -v;
      if (v < -32768 || v > 65535) return false;
      const auto word = static_cast<unsigned>(v < 0 ? v + 65536 : v);
      out += static_cast<char>(word & 0xff);
      out += static_cast<char>(word >> 8);
      return true;
    }
    case dumpForm::kBinary: {
      if (t.size() != 8 || !std::all_of(t.begin(), t.end(), [](char c) { return c == '0' || c == '1'; })) return false;
      unsigned v = 0;
      for (char c : t) v = v * 2 + static_cast<unsigned>(c - '0');
      out += static_cast<char>(v);
      return true;
    }
  }
  return false;
}

// How many of a dump line's first tokens are its offset: xxd's "00000010:", od's and hexdump's
// "0000020" (a line of it alone ends their dumps), hexdump -C's "00000010".
std::size_t offsetTokens(const std::vector<std::string_view>& t, bool& lone) {
  lone = false;
  if (t.empty()) return 0;
  const std::string_view first = t[0];
  if (first.size() >= 5 && first.back() == ':' && hexRun(first.substr(0, first.size() - 1))) return 1;
  if (first.size() < 6 || first.size() > 16 || !hexRun(first)) return 0;
  if (t.size() == 1) {
    lone = first.size() == 7;
    return lone ? 1 : 0;
  }
  return t[1].size() != first.size() ? 1 : 0;
}

// What stands between a dump's tokens: blanks, and the commas and brackets of a list a program
// prints of the bytes (`0x44, 0x42`, Python's `[68, 66]`).
constexpr std::string_view kTokenBreaks = " \t,\r[](){};";

void lineTokens(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t start = line.find_first_not_of(kTokenBreaks, at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(kTokenBreaks, start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
}

// One line of od -c ("0000000   D   B   _   P ... \n"): an offset of six to eight digits (none
// with -An), then cells four characters wide, each a character, a blank, an escape or three
// octal digits ("**" continues a character of many bytes).
bool charsLine(std::string_view line, std::string& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t at = 0;
  while (at < line.size() && at < 8 && hexValue(line[at]) >= 0) ++at;
  if (at < 6 || (at < line.size() && line[at] != ' ')) {
    if (at > 0 || !line.starts_with("   ")) return false;
  }
  if (at == line.size()) return at > 0;  // the dump's closing offset
  const std::size_t before = out.size();
  while (at < line.size()) {
    // Four columns, a character of many bytes one column.
    std::size_t end = at;
    for (int col = 0; col < 4 && end < line.size(); ++col) {
      const auto c = static_cast<unsigned char>(line[end]);
      const std::size_t width = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      end = std::min(end + width, line.size());
    }
    std::string_view cell = line.substr(at, end - at);
    at = end;
    const std::size_t lead = cell.find_first_not_of(' ');
    if (lead == std::string_view::npos) {
      if (cell.size() != 4) break;  // trailing blanks
      out += ' ';
      continue;
    }
    if (lead == 0) return out.resize(before), false;  // cells are right-aligned
    cell.remove_prefix(lead);
    if (cell == "**") continue;
    if (cell.size() == 2 && cell[0] == '\\') {
      static constexpr std::string_view kEscapes = "0abtnvfr\\";
      static constexpr std::string_view kBytes("\0\a\b\t\n\v\f\r\\", 9);
      const std::size_t e = kEscapes.find(cell[1]);
      if (e == std::string_view::npos) return out.resize(before), false;
      out += kBytes[e];
    } else if (cell.size() == 3 && std::all_of(cell.begin(), cell.end(), octalDigit)) {
      out += static_cast<char>((cell[0] - '0') * 64 + (cell[1] - '0') * 8 + (cell[2] - '0'));
    } else if (cell.size() == 1 || static_cast<unsigned char>(cell[0]) >= 0x80) {
      out += cell;
    } else {
      return out.resize(before), false;
    }
  }
  return out.size() > before;
}

// How far into a line a JSON member's name may end for the dump quoted in it to be read.
constexpr std::size_t kMemberNameMax = 64;

// The dumps in text: consecutive lines one form reads, each dump's bytes decoded up to
// kRunMaxBytes and judged as a whole.
void findDumps(std::string_view text, reading& r, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  struct block {
    std::size_t start = std::string_view::npos, end = 0;
    std::string bytes;
  };
  std::array<block, kDumpForms.size() + 1> open;  // one per form, and od -c's last
  const auto close = [&](block& b) {
    if (b.start != std::string_view::npos && b.bytes.size() >= 8 && secretBytes(std::move(b.bytes), r)) {
      out.emplace_back(b.start, b.end);
    }
    b = block{};
  };
  std::vector<std::string_view> tokens;
  std::string bytes;
  for (std::size_t at = 0; at < text.size() && r.budget > 0;) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, nl - at);
    const std::size_t next = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line of a dump quoted in a JSON document begins after its member's name.
    for (std::string_view opens : {"\": \"", "\":\""}) {
      if (const std::size_t key = line.find(opens); key != std::string_view::npos && key < kMemberNameMax) {
        at += key + opens.size();
        line.remove_prefix(key + opens.size());
        break;
      }
    }
    lineTokens(line, tokens);
    // hexdump's "*" stands for lines repeating the one before: the dump goes on.
    if (tokens.size() == 1 && tokens[0] == "*") {
      for (block& b : open) {
        if (b.start != std::string_view::npos) b.end = at + line.size();
      }
      at = next;
      continue;
    }
    bool lone = false;
    const std::size_t skip = offsetTokens(tokens, lone);
    for (std::size_t f = 0; f <= kDumpForms.size(); ++f) {
      bytes.clear();
      bool one = false;
      if (f == kDumpForms.size()) {
        one = charsLine(line, bytes);
      } else {
        std::size_t i = skip;
        while (i < tokens.size() && dumpToken(tokens[i], kDumpForms[f], bytes)) ++i;
        // What follows the bytes is the dump's column of characters.
        one = lone || i > skip;
      }
      block& b = open[f];
      if (!one) {
        close(b);
        continue;
      }
      if (b.start == std::string_view::npos) b.start = at;
      b.end = at + line.size();
      if (b.bytes.size() < kRunMaxBytes) b.bytes += bytes;
    }
    at = next;
  }
  for (block& b : open) close(b);
}

bool urlByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%+=&:/?#@!$'()*,;").find(c) != std::string_view::npos;
}

// Percent-escaped runs (`jq -r @uri`, a URL's query): each run of URL bytes holding an escape,
// decoded.
void findEscapes(std::string_view text, reading& r, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  std::size_t searched = 0;
  for (std::size_t pct = text.find('%'); pct != std::string_view::npos && r.budget > 0; pct = text.find('%', searched)) {
    std::size_t start = pct, end = pct;
    while (start > searched && urlByte(text[start - 1])) --start;
    while (end < text.size() && urlByte(text[end])) ++end;
    searched = end + 1;
    if (searched > text.size()) searched = text.size();
    const std::string_view run = text.substr(start, std::min(end - start, kRunMaxBytes));
    std::string decoded;
    std::size_t escapes = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (run[i] == '%' && i + 2 < run.size() && hexValue(run[i + 1]) >= 0 && hexValue(run[i + 2]) >= 0) {
        decoded += static_cast<char>(hexValue(run[i + 1]) * 16 + hexValue(run[i + 2]));
        i += 2;
        ++escapes;
      } else {
        decoded += run[i] == '+' ? ' ' : run[i];
      }
    }
    // A run whose secret shows as written is the table's as it stands (a URL's password); one
    // of no text once decoded ("%DB_PASSWORD%", a reference of cmd's) holds no escapes.
    if (escapes == 0 || decoded.size() < 8 || !base::ValidUTF8(decoded) || !r.Take(decoded.size()) ||
        base::HoldsSecret(run)) {
      continue;
    }
    if (secretText(decoded, r)) out.emplace_back(start, end);
    if (end >= text.size()) break;
  }
}

// Wide text as a command printed it, NUL bytes and all (`iconv -t UTF-16 .env`): each stretch in
// which every byte is NUL or beside one, read as its ASCII.
void findWide(std::string_view text, reading& r, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  for (std::size_t nul = text.find('\0'); nul != std::string_view::npos && r.budget > 0;) {
    std::size_t start = nul > 0 ? nul - 1 : 0;
    std::size_t end = nul;
    while (end < text.size() && (text[end] == '\0' || (end + 1 < text.size() && text[end + 1] == '\0') ||
                                 (end > 0 && text[end - 1] == '\0'))) {
      ++end;
    }
    const std::string narrow = narrowed(text.substr(start, std::min(end - start, 2 * kRunMaxBytes)));
    if (narrow.size() >= 8 && r.Take(narrow.size()) && secretText(narrow, r)) out.emplace_back(start, end);
    nul = end < text.size() ? text.find('\0', end) : std::string_view::npos;
  }
}

// A column of short lines of one width (`base64 -w3`, `base32 -w1`, `fold -w3`, `split -b 4`),
// at most this wide and at least this many lines, is read as the one line it was cut from.
constexpr std::size_t kColumnWidthMax = 15;
constexpr std::size_t kColumnLinesMin = 4;

bool base64Byte(char c) { return base64Value(c) >= 0 || c == '='; }

void findColumns(std::string_view text, reading& r, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  std::size_t start = 0, width = 0, lines = 0;
  std::string joined;
  const auto close = [&](std::size_t end) {
    if (lines >= kColumnLinesMin && joined.size() >= 16 && r.Take(joined.size())) {
      const bool encoded = std::all_of(joined.begin(), joined.end(), base64Byte);
      if (secretText(joined, r) || (encoded && joined.size() >= 24 && secretRun(joined, r))) out.emplace_back(start, end);
    }
    lines = width = 0;
    joined.clear();
  };
  for (std::size_t at = 0; at < text.size() && r.budget > 0;) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line of the column's width goes on it; a shorter one is its last.
    if (lines > 0 && line.size() == width && joined.size() < kRunMaxBytes) {
      joined += line;
      ++lines;
    } else {
      if (lines > 0 && !line.empty() && line.size() < width) {
        joined += line;
        ++lines;
        close(nl);
        at = nl + 1;
        continue;
      }
      close(at > 0 ? at - 1 : 0);
      if (!line.empty() && line.size() <= kColumnWidthMax) {
        start = at;
        width = line.size();
        lines = 1;
        joined.assign(line);
      }
    }
    at = nl + 1;
  }
  close(text.size());
}

// Lines whose every second byte is a blank (`sed 's/./& /g'`), read without them.
void findSpaced(std::string_view text, reading& r, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  std::size_t start = 0;
  std::string joined;
  const auto close = [&](std::size_t end) {
    if (joined.size() >= 8 && r.Take(joined.size()) && secretText(joined, r)) out.emplace_back(start, end);
    joined.clear();
  };
  for (std::size_t at = 0; at < text.size() && r.budget > 0;) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool spaced = line.size() >= 8;
    for (std::size_t i = 1; spaced && i < line.size(); i += 2) spaced = line[i] == ' ';
    if (spaced && line.find_first_not_of(' ') != std::string_view::npos && joined.size() < kRunMaxBytes) {
      if (joined.empty()) start = at;
      for (std::size_t i = 0; i < line.size(); i += 2) joined += line[i];
      joined += '\n';
    } else {
      close(at > 0 ? at - 1 : 0);
    }
    at = nl + 1;
  }
  close(text.size());
}

void findRuns(std::string_view text, reading& r, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  static const RE2* runs = base::CompileBytePattern(kRunPattern).release();
  const std::size_t first = out.size();
  findDumps(text, r, out);
  const std::size_t dumps = out.size();
  base::ForEachRegexMatch(*runs, text, [&](std::size_t start, std::span<const std::string_view> g) {
    if (r.budget == 0) return;
    std::string_view run = g[0];
    const bool in_dump = std::any_of(out.begin() + static_cast<std::ptrdiff_t>(first),
                                     out.begin() + static_cast<std::ptrdiff_t>(dumps),
                                     [&](const auto& d) { return d.first <= start && start + run.size() <= d.second; });
    if (in_dump) return;
    // Wrapped base64 ends at its line's end: a word the next line begins with ("server.key") is
    // not its last piece.
    const std::size_t after = start + run.size();
    if (const std::size_t nl = run.rfind('\n'); nl != std::string_view::npos && nl + 1 < run.size() &&
                                                 after < text.size() &&
                                                 std::string_view(" \t\r\n\"',;").find(text[after]) == std::string_view::npos) {
      run = run.substr(0, nl);
    }
    while (!run.empty() && (run.back() == '\n' || run.back() == '\r')) run.remove_suffix(1);
    if (secretRun(run, r)) out.emplace_back(start, start + run.size());
  });
  findColumns(text, r, out);
  if (text.find(" ") != std::string_view::npos) findSpaced(text, r, out);
  if (text.find('%') != std::string_view::npos) findEscapes(text, r, out);
  if (text.find('\0') != std::string_view::npos) findWide(text, r, out);
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> EncodedSecretRuns(std::string_view text) {
  reading r;
  std::vector<std::pair<std::size_t, std::size_t>> found;
  // What a command printed, quoted inside a JSON string (a tool's document of its output): its
  // lines are read as lines, each escaped line end standing where it was ("\n" as "\r\n").
  std::string lines;
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const bool json = (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) ||
                    text.find("\": \"") != std::string_view::npos || text.find("\":\"") != std::string_view::npos;
  if (json && text.find("\\n") != std::string_view::npos) {
    lines.assign(text);
    for (std::size_t at = 0; at + 1 < lines.size(); ++at) {
      if (lines[at] != '\\') continue;
      if (lines[at + 1] == 'n') {
        lines[at] = '\r';
        lines[at + 1] = '\n';
      }
      ++at;  // an escaped byte, "\\" too, is passed whole
    }
    text = lines;
  }
  findRuns(text, r, found);
  if (found.size() < 2) return found;
  // One run of overlapping ones.
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& f : found) {
    if (!out.empty() && f.first < out.back().second) {
      out.back().second = std::max(out.back().second, f.second);
    } else {
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace molvek::piiredact
