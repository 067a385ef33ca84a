/*
 * Replaces secrets and personal data in text with placeholders and later puts the originals back.
 * Redact joins three searches: secretSpans for secrets by form, AddKnown for learnt values by
 * their exact bytes, collectSpans for personal data outside both. It then writes the result in one
 * pass from left to right. tokenFor records each numbered token with its original, and restoring
 * looks tokens up there, so it needs the Redactor that redacted. While learning_ is set, text
 * passes unchanged and only values and taken tokens are gathered, so learning comes first. The
 * form cache is shared behind a mutex; a Redactor's own maps take no lock.
 */
#include "internal/piiredact/redactor.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/held_secrets.h"
#include "internal/base/json_writer.h"
#include "internal/base/secret_forms.h"
#include "internal/base/secret_mask.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/base/re2_match.h"
#include "internal/piiredact/encoded_runs.h"
#include "internal/piiredact/key_material.h"

namespace molvek::piiredact {
namespace {

// Stands in for rows whose pattern alone decides, since collectSpans calls validate without a null
// test.
bool always(std::string_view) { return true; }

// One kind of personal data: a match of re counts once it passes the boundary test, if asked for,
// and validate. The two views must outlive the table, which string literals do.
struct rule {
  std::unique_ptr<RE2> re;
  std::string_view kind;
  std::string_view placeholder;
  bool (*validate)(std::string_view);
  bool digitBoundary;
};

// Every pattern is ASCII, so byte-wise matching finds what UTF-8 matching finds and also walks
// through invalid UTF-8.
std::unique_ptr<RE2> Compile(std::string_view pattern) { return base::CompileBytePattern(pattern); }

// The order of the rows is their priority, since collectSpans keeps what an earlier row took. An
// 18-digit ID number whose digits also pass the Luhn sum is therefore an id_card, not a bank_card.
// The table is built once and not freed.
const std::vector<rule>& Rules() {
  static const std::vector<rule>* rules = [] {
    auto* v = new std::vector<rule>();
    auto add = [&](std::string_view pattern, std::string_view kind, std::string_view placeholder,
                   bool (*validate)(std::string_view), bool boundary) {
      v->push_back(rule{Compile(pattern), kind, placeholder, validate, boundary});
    };
    // Secrets are not rows of this table: the secret table finds them (secretSpans).
    add(R"([1-9][0-9]{5}(?:19|20)[0-9]{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12][0-9]|3[01])[0-9]{3}[0-9Xx])", "id_card",
        "[id_card]", validIDCard, true);
    // In a run of 20 digits the match takes 19 and the boundary test rejects it, so no piece of a
    // longer number passes for a card.
    add(R"([0-9]{13,19})", "bank_card", "[bank_card]", luhnValid, true);
    add(R"((?:\+?86[ -]?)?1[3-9][0-9]{9})", "phone", "[phone]", always, true);
    // No boundary test here: a digit right after the last label would otherwise let the whole
    // address through.
    add(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "email", "[email]", always, false);
    add(R"((?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(?:\.(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3})",
        "IP", "[IP]", always, true);
    return v;
  }();
  return *rules;
}

// Matches the shape of a token, issued or not, so callers still look each match up in toOriginal_.
// A kind missing from this alternation would give tokens that can't be restored, and the kinds go
// in unquoted, so they must hold no regex metacharacters. Plain placeholders such as "[phone]"
// lack the number and do not match.
const RE2& RestorePattern() {
  static const RE2* re = [] {
    std::string kinds = "email|phone|id_card|bank_card|IP|secret";
    for (std::string_view kind : base::SecretKinds()) kinds += "|" + std::string(kind);
    return Compile(R"(\[(?:)" + kinds + R"()_[0-9]+\])").release();
  }();
  return *re;
}

// A value as it stands inside a JSON string.
std::string JSONEscaped(std::string_view value) {
  std::string quoted = base::QuoteJSON(value);
  // The outer quotes come off because the token being replaced already stands between quotes of
  // its own.
  return quoted.substr(1, quoted.size() - 2);
}

// A variable set to nothing still counts as set. The view points into the environment itself, so
// it must be used before the variable is changed.
bool Env(std::string_view name, std::string_view& out) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return false;
  out = v;
  return true;
}

}  // namespace

