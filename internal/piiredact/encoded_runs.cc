#include "internal/piiredact/encoded_runs.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "internal/base/re2_match.h"
#include "internal/base/secret_forms.h"

namespace molvek::piiredact {
namespace {

// A run worth decoding: base64 of at least 24 bytes, its lines (as `base64` wraps them at 76, or
// hex as `xxd -p` wraps it at 60) one run. A run of hex digits alone is read as hex.
constexpr std::string_view kRunPattern =
    R"re((?m)(?:[A-Za-z0-9+/]{16,}(?:\r?\n|$))+[A-Za-z0-9+/]*={0,2}|[A-Za-z0-9+/]{24,}={0,2})re";

bool hexRun(std::string_view run) {
  std::size_t digits = 0;
  for (char c : run) {
    if (c == '\n' || c == '\r') continue;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    ++digits;
  }
  return digits % 2 == 0;
}
// The decoded text of one run is read up to this much.
constexpr std::size_t kRunMaxBytes = 1 << 20;

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

std::string fromBase64(std::string_view run) {
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (char c : run) {
    const int v = base64Value(c);
    if (v < 0) continue;  // line breaks and padding
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xff);
      if (out.size() >= kRunMaxBytes) break;
    }
  }
  return out;
}

int hexValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

std::string fromHex(std::string_view run) {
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
      if (out.size() >= kRunMaxBytes) break;
    }
  }
  return out;
}

// A gzip stream inflated, at most kRunMaxBytes of it; empty when it is none.
std::string inflated(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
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

// Text, not binary (an image, a hash, key material is the table's by its own forms): nearly every
// byte printable or a blank.
bool readsAsText(std::string_view s) {
  if (s.size() < 8) return false;
  std::size_t plain = 0;
  for (unsigned char c : s) plain += (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t' || c >= 0x80;
  return plain * 20 >= s.size() * 19;
}

// One line of a dump in xxd's own layout ("00000010: 5244 3d27 456e  RD='En") or hexdump -C's
// ("00000010  52 44 3d 27  45 6e  |RD='En|"): an offset, groups of hex digits, and a column of one
// character a byte. Its bytes appended to out; false, out as it was, when the line is not one.
bool dumpLine(std::string_view line, std::string& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t at = 0;
  while (at < line.size() && hexValue(line[at]) >= 0) ++at;
  if (at < 4 || at > 16) return false;
  const bool xxd = line.substr(at).starts_with(": ");
  if (!xxd && !line.substr(at).starts_with("  ")) return false;
  at += 2;
  const std::size_t before = out.size();
  // xxd's groups end at two blanks; hexdump's bytes, two blanks in their middle, at its bar.
  while (at + 1 < line.size() && (xxd ? !(line[at] == ' ' && line[at + 1] == ' ') : line[at] != '|')) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    const int high = hexValue(line[at]), low = hexValue(line[at + 1]);
    if (high < 0 || low < 0) break;
    out += static_cast<char>(high * 16 + low);
    at += 2;
  }
  const std::size_t bytes = out.size() - before;
  bool column = false;
  if (bytes > 0 && xxd) {
    // Blanks, then the column, as long as the line has bytes.
    column = at + 1 < line.size() && line.size() >= at + 2 + bytes;
    for (std::size_t i = at; column && i < line.size() - bytes; ++i) column = line[i] == ' ';
  } else if (bytes > 0) {
    column = at < line.size() && line[at] == '|' && line.size() == at + bytes + 2 && line.back() == '|';
  }
  if (!column) out.resize(before);
  return column;
}

// The dumps in text (dumpLine), as [start, end) with their bytes: consecutive lines of one,
// each dump decoded up to kRunMaxBytes.
std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> dumpBlocks(std::string_view text) {
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> out;
  bool open = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, nl - at);
    std::string bytes;
    const bool one = line.size() >= 14 && hexValue(line[0]) >= 0 && dumpLine(line, bytes);
    if (one && open && out.back().second.size() < kRunMaxBytes) {
      out.back().first.second = at + line.size();
      out.back().second += bytes;
    } else if (one) {
      out.push_back({{at, at + line.size()}, std::move(bytes)});
    }
    open = one;
    at = nl + 1;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> EncodedSecretRuns(std::string_view text) {
  static const RE2* runs = base::CompileBytePattern(kRunPattern).release();
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t budget = kEncodedMaxBytes;
  // A dump (xxd's own layout, hexdump -C) is read whole: its column of characters shows the text
  // it holds cut into lines, so the dump leaves as one run.
  const auto blocks = dumpBlocks(text);
  for (const auto& [span, bytes] : blocks) {
    if (budget == 0) break;
    const std::string_view decoded = std::string_view(bytes).substr(0, std::min(bytes.size(), budget));
    budget -= decoded.size();
    if (readsAsText(decoded) && base::HoldsSecret(decoded)) out.push_back(span);
  }
  const std::size_t dumps = out.size();
  base::ForEachRegexMatch(*runs, text, [&](std::size_t start, std::span<const std::string_view> g) {
    if (budget == 0) return;
    std::string_view run = g[0];
    const bool in_dump = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(dumps), [&](const auto& d) {
      return start < d.second && d.first < start + run.size();
    });
    if (in_dump) return;
    while (!run.empty() && (run.back() == '\n' || run.back() == '\r')) run.remove_suffix(1);
    std::string decoded = hexRun(run) ? fromHex(run) : fromBase64(run);
    if (decoded.size() >= 2 && static_cast<unsigned char>(decoded[0]) == 0x1f &&
        static_cast<unsigned char>(decoded[1]) == 0x8b) {
      decoded = inflated(decoded);
    }
    decoded.resize(std::min(decoded.size(), budget));
    budget -= decoded.size();
    if (!readsAsText(decoded) || !base::HoldsSecret(decoded)) return;
    out.emplace_back(start, start + run.size());
  });
  if (dumps > 0) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace molvek::piiredact
