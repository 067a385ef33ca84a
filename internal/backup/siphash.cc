/*
 * Turns paths into hexadecimal names through one keyless hash. A workspace path is first reduced
 * to its joined components and a length checksum, while a file path is only lower-cased and closed
 * with a marker byte. Nothing is kept between calls, so equal input bytes give equal names.
 */
#include "internal/backup/siphash.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::backup {
namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void Compress(std::uint64_t m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
};

// Shifting byte by byte gives the same value on any host byte order and alignment. n must be at
// most 8; 0 yields 0.
std::uint64_t LoadLE(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash13(std::string_view data) {
  SipState s;  // key words zero: the constants stand as they are
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.Compress(LoadLE(p + i, 8));
  // Runs even without tail bytes. At most 7 remain, leaving the top byte free for the length
  // modulo 256: 13 bytes give five tail bytes and 13 << 56.
  s.Compress(LoadLE(p + whole, n - whole) | (std::uint64_t{n & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string legacyPathBytes(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  std::uint64_t chunk_bits = 0;
  std::size_t start = 0;
  bool after_sep = false;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view comp = path.substr(start, end - start);
    if (!comp.empty() && !(after_sep && comp == ".")) {
      out.append(comp);
      // Keeps component boundaries in the hash: "ab/c" and "a/bc" both append "abc", but end with
      // top bytes 0x60 and 0x90.
      chunk_bits = std::rotr(chunk_bits + comp.size(), 2);
    }
    if (end == path.size()) break;
    start = end + 1;
    after_sep = true;
  }
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((chunk_bits >> (8 * i)) & 0xff));
  return out;
}

std::string hex16(std::uint64_t v) { return base::Sprintf("%016x", v); }

std::string hex(std::uint64_t v) { return base::Sprintf("%x", v); }

std::string workspaceHash(std::string_view path) { return hex16(siphash13(legacyPathBytes(path))); }

// Slashes and "." components stay in the input, so "/a//b" and "/a/b" are hashed as different
// texts.
std::string pathHash(std::string_view path) {
  std::string bytes = base::ToLower(path);
  bytes.push_back(static_cast<char>(0xff));
  return hex(siphash13(bytes));
}

}  // namespace molvek::backup