// Settings, when given, decide alone, and the environment is not read, even if they switch
// redaction off. Without them the environment must switch it on.
Resolution Resolve(const Config* settings) {
  if (settings != nullptr) {
    if (!settings->Enabled) return {};
    return {settings->Mode.value_or(ModePlaceholder), true};
  }
  std::string_view on;
  // The comparison is exact, so "TRUE" or "yes" leaves redaction off.
  if (!Env(kRedactEnv, on) || (on != "1" && on != "on" && on != "true")) return {};
  std::string_view mode;
  const bool reversible = Env(kRedactModeEnv, mode) && (mode == "reversible" || mode == "pseudonymize");
  // An unset or unknown mode falls back to the placeholders that can't be undone for personal
  // data.
  return {reversible ? ModePseudonymize : ModePlaceholder, true};
}

// Independent of the locale. Bytes of 0x80 and above are not alphanumeric, so a number written
// directly against Chinese text still has its boundary.
bool isASCIIAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The start and the end of the text count as boundaries.
bool nonAlnumBoundaries(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && isASCIIAlnum(static_cast<unsigned char>(text[start - 1]))) return false;
  if (end < text.size() && isASCIIAlnum(static_cast<unsigned char>(text[end]))) return false;
  return true;
}

// Checks the last character against a weighted sum of the first 17 digits, which weeds out most
// other 18-digit numbers the pattern lets in.
bool validIDCard(std::string_view text) {
  if (text.size() != 18) return false;
  static constexpr std::array<int, 17> kWeights = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr std::string_view kCheck = "10X98765432";
  int sum = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    sum += (c - '0') * kWeights[i];
  }
  char last = text[17];
  if (last == 'x') last = 'X';
  // A sum of 13 leaves 2, and kCheck[2] is 'X', so such a number must end in X. A lower-case x was
  // raised above to compare equal.
  return last == kCheck[sum % 11];
}

