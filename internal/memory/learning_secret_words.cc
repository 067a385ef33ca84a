#include "internal/memory/learning_secret_words.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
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

// What a thing is told to be set to or to be that is no value of it: a language, a mode, a state,
// how code is written ("My phone is set to German.", "The code is written in Rust.").
constexpr std::string_view kStateWords[] = {
    "german", "french", "spanish", "italian", "portuguese", "dutch", "russian", "chinese", "japanese", "korean",
    "arabic", "hindi", "turkish", "polish", "swedish", "danish", "norwegian", "finnish", "greek", "czech",
    "hungarian", "romanian", "ukrainian", "hebrew", "persian", "thai", "vietnamese", "indonesian", "malay",
    "catalan", "deutsch", "englisch", "français", "anglais", "español", "inglés", "portugues", "italiano",
    "airplane", "flight", "night", "private", "public", "written", "hosted", "stored", "kept", "located",
    "licensed", "compiled", "deployed", "tested", "messy", "clean", "old", "new", "legacy", "slow", "fast",
    "complicated", "simple", "long", "short", "online", "offline", "open", "source", "utc", "gmt", "cet",
    "loud", "low", "high", "max", "maximum", "minimum", "default", "factory", "standard", "normal",
    "geschrieben", "escrito", "écrit", "scritto"};
// Words after a number that count or measure, which no code is ("300 clients", "5000 euros").
constexpr std::string_view kCountWords[] = {
    "euro", "euros", "eur", "dollar", "dollars", "usd", "pound", "pounds", "gbp", "yen", "won", "rupees", "franken",
    "francs", "kronor", "kroner", "złotych", "zl", "zloty", "rubles", "рублей", "руб", "lira", "tl", "reais",
    "pesos", "元", "円", "원", "块", "km", "m", "cm", "mm", "kg", "g", "mb", "gb", "people", "persons", "users",
    "clients", "customers", "employees", "members", "items", "pages", "words", "years", "days", "hours",
    "minutes", "times", "meters", "metres", "miles", "steps", "calories", "kcal", "points", "jahre", "tage",
    "personen", "años", "ans", "anni", "personas", "personnes", "mitarbeiter", "ml", "l", "sq", "ft", "feet",
    "square", "m2", "degrees", "grad", "followers", "posts", "photos", "songs", "bikes", "cars", "books"};
// Words right after a thing that make it another thing's name ("account manager", "door colour").
constexpr std::string_view kThingModifiers[] = {
    "manager", "managers", "holder", "balance", "limit", "limits", "fee", "fees", "size", "height", "width",
    "colour", "color", "type", "brand", "model", "owner", "history", "statement", "statements", "count",
    "opening", "hours", "bell", "frame", "handle", "mat", "rep", "representative", "executive", "team"};
// Words before a thing's word that make it an adjective, an adverb or a verb ("it is safe to run
// 100 jobs", "next door to 221", "I lock 300 bikes").
constexpr std::string_view kNoThingBefore[] = {
    "is", "are", "was", "were", "be", "been", "s", "feel", "feels", "seems", "very", "so", "not", "quite", "stay",
    "keep", "play", "it", "that", "to", "next", "i", "we", "you", "they", "he", "she", "and", "or", "more", "most"};
// Words right before a number that make it a time of day ("set for 0630", "um 0700").
constexpr std::string_view kClockWords[] = {"at", "for", "um", "à", "alle", "om", "kl", "klo", "until", "till"};
// The words of a thing's number, which is not its code ("door number", "Hausnummer").
constexpr std::string_view kNumberWords[] = {"number", "numbers", "no", "nr", "nummer", "número", "numéro",
                                            "numero", "номер", "numara", "numarası", "numer", "numeru"};
// Places with numbers of their own: "the door of room 1203".
constexpr std::string_view kNumberedPlaces[] = {
    "room", "rooms", "flat", "apartment", "apt", "suite", "floor", "house", "street", "road", "gate", "platform",
    "seat", "zimmer", "wohnung", "habitación", "habitacion", "chambre", "camera", "stanza", "quarto", "kamer",
    "pokój", "pokoj", "номер", "квартира", "oda", "daire", "号室", "部屋", "房间", "호"};
// Words before a year that make it a time, not a code ("the door was painted in 2019").
constexpr std::string_view kTimeWords[] = {"in", "since", "from", "until", "by", "seit", "im", "bis", "desde",
                                          "en", "depuis", "dal", "nel", "sinds", "od", "w", "с", "в", "до",
                                          "yılında", "tahun"};

constexpr std::string_view kPhoneWords[] = {
    "phone", "mobile", "telephone", "cell", "whatsapp", "tel", "teléfono", "telefon", "handy", "téléphone",
    "telefone", "telefono", "телефон", "τηλέφωνο", "τηλεφωνο", "fax", "telefoonnummer", "telefonnummer",
    "rufnummer", "handynummer", "móvil", "celular", "portable", "numer telefonu", "هاتف", "فون", "फोन", "फ़ोन"};
