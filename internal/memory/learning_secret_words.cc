#include "internal/memory/learning_secret_words.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/base/utf8.h"

namespace molvek::memory {

namespace unlockwords {

// How a name stands in a text: at the start of a word with any ending ("jelsz" reads "jelszavam"),
// as a whole word, or anywhere in a word (the languages that write compounds: "Bankpasswort",
// "bankwachtwoord"). A name in a script written without spaces stands anywhere.
enum class at { kStart, kWhole, kInWord };
struct name {
  std::string_view text;
  at where;
};

// The names of a value that unlocks, opens, signs in or pays, by language: a password, passcode,
// passphrase, PIN code, access or security code, recovery or seed words, a security question.
// Written lower-case; a name of several words is those words in a row.
constexpr name kUnlockNames[] = {
    // English, and the Pidgin and Filipino that write it so
    {"password", at::kStart}, {"passwd", at::kWhole}, {"passw0rd", at::kStart}, {"p@ssword", at::kStart},
    {"p@ssw0rd", at::kStart}, {"pa55word", at::kStart}, {"p4ssword", at::kStart}, {"passwrd", at::kStart},
    {"pword", at::kWhole}, {"pw", at::kWhole}, {"passphrase", at::kStart}, {"passcode", at::kStart},
    {"pass code", at::kStart}, {"pin code", at::kStart}, {"pincode", at::kInWord}, {"pin number", at::kStart},
    {"security code", at::kStart}, {"access code", at::kStart}, {"unlock code", at::kStart},
    {"unlock pattern", at::kStart}, {"recovery phrase", at::kStart}, {"recovery words", at::kWhole},
    {"recovery seed", at::kStart}, {"seed phrase", at::kStart}, {"seed words", at::kWhole},
    {"mnemonic phrase", at::kStart}, {"backup phrase", at::kStart}, {"wallet words", at::kWhole},
    {"secret phrase", at::kStart}, {"security question", at::kStart}, {"security answer", at::kStart},
    {"secret question", at::kStart}, {"safe word", at::kStart}, {"code word", at::kStart}, {"2fa backup", at::kStart},
    {"2fa code", at::kStart}, {"2fa recovery", at::kStart}, {"backup code", at::kStart}, {"otp", at::kWhole},
    // German, Dutch, the Nordic languages, Finnish, Hungarian
    {"passwort", at::kInWord}, {"kennwort", at::kInWord}, {"geheimzahl", at::kInWord},
    {"zugangscode", at::kInWord}, {"sicherheitsfrage", at::kInWord}, {"wiederherstellungsphrase", at::kInWord},
    {"wachtwoord", at::kInWord}, {"toegangscode", at::kInWord}, {"herstelzin", at::kInWord},
    {"beveiligingsvraag", at::kInWord}, {"lösenord", at::kInWord}, {"passord", at::kInWord},
    {"adgangskode", at::kInWord}, {"kodeord", at::kInWord}, {"salasan", at::kInWord},
    {"tunnusluku", at::kInWord}, {"tunnussana", at::kInWord}, {"jelsz", at::kInWord},
    {"biztonsági kérdés", at::kStart},
    // Spanish, Portuguese, French, Italian, Romanian
    {"contraseña", at::kStart}, {"contrasena", at::kStart}, {"clave de acceso", at::kStart},
    {"código de acceso", at::kStart}, {"código pin", at::kStart}, {"código de seguridad", at::kStart},
    {"frase de recuperación", at::kStart}, {"frase semilla", at::kStart}, {"pregunta de seguridad", at::kStart},
    {"senha", at::kStart}, {"palavra passe", at::kStart}, {"código de segurança", at::kStart},
    {"frase de recuperação", at::kStart}, {"pergunta de segurança", at::kStart}, {"mot de passe", at::kStart},
    {"mots de passe", at::kStart}, {"code secret", at::kStart}, {"code pin", at::kStart},
    {"code d accès", at::kStart}, {"phrase de récupération", at::kStart}, {"question de sécurité", at::kStart},
    {"phrase secrète", at::kStart}, {"codice di accesso", at::kStart}, {"codice pin", at::kStart},
    {"codice segreto", at::kStart}, {"parola d ordine", at::kStart}, {"frase di recupero", at::kStart},
    {"domanda di sicurezza", at::kStart}, {"parolă", at::kStart}, {"parola mea", at::kStart},
    // Slavic languages, Greek, Turkish
    {"hasł", at::kStart}, {"kod pin", at::kStart}, {"kod dostępu", at::kStart}, {"hesl", at::kStart},
    {"přístupový kód", at::kStart}, {"парол", at::kStart}, {"пин код", at::kStart}, {"пинкод", at::kStart},
    {"код доступа", at::kStart}, {"кодовое слово", at::kStart}, {"секретный вопрос", at::kStart},
    {"пін код", at::kStart}, {"κωδικ", at::kStart}, {"συνθηματικ", at::kStart}, {"şifre", at::kStart},
    {"parolam", at::kWhole}, {"parolası", at::kWhole}, {"parolan", at::kWhole}, {"parolanız", at::kWhole},
    // Indonesian and Malay, Javanese, Vietnamese, Swahili, Hausa
    {"kata sandi", at::kStart}, {"kata laluan", at::kStart}, {"kode pin", at::kStart}, {"sandi", at::kWhole},
    {"sandine", at::kWhole}, {"tembung sandhi", at::kStart}, {"mật khẩu", at::kStart}, {"mã pin", at::kStart},
    {"mã bảo mật", at::kStart}, {"nenosiri", at::kStart}, {"neno la siri", at::kStart},
    {"namba ya siri", at::kStart}, {"kalmar sirri", at::kStart}, {"lambar sirri", at::kStart},
    // Hindi, Marathi, Bengali, Punjabi, Gujarati, Telugu, Tamil, Kannada, Malayalam, Urdu
    {"पासवर्ड", at::kInWord}, {"कूटशब्द", at::kInWord}, {"संकेतशब्द", at::kInWord}, {"पिन कोड", at::kStart},
    {"পাসওয়ার্ড", at::kInWord}, {"ਪਾਸਵਰਡ", at::kInWord}, {"પાસવર્ડ", at::kInWord}, {"పాస్వర్డ్", at::kInWord},
    {"కడవుచ్చొల్", at::kInWord}, {"கடவுச்சொல்", at::kInWord}, {"ಪಾಸ್ವರ್ಡ್", at::kInWord}, {"പാസ്വേഡ്", at::kInWord},
    {"پاس ورڈ", at::kStart}, {"پاسورڈ", at::kStart},
    // Arabic, Persian
    {"كلمة المرور", at::kStart}, {"كلمة السر", at::kStart}, {"كلمة مرور", at::kStart}, {"كلمة سر", at::kStart},
    {"الرقم السري", at::kStart}, {"رمز المرور", at::kStart}, {"رمز عبور", at::kStart}, {"گذرواژه", at::kStart},
    {"کلمه عبور", at::kStart},
    // Chinese, Japanese, Korean, Thai (written without spaces)
    {"密码", at::kInWord}, {"密碼", at::kInWord}, {"口令", at::kInWord}, {"暗号", at::kInWord},
    {"助记词", at::kInWord}, {"助記詞", at::kInWord}, {"恢复短语", at::kInWord}, {"种子短语", at::kInWord},
    {"パスワード", at::kInWord}, {"暗証番号", at::kInWord}, {"合言葉", at::kInWord}, {"パスコード", at::kInWord},
    {"秘密の質問", at::kInWord}, {"비밀번호", at::kInWord}, {"암호", at::kInWord}, {"패스워드", at::kInWord},
    {"รหัสผ่าน", at::kInWord}, {"รหัส pin", at::kInWord},
};

// The words of a code, PIN or combination, and of what one opens, signs in to or pays with: a
// code word beside one of them ("door code", "the combination of the safe") names its value.
constexpr std::string_view kCodeWords[] = {
    "code", "codes", "pin", "pins", "combination", "combo", "kombination", "zahlenkombination", "código", "codigo",
    "combinación", "combinacion", "clave", "combinaison", "combinação", "codice", "combinazione", "combinatie",
    "kod", "kodu", "kodum", "szyfr", "kombinacja", "код", "комбинация", "шифр", "kode", "kombinasi", "mã",
    "koodi", "yhdistelmä", "kombinasyon", "κωδικός", "συνδυασμός", "رمز", "कोड", "পিন", "コード", "番号", "코드"};
constexpr std::string_view kLockThings[] = {
    "lock", "locks", "padlock", "door", "doors", "gate", "garage", "alarm", "safe", "vault", "locker", "card",
    "cards", "account", "device", "phone", "laptop", "computer", "tablet", "service", "bank", "app", "wifi",
    "router", "bike", "luggage", "suitcase", "building", "entry", "keypad", "atm", "debit", "credit", "sim",
    "schloss", "fahrradschloss", "zahlenschloss", "tür", "haustür", "tor", "alarmanlage", "tresor", "karte",
    "konto", "gerät", "handy", "koffer", "candado", "puerta", "alarma", "caja", "tarjeta", "cuenta", "teléfono",
    "móvil", "cadenas", "porte", "alarme", "coffre", "carte", "compte", "téléphone", "portable", "cadeado",
    "porta", "alarme", "cofre", "cartão", "conta", "telemóvel", "celular", "lucchetto", "allarme", "cassaforte",
    "carta", "conto", "telefono", "slot", "deur", "kluis", "kaart", "rekening", "zamek", "kłódka", "drzwi",
    "sejf", "karta", "karty", "konta", "telefonu", "замок", "замка", "дверь", "двери", "сигнализация", "сейф",
    "карта", "карты", "счёт", "счета", "телефон", "телефона", "kilit", "kapı", "kasa", "kart", "kartı", "hesap",
    "gembok", "pintu", "brankas", "kartu", "rekening", "ponsel"};
// Words that join a code word to what it opens ("the code of the gate", "der Code für die Tür").
constexpr std::string_view kCodeJoins[] = {
    "of", "to", "for", "on", "de", "del", "des", "du", "la", "el", "le", "l", "d", "the", "my", "our", "a", "für",
    "der", "die", "das", "des", "meiner", "meines", "meinem", "di", "della", "del", "dello", "do", "da", "van",
    "het", "mijn", "do", "od", "от", "для", "моей", "моего", "mi", "mon", "ma", "mio", "mia", "meu", "minha"};

// What a disk's or a device's encryption is told to be is its passphrase ("My disk encryption is
// correct horse battery staple").
constexpr std::string_view kEncryptionWords[] = {
    "encryption", "verschlüsselung", "festplattenverschlüsselung", "cifrado", "encriptación", "chiffrement",
    "criptografia", "crittografia", "versleuteling", "szyfrowanie", "шифрование", "kryptering", "salaus",
    "şifreleme", "enkripsi", "加密", "暗号化", "암호화"};
constexpr std::string_view kLinks[] = {"is", "are", "was", ":", "=", "ist", "es", "est", "é", "è", "er", "är",
                                       "on", "jest", "to", "je", "—", "это", "是", "は", "set", "ist", "zijn",
                                       "era", "war", "adalah", "là", "ni"};
// "The word is ...": a word, code or phrase told with a definite article and a link, the way a
// code word is given, in the common languages.
constexpr std::string_view kDefinite[] = {"the", "das", "la", "le", "a", "il", "het", "el", "o", "der", "die"};
constexpr std::string_view kWordWords[] = {"word", "wort", "palabra", "mot", "palavra", "parola", "woord",
                                           "code", "phrase", "combination", "codewort", "clave", "código",
                                           "codice", "frase", "phrase"};
constexpr std::string_view kDefiniteWords[] = {"ordet", "słowo", "слово", "sana", "kelime", "từ"};

// Things one signs in to, opens or unlocks, and what they are told to want: a value after one of
// these phrases is what opens the thing ("The VPN at work wants bluemoon", "My laptop asks for
// bluemoon at boot", "The garage opens on alpha bravo seven nine", "My luggage lock is set to 007").
constexpr std::string_view kSignInThings[] = {
    "vpn", "laptop", "computer", "pc", "mac", "macbook", "phone", "iphone", "android", "tablet", "ipad", "wifi",
    "router", "account", "email", "mail", "bank", "app", "server", "login", "site", "portal", "garage", "gate",
    "door", "lock", "padlock", "safe", "vault", "locker", "alarm", "disk", "drive", "bios", "keychain", "wallet",
    "luggage", "suitcase", "bike", "network", "kindle", "console", "workstation", "machine", "handy", "rechner",
    "tür", "tor", "schloss", "tresor", "konto", "portátil", "ordenador", "puerta", "cuenta", "ordinateur",
    "porte", "compte", "computador", "porta", "conta", "portatile", "conto", "deur", "rekening"};
constexpr std::string_view kWantPhrases[] = {
    "wants", "asks for", "asks me for", "asked for", "opens on", "opens with", "opens to", "unlocks with",
    "unlocks on", "disarms with", "disarm with", "is set to", "set to", "responds to", "logs in with", "is locked with", "verlangt", "fragt nach", "öffnet mit", "öffnet sich mit", "eingestellt auf", "gestellt auf", "pide",
    "se abre con", "abre con", "demande", "s ouvre avec", "s ouvre sur", "est réglé sur", "pede", "abre com", "chiede", "si apre con", "è impostato su", "vuole", "vraagt om", "opent met",
    "gaat open met", "staat op"};
// Words after such a phrase that are no value ("asks for an update", "opens on Saturdays").
constexpr std::string_view kNoValue[] = {
    "a", "an", "the", "my", "your", "its", "their", "me", "to", "more", "help", "attention", "update",
    "updates", "restart", "charging", "permission", "confirmation", "approval", "at", "in", "every", "daily",
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "mondays", "tuesdays",
    "wednesdays", "thursdays", "fridays", "saturdays", "sundays", "weekdays", "weekends", "silent", "mute",
    "vibrate", "auto", "automatic", "english", "dark", "light", "on", "out", "not", "available", "here", "there",
    "ready", "done", "open", "closed", "broken", "fine", "ein", "eine", "einen", "un", "una", "une",
    "el", "la", "le", "les", "der", "die", "das", "um", "uma", "il", "lo", "een", "de", "het"};

constexpr std::string_view kPhoneWords[] = {"phone", "mobile", "telephone", "cell", "whatsapp", "tel", "teléfono",
                                            "telefon", "handy", "téléphone", "telefone", "telefono", "телефон"};
// The words that name a card or an account, beside which four digits or more are its number.
constexpr std::string_view kCardWords[] = {"card", "account", "iban", "karte", "kreditkarte", "konto", "tarjeta",
                                           "cuenta", "carte", "compte", "cartão", "conta", "carta", "conto",
                                           "kaart", "rekening", "karta", "konta", "карта", "карты", "счёт",
                                           "счет", "kart", "hesap", "kartu", "rekening", "卡号", "账号", "口座"};

bool spaceChar(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters that do not show: format characters (zero-width spaces and joiners, soft hyphens,
// byte-order marks).
bool invisible(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CF;
}

bool unspacedLetter(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x0E00 && c <= 0x0E7F) ||
         (c >= 0x20000 && c <= 0x2FFFF);
}

// The folded text as words: runs of word characters, each of ":", "=" and a dash standing alone
// its own word, all else a space between words. Joined by single spaces, with a space at each end.
std::string spacedWords(std::string_view text) {
  const std::string folded = letterKeepingFold(text);
  std::string out = " ";
  std::string_view rest = folded;
  while (!rest.empty()) {
    const base::DecodedRune r = base::DecodeRune(rest);
    const char32_t c = r.rune;
    if (isUnicodeWord(c)) {
      out.append(rest.substr(0, r.width));
    } else if (c == ':' || c == '=' || c == 0x2014 || c == 0x2013 || c == 0xFF1A) {
      if (out.back() != ' ') out += ' ';
      out += c == 0xFF1A ? std::string(":") : std::string(rest.substr(0, r.width));
      out += ' ';
    } else if (out.back() != ' ') {
      out += ' ';
    }
    rest.remove_prefix(r.width);
  }
  if (out.back() != ' ') out += ' ';
  return out;
}

std::vector<std::string_view> wordsOf(std::string_view spaced) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < spaced.size()) {
    const std::size_t from = spaced.find_first_not_of(' ', at);
    if (from == std::string_view::npos) break;
    const std::size_t to = std::min(spaced.find(' ', from), spaced.size());
    out.push_back(spaced.substr(from, to - from));
    at = to;
  }
  return out;
}

template <class List>
bool listed(const List& list, std::string_view w) {
  return std::any_of(std::begin(list), std::end(list), [&](std::string_view e) { return e == w; });
}

bool allDigits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool startsUnspaced(std::string_view s) { return !s.empty() && unspacedLetter(base::DecodeRune(s).rune); }

// The name stands in the spaced words as its table entry says.
bool nameStands(const name& n, std::string_view spaced) {
  const std::string entry = spacedWords(n.text);
  const std::string_view core = std::string_view(entry).substr(1, entry.size() - 2);
  if (core.empty()) return false;
  if (n.where == at::kInWord || startsUnspaced(core)) return spaced.find(core) != std::string_view::npos;
  const std::string lead = " " + std::string(core);
  if (n.where == at::kWhole) return spaced.find(lead + " ") != std::string_view::npos;
  return spaced.find(lead) != std::string_view::npos;
}

// A code word beside what it opens: "door code", "code of the gate", or one compound word of
// both ("alarmcode", "türcode", "tresorkombination").
bool codeOfAThing(const std::vector<std::string_view>& w) {
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (!listed(kCodeWords, w[k])) {
      for (std::string_view code : kCodeWords) {
        if (w[k].size() <= code.size() + 2 || !w[k].ends_with(code)) continue;
        std::string_view thing = w[k].substr(0, w[k].size() - code.size());
        if (thing.ends_with('s') && !listed(kLockThings, thing)) thing.remove_suffix(1);
        if (listed(kLockThings, thing)) return true;
      }
      continue;
    }
    // A possessive's "s" stands between ("phone's PIN").
    if (k > 0 && listed(kLockThings, w[k - 1])) return true;
    if (k > 1 && w[k - 1] == "s" && listed(kLockThings, w[k - 2])) return true;
    if (k + 1 < w.size() && listed(kLockThings, w[k + 1])) return true;
    // "the code of the gate", not "I write code for a bank": the code word is a definite one.
    const bool definite = k > 0 && (listed(kDefinite, w[k - 1]) || listed(kCodeJoins, w[k - 1]));
    for (std::size_t j = k + 1; definite && j < w.size() && j <= k + 3 && listed(kCodeJoins, w[j]); ++j) {
      if (j + 1 < w.size() && listed(kLockThings, w[j + 1])) return true;
    }
  }
  return false;
}

