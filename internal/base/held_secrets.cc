#include "internal/base/held_secrets.h"

#include <openssl/evp.h>

#include <array>
#include <deque>
#include <mutex>
#include <set>

namespace molvek::base {
namespace {

using digest = std::array<unsigned char, 32>;

// The most digests kept: a vault holds tens of secrets, not thousands.
constexpr std::size_t kHeldMax = 4096;
constexpr std::size_t kHeldMinBytes = 8;

struct heldRecord {
  std::mutex mu;
  std::set<digest> known;
  std::deque<digest> order;
};

heldRecord& Record() {
  static heldRecord* r = new heldRecord();  // never destroyed: children start until exit
  return *r;
}

bool Digest(std::string_view value, digest& out) {
  unsigned int n = 0;
  return EVP_Digest(value.data(), value.size(), out.data(), &n, EVP_sha256(), nullptr) == 1 && n == out.size();
}

}  // namespace

void NoteHeldSecret(std::string_view value) {
  if (value.size() < kHeldMinBytes) return;
  digest d{};
  if (!Digest(value, d)) return;
  heldRecord& r = Record();
  std::lock_guard lock(r.mu);
  if (!r.known.insert(d).second) return;
  r.order.push_back(d);
  if (r.order.size() > kHeldMax) {
    r.known.erase(r.order.front());
    r.order.pop_front();
  }
}

bool IsHeldSecret(std::string_view value) {
  if (value.size() < kHeldMinBytes) return false;
  digest d{};
  if (!Digest(value, d)) return false;
  heldRecord& r = Record();
  std::lock_guard lock(r.mu);
  return r.known.contains(d);
}

}  // namespace molvek::base
