#include "internal/base/held_secrets.h"


#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "internal/base/http_common.h"
#include "internal/base/json_writer.h"
#include "internal/base/sha256.h"
#include "internal/base/secret_mask.h"

namespace molvek::base {
namespace {

using digest = std::array<unsigned char, 32>;

// The most digests kept: a vault holds tens of secrets, not thousands.
constexpr std::size_t kHeldMax = 4096;
constexpr std::size_t kHeldMinBytes = 8;
// The leading bytes of a form kept to find it: a candidate is then proved by its digest.
constexpr std::size_t kLead = 8;

// One form a held value may be written in: its leading bytes, its length and its digest.
struct heldForm {
  std::uint64_t lead = 0;
  std::size_t length = 0;
  digest d{};
};

struct heldRecord {
  std::mutex mu;
  std::set<digest> known;
  std::deque<digest> order;
  std::map<digest, std::vector<heldForm>> forms;  // by the value's digest
  // The forms by their leading bytes, and a filter of those, so a text is walked once.
  std::unordered_map<std::uint64_t, std::vector<heldForm>> by_lead;
  std::unique_ptr<std::bitset<1 << 16>> filter = std::make_unique<std::bitset<1 << 16>>();
};

heldRecord& Record() {
  static heldRecord* r = new heldRecord();  // never destroyed: children start until exit
  return *r;
}

bool Digest(std::string_view value, digest& out) {
  out = Sha256(value);
  return true;
}

std::uint64_t LeadOf(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::size_t FilterSlot(std::uint64_t lead) { return static_cast<std::size_t>((lead * 0x9E3779B97F4A7C15ull) >> 48); }

// The base64 characters that only value's bytes decide when it stands at offset `align` (0 to 2)
// of a longer encoded run.
std::string Base64Within(std::string_view value, int align, bool url_safe) {
  static constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string_view alphabet = url_safe ? kURL : kStd;
  std::string bytes(static_cast<std::size_t>(align), '\0');
  bytes.append(value);
  bytes.append(2, '\0');
  std::string all;
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) all += alphabet[(n >> shift) & 63];
  }
  const std::size_t first = (8 * static_cast<std::size_t>(align) + 5) / 6;
  const std::size_t end = 8 * (static_cast<std::size_t>(align) + value.size()) / 6;
  return end > first && end <= all.size() ? all.substr(first, end - first) : std::string();
}

std::string Hex(std::string_view value, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::vector<std::string> EncodedFormsOf(std::string_view value) {
  std::vector<std::string> forms{std::string(value)};
  for (int align = 0; align < 3; ++align) {
    forms.push_back(Base64Within(value, align, false));
    forms.push_back(Base64Within(value, align, true));
  }
  forms.push_back(Hex(value, false));
  forms.push_back(Hex(value, true));
  forms.push_back(QueryEscape(value));
  forms.push_back(PathEscape(value));
  std::string json = QuoteJSON(value);
  forms.push_back(json.substr(1, json.size() - 2));
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  std::erase_if(forms, [](const std::string& f) { return f.size() < kLead; });
  return forms;
}

namespace {

// A value that is no secret wherever else it stands: a placeholder, a number or a date, an
// address with nothing secret in it.
bool WorthFinding(std::string_view value) {
  if (BelowSecretFloor(value)) return false;
  if (value.find_first_not_of("0123456789.,:+-_ TZ") == std::string_view::npos) return false;
  return !(AddressLike(value) && MaskedAddress(value) == value);
}

void IndexForms(heldRecord& r) {
  r.by_lead.clear();
  r.filter->reset();
  for (const auto& [value, forms] : r.forms) {
    for (const heldForm& f : forms) {
      r.by_lead[f.lead].push_back(f);
      r.filter->set(FilterSlot(f.lead));
    }
  }
}

}  // namespace

void NoteHeldSecret(std::string_view value) {
  if (value.size() < kHeldMinBytes) return;
  digest d{};
  if (!Digest(value, d)) return;
  std::vector<heldForm> forms;
  if (WorthFinding(value)) {
    for (const std::string& form : EncodedFormsOf(value)) {
      heldForm f;
      f.lead = LeadOf(form.data());
      f.length = form.size();
      if (!Digest(form, f.d)) return;
      forms.push_back(f);
    }
  }
  heldRecord& r = Record();
  std::lock_guard lock(r.mu);
  if (!r.known.insert(d).second) return;
  r.order.push_back(d);
  bool evicted = false;
  if (r.order.size() > kHeldMax) {
    r.known.erase(r.order.front());
    evicted = r.forms.erase(r.order.front()) > 0;
    r.order.pop_front();
  }
  if (!forms.empty()) {
    for (const heldForm& f : forms) {
      r.by_lead[f.lead].push_back(f);
      r.filter->set(FilterSlot(f.lead));
    }
    r.forms.emplace(d, std::move(forms));
  }
  if (evicted) IndexForms(r);
}

bool IsHeldSecret(std::string_view value) {
  if (value.size() < kHeldMinBytes) return false;
  digest d{};
  if (!Digest(value, d)) return false;
  heldRecord& r = Record();
  std::lock_guard lock(r.mu);
  return r.known.contains(d);
}

std::vector<SecretFinding> FindHeldSecrets(std::string_view text) {
  std::vector<SecretFinding> out;
  heldRecord& r = Record();
  std::lock_guard lock(r.mu);
  if (r.by_lead.empty() || text.size() < kLead) return out;
  for (std::size_t i = 0; i + kLead <= text.size();) {
    const std::uint64_t lead = LeadOf(text.data() + i);
    std::size_t found = 0;
    if (r.filter->test(FilterSlot(lead))) {
      if (auto it = r.by_lead.find(lead); it != r.by_lead.end()) {
        // The longest form that stands here.
        for (const heldForm& f : it->second) {
          if (f.length <= found || f.length > text.size() - i) continue;
          digest d{};
          if (Digest(text.substr(i, f.length), d) && d == f.d) found = f.length;
        }
      }
    }
    if (found == 0) {
      ++i;
      continue;
    }
    out.push_back(SecretFinding{i, found, "held_secret"});
    i += found;
  }
  return out;
}

}  // namespace molvek::base