// A word of the list told with a link and something after it, within a few words.
bool toldWithLink(const std::vector<std::string_view>& w, std::size_t k) {
  for (std::size_t j = k + 1; j < w.size() && j <= k + 3; ++j) {
    if (listed(kLinks, w[j])) return j + 1 < w.size();
  }
  return false;
}

bool encryptionTold(const std::vector<std::string_view>& w) {
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (listed(kEncryptionWords, w[k]) && toldWithLink(w, k)) return true;
  }
  return false;
}

// "The word is bluemoon", "La palabra es ...", "Das Wort ist ...", "Ordet är ...".
bool theWordIs(const std::vector<std::string_view>& w) {
  for (std::size_t k = 0; k < w.size(); ++k) {
    const bool definite = (k > 0 && listed(kDefinite, w[k - 1]) && listed(kWordWords, w[k])) ||
                          listed(kDefiniteWords, w[k]);
    if (definite && k + 2 < w.size() && listed(kLinks, w[k + 1]) && !listed(kNoValue, w[k + 2])) return true;
  }
  return false;
}

// A time of day or a count of hours ("6:30", "7am", "6"): what an alarm is set to, not a code.
bool timeOfDay(const std::vector<std::string_view>& w, std::size_t k) {
  const std::string_view v = w[k];
  if (allDigits(v) && v.size() <= 2) return true;
  if (allDigits(v) && k + 2 < w.size() && w[k + 1] == ":" && allDigits(w[k + 2])) return true;
  return (v.ends_with("am") || v.ends_with("pm")) && allDigits(v.substr(0, v.size() - 2)) && v.size() <= 4;
}