// Luhn's sum, taken from the right with every second digit doubled. For "59": 9 stays, 5 doubles
// to 10 and becomes 1, and the sum of 10 is valid. An empty string would pass too; the pattern's
// 13-digit minimum rules it out.
bool luhnValid(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it < '0' || *it > '9') return false;
    int d = *it - '0';
    if (twice) {
      d *= 2;
      // Subtracting 9 equals adding the two digits: 14 becomes 5, as 1 + 4 does.
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// Returns spans in text order that do not overlap. Rules run one after another over the whole
// text, so an earlier rule wins even over a match that begins further left.
std::vector<span> collectSpans(std::string_view text) {
  // Accepted spans by start offset, with their end and rule.
  std::map<std::size_t, std::pair<std::size_t, const rule*>> accepted;
  // Accepted spans are disjoint, so looking at the two neighbours is enough. With [5, 10)
  // accepted, [8, 12) overlaps through the one before it, while [10, 12) is free, as ends are
  // exclusive.
  auto overlaps = [&](std::size_t start, std::size_t end) {
    auto next = accepted.lower_bound(start);
    if (next != accepted.end() && next->first < end) return true;
    return next != accepted.begin() && std::prev(next)->second.first > start;
  };
  const re2::StringPiece input(text.data(), text.size());
  for (const rule& r : Rules()) {
    std::size_t pos = 0;
    re2::StringPiece m;
    while (pos <= text.size() && r.re->Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
      const std::size_t end = start + m.size();
      // The search moves on past a match even if it is rejected below; an empty match would move
      // it one byte, so the loop must end.
      pos = end > start ? end : end + 1;
      // The match is made on the whole text rather than a slice, so the bytes on either side can
      // be seen here.
      if (r.digitBoundary && !nonAlnumBoundaries(text, start, end)) continue;
      if (!r.validate(text.substr(start, end - start))) continue;
      if (overlaps(start, end)) continue;
      accepted.emplace(start, std::pair(end, &r));
    }
  }
  std::vector<span> out;
  out.reserve(accepted.size());
  for (const auto& [start, v] : accepted) out.push_back(span{start, v.first, v.second->kind, v.second->placeholder});
  return out;
}

namespace {

// The secret forms of the large texts redacted lately, by their digest: a conversation's every
// request carries the messages of the one before, unchanged, and reads each again only once.
// A text below kCachedMin is read again; past kCachedMax texts the oldest is forgotten.
constexpr std::size_t kCachedMin = 4096;
constexpr std::size_t kCachedMax = 8192;

// A finding that takes in what it overlaps: none when one finding holds it whole, else one
// finding of kind over it and every finding it overlaps, so that no part of it leaves beside
// their placeholders.
void Absorb(std::vector<base::SecretFinding>& found, std::size_t start, std::size_t end, std::string_view kind) {
  // One finding must cover the run alone; two that cover it between them do not count, and are
  // merged below.
  const auto within = [&](const base::SecretFinding& f) { return f.offset <= start && end <= f.offset + f.length; };
  if (std::any_of(found.begin(), found.end(), within)) return;
  const auto overlapping = [&](const base::SecretFinding& f) { return f.offset < end && start < f.offset + f.length; };
  // With findings at [10, 20) and [30, 40), a run at [15, 35) grows to [10, 40) and replaces both.
  // As overlapping reads start and end by reference, the erase below uses the grown range. This
  // relies on the findings being disjoint beforehand.
  for (const base::SecretFinding& f : found) {
    if (!overlapping(f)) continue;
    start = std::min(start, f.offset);
    end = std::max(end, f.offset + f.length);
  }
  std::erase_if(found, overlapping);
  found.push_back(base::SecretFinding{start, end - start, kind});
}

// The secret forms of text, the key material no frame marks, and the encoded runs whose bytes
// hold a secret.
std::vector<base::SecretFinding> FormsAndEncodings(std::string_view text) {
  // Each step sees the result of the one before: an encoded run lying wholly inside key material
  // stays "private_key", and one that only overlaps it makes a single "encoded_secret" over both.
  std::vector<base::SecretFinding> found = base::FindSecrets(text);
  for (const auto& [start, end] : KeyMaterialRuns(text)) Absorb(found, start, end, "private_key");
  for (const auto& [start, end] : EncodedSecretRuns(text)) Absorb(found, start, end, "encoded_secret");
  // Absorb appends at the end, so text order has to be restored.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  return found;
}

// Keeps findings by the SHA-256 of their text, not the text itself; offsets hold for any text of
// the same bytes. entries_ and order_ carry the same keys, and mu_ guards both. Each entry holds
// the iterator of its node in order_, so a hit is moved without a search.
class formCache {
 public:
  std::vector<base::SecretFinding> Find(std::string_view text) {
    if (text.size() < kCachedMin) return FormsAndEncodings(text);
    const base::Sha256Digest digest = base::Sha256(text);
    std::string key(reinterpret_cast<const char*>(digest.data()), digest.size());
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) {
        // Splicing moves the node to the recent end and leaves the stored iterator valid.
        order_.splice(order_.end(), order_, it->second.second);
        return it->second.first;
      }
    }
    // The scan runs without the lock, so a long text does not hold up other threads. Two threads
    // may then scan the same text at once.
    std::vector<base::SecretFinding> found = FormsAndEncodings(text);
    std::lock_guard<std::mutex> lock(mu_);
    // Another thread may have stored this text meanwhile. Going on would put its key into order_
    // twice with a single entry behind it.
    if (entries_.contains(key)) return found;
    order_.push_back(key);
    entries_.emplace(std::move(key), std::pair(found, std::prev(order_.end())));
    // Each insertion adds one entry, so dropping one keeps the bound. The entry is erased first
    // because the key is read from the node that pop_front destroys.
    if (entries_.size() > kCachedMax) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    return found;
  }

 private:
  std::mutex mu_;
  std::list<std::string> order_;  // least recently used first
  std::unordered_map<std::string, std::pair<std::vector<base::SecretFinding>, std::list<std::string>::iterator>> entries_;
};

// One cache for the whole process, deliberately not destroyed, so it stays usable while static
// objects are torn down at exit.
std::vector<base::SecretFinding> CachedForms(std::string_view text) {
  static formCache* cache = new formCache();
  return cache->Find(text);
}

}  // namespace

