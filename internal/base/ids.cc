#include "internal/base/ids.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>

#include "internal/base/format.h"

namespace molvek::base {

namespace {

bool KernelRandom(unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The kernel's generator first: it is what OpenSSL seeds from, and asking OpenSSL would set
// up its whole library (configuration, providers) in a process that may never need TLS.
bool SourceRandom(unsigned char* p, std::size_t n) {
  if (KernelRandom(p, n)) return true;
  return n <= static_cast<std::size_t>(INT_MAX) && RAND_bytes(p, static_cast<int>(n)) == 1;
}

// Bumped in a forked child, whose copy of a thread's pool must not repeat the parent's bytes.
std::atomic<std::uint64_t> forkGeneration{0};

// Small draws (an id per HTTP request) come from a per-thread pool filled in blocks: a call
// to the generator for each costs more than the request itself under load.
// Each byte is handed out once, so the draws are as unpredictable as the source.
struct RandomPool {
  static constexpr std::size_t kSize = 512;
  unsigned char bytes[kSize];
  std::size_t used = kSize;
  std::uint64_t generation = 0;
};

bool FillRandom(unsigned char* p, std::size_t n) {
  if (n == 0) return true;
  if (n > 64) return SourceRandom(p, n);
  static const bool registered = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); }) == 0;
  }();
  if (!registered) return SourceRandom(p, n);
  thread_local RandomPool pool;
  const std::uint64_t gen = forkGeneration.load(std::memory_order_relaxed);
  if (pool.generation != gen) {
    OPENSSL_cleanse(pool.bytes, RandomPool::kSize);
    pool.used = RandomPool::kSize;
    pool.generation = gen;
  }
  if (RandomPool::kSize - pool.used < n) {
    if (!SourceRandom(pool.bytes, RandomPool::kSize)) return SourceRandom(p, n);
    pool.used = 0;
  }
  std::memcpy(p, pool.bytes + pool.used, n);
  OPENSSL_cleanse(pool.bytes + pool.used, n);
  pool.used += n;
  return true;
}

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (!FillRandom(reinterpret_cast<unsigned char*>(out.data()), n)) {
    return Unexpected(Errorf("random source unavailable"));
  }
  return out;
}

void HexLowerInto(char* out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xf];
  }
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  HexLowerInto(out.data(), bytes);
  return out;
}

std::string Fnv1a64Hex(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char b : bytes) h = (h ^ static_cast<unsigned char>(b)) * 1099511628211ull;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kDigits[h & 0xf];
  return out;
}

std::string NewID(std::string_view prefix, std::size_t hex_digits) {
  std::string out(prefix);
  out.push_back('-');
  auto bytes = RandomBytes((hex_digits + 1) / 2);
  if (!bytes) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    out += std::to_string(ns.count());
    return out;
  }
  out += HexLower(*bytes).substr(0, hex_digits);
  return out;
}

std::string NewUUIDv4() {
  unsigned char b[16];
  if (!FillRandom(b, sizeof(b))) {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::mt19937_64 gen(now ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL));
    for (unsigned char& c : b) c = static_cast<unsigned char>(gen());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex = HexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof(b)));
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

}  // namespace molvek::base
