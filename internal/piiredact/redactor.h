// Finds secrets and personal data in text and replaces each finding by a placeholder before the
// text leaves for a model provider.
//
//   Redactor r = New(ModePseudonymize);
//   r.RedactText("mail a@b.io or c@d.io, again a@b.io")  -> "mail [email_1] or [email_2], again [email_1]"
//   r.RestoreText("wrote to [email_2]")                  -> "wrote to c@d.io"
//
// In ModePlaceholder every finding becomes its kind's fixed placeholder ("[email]") and nothing
// can be put back. A Redactor belongs to one request and one thread; its numbers mean nothing
// to any other redactor.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace molvek::piiredact {

enum Mode : int {
  ModePlaceholder = 0,   // fixed placeholder per kind, irreversible
  ModePseudonymize = 1,  // numbered placeholders, reversible by the same redactor
};

// The redaction settings of one model call.
struct Config {
  bool Enabled = false;
  std::optional<piiredact::Mode> Mode;  // absent means ModePlaceholder

  friend bool operator==(const Config&, const Config&) = default;
};

inline constexpr std::string_view kRedactEnv = "MOLVEK_PII_REDACT";
inline constexpr std::string_view kRedactModeEnv = "MOLVEK_PII_REDACT_MODE";

struct Resolution {
  piiredact::Mode Mode = ModePlaceholder;
  bool On = false;
};

// Present settings decide alone; without them $MOLVEK_PII_REDACT ("1", "on" or "true",
// exactly) switches redaction on and $MOLVEK_PII_REDACT_MODE ("reversible" or
// "pseudonymize") picks the numbered placeholders.
Resolution Resolve(const Config* settings);
inline Resolution Resolve(const std::optional<Config>& settings) {
  return Resolve(settings ? &*settings : nullptr);
}

// One finding: byte offsets into the text (end exclusive), its kind and fixed placeholder.
struct span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view kind;
  std::string_view placeholder;

  friend bool operator==(const span&, const span&) = default;
};

// The findings of every rule, earlier rules first: a later candidate that overlaps an
// accepted one is dropped whole. Sorted by start.
std::vector<span> collectSpans(std::string_view text);

class Redactor {
 public:
  explicit Redactor(piiredact::Mode mode) : mode_(mode) {}

  piiredact::Mode mode() const { return mode_; }

  std::string RedactText(std::string_view text);
  // This redactor's numbered placeholders put back; any other bracketed text stays.
  std::string RestoreText(std::string_view text) const;
  // Every numbered placeholder issued, in byte order ("[email_10]" before "[email_2]").
  std::vector<std::string> Tokens() const;
  bool Issued() const { return !toOriginal_.empty(); }

  // The placeholder of a value: the one it already has, else the kind's next number.
  const std::string& tokenFor(std::string_view kind, std::string_view value);

 private:
  piiredact::Mode mode_;
  std::unordered_map<std::string, int> counters_;
  std::unordered_map<std::string, std::string> tokenByOrg_;
  std::map<std::string, std::string, std::less<>> toOriginal_;
};

Redactor New(Mode mode);

// GB 11643-1999 check: 18 bytes whose last character ("x" read as "X") is the MOD 11-2 check
// character of the first 17 digits.
bool validIDCard(std::string_view text);
// ISO/IEC 7812-1 Luhn check; a byte that is no digit fails.
bool luhnValid(std::string_view digits);
bool isASCIIAlnum(unsigned char c);
// Neither the byte before start nor the byte at end is an ASCII letter or digit.
bool nonAlnumBoundaries(std::string_view text, std::size_t start, std::size_t end);

}  // namespace molvek::piiredact