// Held secrets are searched on every call and stay out of the cache. They are accepted first, so
// where a form's finding overlaps one, the held secret's span and kind stand.
std::vector<span> secretSpans(std::string_view text) {
  std::vector<base::SecretFinding> found = base::FindHeldSecrets(text);
  std::vector<base::SecretFinding> forms = CachedForms(text);
  if (found.empty() && forms.empty()) return {};
  std::map<std::size_t, std::pair<std::size_t, std::string_view>> accepted;
  for (const auto* list : {&found, &forms}) {
    for (const base::SecretFinding& f : *list) {
      const std::size_t start = f.offset, end = f.offset + f.length;
      auto next = accepted.lower_bound(start);
      if (next != accepted.end() && next->first < end) continue;
      if (next != accepted.begin() && std::prev(next)->second.first > start) continue;
      accepted.emplace(start, std::pair(end, f.kind));
    }
  }
  std::vector<span> out;
  out.reserve(accepted.size());
  for (const auto& [start, v] : accepted) out.push_back(span{start, v.first, v.second, "[secret]"});
  return out;
}

Redactor New(Mode mode) { return Redactor(mode); }

// One value keeps one token for the life of the object, whatever kind it is found as later, so
// equal values stay recognizable as equal in the redacted text.
const std::string& Redactor::tokenFor(std::string_view kind, std::string_view value) {
  const std::string key(value);
  if (auto it = tokenByOrg_.find(key); it != tokenByOrg_.end()) return it->second;
  int& counter = counters_[std::string(kind)];
  // Numbers seen in the text during learning are passed over: if it already contained "[email_1]",
  // the first address found becomes "[email_2]", and restoring leaves the old one alone.
  std::string token = base::Sprintf("[%s_%d]", kind, ++counter);
  while (taken_.contains(token)) token = base::Sprintf("[%s_%d]", kind, ++counter);
  const bool secret = std::find(base::SecretKinds().begin(), base::SecretKinds().end(), kind) != base::SecretKinds().end();
  // The flag lets restoring tell secrets from personal data by token alone. This entry must be
  // made before the next line moves the token away.
  toOriginal_.emplace(token, original{key, secret});
  return tokenByOrg_.emplace(key, std::move(token)).first->second;
}

// Redact yields nothing when there is nothing to replace and also while learning, and in both
// cases the text is returned as it came.
std::string Redactor::RedactText(std::string_view text) { return Redact(text, personal_).value_or(std::string(text)); }

std::string Redactor::RedactSecrets(std::string_view text) { return Redact(text, false).value_or(std::string(text)); }

namespace {

// A secret learnt is looked for alone only when it cannot be an ordinary word: eight bytes or
// more, and, shorter than sixteen, not inside a longer run of letters and digits.
constexpr std::size_t kKnownMin = 8;
constexpr std::size_t kKnownAnywhere = 16;

}  // namespace

// Takes a value the caller names as secret. Without the trim, a value read with its line end would
// be found only where the same line end follows it.
void Redactor::Know(std::string_view value, std::string_view kind) {
  value = base::TrimSpace(value);
  if (value.size() < kKnownMin || base::BelowSecretFloor(value)) return;
  Learn(value, kind);
}

// A secret learnt is known as it is and in the forms a command prints it in: base64 at each
// alignment, hex, percent-encoded, JSON-escaped.
void Redactor::Learn(std::string_view value, std::string_view kind) {
  // A value already known leaves the compiled pattern in place. The length floor for the value
  // itself is the caller's to check; Know and Redact both do.
  if (!known_.emplace(std::string(value), kind).second) return;
  for (std::string& form : base::EncodedFormsOf(value)) {
    if (form.size() >= kKnownMin) known_.emplace(std::move(form), kind);
  }
  // The pattern is rebuilt at the next AddKnown, so learning many values in a row costs one
  // compilation.
  knownPattern_.reset();
}

