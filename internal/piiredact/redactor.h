// Finds secrets and personal data in text and replaces each finding by a placeholder before the
// text leaves for a model provider.
//
//   Redactor r = New(ModePseudonymize);
//   r.RedactText("mail a@b.io or c@d.io, again a@b.io")  -> "mail [email_1] or [email_2], again [email_1]"
//   r.RestoreText("wrote to [email_2]")                  -> "wrote to c@d.io"
//   r.RedactText("GITHUB_TOKEN=ghp_...")                 -> "GITHUB_TOKEN=[github_token_1]"
//
// Secrets (the forms of base::FindSecrets and the values the vault holds, base::FindHeldSecrets)
// are always redacted, each to a numbered placeholder of its kind that the same redactor can put
// back, whatever the mode and even with personal data off: a model that edits a file holding a key
// writes the key back. Personal data follows the mode: in ModePlaceholder every finding becomes its
// kind's fixed placeholder ("[email]") and nothing can be put back. A Redactor belongs to one
// request and one thread; its numbers mean nothing to any other redactor.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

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

// The findings of every rule of personal data, earlier rules first: a later candidate that
// overlaps an accepted one is dropped whole. Sorted by start.
std::vector<span> collectSpans(std::string_view text);
// The secrets in text: the vault's values first, then the forms of base::FindSecrets, none
// overlapping another. Sorted by start.
std::vector<span> secretSpans(std::string_view text);

// Which placeholders a restoration puts back.
enum class Restoring {
  kAll,            // every numbered placeholder
  kSecrets,        // only those of secrets (thinking text, which is never redacted of personal data)
  kSecretsInJSON,  // only those of secrets, each value escaped as inside a JSON string
};

class Redactor {
 public:
  // personal: whether personal data is redacted at all (secrets always are).
  explicit Redactor(piiredact::Mode mode, bool personal = true) : mode_(mode), personal_(personal) {}

  piiredact::Mode mode() const { return mode_; }
  bool personal() const { return personal_; }

  // Secrets, and personal data when it is on.
  std::string RedactText(std::string_view text);
  // Secrets alone.
  std::string RedactSecrets(std::string_view text);
  // The same, or nothing when the text stays as it is: a long text is then not copied.
  std::optional<std::string> RedactTextIfChanged(std::string_view text) { return Redact(text, personal_); }
  std::optional<std::string> RedactSecretsIfChanged(std::string_view text) { return Redact(text, false); }
  // This redactor's numbered placeholders put back; any other bracketed text stays.
  std::string RestoreText(std::string_view text, Restoring which = Restoring::kAll) const;
  // A tool call's input (its JSON as written, keys too) with its placeholders put back, each
  // value escaped as inside a JSON string: personal data always, a secret only where it goes back
  // to where it came from, a call naming one of its places (From), or one the owner gave; into a
  // call that sends its input to a third party (outward: a search's query, a fetch's URL), none.
  std::string RestoreToolInput(std::string_view text, const std::vector<std::string>& places, bool outward = false) const;
  // Where the first placeholder this redactor issued begins in text; npos when none does.
  std::size_t FirstPlaceholder(std::string_view text) const;
  // Every numbered placeholder issued (of secrets alone with kSecrets), in byte order
  // ("[email_10]" before "[email_2]").
  std::vector<std::string> Tokens(Restoring which = Restoring::kAll) const;
  bool Issued() const { return !toOriginal_.empty(); }

  // The placeholder of a value: the one it already has, else the kind's next number.
  const std::string& tokenFor(std::string_view kind, std::string_view value);

  // While learning, redaction only notes the secrets it finds and changes nothing: a secret found
  // in one text by its form (a URL's password) is then redacted in every other text of the same
  // request where it stands alone (an edit's old text, a command's output), before or after.
  void Learning(bool on) { learning_ = on; }
  // A secret known without a form (the credential the call itself carries): redacted wherever it
  // stands as the secrets learnt are. A value too short or too common to be told from a word is not.
  void Know(std::string_view value, std::string_view kind);

  // Where the texts redacted from now on came from: the places (files) a tool call read, whose
  // result they are, or the owner (the caller's prompt and message), whose secrets go back
  // anywhere. A text of neither (the model's own) adds no place.
  void From(std::vector<std::string> places, bool owner = false) {
    from_ = std::move(places);
    from_owner_ = owner;
  }
  // The folder a tool call's relative names are resolved against (the run's), for the places of
  // the calls of the reply too; empty when not known.
  void InFolder(std::string folder) { folder_ = std::move(folder); }
  const std::string& Folder() const { return folder_; }

 private:
  std::optional<std::string> Redact(std::string_view text, bool personal);
  // The places in text of the secrets learnt, of any form.
  void AddKnown(std::string_view text, std::vector<span>& spans);
  void Learn(std::string_view value, std::string_view kind);

  piiredact::Mode mode_;
  bool personal_;
  bool learning_ = false;
  std::map<std::string, std::string_view, std::less<>> known_;  // a secret learnt, its kind
  std::shared_ptr<const re2::RE2> knownPattern_;                 // every value of known_, made when first needed
  // Placeholders the request's own texts already hold as written (a test file quoting one): never
  // issued, so what the model writes of them stays as written.
  std::set<std::string, std::less<>> taken_;
  std::unordered_map<std::string, int> counters_;
  std::unordered_map<std::string, std::string> tokenByOrg_;
  struct original {
    std::string value;
    bool secret = false;
  };
  std::map<std::string, original, std::less<>> toOriginal_;
  // Where each secret redacted came from.
  struct origin {
    bool owner = false;
    std::vector<std::string> places;
  };
  void NoteOrigin(std::string_view value);
  bool GoesBack(const std::string& value, const std::vector<std::string>& places) const;
  std::map<std::string, origin, std::less<>> origins_;
  std::vector<std::string> from_;
  bool from_owner_ = false;
  std::string folder_;
};

// Whether two names of a file may name the same one: equal, or, when one is relative (its folder
// not known), one ends with the other after a "/" (".env" and "/work/app/.env"). Two absolute
// names are the same only when equal.
bool SamePlace(std::string_view a, std::string_view b);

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