// The same where the script is written without spaces (a word holds them anywhere).
constexpr std::string_view kUnspacedPhoneWords[] = {"電話", "电话", "携帯", "전화", "휴대폰", "โทรศัพท์"};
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

// Letters of the scripts written without spaces between words (Chinese, Japanese, Thai, Lao,
// Khmer, Burmese), and Hangul, whose words carry their particles joined.
bool unspacedLetter(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x0E00 && c <= 0x0EFF) ||
         (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) || (c >= 0x20000 && c <= 0x2FFFF);
}

bool asciiDigitRune(char32_t c) { return c >= '0' && c <= '9'; }

// A mark on a letter of a script whose marks people leave out as they type (Latin, Greek,
// Cyrillic, Armenian): "contrasena" for "contraseña", "i" for the dotted capital I.
bool droppedMark(char32_t c, char32_t base) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  if (cat != UTF8PROC_CATEGORY_MN) return false;
  return base < 0x0590 || (base >= 0x1E00 && base <= 0x1FFF) || (base >= 0x2C60 && base <= 0x2C7F) ||
         (base >= 0xA720 && base <= 0xA7FF);
}

// Letters no mark makes, written as people type them without the letter.
std::string_view typedLetter(char32_t c) {
  switch (c) {
    case 0x0142: return "l";   // ł
    case 0x0111: return "d";   // đ
    case 0x00F0: return "d";   // ð
    case 0x00FE: return "th";  // þ
    case 0x00F8: return "o";   // ø
    case 0x00E6: return "ae";  // æ
    case 0x0153: return "oe";  // œ
    case 0x0131: return "i";   // dotless i
    case 0x0127: return "h";   // ħ
    case 0x0167: return "t";   // ŧ
    case 0x0180: return "b";   // ƀ
    case 0x0269: return "i";   // ɩ
    default: return {};
  }
}

// A letter of its own (one code point of a letter), as a word spelled out one letter at a time.
bool singleLetter(std::string_view w) {
  if (w.empty()) return false;
  const base::DecodedRune r = base::DecodeRune(w);
  if (r.width != w.size()) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r.rune));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO && !unspacedLetter(r.rune);
}

// The text in the fold the names are read in, character by character (unlockFold without the
// words made).
std::string foldedLetters(std::string_view text) {
  const std::string kept = letterKeepingFold(text);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(kept.data()), static_cast<utf8proc_ssize_t>(kept.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
  const std::string decomposed =
      n >= 0 ? std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n)) : kept;
  std::free(mapped);
  std::string out;
  out.reserve(decomposed.size());
  char32_t base = 0;
  std::string_view rest = decomposed;
  while (!rest.empty()) {
    const base::DecodedRune r = base::DecodeRune(rest);
    rest.remove_prefix(r.width);
    if (droppedMark(r.rune, base)) continue;
    if (utf8proc_category(static_cast<utf8proc_int32_t>(r.rune)) != UTF8PROC_CATEGORY_MN) base = r.rune;
    if (const std::string_view typed = typedLetter(r.rune); !typed.empty()) {
      out += typed;
    } else {
      base::AppendRune(out, r.rune);
    }
  }
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t m =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(out.data()), static_cast<utf8proc_ssize_t>(out.size()),
                   &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::string normal = m >= 0 ? std::string(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(m)) : out;
  std::free(composed);
  return normal;
}

