// Text primitives of memory learning: normalisation and lower-casing that stored semantic
// keys, suppressions and digests depend on byte for byte, the word test and the secret
// screens (certain, and what may be a secret), the owner's sentence, the value digest,
// transcript joining and the masking of quoted text and code in the owner's words. All are
// pure functions.
//
//   valueDigest("  Dark Mode ") == valueDigest("dark mode")
//   looksSecret("token: abc")   // true
//   ownerSentence("Remember: Use tabs.") == "use tabs"
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/learning_records.h"

namespace re2 {
class RE2;
}

namespace molvek::memory {

// The Unicode White_Space characters.
bool isLearningSpace(char32_t c);
// Letters, marks, decimal digits, connector punctuation, letter numbers, other alphabetic
// characters, U+200C and U+200D.
bool isUnicodeWord(char32_t c);
bool isCased(char32_t c);
bool isCaseIgnorable(char32_t c);

// The text's white-space runs collapsed to one space, trimmed, then legacyLower.
std::string normalizeLearningText(std::string_view text);
// normalizeLearningText without the lower-casing.
std::string collapseLearningSpace(std::string_view text);
// Full lower-casing as stored records expect: ASCII only maps A-Z; otherwise U+0130 becomes
// "i" and U+0307, a capital sigma becomes final sigma at the end of a word, every other
// character takes its simple lower-case mapping and invalid bytes become U+FFFD.
std::string legacyLower(std::string_view text);

struct secretPattern {
  std::shared_ptr<const re2::RE2> re;
  bool lead = false;   // the character before a match must not be a word character
  bool trail = false;  // the character after a match must not be a word character
  // A secret told in words ("my password is x"), which an ordinary sentence may also match
  // ("the password is required"): it waits for the owner rather than being refused.
  bool told = false;
};

// The patterns, built once.
const std::vector<secretPattern>& secretPatterns();
// Leftmost-first search; a match that fails a boundary test is retried one character after
// its start.
bool matches(const secretPattern& p, std::string_view text);
// Some pattern of the table matches, in table order, or a payment card number stands in the
// text; in the text as written, with its invisible and no-break characters removed, or as a
// reader sees it (compatibility forms folded by NFKC, dash look-alikes read as hyphens).
bool looksLikeCredential(std::string_view text);
// looksLikeCredential, a word naming a secret with its value ("my pwd is hunter2", "the door
// code is 4921", "mein Passwort ist hunter22"), or a secret's shape standing anywhere (a social
// security number, a long run of letters and digits mixed like a key): what a memory must never
// keep. A version, a date or a plain word after a name such as "pin" or "key" is none of these.
bool looksSecret(std::string_view text);
// A word naming a credential thing stands in the text, whole (a password, PIN, code, key, token,
// secret, login, account, wifi, code word, phrase, combination, a word or number, and what
// security questions ask about: a pet, a school, a mother's maiden name, a street; from a declared
// table in the languages the attribute table reads and a few more, each form listed): what it
// names may be a secret even where no value follows it that looksSecret knows.
bool namesSecretKind(std::string_view text);
// A word naming a credential thing that the text tells as that thing's value: a sure name
// anywhere (a password, a passphrase, a security question); an ambiguous one ("key", "code",
// "word", "pet", "street") standing before a link in what the text is about ("the office wifi
// is ...", "my first pet was called ..."), beside another name ("door code") or bare before the
// last word ("vault kissakala"), or in where the owner was born or grew up. A number names a
// secret only with a code's digits ("My favourite number is 482"), a word only told bare. A fact
// that only shares a word with a secret's name ("I use SSH keys for GitHub", "I live on Elm
// Street", "My favourite number is 7") tells none.
bool tellsSecretKind(std::string_view text);
// The key's words read as a statement is (kOrdinaryNamings apply: "sort_json_keys"): a sure name,
// or an ambiguous one the statement does not itself name and so was not judged with.
bool keyTellsSecretKind(std::string_view key, std::string_view statement);
// The four ways a text tells a secret, which the owner is told when it waits: it holds a value of a
// secret's shape (an issuer's key, a card number, a long mix of letters and digits, a word drawn in
// two scripts); it states a value after a secret's name (a password, PIN, passcode, passphrase,
// combination, recovery or backup code, a login or a wifi); it tells a value as something typed or
// used to sign in, unlock or get in ("I use sunflower42 everywhere online", "my laptop opens when I
// type kissakala"); or it answers a common security question (a mother's maiden name, a first pet's,
// school's, street's, car's or teacher's name, the town of birth).
enum class secretTelling { kNone, kShape, kNamed, kTyped, kSecurityAnswer };
secretTelling howTellsSecret(std::string_view text);
// The reason code a waiting proposal carries for it ("MEMORY_PROPOSE_SECRET_SHAPE",
// "MEMORY_PROPOSE_SECRET_NAMED", "MEMORY_PROPOSE_SECRET_TYPED", "MEMORY_PROPOSE_SECURITY_ANSWER"),
// empty for none.
std::string_view secretTellingReason(secretTelling t);
// What a statement committed alone may not be: a text that tells a secret (howTellsSecret).
bool mayTellSecret(std::string_view text);
// mayTellSecret of a value alone: a word with a few digits ("john2doe99") takes its name from the
// sentence it stands in, which is judged with it, so here it passes.
bool valueMayTellSecret(std::string_view value);
// None of the semantic key, value and statement looks secret.
bool passesSecretScreen(const memoryCandidateDraft& d);
bool passesSecretScreen(const memoryCandidate& c);

// A secret beyond doubt: a pattern of the table other than a secret told in words, or a
// payment card number, in any spelling looksLikeCredential reads. What is refused outright.
bool certainlySecret(std::string_view text);
// Every value in the text has a shape known to be ordinary: a word of letters ("e-mail",
// "Node.js", "--force", "C++"), numbers of at most three digits together, a quantity ("7pm",
// "16GB", "50%"), a version ("3.12", "v1.26.4"), a date or a time of day. A code, a run of
// letters and digits, a long hexadecimal value, an address or digits of another script may be
// a secret; a secret of letters alone cannot be told from a word, nor a word that mixes ASCII
// letters with letters drawn like them from another script ("lоgin"). Without handles, a name of
// letters with a few digits ("john2doe99", "hunter22") is not ordinary either. A telephone number
// in its international form ("+351 912 345 678") is ordinary where the text names a telephone, or
// everywhere with phones (a value alone, whose sentence is judged apart).
bool onlyOrdinaryValues(std::string_view text, bool handles = true, bool phones = false);
// A semantic key whose parts between underscores are words or hold at most three digits in
// all, or one the learning rules make themselves ("note_" and 12, "scoped_" and 64 hexadecimal
// digits, a manual key).
bool ordinaryKey(std::string_view key);
// A key of the shape the learning rules make ("note_" and 12, "scoped_" and 64 hexadecimal
// digits); one a caller gives in that shape is the store's only when the store holds it.
bool madeKeyShape(std::string_view key);
// What may be a secret: looksSecret, a word naming a secret, or a value of a shape not known
// to be ordinary. Such a text waits for the owner.
bool mayBeSecret(std::string_view text);
// The text read as one sentence of the owner's: trimmed, white space collapsed, without a
// leading request to remember it ("Remember:", "Kindly note that", "Merk dir bitte, dass", "记住";
// leadsWithRememberRequest) and without its final stop, its first letter lower-cased. Nothing for
// more than one sentence or line, a question, or nothing left.
std::optional<std::string> ownerSentence(std::string_view text);
// The owner's sentence states a fact, whatever it is about: it opens as a statement ("My mother is
// a nurse", "Prefiero tabs", "Call me Ana", "Моя мама живёт в Казани") or, in Japanese, ends as
// one, not as an imperative or an order for this turn; or it ships a version ("Deploy the image
// tag 1.4.2-alpine"). Whether it tells a secret is howTellsSecret's question, not this one's.
bool statesOwnersFact(std::string_view sentence);
// The sentence is a standing rule: it opens as one ("Always ...", "Never ...", "Use ..."), and its
// values are ordinary without a name with digits in them (what a rule tells to use may be a
// password: "always use hunter22").
bool statesStandingRule(std::string_view sentence);
// The text opens with a request to remember, note or not forget what follows, however it is
// worded: courtesies around the request ("Kindly", "Can you please", "bitte"), the request itself
// ("remember", "note", "don't forget", "merk dir", "lembra-te") and the word that leads its clause
// ("that", "dass", "de que"), or one of ownerSentence's table.
bool leadsWithRememberRequest(std::string_view text);
// The value, normalised and without a final stop, stands in the sentence as written there,
// whole words at its ASCII edges.
bool partOfSentence(std::string_view value, std::string_view sentence);

// The sentence negates something (a word of a declared table: "not", "never", "nunca", "不")
// and the value carries no negation: a value kept without it says the opposite.
bool dropsNegation(std::string_view value, std::string_view sentence);

// FNV-1a 64 of normalizeLearningText(value), 16 lower-case hexadecimal digits.
std::string valueDigest(std::string_view value);
std::string sha256HexBytes(std::string_view bytes);

// The contents of the messages whose role is listed, in transcript order, joined with "\n".
std::string joinTranscript(const memoryLearningCaptureRequest& req, const std::vector<transcriptRole>& roles);
// A copy of the same length with code fences, inline code and quoted spans blanked to
// spaces (line feeds kept).
std::u32string maskQuotedAndCode(std::u32string_view text);
// The owner's own messages of the task, masked, joined and normalised.
std::string maskedCurrentUserText(const memoryLearningCaptureRequest& req);
// The owner's own messages of the task joined and normalised, a quote or code kept where the
// owner wrote it inside a line of their own words ('Always write "TODO(ana)" in todo comments.'),
// and masked on a line that holds nothing else (another's words, a pasted text).
std::string ownersQuotingUserText(const memoryLearningCaptureRequest& req);

// Decoding with one U+FFFD per invalid byte, and back.
std::u32string decodeCodePoints(std::string_view text);
std::string encodeCodePoints(std::u32string_view cps);

}  // namespace molvek::memory