// Adds the places where learnt values stand literally, leaving spans sorted and free of overlaps
// if they came in so.
void Redactor::AddKnown(std::string_view text, std::vector<span>& spans) {
  if (known_.empty()) return;
  // Every value at once, the longest first where two begin alike.
  if (!knownPattern_) {
    std::vector<std::string_view> values;
    values.reserve(known_.size());
    for (const auto& [value, kind] : known_) values.push_back(value);
    // The alternation takes the first alternative that fits, so a value that is the beginning of
    // another must come after it.
    std::stable_sort(values.begin(), values.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string pattern;
    for (std::string_view v : values) {
      if (!pattern.empty()) pattern += '|';
      pattern += RE2::QuoteMeta(re2::StringPiece(v.data(), v.size()));
    }
    knownPattern_ = Compile(pattern);
  }
  std::vector<span> found;
  auto add = [&](std::size_t at, std::string_view value, std::string_view kind) {
    const std::size_t end = at + value.size();
    // An eight-byte value such as "hunter22" is not taken inside "xhunter22y"; from sixteen bytes
    // on the neighbours no longer matter.
    if (value.size() < kKnownAnywhere && !nonAlnumBoundaries(text, at, end)) return;
    found.push_back(span{at, end, kind, "[secret]"});
  };
  if (knownPattern_->ok()) {
    base::ForEachRegexMatch(*knownPattern_, text, [&](std::size_t at, std::span<const std::string_view> g) {
      if (auto it = known_.find(g[0]); it != known_.end()) add(at, g[0], it->second);
    });
  } else {
    // With very many values the pattern can exceed RE2's memory limit and fail to compile. Each
    // value is then searched for by itself; the overlapping hits this can give are sorted out
    // below.
    for (const auto& [value, kind] : known_) {
      for (std::size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
        add(at, value, kind);
      }
    }
  }
  if (found.empty()) return;
  // The longest first; what overlaps a form's finding or a longer one is dropped.
  std::stable_sort(found.begin(), found.end(), [](const span& a, const span& b) { return a.end - a.start > b.end - b.start; });
  for (const span& f : found) {
    const bool overlaps = std::any_of(spans.begin(), spans.end(), [&](const span& s) { return f.start < s.end && s.start < f.end; });
    if (!overlaps) spans.push_back(f);
  }
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.start < b.start; });
}

// Whether two paths may name one file: equal, or one the tail of the other at a slash.
// "/a/b/c.txt" and "b/c.txt" agree, "/a/xb/c.txt" and "b/c.txt" do not. Two absolute paths must be
// equal.
bool SamePlace(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (b.empty()) return false;
  if (a == b) return true;
  if (a.starts_with('/') && b.starts_with('/')) return false;
  // Paths of equal length that differ already fail ends_with, so the index after it can't fall
  // below zero.
  return a.ends_with(b) && a[a.size() - b.size() - 1] == '/';
}

// Records where a value was seen, from the origin currently set in from_owner_ and from_. With
// neither set nothing is recorded, and GoesBack then refuses the value.
void Redactor::NoteOrigin(std::string_view value) {
  if (!from_owner_ && from_.empty()) return;
  auto it = origins_.find(value);
  if (it == origins_.end()) it = origins_.emplace(std::string(value), origin{}).first;
  // Once seen from the owner, a value stays the owner's, whatever source shows it later.
  it->second.owner = it->second.owner || from_owner_;
  for (const std::string& p : from_) {
    if (std::find(it->second.places.begin(), it->second.places.end(), p) == it->second.places.end()) {
      it->second.places.push_back(p);
    }
  }
}

// A value without a recorded origin does not go back; one from the owner goes anywhere; any other
// needs one of places to match one it came from.
bool Redactor::GoesBack(const std::string& value, const std::vector<std::string>& places) const {
  auto it = origins_.find(value);
  if (it == origins_.end()) return false;
  if (it->second.owner) return true;
  for (const std::string& from : it->second.places) {
    for (const std::string& to : places) {
      if (SamePlace(from, to)) return true;
    }
  }
  return false;
}