// The folded text as words: runs of word characters, each of ":", "=" and a dash standing alone
// its own word, all else a space between words; digits beside letters of a script written without
// spaces stand apart, and four or more letters spelled out one by one make one word. Joined by
// single spaces, with a space at each end.
std::string spacedWords(std::string_view text) {
  const std::string folded = foldedLetters(text);
  std::string out = " ";
  char32_t last = ' ';
  std::string_view rest = folded;
  while (!rest.empty()) {
    const base::DecodedRune r = base::DecodeRune(rest);
    const char32_t c = r.rune;
    if (isUnicodeWord(c)) {
      const bool apart = (asciiDigitRune(c) && unspacedLetter(last)) || (unspacedLetter(c) && asciiDigitRune(last));
      if (apart && out.back() != ' ') out += ' ';
      out.append(rest.substr(0, r.width));
      last = c;
    } else if (c == ':' || c == '=' || c == 0x2014 || c == 0x2013 || c == 0xFF1A) {
      if (out.back() != ' ') out += ' ';
      out += c == 0xFF1A ? std::string(":") : std::string(rest.substr(0, r.width));
      out += ' ';
      last = ' ';
    } else {
      if (out.back() != ' ') out += ' ';
      last = ' ';
    }
    rest.remove_prefix(r.width);
  }
  if (out.back() != ' ') out += ' ';
  // "p.a.s.s.w.o.r.d" and "p a s s w o r d" are the word they spell.
  std::string joined = " ";
  std::string_view words = out;
  std::string letters;
  std::size_t run = 0;
  const auto flush = [&] {
    if (run >= 4) {
      joined += letters;
      joined += ' ';
    } else if (run > 0) {
      for (std::size_t i = 0; i < letters.size();) {
        const std::size_t width = base::DecodeRune(std::string_view(letters).substr(i)).width;
        joined.append(letters, i, width);
        joined += ' ';
        i += width;
      }
    }
    letters.clear();
    run = 0;
  };
  while (!words.empty()) {
    const std::size_t from = words.find_first_not_of(' ');
    if (from == std::string_view::npos) break;
    words.remove_prefix(from);
    const std::size_t to = std::min(words.find(' '), words.size());
    const std::string_view w = words.substr(0, to);
    words.remove_prefix(to);
    if (singleLetter(w)) {
      letters += w;
      ++run;
      continue;
    }
    flush();
    joined += w;
    joined += ' ';
  }
  flush();
  return joined;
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

// A list's entries in the fold the words are read in, made once for each list.
template <class List>
const std::unordered_set<std::string>& foldedSet(const List& list) {
  static std::mutex mu;
  static std::map<const void*, std::unique_ptr<const std::unordered_set<std::string>>> sets;
  const std::lock_guard<std::mutex> hold(mu);
  auto& set = sets[static_cast<const void*>(&list)];
  if (!set) {
    auto made = std::make_unique<std::unordered_set<std::string>>();
    for (std::string_view e : list) {
      const std::string spaced = spacedWords(e);
      if (spaced.size() > 2) made->insert(spaced.substr(1, spaced.size() - 2));
    }
    set = std::move(made);
  }
  return *set;
}

template <class List>
bool listed(const List& list, std::string_view w) {
  return foldedSet(list).contains(std::string(w));
}

bool allDigits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool startsUnspaced(std::string_view s) { return !s.empty() && unspacedLetter(base::DecodeRune(s).rune); }

// A name of the tables in the fold the text is read in: its words, and whether its script is
// written without spaces (it stands anywhere then).
struct foldedName {
  unlockKind kind;
  unlockAt where;
  std::string core;                     // the folded words joined by single spaces
  std::vector<std::string> words;       // the same words apart
  bool unspaced = false;
  // A thing a code opens that has other numbers of its own (a phone, a card, a router): it names
  // a code only beside a code word.
  bool coded_only = false;
};

const std::vector<foldedName>& foldedNames() {
  static const std::vector<foldedName> names = [] {
    std::vector<foldedName> out;
    const auto add = [&](unlockKind kind, unlockAt where, std::string_view text, bool coded_only = false) {
      const std::string spaced = spacedWords(text);
      if (spaced.size() <= 2) return;
      foldedName n{kind, where, spaced.substr(1, spaced.size() - 2), {}, false, coded_only};
      for (std::string_view w : wordsOf(spaced)) n.words.emplace_back(w);
      n.unspaced = startsUnspaced(n.core);
      out.push_back(std::move(n));
    };
    for (const name& n : kUnlockNames) {
      add(unlockKind::kPassword, n.where == at::kStart ? unlockAt::kStart
                                 : n.where == at::kWhole ? unlockAt::kWhole
                                                         : unlockAt::kInWord,
          n.text);
    }
    for (const unlockName& n : unlockNamesByLanguage()) add(n.kind, n.where, n.text);
    for (std::string_view c : kCodeWords) add(unlockKind::kCode, unlockAt::kWhole, c);
    for (std::string_view t : kLockThings) add(unlockKind::kLock, unlockAt::kWhole, t, true);
    return out;
  }();
  return names;
}

bool waitsWherever(unlockKind k) {
  return k == unlockKind::kPassword || k == unlockKind::kPin || k == unlockKind::kOneTime ||
         k == unlockKind::kRecovery;
}

// The name stands in the spaced words as its table entry says.
bool nameStands(const foldedName& n, std::string_view spaced) {
  if (n.core.empty()) return false;
  if (n.where == unlockAt::kInWord || n.unspaced) return spaced.find(n.core) != std::string_view::npos;
  const std::string lead = " " + n.core;
  if (n.where == unlockAt::kWhole) return spaced.find(lead + " ") != std::string_view::npos;
  return spaced.find(lead) != std::string_view::npos;
}

// How many words from w[k] on the name takes, 0 where it does not stand there.
std::size_t nameAtWord(const foldedName& n, const std::vector<std::string_view>& w, std::size_t k) {
  if (n.words.empty() || k + n.words.size() > w.size()) return 0;
  if (n.unspaced) return w[k].find(n.core) != std::string_view::npos ? 1 : 0;
  const bool anywhere = n.where == unlockAt::kInWord && n.words.size() == 1;
  if (!anywhere && (w[k].empty() || w[k][0] != n.words[0][0])) return 0;
  for (std::size_t i = 0; i + 1 < n.words.size(); ++i) {
    if (w[k + i] != n.words[i]) return 0;
  }
  const std::string_view last = w[k + n.words.size() - 1];
  const std::string& want = n.words.back();
  const bool ok = n.where == unlockAt::kWhole ? last == want
                  : n.where == unlockAt::kStart || n.words.size() > 1 ? last.starts_with(want)
                                                                      : last.find(want) != std::string_view::npos;
  return ok ? n.words.size() : 0;
}

// How many words from w[k] on a name of the kind takes (the longest), 0 for none; a thing with
// numbers of its own counts only where asked.
std::size_t kindAtWord(unlockKind kind, const std::vector<std::string_view>& w, std::size_t k,
                       bool coded_too = true) {
  std::size_t best = 0;
  for (const foldedName& n : foldedNames()) {
    if (n.kind == kind && (coded_too || !n.coded_only)) best = std::max(best, nameAtWord(n, w, k));
  }
  return best;
}

// For each word, how many words from it on a code word, a thing a code opens, and such a thing
// with no numbers of its own take: read once for a text.
struct kindSpans {
  std::vector<std::size_t> code, lock, lock_alone;
};
kindSpans spansOf(const std::vector<std::string_view>& w) {
  kindSpans out{std::vector<std::size_t>(w.size()), std::vector<std::size_t>(w.size()),
                std::vector<std::size_t>(w.size())};
  for (std::size_t k = 0; k < w.size(); ++k) {
    out.code[k] = kindAtWord(unlockKind::kCode, w, k);
    out.lock[k] = kindAtWord(unlockKind::kLock, w, k);
    out.lock_alone[k] = out.lock[k] > 0 ? kindAtWord(unlockKind::kLock, w, k, false) : 0;
  }
  return out;
}

// The word is, whole, a lock, door, safe, alarm, keypad, account or another thing a code opens.
bool lockWord(std::string_view word) {
  const std::vector<std::string_view> one = {word};
  return kindAtWord(unlockKind::kLock, one, 0) > 0;
}

// A code word beside what it opens: "door code", "code of the gate", or one compound word of
// both ("alarmcode", "türcode", "tresorkombination", "bankkoden").
bool codeOfAThing(const std::vector<std::string_view>& w, const kindSpans& spans) {
  const auto lockAt = [&](std::size_t j) { return j < w.size() && spans.lock[j] > 0; };
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (spans.code[k] == 0) {
      for (const foldedName& code : foldedNames()) {
        if (code.kind != unlockKind::kCode || code.words.size() != 1 || code.unspaced) continue;
        const std::string& c = code.core;
        if (w[k].size() <= c.size() + 2 || !w[k].ends_with(c)) continue;
        std::string_view thing = w[k].substr(0, w[k].size() - c.size());
        if (thing.ends_with('s') && !lockWord(thing)) thing.remove_suffix(1);
        if (lockWord(thing)) return true;
      }
      continue;
    }
    // A possessive's "s" stands between ("phone's PIN"); a code word of several words ends further on.
    const std::size_t end = k + spans.code[k];
    if (k > 0 && lockAt(k - 1)) return true;
    if (k > 1 && w[k - 1] == "s" && lockAt(k - 2)) return true;
    if (lockAt(end)) return true;
    // "the code of the gate", not "I write code for a bank": the code word is a definite one.
    const bool definite = k > 0 && (listed(kDefinite, w[k - 1]) || listed(kCodeJoins, w[k - 1]));
    for (std::size_t j = end; definite && j < w.size() && j <= end + 2 && listed(kCodeJoins, w[j]); ++j) {
      if (lockAt(j + 1)) return true;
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
    if (definite && k + 2 < w.size() && listed(kLinks, w[k + 1]) && !listed(kNoValue, w[k + 2]) &&
        !listed(kStateWords, w[k + 2])) {
      return true;
    }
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
  static const std::vector<std::string> needles = [] {
    std::vector<std::string> out;
    for (std::string_view phrase : kWantPhrases) out.push_back(spacedWords(phrase));
    return out;
  }();
  for (const std::string& needle : needles) {
    for (std::size_t at = spaced.find(needle, thing_end); at != std::string_view::npos;
         at = spaced.find(needle, at + 1)) {
      const std::size_t value_at = at + needle.size();
      const auto next = std::find_if(w.begin(), w.end(), [&](std::string_view t) {
        return static_cast<std::size_t>(t.data() - spaced.data()) >= value_at;
      });
      if (next == w.end() || listed(kNoValue, *next) || listed(kLinks, *next) || listed(kStateWords, *next)) continue;
      if (timeOfDay(w, static_cast<std::size_t>(next - w.begin()))) continue;
      // A tool and its version is what a thing needs, not what opens it ("wants Python 3.11").
      if (next + 1 != w.end() && allDigits(*(next + 1)) && !allDigits(*next)) continue;
      return true;
    }
  }
  return false;
}

// A card or an account named beside four digits or more that are not a year.
bool phoneNamed(const std::vector<std::string_view>& w, std::string_view spaced) {
  return std::any_of(w.begin(), w.end(), [](std::string_view t) { return listed(kPhoneWords, t); }) ||
         std::any_of(std::begin(kUnspacedPhoneWords), std::end(kUnspacedPhoneWords),
                     [&](std::string_view p) { return spaced.find(p) != std::string_view::npos; });
}

// The number at w[k] counts or measures something ("5000 euros", "300 clients").
bool countedNumber(const std::vector<std::string_view>& w, std::size_t k) {
  return k + 1 < w.size() && listed(kCountWords, w[k + 1]);
}

bool cardWithDigits(const std::vector<std::string_view>& w, std::string_view spaced) {
  // "card limit", "account manager": the card's or account's other things are not its number.
  const auto card = [&](std::size_t k) {
    return listed(kCardWords, w[k]) && !(k + 1 < w.size() && listed(kThingModifiers, w[k + 1]));
  };
  bool named = std::any_of(std::begin(kCardWords), std::end(kCardWords), [&](std::string_view c) {
    return startsUnspaced(c) && spaced.find(c) != std::string_view::npos;
  });
  for (std::size_t k = 0; k < w.size() && !named; ++k) named = card(k);
  if (!named || phoneNamed(w, spaced)) return false;
  std::size_t digits = 0;
  for (std::size_t k = 0; k < w.size(); ++k) {
    const std::string_view t = w[k];
    const bool year = t.size() == 4 && allDigits(t) && (t.starts_with("19") || t.starts_with("20"));
    if (!year && !countedNumber(w, k)) {
      digits += static_cast<std::size_t>(std::count_if(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }));
    }
  }
  return digits >= 4;
}

// Digits told as words, by which a code is told as often as by its digits ("four eight two one").
constexpr std::string_view kDigitNames[] = {"zero", "oh", "one", "two", "three", "four", "five", "six", "seven",
                                            "eight", "nine", "null", "eins", "zwei", "drei", "vier", "fünf",
                                            "sechs", "sieben", "acht", "neun", "cero", "uno", "dos", "tres",
                                            "cuatro", "cinco", "seis", "siete", "ocho", "nueve", "zéro", "un",
                                            "deux", "trois", "quatre", "cinq", "sept", "huit", "neuf"};

// A code's value at w[k]: three digits or more together or apart ("3719", "3 7 1 9"), or three digit
// names in a row; not a time of day, a count or a measure, or a year after a word of time.
std::size_t codeValueAt(const std::vector<std::string_view>& w, std::size_t k) {
  if (allDigits(w[k])) {
    if (w[k].size() >= 3) {
      if (countedNumber(w, k) || timeOfDay(w, k)) return 0;
      const bool year = w[k].size() == 4 && (w[k].starts_with("19") || w[k].starts_with("20"));
      if (year && k > 0 && listed(kTimeWords, w[k - 1])) return 0;
      if (w[k].size() == 4 && k > 0 && listed(kClockWords, w[k - 1])) return 0;
      return 1;
    }
    std::size_t n = 0;
    while (k + n < w.size() && allDigits(w[k + n]) && w[k + n].size() == 1) ++n;
    return n >= 3 && !countedNumber(w, k + n - 1) ? n : 0;
  }
  std::size_t n = 0;
  while (k + n < w.size() && listed(kDigitNames, w[k + n])) ++n;
  return n >= 3 ? n : 0;
}

// A value told after a lock, door, safe, keypad, alarm or account, in digits or digit names, a few
// words on ("My bike lock is 3719.", "The keypad at the office takes 4821.", "The hotel safe is
// 2580."): its code. A number beside anything else is no code, nor a room's, a count or a year.
bool lockWithValue(const std::vector<std::string_view>& w, const kindSpans& spans, bool currency) {
  if (currency) return false;
  for (std::size_t k = 0; k < w.size(); ++k) {
    const std::size_t n = spans.lock_alone[k];
    if (n == 0) continue;
    const std::size_t after = k + n;
    if (after < w.size() && (listed(kThingModifiers, w[after]) || listed(kNumberWords, w[after]))) continue;
    // "It is safe to", "next door to", "I lock": a word that is no thing there.
    if (k > 0 && listed(kNoThingBefore, w[k - 1])) continue;
    for (std::size_t j = after; j < w.size() && j <= after + 4; ++j) {
      if (listed(kNumberedPlaces, w[j]) || listed(kNumberWords, w[j]) || spans.lock_alone[j] > 0) break;
      if (codeValueAt(w, j) > 0) return true;
    }
  }
  return false;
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

// The Verhoeff check, as India's Aadhaar numbers carry it.
bool verhoeffValid(std::string_view digits) {
  static constexpr int kMul[10][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
                                       {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
                                       {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
                                       {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
                                       {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
  static constexpr int kPerm[8][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
                                       {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
                                       {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
                                       {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
  int c = 0;
  std::size_t i = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++i) c = kMul[c][kPerm[i % 8][*it - '0']];
  return c == 0;
}

// A Spanish DNI (eight digits and their letter) or NIE (X, Y or Z, seven digits and the letter).
bool spanishIdValid(std::string_view t) {
  static constexpr std::string_view kLetters = "TRWAGMYFPDXBNJZSQVHLCKE";
  if (t.size() != 9) return false;
  std::string digits(t.substr(0, 8));
  if (digits[0] == 'X' || digits[0] == 'Y' || digits[0] == 'Z') digits[0] = static_cast<char>('0' + (digits[0] - 'X'));
  if (!allDigits(digits) || t[8] < 'A' || t[8] > 'Z') return false;
  return kLetters[static_cast<std::size_t>(std::stoul(digits) % 23)] == t[8];
}

// An Italian Codice Fiscale: six letters, two digits, a letter, two digits, a letter, three
// digits and its check letter (the digits may be letters where a code repeats).
bool codiceFiscaleValid(std::string_view t) {
  if (t.size() != 16) return false;
  const auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto alnum = [&](char c) { return letter(c) || (c >= '0' && c <= '9'); };
  for (std::size_t i = 0; i < 16; ++i) {
    const bool must_letter = i < 6 || i == 8 || i == 11 || i == 15;
    if (must_letter ? !letter(t[i]) : !alnum(t[i])) return false;
  }
  static constexpr int kOdd[36] = {1, 0, 5, 7, 9, 13, 15, 17, 19, 21, 1, 0, 5, 7, 9, 13, 15, 17,
                                   19, 21, 2, 4, 18, 20, 11, 3, 6, 8, 12, 14, 16, 10, 22, 25, 24, 23};
  int sum = 0;
  for (std::size_t i = 0; i < 15; ++i) {
    const int v = t[i] >= '0' && t[i] <= '9' ? t[i] - '0' : t[i] - 'A';
    const int idx = t[i] >= '0' && t[i] <= '9' ? t[i] - '0' : 10 + (t[i] - 'A');
    sum += i % 2 == 0 ? kOdd[idx] : v;
  }
  return t[15] == 'A' + sum % 26;
}

// A Polish PESEL: eleven digits, a valid month (its century folded in) and the check digit.
bool peselValid(std::string_view t) {
  if (t.size() != 11 || !allDigits(t)) return false;
  const int month = (t[2] - '0') * 10 + (t[3] - '0');
  if (month % 20 < 1 || month % 20 > 12) return false;
  static constexpr int kWeights[10] = {1, 3, 7, 9, 1, 3, 7, 9, 1, 3};
  int sum = 0;
  for (std::size_t i = 0; i < 10; ++i) sum += kWeights[i] * (t[i] - '0');
  return (10 - sum % 10) % 10 == t[10] - '0';
}

// A US social security number in its written shape (three, two and four digits), of the ranges
// ever issued.
bool ssnShaped(std::string_view area, std::string_view group, std::string_view serial) {
  if (area.size() != 3 || group.size() != 2 || serial.size() != 4) return false;
  if (!allDigits(area) || !allDigits(group) || !allDigits(serial)) return false;
  return area != "000" && area != "666" && area[0] != '9' && group != "00" && serial != "0000";
}

std::string upper(std::string_view w) {
  std::string out(w);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool asciiAlnumWord(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool holdsDigit(std::string_view w) {
  return std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number that is a secret together, told in one text in any grouping: a payment card number
// (13 to 19 digits passing the Luhn check) or an IBAN (by its check) joined over the groups it is
// written in, or a national id with a check of its own (a Spanish DNI or NIE, an Italian Codice
// Fiscale, a PESEL, an Aadhaar number, a social security number).
bool holdsNumberId(const std::vector<std::string_view>& w, std::string_view spaced) {
  const bool phone = phoneNamed(w, spaced);
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (!asciiAlnumWord(w[k]) || !holdsDigit(w[k])) continue;
    const std::string one = upper(w[k]);
    if (spanishIdValid(one) || codiceFiscaleValid(one)) return true;
    if (!phone && peselValid(one)) return true;
    if (k + 2 < w.size() && ssnShaped(w[k], w[k + 1], w[k + 2])) return true;
    std::string joined;
    std::vector<std::size_t> groups;
    for (std::size_t j = k; j < w.size() && j < k + 10 && asciiAlnumWord(w[j]) && holdsDigit(w[j]); ++j) {
      joined += upper(w[j]);
      groups.push_back(w[j].size());
      if (joined.size() > 34) break;
      if (unlockwords::ibanValid(joined)) return true;
      if (phone || !allDigits(joined)) continue;
      if (joined.size() >= 13 && joined.size() <= 19 && groups.size() > 1 && luhnValid(joined)) return true;
      const bool aadhaar_groups = groups.size() == 1 || (groups.size() == 3 && groups[0] == 4 && groups[1] == 4);
      if (joined.size() == 12 && aadhaar_groups && joined[0] >= '2' && verhoeffValid(joined)) return true;
    }
  }
  return false;
}

// A misspelt recovery word: one letter changed, added or left out of a word of the list, or a
// word of four letters or more whose first four are a list word's (the list's words differ there).
bool nearRecoveryWord(std::string_view w) {
  if (w.size() < 4 || !std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  const std::span<const std::string_view> list = recoveryWordList();
  const auto one_edit = [](std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    if (b.size() - a.size() > 1) return false;
    std::size_t i = 0;
    while (i < a.size() && a[i] == b[i]) ++i;
    if (a.size() == b.size()) return a.substr(i + 1) == b.substr(i + 1);
    return a.substr(i) == b.substr(i + 1);
  };
  const auto prefix = std::lower_bound(list.begin(), list.end(), w.substr(0, 4));
  if (prefix != list.end() && prefix->starts_with(w.substr(0, 4)) && prefix->size() >= 4) return true;
  return std::any_of(list.begin(), list.end(), [&](std::string_view e) { return one_edit(w, e); });
}

// The words that join the last of a list ("and", "und", "et", "y", "и", "和") and the marks that
// number it, which do not break a recovery phrase's run.
constexpr std::string_view kListJoins[] = {
    "and", "und", "et", "y", "e", "i", "og", "och", "en", "ja", "és", "ve", "и", "і", "та", "a", "si", "şi",
    "και", "na", "dan", "và", "と", "和", "及", "및", "그리고", "و", "और", "এবং", "plus", "then", "also"};

// Phrases that name an ordinary thing with a secret's word in them: a password manager,
// cryptography, a crypto-currency, a postcode ("Ich nutze einen Passwortmanager.", "密码学",
// "암호화폐", "暗号資産", "ο ταχυδρομικός κώδικας").
constexpr std::string_view kOrdinaryNames[] = {
    "password manager", "passwords manager", "password managers", "passwortmanager", "passwort manager",
    "passwortmanagern", "passwort-manager", "kennwortmanager", "wachtwoordmanager", "lösenordshanterare",
    "gestionnaire de mots de passe", "gestor de contraseñas", "gerenciador de senhas", "gestore di password",
    "менеджер паролей", "menedżer haseł", "şifre yöneticisi", "password policy", "password reset", "password hashing",
    "密码学", "密碼學", "密码管理器", "密碼管理", "암호화폐", "암호화", "암호학", "암호 화폐", "暗号資産", "暗号化",
    "暗号通貨", "暗号学", "暗号理論", "パスワードマネージャー", "パスワード管理", "비밀번호 관리자", "şifreleme",
    "ταχυδρομικός κώδικας", "ταχυδρομικό κώδικα", "ταχυδρομικού κώδικα", "ταχυδρομικός μου κώδικας",
    "ταχυδρομικός σου κώδικας", "ταχυδρομικός μας κώδικας", "ταχυδρομικός τους κώδικας", "κωδικός περιοχής",
    "κωδικός χώρας", "κώδικας είναι γραμμένος"};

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
  std::size_t misses = 0;
  for (std::string_view w : unlockwords::wordsOf(spaced)) {
    if (unlockwords::recoveryWord(w)) {
      if (++run >= 12) return true;
    } else if (unlockwords::allDigits(w) || w == ":" || w == "-" || unlockwords::listed(unlockwords::kListJoins, w)) {
      continue;
    } else if (misses < 2 && run > 0 && unlockwords::nearRecoveryWord(w)) {
      ++misses;
      if (++run >= 12) return true;
    } else {
      run = 0;
      misses = 0;
    }
  }
  return false;
}

namespace {

// The spaced words with the ordinary namings that hold a secret's word blanked.
std::string withoutOrdinaryNames(std::string spaced) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (std::string_view n : unlockwords::kOrdinaryNames) {
      const std::string folded = unlockwords::spacedWords(n);
      if (folded.size() > 2) out.push_back(folded.substr(1, folded.size() - 2));
    }
    return out;
  }();
  for (const std::string& n : names) {
    const bool anywhere = unlockwords::startsUnspaced(n);
    for (std::size_t at = spaced.find(n); at != std::string::npos; at = spaced.find(n, at + 1)) {
      if (!anywhere && spaced[at - 1] != ' ') continue;
      std::fill(spaced.begin() + static_cast<std::ptrdiff_t>(at),
                spaced.begin() + static_cast<std::ptrdiff_t>(at + n.size()), ' ');
    }
  }
  return spaced;
}

bool holdsCurrencySign(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (utf8proc_category(static_cast<utf8proc_int32_t>(r.rune)) == UTF8PROC_CATEGORY_SC) return true;
    rest.remove_prefix(r.width);
  }
  return false;
}

}  // namespace

std::string withoutOrdinaryNamings(std::string_view text) {
  static const std::vector<std::vector<std::string>> phrases = [] {
    std::vector<std::vector<std::string>> out;
    for (std::string_view n : unlockwords::kOrdinaryNames) {
      std::vector<std::string> words;
      const std::string spaced = unlockwords::spacedWords(n);
      for (std::string_view w : unlockwords::wordsOf(spaced)) words.emplace_back(w);
      if (!words.empty()) out.push_back(std::move(words));
    }
    return out;
  }();
  // The text's tokens between spaces, each with its folded words.
  struct token {
    std::size_t at, size;
    std::vector<std::string> words;
  };
  std::vector<token> tokens;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = text.find_first_not_of(" \t\n\r", at);
    if (from == std::string_view::npos) break;
    const std::size_t to = std::min(text.find_first_of(" \t\n\r", from), text.size());
    token t{from, to - from, {}};
    const std::string spaced = unlockwords::spacedWords(text.substr(from, to - from));
    for (std::string_view w : unlockwords::wordsOf(spaced)) t.words.emplace_back(w);
    tokens.push_back(std::move(t));
    at = to;
  }
  std::vector<bool> blank(tokens.size(), false);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    for (const std::vector<std::string>& p : phrases) {
      // One written without spaces is replaced where it stands, below.
      if (unlockwords::startsUnspaced(p.front())) continue;
      // The phrase's words in a row over the tokens' words, the last at a word's start
      // ("password managers").
      std::size_t t = i, k = 0, n = 0;
      while (n < p.size() && t < tokens.size()) {
        if (k >= tokens[t].words.size()) {
          ++t;
          k = 0;
          continue;
        }
        const std::string& w = tokens[t].words[k];
        if (n + 1 < p.size() ? w != p[n] : !w.starts_with(p[n])) break;
        ++n;
        ++k;
      }
      if (n == p.size() && !tokens[i].words.empty()) {
        for (std::size_t j = i; j <= std::min(t, tokens.size() - 1); ++j) blank[j] = true;
      }
    }
  }
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    out.append(text.substr(at, tokens[i].at - at));
    if (blank[i]) {
      // A plain word stands for the naming, the marks that close the token kept.
      std::string_view tok = text.substr(tokens[i].at, tokens[i].size);
      std::size_t keep = tok.size();
      while (keep > 0 && std::string_view(".,;:!?。、").find(tok[keep - 1]) != std::string_view::npos) --keep;
      out += "thing";
      out.append(tok.substr(keep));
    } else {
      std::string tok(text.substr(tokens[i].at, tokens[i].size));
      for (std::string_view n : unlockwords::kOrdinaryNames) {
        if (!unlockwords::startsUnspaced(n)) continue;
        for (std::size_t f = tok.find(n); f != std::string::npos; f = tok.find(n, f)) tok.replace(f, n.size(), "物");
      }
      out += tok;
    }
    at = tokens[i].at + tokens[i].size;
  }
  out.append(text.substr(at));
  return out;
}

bool namesAState(std::string_view word) {
  const std::string folded = unlockFold(word);
  return unlockwords::listed(unlockwords::kStateWords, folded);
}

std::string unlockFold(std::string_view text) {
  const std::string spaced = unlockwords::spacedWords(text);
  return spaced.size() > 2 ? spaced.substr(1, spaced.size() - 2) : std::string{};
}

secretTelling unlockingTelling(std::string_view text) {
  const std::string all = unlockwords::spacedWords(text);
  const std::vector<std::string_view> whole = unlockwords::wordsOf(all);
  if (unlockwords::holdsNumberId(whole, all)) return secretTelling::kShape;
  const std::string spaced = withoutOrdinaryNames(all);
  if (std::any_of(unlockwords::foldedNames().begin(), unlockwords::foldedNames().end(),
                  [&](const unlockwords::foldedName& n) {
                    return unlockwords::waitsWherever(n.kind) && unlockwords::nameStands(n, spaced);
                  })) {
    return secretTelling::kNamed;
  }
  const std::vector<std::string_view> w = unlockwords::wordsOf(spaced);
  const unlockwords::kindSpans spans = unlockwords::spansOf(w);
  if (unlockwords::codeOfAThing(w, spans) || unlockwords::encryptionTold(w) || unlockwords::theWordIs(w) ||
      unlockwords::cardWithDigits(w, spaced)) {
    return secretTelling::kNamed;
  }
  if (unlockwords::wantsAValue(w, spaced)) return secretTelling::kTyped;
  if (unlockwords::lockWithValue(w, spans, holdsCurrencySign(text))) return secretTelling::kNamed;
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
