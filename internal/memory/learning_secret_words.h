// What a value unlocks, read in the words people write: the names of what opens, signs in or pays
// in the most spoken languages, the phrases that tell a value as what a thing one signs in to
// wants, a recovery phrase's words, and a number split over several items. All are pure
// functions over text as the owner wrote it; each folds the text itself in a fold that keeps
// every script's own letters (the katakana long mark stays a letter: パスワード).
//
//   unlockingTelling("Moje heslo je slunecnice.")           // kNamed
//   unlockingTelling("The VPN at work wants bluemoon.")     // kTyped
//   unlockingTelling("My house number is 1024.")            // kNone
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/learning_text.h"

namespace molvek::memory {

// The kinds of what unlocks: a password (or passphrase), a PIN or access code, a one-time code,
// recovery words; and the words beside which a value is a code: a code word and a lock, door,
// safe, alarm, keypad or account.
enum class unlockKind { kPassword, kPin, kOneTime, kRecovery, kCode, kLock };
// How an entry stands in the folded words: at the start of a word with any ending ("jelsz" reads
// "jelszavam"), as a whole word, or anywhere in a word (compounds: "Bankpasswort"). An entry in a
// script written without spaces stands anywhere.
enum class unlockAt { kStart, kWhole, kInWord };
struct unlockName {
  std::string_view lang;
  unlockKind kind;
  std::string_view text;
  unlockAt where;
};
// The names of what unlocks, a row per language and kind (learning_unlock_names.cc).
std::span<const unlockName> unlockNamesByLanguage();

// The one fold the names and the sentence are both read in: letterKeepingFold, then case folded
// in full (ß as ss, final sigma as sigma), the marks on Latin, Greek, Cyrillic and Armenian
// letters dropped (İ as i, "contraseña" as "contrasena"), the letters no mark makes written as
// people type them ("ł" as "l", "ı" as "i", "ð" as "d"), and letters spelled out one by one
// ("p.a.s.s.w.o.r.d", "p a s s w o r d") joined into their word; digits and letters of a script
// written without spaces stand apart as words.
std::string unlockFold(std::string_view text);

// The text with the namings of ordinary things that hold a secret's word ("password manager",
// "Passwortmanager", "密码学", "암호화폐", "ο ταχυδρομικός μου κώδικας") each written as a plain
// word: what a secret's name in them names is no secret.
std::string withoutOrdinaryNamings(std::string_view text);

// The word after a link names a state or a setting, not a value ("written", "German", "open").
bool namesAState(std::string_view word);

// The English word list of the common recovery phrase standard (BIP-39), sorted.
std::span<const std::string_view> recoveryWordList();

// The text in its compatibility forms folded (NFKC: full-width letters, ligatures, circled and
// styled letters become plain ones), with invisible format characters dropped when asked; invalid
// bytes become U+FFFD first, which the normaliser requires.
std::string compatibilityFolded(std::string_view text, bool drop_invisible);
// The Luhn check of a run of ASCII digits, as payment card numbers carry it.
bool luhnValid(std::string_view digits);

// The text lower-cased with white space collapsed, compatibility forms folded (NFKC) and the
// invisible characters dropped, every letter of every script kept as itself.
std::string letterKeepingFold(std::string_view text);

// How the text tells what unlocks, opens, signs in or pays:
// - kNamed: a name of such a value stands in it, in any of the languages the table reads (a
//   password, passcode, passphrase, PIN code, recovery or seed words, a security question; a word
//   ending in one, "Bankpasswort"), a code, PIN or combination of a lock, door, alarm, card,
//   account, device or service ("door code", "la combinación del candado", "Alarmcode"), a disk's
//   encryption told with its value, "the word is ..." in the common languages, or a card or
//   account named beside four digits or more;
// - kTyped: a value told as what a thing one signs in to or opens wants, asks for, opens on or is
//   set to ("The VPN at work wants bluemoon", "My luggage lock is set to 007");
// - kShape: twelve or more words of the recovery word list in a row;
// - kNone otherwise. A number alone tells none of these.
secretTelling unlockingTelling(std::string_view text);

// Twelve or more words of the recovery word list in a row (numbering and punctuation between
// them do not count), in the lower-cased text.
bool holdsRecoveryPhrase(std::string_view lower);

// The values, in order, hold the parts of one number that is a secret together: two to four
// neighbouring values written as a card's parts (groups of four digits, the last of one to four)
// join into a payment card number (13 to 19 digits passing the Luhn check) or an account number
// in the IBAN form.
bool splitsSecretNumber(std::span<const std::string> values);
// The runs of a text's numbers written as a card's parts, in order, each ended by a word or a
// clause's mark ("first 4111 1111, then 1111 1111" holds two).
std::vector<std::string> numberRuns(std::string_view text);

}  // namespace molvek::memory