// Returns nothing if the text needs no change. Origins are noted in learning passes too, so
// RestoreToolInput can rely on them later.
std::optional<std::string> Redactor::Redact(std::string_view text, bool personal) {
  std::vector<span> secrets = secretSpans(text);
  for (const span& s : secrets) NoteOrigin(text.substr(s.start, s.end - s.start));
  if (learning_) {
    base::ForEachRegexMatch(RestorePattern(), text, [&](std::size_t, std::span<const std::string_view> g) {
      // Tokens already written in the text are reserved, so tokenFor won't issue them for
      // something else.
      taken_.emplace(g[0]);
    });
    for (const span& s : secrets) {
      // A word people also write as their own ("postgres") is a secret where it was found,
      // beside a secret's name or in a credential form, not wherever the word stands.
      const std::string_view value = text.substr(s.start, s.end - s.start);
      if (value.size() >= kKnownMin && !base::OrdinaryWord(value)) Learn(value, s.kind);
    }
    return std::nullopt;
  }
  const std::size_t formed = secrets.size();
  AddKnown(text, secrets);
  if (secrets.size() > formed) {
    // AddKnown sorts its additions in among the rest, so all spans are noted again; a repeat
    // changes nothing.
    for (const span& s : secrets) NoteOrigin(text.substr(s.start, s.end - s.start));
  }
  std::vector<span> spans;
  if (personal) {
    // Personal data inside a secret is the secret's.
    for (const span& p : collectSpans(text)) {
      const bool inside = std::any_of(secrets.begin(), secrets.end(),
                                      [&](const span& s) { return p.start < s.end && s.start < p.end; });
      if (!inside) spans.push_back(p);
    }
  }
  if (secrets.empty() && spans.empty()) return std::nullopt;
  const std::size_t personal_count = spans.size();
  spans.insert(spans.end(), secrets.begin(), secrets.end());
  std::vector<std::pair<const span*, bool>> ordered;
  ordered.reserve(spans.size());
  // Personal spans lie before personal_count and secrets after it, which is how the flag is told.
  // The pointers stay valid because spans no longer grows.
  for (std::size_t i = 0; i < spans.size(); ++i) ordered.emplace_back(&spans[i], i >= personal_count);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first->start < b.first->start; });
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [s, secret] : ordered) {
    out.append(text.substr(at, s->start - at));
    // A secret gets a numbered token in both modes, so it can be restored even when personal data
    // is replaced for good.
    if (secret || mode_ == ModePseudonymize) {
      out += tokenFor(s->kind, text.substr(s->start, s->end - s->start));
    } else {
      out += s->placeholder;
    }
    at = s->end;
  }
  out.append(text.substr(at));
  return out;
}

// Swaps issued tokens for their originals: all of them with kAll, otherwise secrets alone.
// Restored values are not searched again, so a value that itself looks like a token stays as it
// is.
std::string Redactor::RestoreText(std::string_view text, Restoring which) const {
  if (toOriginal_.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos < text.size() && RestorePattern().Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    const std::size_t end = start + m.size();
    pos = end;
    auto it = toOriginal_.find(std::string_view(m.data(), m.size()));
    // Skipping leaves at where it was, so this token is copied unchanged with the text around it.
    if (it == toOriginal_.end() || (which != Restoring::kAll && !it->second.secret)) continue;
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(at, start - at));
    out += which == Restoring::kSecretsInJSON ? JSONEscaped(it->second.value) : it->second.value;
    at = end;
  }
  // A replacement moves at past its token, so zero means there was none.
  if (at == 0) return std::string(text);
  out.append(text.substr(at));
  return out;
}

// Restores into raw JSON, hence the escaping. Personal data goes back without conditions; a secret
// goes back only if the input is not outward and GoesBack allows one of places.
std::string Redactor::RestoreToolInput(std::string_view text, const std::vector<std::string>& places, bool outward) const {
  if (toOriginal_.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  base::ForEachRegexMatch(RestorePattern(), text, [&](std::size_t start, std::span<const std::string_view> g) {
    auto it = toOriginal_.find(g[0]);
    if (it == toOriginal_.end() || (it->second.secret && (outward || !GoesBack(it->second.value, places)))) return;
    out.append(text.substr(at, start - at));
    out += JSONEscaped(it->second.value);
    at = start + g[0].size();
  });
  if (at == 0) return std::string(text);
  out.append(text.substr(at));
  return out;
}

// Offset of the first token this object issued, or npos. Text that merely has a token's shape is
// stepped over.
std::size_t Redactor::FirstPlaceholder(std::string_view text) const {
  if (toOriginal_.empty()) return std::string_view::npos;
  std::size_t first = std::string_view::npos;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  for (std::size_t pos = 0; pos < text.size() && RestorePattern().Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
    const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    if (toOriginal_.contains(std::string_view(m.data(), m.size()))) {
      first = start;
      break;
    }
    pos = start + m.size();
  }
  return first;
}

// Lists the issued tokens, with personal ones included only for kAll, matching what RestoreText
// would replace for the same argument.
std::vector<std::string> Redactor::Tokens(Restoring which) const {
  std::vector<std::string> out;
  out.reserve(toOriginal_.size());
  for (const auto& [token, value] : toOriginal_) {
    if (which == Restoring::kAll || value.secret) out.push_back(token);
  }
  return out;
}

}  // namespace molvek::piiredact