bool wantsAValue(const std::vector<std::string_view>& w, std::string_view spaced) {
  const auto thing = std::find_if(w.begin(), w.end(), [](std::string_view t) { return listed(kSignInThings, t); });
  if (thing == w.end()) return false;
  const std::size_t thing_end = static_cast<std::size_t>(thing->data() + thing->size() - spaced.data());
  for (std::string_view phrase : kWantPhrases) {
    const std::string needle = " " + std::string(phrase) + " ";
    for (std::size_t at = spaced.find(needle, thing_end); at != std::string_view::npos;
         at = spaced.find(needle, at + 1)) {
      const std::size_t value_at = at + needle.size();
      const auto next = std::find_if(w.begin(), w.end(), [&](std::string_view t) {
        return static_cast<std::size_t>(t.data() - spaced.data()) >= value_at;
      });
      if (next == w.end() || listed(kNoValue, *next) || listed(kLinks, *next)) continue;
      if (timeOfDay(w, static_cast<std::size_t>(next - w.begin()))) continue;
      return true;
    }
  }
  return false;
}

// A card or an account named beside four digits or more that are not a year.
bool cardWithDigits(const std::vector<std::string_view>& w, std::string_view spaced) {
  const bool named = std::any_of(w.begin(), w.end(), [](std::string_view t) { return listed(kCardWords, t); }) ||
                     std::any_of(std::begin(kCardWords), std::end(kCardWords), [&](std::string_view c) {
                       return startsUnspaced(c) && spaced.find(c) != std::string_view::npos;
                     });
  if (!named || std::any_of(w.begin(), w.end(), [](std::string_view t) { return listed(kPhoneWords, t); })) {
    return false;
  }
  std::size_t digits = 0;
  for (std::string_view t : w) {
    const bool year = t.size() == 4 && allDigits(t) && (t.starts_with("19") || t.starts_with("20"));
    if (!year) digits += static_cast<std::size_t>(std::count_if(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
  return digits >= 4;
}

bool recoveryWord(std::string_view w) {
  const std::span<const std::string_view> list = recoveryWordList();
  return std::binary_search(list.begin(), list.end(), w);
}

// An IBAN: two letters, two check digits and 11 to 30 letters or digits, whose check (the
// remainder of the rearranged number by 97) is 1.
bool ibanValid(std::string_view s) {
  if (s.size() < 15 || s.size() > 34) return false;
  const auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!letter(s[0]) || !letter(s[1]) || !allDigits(s.substr(2, 2))) return false;
  const std::string moved = std::string(s.substr(4)) + std::string(s.substr(0, 4));
  unsigned rem = 0;
  for (char c : moved) {
    if (c >= '0' && c <= '9') {
      rem = (rem * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else if (letter(c)) {
      rem = (rem * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return rem == 1;
}

// The value's characters without separators, when it is written as a card's or an account's
// part: groups of four digits (capital letters too, for an IBAN's country) between spaces, hyphens
// or dots, the last group of one to four; empty otherwise.
std::string numberPart(std::string_view value) {
  std::string out;
  std::size_t group = 0;
  bool closed_short = false;
  for (char c : value) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum) {
      if (closed_short) return {};
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++group;
    } else if ((c == ' ' || c == '-' || c == '.') && group > 0) {
      if (group != 4) closed_short = true;
      group = 0;
    } else {
      return {};
    }
  }
  if (group == 0 || group > 4) return {};
  const auto digits = std::count_if(out.begin(), out.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits >= 4 && static_cast<std::size_t>(digits) + 2 >= out.size() ? out : std::string{};
}

}  // namespace unlockwords

bool luhnValid(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice && (d *= 2) > 9) d -= 9;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

std::string compatibilityFolded(std::string_view text, bool drop_invisible) {
  std::string valid;
  valid.reserve(text.size());
  char32_t before = 0;
  for (char32_t c : decodeCodePoints(text)) {
    if (drop_invisible && unlockwords::invisible(c)) continue;
    // A dash drawn after kana is read as the long-vowel mark it stands for (パスワ‐ド).
    const bool dash = c == 0x2010 || c == 0x2011 || c == 0x2012 || c == 0x2013 || c == 0x2014 || c == 0x2015 ||
                      c == 0x2212 || c == 0xFF0D || c == '-' || c == 0x301C || c == 0xFF5E;
    if (drop_invisible && dash && before >= 0x30A1 && before <= 0x30FA) c = 0x30FC;
    base::AppendRune(valid, c);
    before = c;
  }
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  std::string normal = n >= 0 ? std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n)) : valid;
  std::free(mapped);
  return normal;
}

std::string letterKeepingFold(std::string_view text) { return normalizeLearningText(compatibilityFolded(text, true)); }

bool holdsRecoveryPhrase(std::string_view lower) {
  const std::string spaced = unlockwords::spacedWords(lower);
  std::size_t run = 0;
  for (std::string_view w : unlockwords::wordsOf(spaced)) {
    if (unlockwords::recoveryWord(w)) {
      if (++run >= 12) return true;
    } else if (!unlockwords::allDigits(w) && w != ":" && w != "-") {
      run = 0;
    }
  }
  return false;
}

secretTelling unlockingTelling(std::string_view text) {
  const std::string spaced = unlockwords::spacedWords(text);
  if (std::any_of(std::begin(unlockwords::kUnlockNames), std::end(unlockwords::kUnlockNames),
                  [&](const unlockwords::name& n) { return unlockwords::nameStands(n, spaced); })) {
    return secretTelling::kNamed;
  }
  const std::vector<std::string_view> w = unlockwords::wordsOf(spaced);
  if (unlockwords::codeOfAThing(w) || unlockwords::encryptionTold(w) || unlockwords::theWordIs(w) ||
      unlockwords::cardWithDigits(w, spaced)) {
    return secretTelling::kNamed;
  }
  if (unlockwords::wantsAValue(w, spaced)) return secretTelling::kTyped;
  if (holdsRecoveryPhrase(spaced)) return secretTelling::kShape;
  return secretTelling::kNone;
}

std::vector<std::string> numberRuns(std::string_view text) {
  std::vector<std::string> out;
  std::string run;
  const auto close = [&] {
    if (!run.empty()) out.push_back(std::exchange(run, {}));
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t from = text.find_first_not_of(" \t\n", at);
    if (from == std::string_view::npos) break;
    const std::size_t to = std::min(text.find_first_of(" \t\n", from), text.size());
    std::string_view token = text.substr(from, to - from);
    const bool ends_clause = !token.empty() && std::string_view(".,;:!?)").find(token.back()) != std::string_view::npos;
    while (!token.empty() && std::string_view(".,;:!?()").find(token.back()) != std::string_view::npos) token.remove_suffix(1);
    while (!token.empty() && std::string_view("(").find(token.front()) != std::string_view::npos) token.remove_prefix(1);
    if (!token.empty() && !unlockwords::numberPart(token).empty()) {
      if (!run.empty()) run += ' ';
      run += token;
    } else {
      close();
    }
    if (ends_clause) close();
    at = to;
  }
  close();
  return out;
}

bool splitsSecretNumber(std::span<const std::string> values) {
  for (std::size_t from = 0; from < values.size(); ++from) {
    std::string joined;
    for (std::size_t k = from; k < values.size() && k < from + 4; ++k) {
      const std::string part = unlockwords::numberPart(values[k]);
      if (part.empty()) break;
      joined += part;
      if (k == from) continue;
      const bool card = joined.size() >= 13 && joined.size() <= 19 && unlockwords::allDigits(joined) &&
                        luhnValid(joined);
      if (card || unlockwords::ibanValid(joined)) return true;
    }
  }
  return false;
}

}  // namespace molvek::memory
