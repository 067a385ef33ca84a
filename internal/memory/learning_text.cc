#include "internal/memory/learning_text.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <map>
#include <optional>
#include <cstdlib>
#include <span>
#include <cstdint>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/secret_forms.h"
#include "internal/base/utf8.h"
#include "internal/memory/js.h"
#include "internal/memory/learning_secret_words.h"

namespace molvek::memory {

namespace {

struct cpRange {
  char32_t lo, hi;
};

bool inRanges(char32_t c, std::span<const cpRange> ranges) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c, [](char32_t v, const cpRange& r) { return v < r.lo; });
  return it != ranges.begin() && c <= std::prev(it)->hi;
}

// Other_Lowercase and Other_Uppercase, which utf8proc does not expose.
constexpr cpRange kOtherCased[] = {
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},
    {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},
    {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780}, {0x10783, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
};

// Other_Alphabetic characters outside the letter, mark and number categories.
constexpr cpRange kOtherAlphabeticSymbols[] = {
    {0x24B6, 0x24E9}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189}};

constexpr char32_t kCaseIgnorableExtra[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x05F4, 0x2018, 0x2019,
                                            0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};

utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

bool finalSigma(const std::u32string& cps, std::size_t pos) {
  std::size_t i = pos;
  bool found = false;
  while (i > 0) {
    --i;
    if (isCaseIgnorable(cps[i])) continue;
    if (!isCased(cps[i])) return false;
    found = true;
    break;
  }
  if (!found) return false;
  for (std::size_t j = pos + 1; j < cps.size(); ++j) {
    if (isCaseIgnorable(cps[j])) continue;
    return !isCased(cps[j]);
  }
  return true;
}

// Any white space that isLearningSpace accepts, as an RE2 class.
constexpr std::string_view kSpaceClass =
    R"([\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

std::vector<secretPattern> buildSecretPatterns() {
  const std::string ws(kSpaceClass);
  struct entry {
    std::string re;
    bool lead = false;         // no word character before a match
    bool trail = false;        // no word character after a match
    bool ignore_case = false;
    bool told = false;         // a secret told in words, not certainly one
  };
  // Token prefixes are those the services publish: OpenAI "sk-" (with the project and
  // provider forms "sk-proj-", "sk-ant-api03-"), GitHub "ghp_" (personal access) and "gho_"
  // (OAuth), Slack "xoxb-", "xoxp-", "xoxa-", "xoxr-" and "xoxs-"; after the table's own
  // entries come the other common issuers' forms and a password told in words.
  const entry entries[] = {
      {.re = "begin [a-z ]*private key", .ignore_case = true},
      {.re = "sk-[a-z0-9_-]{8,}", .lead = true, .ignore_case = true},
      {.re = "ghp_[a-z0-9]{8,}", .lead = true, .ignore_case = true},
      {.re = "gho_[a-z0-9]{8,}", .lead = true, .ignore_case = true},
      {.re = "xox[bpars]-", .lead = true, .ignore_case = true},
      {.re = "bearer" + ws + "+[a-z0-9._-]{12,}", .lead = true, .ignore_case = true},
      {.re = "api[_-]?key", .lead = true, .trail = true, .ignore_case = true},
      {.re = "access[_-]?token", .lead = true, .trail = true, .ignore_case = true},
      {.re = "client[_-]?secret", .lead = true, .trail = true, .ignore_case = true},
      {.re = "private[_-]?key", .lead = true, .trail = true, .ignore_case = true},
      {.re = "pass(?:" + ws + "|-)?word" + ws + "*[:=]", .lead = true, .ignore_case = true},
      {.re = "passwd" + ws + "*[:=]", .lead = true, .ignore_case = true},
      {.re = "credential", .lead = true, .ignore_case = true},
      {.re = "authorization" + ws + "*:", .lead = true, .ignore_case = true},
      {.re = "secret" + ws + "*[:=]", .lead = true, .ignore_case = true},
      {.re = "token" + ws + "*[:=]", .lead = true, .ignore_case = true},
      {.re = "-----BEGIN"},
      {.re = "AKIA[0-9A-Z]{16}", .lead = true},             // AWS access key id
      {.re = "github_pat_[a-z0-9_]{8,}", .lead = true, .ignore_case = true},      // GitHub fine-grained token
      {.re = "gh[usr]_[a-z0-9]{8,}", .lead = true, .ignore_case = true},          // GitHub app, user and refresh tokens
      {.re = "glpat-[a-z0-9_-]{8,}", .lead = true, .ignore_case = true},          // GitLab personal token
      {.re = "[rs]k_(?:live|test)_[a-z0-9]{8,}", .lead = true, .ignore_case = true},  // Stripe keys
      {.re = "AIza[0-9A-Za-z_-]{30,}", .lead = true},       // Google API key
      {.re = "hf_[a-z0-9]{20,}", .lead = true, .ignore_case = true},              // Hugging Face token
      {.re = "xapp-", .lead = true, .ignore_case = true},                         // Slack app token
      {.re = "(?:pass(?:" + ws + "|-)?word|passwd|passphrase|passcode|pin)" + ws + "+(?:is|was)" + ws + "+[^" + std::string(kSpaceClass.substr(1)), .lead = true, .ignore_case = true, .told = true},
      {.re = "(?:密码|密碼|口令)" + ws + "*(?:是|为|為|[:：=])", .ignore_case = true, .told = true},
      {.re = "ASIA[0-9A-Z]{16}", .lead = true},             // AWS temporary access key id
      // A JSON web token: two base64url JSON objects and a signature, dot-separated.
      {.re = "eyJ[0-9A-Za-z_-]{8,}\\.eyJ[0-9A-Za-z_-]{8,}\\.[0-9A-Za-z_-]*", .lead = true},
      {.re = "npm_[a-z0-9]{20,}", .lead = true, .ignore_case = true},             // npm access token
      // A provider key whose hyphens were written as spaces: "sk ant api03 ...", "sk proj ...".
      {.re = "sk(?:" + ws + "|[-_])+(?:ant(?:" + ws + "|[-_])+api[0-9]{2}|proj|svcacct|admin)(?:" + ws +
             "|[-_])+[a-z0-9_-]{6,}",
       .lead = true, .ignore_case = true},
      {.re = "sk" + ws + "+[a-z0-9_-]{20,}", .lead = true, .ignore_case = true},
  };
  std::vector<secretPattern> out;
  for (const entry& e : entries) {
    RE2::Options opts;
    opts.set_case_sensitive(!e.ignore_case);
    opts.set_log_errors(false);
    out.push_back({std::make_shared<const RE2>(e.re, opts), e.lead, e.trail, e.told});
  }
  return out;
}

}  // namespace

bool isLearningSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isUnicodeWord(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (c == 0x200C || c == 0x200D) return true;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return inRanges(c, kOtherAlphabeticSymbols);
  }
}

bool isCased(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return inRanges(c, kOtherCased);
  }
}

bool isCaseIgnorable(char32_t c) {
  if (std::find(std::begin(kCaseIgnorableExtra), std::end(kCaseIgnorableExtra), c) != std::end(kCaseIgnorableExtra)) {
    return true;
  }
  switch (category(c)) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

std::u32string decodeCodePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    out.push_back(r.rune);
    text.remove_prefix(r.width);
  }
  return out;
}

std::string encodeCodePoints(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) base::AppendRune(out, c);
  return out;
}

std::string legacyLower(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) >= 0x80; })) {
    std::string out(text);
    for (char& b : out) {
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    }
    return out;
  }
  const std::u32string cps = decodeCodePoints(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x0130) {
      out += "i\xCC\x87";
    } else if (c == 0x03A3) {
      base::AppendRune(out, finalSigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string collapseLearningSpace(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    if (isLearningSpace(r.rune)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined += ' ';
      pending_space = false;
      joined.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  return joined;
}

std::string normalizeLearningText(std::string_view text) { return legacyLower(collapseLearningSpace(text)); }

const std::vector<secretPattern>& secretPatterns() {
  static const std::vector<secretPattern> patterns = buildSecretPatterns();
  return patterns;
}

bool matches(const secretPattern& p, std::string_view text) {
  std::size_t offset = 0;
  while (offset <= text.size()) {
    const std::string_view suffix = text.substr(offset);
    re2::StringPiece m;
    if (!p.re->Match(suffix, 0, suffix.size(), RE2::UNANCHORED, &m, 1)) return false;
    const std::size_t start = offset + static_cast<std::size_t>(m.data() - suffix.data());
    const std::size_t end = start + m.size();
    const bool lead_ok = !p.lead || start == 0 || !isUnicodeWord(base::DecodeLastRune(text.substr(0, start)).rune);
    const bool trail_ok = !p.trail || end == text.size() || !isUnicodeWord(base::DecodeRune(text.substr(end)).rune);
    if (lead_ok && trail_ok) return true;
    offset = start + std::max<std::size_t>(1, base::DecodeRune(text.substr(start)).width);
  }
  return false;
}

namespace {

// All patterns as one alternation without the boundary tests: a text it does not match
// cannot match any single pattern, so most texts are screened in one scan.
const RE2& anySecretPattern() {
  static const RE2 combined([] {
    std::string out;
    for (const secretPattern& p : secretPatterns()) {
      if (!out.empty()) out += '|';
      out += p.re->options().case_sensitive() ? "(?:" : "(?i:";
      out += p.re->pattern();
      out += ')';
    }
    return out;
  }());
  return combined;
}

}  // namespace

namespace {

// Some pattern of the table matches; with certain_only, one of those that are certainly a secret.
bool matchesTable(std::string_view text, bool certain_only) {
  if (!RE2::PartialMatch(text, anySecretPattern())) return false;
  for (const secretPattern& p : secretPatterns()) {
    if (!(certain_only && p.told) && matches(p, text)) return true;
  }
  return false;
}

// Characters that do not show or only keep words together: format characters (zero-width
// spaces and joiners, the word joiner, soft hyphens, byte-order marks) and the no-break
// spaces. A key split by one of them reads whole to its reader.
bool invisibleJoiner(char32_t c) {
  return c == 0xA0 || c == 0x2007 || c == 0x202F || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 ||
         category(c) == UTF8PROC_CATEGORY_CF;
}

std::string withoutInvisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    if (!invisibleJoiner(r.rune)) out.append(text.substr(0, r.width));
    text.remove_prefix(r.width);
  }
  return out;
}

// Dash punctuation, the minus signs and the other marks drawn as a short line (the modifier
// minus, the heavy minus, box-drawing and extension lines, the long-vowel mark, the ogham space
// mark), which a reader takes for a hyphen.
bool dashLookAlike(char32_t c) {
  switch (c) {
    case 0x2212: case 0x2043: case 0xFE63: case 0xFF0D: case 0x02D7: case 0x2796: case 0x2500: case 0x2501:
    case 0x23AF: case 0x30FC: case 0x1680:
      return true;
    default:
      return category(c) == UTF8PROC_CATEGORY_PD;
  }
}

// The text as a reader sees it: compatibility forms folded (NFKC: full-width letters, ligatures,
// circled and styled letters become plain ones) and every dash look-alike a hyphen. Invalid
// bytes become U+FFFD first, which the normaliser requires.
std::string foldedSpelling(std::string_view text) {
  const std::string normal = compatibilityFolded(text, false);
  std::string out;
  out.reserve(normal.size());
  std::string_view rest = normal;
  char32_t before = 0;
  while (!rest.empty()) {
    const base::DecodedRune r = base::DecodeRune(rest);
    // The long-vowel mark after kana is a letter of the word (パスワード); anywhere else it is
    // drawn as a hyphen.
    const bool long_vowel = r.rune == 0x30FC && before >= 0x3040 && before <= 0x30FF;
    before = r.rune;
    if (dashLookAlike(r.rune) && !long_vowel) {
      out.push_back('-');
    } else {
      out.append(rest.substr(0, r.width));
    }
    rest.remove_prefix(r.width);
  }
  return out;
}

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
std::vector<std::string_view> splitAt(std::string_view t, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t cut = t.find(sep, at);
    out.push_back(t.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at));
    if (cut == std::string_view::npos) return out;
    at = cut + 1;
  }
}
bool asciiAlnum(char c) { return asciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A payment card number: 13 to 19 digits, grouped by single spaces or hyphens or not at all,
// standing alone and passing the Luhn check.
bool hasCardNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!asciiDigit(text[i]) || (i > 0 && asciiAlnum(text[i - 1]))) {
      ++i;
      continue;
    }
    std::string digits;
    std::size_t j = i;
    while (j < text.size() && digits.size() <= 19) {
      if (asciiDigit(text[j])) {
        digits += text[j++];
      } else if ((text[j] == ' ' || text[j] == '-') && j + 1 < text.size() && asciiDigit(text[j + 1])) {
        ++j;
      } else {
        break;
      }
    }
    const bool alone = j == text.size() || !asciiAlnum(text[j]);
    if (alone && digits.size() >= 13 && digits.size() <= 19 && luhnValid(digits)) return true;
    i = j == i ? i + 1 : j;
  }
  return false;
}

}  // namespace

namespace {

// The names of a credential thing, whatever holds its value: a password, a PIN, a code, a key,
// a code word, a phrase or a combination, a login or an account, a network's access, and the
// subjects security questions ask about (a first pet, a first school, a mother's maiden name,
// the street one was born on), in the languages the attribute table reads and a few more. A
// sentence that names one never commits without the owner, whatever follows the name
// (namesSecretKind), and a value told after one may be its secret (looksSecret). A sure name
// names nothing but a credential; an ambiguous one also names ordinary things ("pin numpy",
// "the key requirement", "error code"), so only a value told right after it counts as its
// value. Every entry is read as whole words: its forms are listed, "|" between them, and a
// word matches only a form written out ("passwords", "salasanani", "şifrem"); an entry of
// several words matches those words in a row. One in a script written without spaces (Chinese,
// Japanese, Korean) stands anywhere in a run of that script ("我的密钥是").
struct secretKind {
  std::string_view name;
  bool sure;
};
constexpr secretKind kSecretKinds[] = {
    // English
    {"password|passwords", true}, {"passwd", true}, {"pwd", true}, {"passphrase|passphrases", true},
    {"passcode|passcodes", true}, {"pincode|pincodes", true}, {"ssn", true}, {"pass word|words", true},
    {"social security", true}, {"codeword|codewords", true}, {"safeword|safewords", true},
    {"watchword|watchwords", true}, {"code word|words", true}, {"magic word|words", true},
    {"safe word|words", true}, {"secret word|words", true}, {"pass phrase|phrases", true},
    {"security question|questions", true}, {"security answer|answers", true}, {"maiden name|names", true},
    {"pregunta|preguntas de seguridad", true}, {"respuesta|respuestas de seguridad", true},
    {"pergunta|perguntas de seguran\u00E7a", true}, {"resposta|respostas de seguran\u00E7a", true},
    {"question|questions de s\u00E9curit\u00E9", true}, {"r\u00E9ponse|r\u00E9ponses de s\u00E9curit\u00E9", true},
    {"domanda|domande di sicurezza", true}, {"risposta|risposte di sicurezza", true},
    {"sicherheitsfrage|sicherheitsfragen|sicherheitsantwort", true}, {"turvakysymys|turvakysymyksen", true},
    {"g\u00FCvenlik sorusu", true}, {"pertanyaan keamanan", true},
    {"pin|pins", false}, {"key|keys", false}, {"code|codes", false}, {"token|tokens", false},
    {"secret|secrets", false}, {"recovery", false}, {"login|logins", false}, {"wifi", false}, {"wlan", false},
    {"account|accounts", false}, {"otp|otps", false}, {"security", false},
    {"combination|combinations", false}, {"combo|combos", false}, {"log in", false}, {"sign in", false},
    {"passkey|passkeys", false}, {"mfa", false}, {"totp", false}, {"unlock|unlocks", false},
    {"router|routers", false}, {"ssid", false},
    {"logging in", false}, {"signing in", false}, {"log on", false}, {"logon", false}, {"maiden", false},
    {"word|words", false}, {"phrase|phrases", false}, {"number|numbers", false}, {"vault|vaults", false},
    {"pet|pets", false}, {"school|schools", false}, {"mother|mothers|mom|moms|mum|mums|mama|mommy", false},
    {"father|fathers|dad|dads", false}, {"street|streets", false}, {"childhood", false},
    {"first car", false}, {"first job", false}, {"first teacher", false}, {"teacher|teachers", false}, {"best friend", false},
    {"first dog|cat", false}, {"childhood dog|cat|friend", false},
    {"grandmother|grandmothers|grandma|granny|grandfather|grandfathers|grandpa", false},
    // Spanish
    {"contrase\u00F1a|contrase\u00F1as|contrasena|contrasenas", true}, {"clave|claves", false},
    {"c\u00F3digo|c\u00F3digos|codigo|codigos", false}, {"palabra|palabras", false}, {"frase|frases", false},
    {"combinaci\u00F3n|combinaciones", false}, {"mascota|mascotas", false}, {"escuela|colegio", false},
    {"madre|mam\u00E1", false}, {"soltera", false}, {"calle", false},
    // German
    {"passwort|passw\u00F6rter|passworts", true}, {"kennwort|kennw\u00F6rter|kennworts", true},
    {"zugangsdaten", true}, {"geheimzahl", true}, {"tresorwort|tresorw\u00F6rter", true},
    {"codewort|codew\u00F6rter|kodewort", true}, {"losungswort|zauberwort|geheimwort", true},
    {"schl\u00FCssel", false}, {"konto|kontos|konten", false}, {"wort|worte|w\u00F6rter|lieblingswort", false},
    {"tresor|tresore|tresorcode", false}, {"kombination|zahlenkombination", false}, {"haustier|haustiere", false},
    {"schule", false}, {"mutter", false}, {"m\u00E4dchenname|geburtsname", true}, {"stra\u00DFe|strasse", false},
    // French
    {"mot|mots de passe", true}, {"cl\u00E9|cl\u00E9s", false}, {"clef|clefs", false},
    {"identifiant|identifiants", false}, {"mot|mots", false}, {"combinaison", false}, {"coffre", false},
    {"\u00E9cole", false}, {"m\u00E8re", false}, {"jeune fille", false}, {"rue", false},
    // Portuguese, Italian, Dutch
    {"senha|senhas", true}, {"chave|chaves", false}, {"palavra|palavras", false}, {"combina\u00E7\u00E3o", false},
    {"escola", false}, {"m\u00E3e", false}, {"solteira", false}, {"rua", false}, {"estima\u00E7\u00E3o", false},
    {"chiave|chiavi", false}, {"codice|codici", false}, {"parola|parole", false}, {"combinazione", false},
    {"cassaforte", false}, {"scuola", false}, {"nubile", false}, {"wachtwoord|wachtwoorden", true},
    // Finnish
    {"salasana|salasanani|salasanasi|salasanan|salasanat|salasanaa|salasanamme", true},
    {"tunnussana|tunnussanani|tunnussanan|tunnussanat", true}, {"tunnusluku|tunnuslukuni|tunnusluvun", true},
    {"avain|avaimeni|avaimen|avaimet", false}, {"koodi|koodini|koodin|koodit", false},
    {"sana|sanani|sanasi|sanan|sanat", false}, {"suosikkisana|suosikkisanani|suosikkisanasi|suosikkisanan", false},
    {"lemmikki|lemmikkini|lemmikin", false}, {"koulu|kouluni|koulun", false}, {"\u00E4iti|\u00E4itini|\u00E4idin", false},
    {"katu|katuni|kadun", false}, {"yhdistelm\u00E4|yhdistelm\u00E4ni", false},
    // Turkish
    {"\u015Fifre|\u015Fifrem|\u015Fifren|\u015Fifresi|\u015Fifreniz|\u015Fifremiz|\u015Fifreyi", true},
    {"parolam|parolas\u0131", false}, {"anahtar|anahtar\u0131m|anahtar\u0131", false},
    {"kelime|kelimem|kelimen|kelimesi|kelimeler", false}, {"s\u00F6zc\u00FCk|s\u00F6zc\u00FC\u011F\u00FCm", false},
    {"kombinasyon|kombinasyonu", false}, {"okul|okulum|okulun|okulu", false}, {"anne|annem|annemin", false},
    {"sokak|soka\u011F\u0131m|soka\u011F\u0131", false}, {"evcil", false},
    // Indonesian
    {"kata sandi", true}, {"sandi", false}, {"kunci", false}, {"kode", false}, {"sekolah", false},
    {"peliharaan", false},
    // Chinese, Japanese, Korean (written without spaces), Russian, Polish
    {"\u5BC6\u7801", true}, {"\u5BC6\u78BC", true}, {"\u53E3\u4EE4", true}, {"\u5BC6\u94A5", true},
    {"\u5BC6\u9470", true}, {"\u79D8\u94A5", true}, {"\u79D8\u9470", true}, {"\u79C1\u94A5", true},
    {"\u79C1\u9470", true}, {"\u4EE4\u724C", false}, {"\u79D8\u5BC6", false}, {"\u6062\u590D\u7801", false},
    {"\u6062\u5FA9\u78BC", false}, {"\u9A8C\u8BC1\u7801", false}, {"\u9A57\u8B49\u78BC", false},
    {"\u8D26\u53F7", false}, {"\u5E33\u865F", false}, {"\u8D26\u6237", false}, {"\u5E33\u6236", false},
    {"\u767B\u5F55", false}, {"\u767B\u9304", false}, {"\u4FDD\u9669\u67DC", false}, {"\u5BA0\u7269", false},
    {"\u5A18\u5BB6\u59D3", true}, {"\u6697\u53F7", true}, {"\u30D1\u30B9\u30EF\u30FC\u30C9", true},
    {"\u6697\u8A3C\u756A\u53F7", true}, {"\u5408\u8A00\u8449", true}, {"\u30ED\u30B0\u30A4\u30F3", false},
    {"\u30A2\u30AB\u30A6\u30F3\u30C8", false}, {"\u91D1\u5EAB", false}, {"\u65E7\u59D3", true},
    {"\u30DA\u30C3\u30C8", false}, {"\u043F\u0430\u0440\u043E\u043B\u044C|\u043F\u0430\u0440\u043E\u043B\u044F|\u043F\u0430\u0440\u043E\u043B\u0438", true},
    {"\uBE44\uBC00\uBC88\uD638", true}, {"has\u0142o|has\u0142a", true}};
// Words beside which an ambiguous name names an ordinary thing ("the Jira project key", "sort
// JSON keys", "VS Code", "the error code"): the pair as it stands in the sentence, name first or
// second. A number right before one counts things ("300 tokens", "50 words").
constexpr std::string_view kOrdinaryNamings[] = {
    "json key", "json keys", "sort key", "sort keys", "project key", "project keys", "issue key", "issue keys",
    "primary key", "primary keys", "foreign key", "foreign keys", "vs code", "source code", "error code",
    "error codes", "exit code", "exit codes", "status code", "status codes", "code review", "code reviews",
    "code style", "token limit", "code editor", "code editors", "phone number", "phone numbers", "mobile number",
    "telephone number", "cell number", "cellphone number", "house number", "flat number", "apartment number",
    "zip code", "zip codes", "postal code", "post code", "area code", "country code", "dress code", "code postal",
    "c\u00F3digo postal", "codigo postal", "codice postale", "account manager", "account managers", "flight number",
    "seat number", "room number", "order number", "booking number", "a pin", "enamel pin", "enamel pins",
    "lapel pin", "lapel pins", "pin badge", "pin badges", "safety pin", "safety pins", "bowling pin", "bowling pins"};
// How many words after a sure name may hold its value ("password for gmail is x").
constexpr int kSecretValueReach = 5;
// Words that may stand between an ambiguous name and its value ("the door code is 4921").
constexpr std::string_view kLinkWords[] = {"is", "was", "are", "now", "number", "no", "es", "ist", "est", "era",
                                           "war", ":", "=", "-", "是", "为", "為", "は"};

// The marks a token may carry at its edges as part of the sentence around it.
std::string_view sentenceMarksTrimmed(std::string_view t) {
  constexpr std::string_view kEdges = ".,;:!?()[]{}\"'`<>*";
  while (!t.empty() && kEdges.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  while (!t.empty() && kEdges.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  return t;
}

// Scripts written without spaces between words, where a name stands anywhere in a run.
bool unspacedScript(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) ||
         (c >= 0x3130 && c <= 0x318F) || (c >= 0x20000 && c <= 0x2FFFF);
}

// The table read once, in the spelling the text is compared in (lower-cased and folded as the
// text is): the forms of one word by name, the names of several words, and the names in a
// script without spaces, the sure ones first.
struct kindTable {
  std::map<std::string, bool, std::less<>> words;
  struct phrase {
    std::vector<std::vector<std::string>> words;  // each word's forms
    bool sure;
  };
  std::vector<phrase> phrases;
  std::vector<std::pair<std::string, bool>> unspaced;
};
const kindTable& kinds() {
  static const kindTable table = [] {
    kindTable t;
    const auto spelled = [](std::string_view s) { return legacyLower(foldedSpelling(s)); };
    for (bool sure : {true, false}) {
      for (const secretKind& k : kSecretKinds) {
        if (k.sure != sure) continue;
        const std::vector<std::string_view> words = splitAt(k.name, ' ');
        if (words.size() > 1) {
          kindTable::phrase p{.words = {}, .sure = k.sure};
          for (std::string_view w : words) {
            std::vector<std::string> forms;
            for (std::string_view f : splitAt(w, '|')) forms.push_back(spelled(f));
            p.words.push_back(std::move(forms));
          }
          t.phrases.push_back(std::move(p));
          continue;
        }
        for (std::string_view f : splitAt(k.name, '|')) {
          const std::u32string cps = decodeCodePoints(f);
          if (std::all_of(cps.begin(), cps.end(), unspacedScript)) {
            t.unspaced.emplace_back(spelled(f), k.sure);
          } else {
            t.words.emplace(spelled(f), k.sure);  // the first, sure, entry of a form stays
          }
        }
      }
    }
    return t;
  }();
  return table;
}

struct kindHit {
  std::size_t end;  // byte offset after the name in its token
  bool sure;
  bool bare = false;  // a number right after it is its value without a link ("PIN 4921")
};

template <class List>
bool listed(const List& list, std::string_view w) {
  return std::any_of(std::begin(list), std::end(list), [&](const auto& e) { return std::string_view(e) == w; });
}

// The letters of a lower-cased token in runs: split at every character that is no letter or
// mark (digits, "_", "-", an apostrophe, other marks), and where a script written without
// spaces begins or ends ("pin码").
struct letterRun {
  std::size_t at, end;
  bool unspaced;
};
std::vector<letterRun> letterRuns(std::string_view token) {
  std::vector<letterRun> out;
  std::size_t at = 0;
  while (at < token.size()) {
    const base::DecodedRune r = base::DecodeRune(token.substr(at));
    const bool letter = isUnicodeWord(r.rune) && r.rune != '_' && category(r.rune) != UTF8PROC_CATEGORY_ND;
    if (letter) {
      const bool u = unspacedScript(r.rune);
      if (out.empty() || out.back().end != at || out.back().unspaced != u) out.push_back({at, at, u});
      out.back().end = at + r.width;
    }
    at += r.width;
  }
  return out;
}

// Where a word naming a secret ends in a lower-cased token: a run that is a listed form, or two
// runs joined by one "_" or "-" that are one together ("wifi_password", "pass_word"), neither
// glued to a digit ("1password", "password1" are names of their own); or, in a script without
// spaces, a name anywhere in a run.
std::optional<kindHit> secretKindEnd(std::string_view token) {
  const kindTable& table = kinds();
  const std::vector<letterRun> runs = letterRuns(token);
  const auto glued = [&](std::size_t at, std::size_t end) {
    return (at > 0 && asciiDigit(token[at - 1])) || (end < token.size() && asciiDigit(token[end]));
  };
  // The first sure name in the token, else its first name.
  std::optional<kindHit> found;
  const auto take = [&](kindHit h) {
    if (!found || (h.sure && !found->sure)) found = h;
    return found->sure;
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const letterRun& run = runs[i];
    const std::string_view word = token.substr(run.at, run.end - run.at);
    if (run.unspaced) {
      for (const auto& [name, sure] : table.unspaced) {
        if (const std::size_t at = word.find(name); at != std::string_view::npos) {
          if (take(kindHit{run.at + at + name.size(), sure})) return found;
          break;
        }
      }
      continue;
    }
    if (auto it = table.words.find(word); it != table.words.end() && !glued(run.at, run.end)) {
      if (take(kindHit{run.end, it->second, word == "pin" || word == "pins"})) return found;
    }
    if (i + 1 < runs.size() && !runs[i + 1].unspaced && runs[i + 1].at == run.end + 1 &&
        (token[run.end] == '_' || token[run.end] == '-')) {
      const std::string joined =
          std::string(word) + std::string(token.substr(runs[i + 1].at, runs[i + 1].end - runs[i + 1].at));
      if (auto it = table.words.find(joined); it != table.words.end() && !glued(run.at, runs[i + 1].end)) {
        if (take(kindHit{runs[i + 1].end, it->second})) return found;
      }
    }
  }
  return found;
}

// The token with the characters other than ASCII letters and digits at its ends dropped.
std::string_view valueCore(std::string_view token) {
  while (!token.empty() && !asciiAlnum(token.front())) token.remove_prefix(1);
  while (!token.empty() && !asciiAlnum(token.back())) token.remove_suffix(1);
  return token;
}

// Runs of ASCII digits joined by the separators given, as their lengths; empty when the text
// is anything else.
std::vector<std::size_t> digitGroups(std::string_view t, std::string_view separators) {
  std::vector<std::size_t> out(1, 0);
  for (char c : t) {
    if (asciiDigit(c)) {
      ++out.back();
    } else if (separators.find(c) != std::string_view::npos && out.back() > 0) {
      out.push_back(0);
    } else {
      return {};
    }
  }
  return out.back() > 0 ? out : std::vector<std::size_t>{};
}

// A version ("1.26.4", "v3.12", "3.12.0rc1"), a date ("2024-01-15", "15/01/2024") or a time of
// day ("10:30"): an ordinary fact, whatever name stands before it.
bool ordinaryNumber(std::string_view core) {
  std::string_view t = core;
  if (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
  const std::size_t numbers = std::min(t.find_first_not_of("0123456789."), t.size());
  std::string_view suffix = t.substr(numbers);  // a pre-release mark: "rc1", "b2", "dev0"
  while (!suffix.empty() && asciiAlnum(suffix.front()) && !asciiDigit(suffix.front())) suffix.remove_prefix(1);
  const bool marked = suffix.size() < t.size() - numbers && std::all_of(suffix.begin(), suffix.end(), asciiDigit);
  if (digitGroups(t.substr(0, numbers), ".").size() >= 2 && (numbers == t.size() || marked)) return true;
  const auto date = digitGroups(core, "-/.");
  if (date.size() == 3 && ((date[0] == 4 && date[1] <= 2 && date[2] <= 2) ||
                           (date[0] <= 2 && date[1] <= 2 && (date[2] == 2 || date[2] == 4)))) {
    return true;
  }
  const auto clock = digitGroups(core, ":");
  return clock.size() >= 2 && clock.size() <= 3 && clock[0] <= 2 &&
         std::all_of(clock.begin() + 1, clock.end(), [](std::size_t n) { return n == 2; });
}

// A token shaped like a password or a key rather than a word: at least four printable ASCII
// characters of which one is a digit ("hunter2", "4921", "abc123xyz789"), and not an ordinary
// number.
bool valueShaped(std::string_view token) {
  const std::string_view core = valueCore(token);
  if (core.size() < 4 || ordinaryNumber(core)) return false;
  return std::all_of(core.begin(), core.end(), [](char c) { return c > 0x20 && c < 0x7F; }) &&
         std::any_of(core.begin(), core.end(), asciiDigit);
}

// What a value told right after an ambiguous name must look like to be a secret: a grouped
// code ("7HQ2-KD9P-4XZA", "078-05-1120"), a run of eight or more letters and digits with both
// ("hunter22"; a password's own marks such as "!" or "@" may stand inside), or, when a link
// such as "is" or ":" tells it as the name's value, a number of four or more digits that is not
// a year ("the door code is 4921", but "error code 1045").
bool secretValueShaped(std::string_view token, bool linked) {
  const std::string_view core = valueCore(token);
  if (core.size() < 4 || ordinaryNumber(core)) return false;
  if (std::all_of(core.begin(), core.end(), asciiDigit)) {
    const bool year = core.size() == 4 && (core.starts_with("19") || core.starts_with("20"));
    return linked && !year;
  }
  std::vector<std::string_view> groups;
  for (std::size_t at = 0; at <= core.size();) {
    const std::size_t cut = std::min(core.find('-', at), core.size());
    groups.push_back(core.substr(at, cut - at));
    at = cut + 1;
  }
  const bool alnum_groups = std::all_of(groups.begin(), groups.end(), [](std::string_view g) {
    return !g.empty() && std::all_of(g.begin(), g.end(), asciiAlnum);
  });
  if (groups.size() >= 2 && alnum_groups && std::any_of(core.begin(), core.end(), asciiDigit)) {
    return groups.size() >= 3 ||
           std::all_of(groups.begin(), groups.end(), [](std::string_view g) { return g.size() >= 4; });
  }
  constexpr std::string_view kPasswordMarks = "!@#$%^&*_+~?";
  return core.size() >= 8 && std::any_of(core.begin(), core.end(), asciiDigit) &&
         std::any_of(core.begin(), core.end(), [](char c) { return asciiAlnum(c) && !asciiDigit(c); }) &&
         std::all_of(core.begin(), core.end(),
                     [&](char c) { return asciiAlnum(c) || kPasswordMarks.find(c) != std::string_view::npos; });
}

std::vector<std::string_view> spaceTokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const base::DecodedRune r = base::DecodeRune(text.substr(at));
    if (isLearningSpace(r.rune)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += r.width;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// A token's word as a phrase compares it: its letters up to the first mark that is not a letter
// ("passe:" reads "passe", "mother's" reads "mother").
std::string_view leadingWord(std::string_view token) {
  const std::vector<letterRun> runs = letterRuns(token);
  if (runs.empty() || runs.front().at != 0) return {};
  return token.substr(0, runs.front().end);
}

// An ambiguous name at token i names an ordinary thing: a number counts it ("300 tokens"), or
// it stands in a pair of kOrdinaryNamings with the word before or after it.
bool ordinaryNaming(const std::vector<std::string_view>& tokens, std::size_t i) {
  const std::string_view name = sentenceMarksTrimmed(tokens[i]);
  if (i > 0) {
    const std::string_view before = sentenceMarksTrimmed(tokens[i - 1]);
    if (!before.empty() && std::all_of(before.begin(), before.end(), asciiDigit)) return true;
    if (listed(kOrdinaryNamings, std::string(before) + " " + std::string(name))) return true;
  }
  return i + 1 < tokens.size() &&
         listed(kOrdinaryNamings, std::string(name) + " " + std::string(sentenceMarksTrimmed(tokens[i + 1])));
}

// Lower-cased tokens with a word naming a secret: fn(tokens, index, rest of the token after
// the name, what was found). A name of several words is looked for first ("mot de passe" before
// "mot").
template <class Fn>
void eachSecretKind(std::string_view lower, Fn&& fn) {
  const std::vector<std::string_view> tokens = spaceTokens(lower);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::optional<kindHit> hit;
    std::size_t at = i;
    for (const kindTable::phrase& phrase : kinds().phrases) {
      const std::size_t n = phrase.words.size();
      if (i + n > tokens.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < n && same; ++k) {
        const std::string_view w = k + 1 < n ? sentenceMarksTrimmed(tokens[i + k]) : leadingWord(tokens[i + k]);
        same = listed(phrase.words[k], w);
      }
      if (same) {
        at = i + n - 1;
        hit = kindHit{leadingWord(tokens[at]).size(), phrase.sure};
        break;
      }
    }
    if (!hit) {
      hit = secretKindEnd(tokens[i]);
      if (hit && !hit->sure && ordinaryNaming(tokens, i)) hit.reset();
    }
    if (hit && fn(tokens, at, tokens[at].substr(hit->end), *hit)) return;
    i = at;
  }
}

// A shape that is a secret wherever it stands: a social security number ("078-05-1120") or a
// run of eight or more letters and digits that switches between them three times or more and
// is not hexadecimal ("ab12cd34ef56gh78"; a commit or a digest is hexadecimal).
bool secretShapeAlone(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!asciiAlnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && (asciiAlnum(text[j]) || text[j] == '-')) ++j;
    const std::string_view run = text.substr(i, j - i);
    const auto ssn = digitGroups(run, "-");
    if (ssn == std::vector<std::size_t>{3, 2, 4}) return true;
    std::size_t k = i;
    while (k <= j) {
      std::size_t e = k;
      while (e < j && asciiAlnum(text[e])) ++e;
      const std::string_view piece = text.substr(k, e - k);
      int switches = 0;
      std::size_t digits = 0;
      bool hex = true;
      for (std::size_t p = 0; p < piece.size(); ++p) {
        if (p > 0 && asciiDigit(piece[p]) != asciiDigit(piece[p - 1])) ++switches;
        if (asciiDigit(piece[p])) ++digits;
        hex = hex && (asciiDigit(piece[p]) || (piece[p] >= 'a' && piece[p] <= 'f') || (piece[p] >= 'A' && piece[p] <= 'F'));
      }
      // A handle's few digits between words ("john2doe99") are not a key's mix.
      if (piece.size() >= 8 && (switches >= 4 || (switches == 3 && digits > 3)) && !hex) return true;
      k = e + 1;
    }
    i = j;
  }
  return false;
}

// The name found at token i holds a value of a secret's shape: within a few words after a sure
// name, a value-shaped token; right after an ambiguous one (past a linking word or two such as
// "is" or ":"), a value of a secret's shape.
bool nameHoldsValue(const std::vector<std::string_view>& tokens, std::size_t i, std::string_view rest,
                    const kindHit& hit) {
  if (hit.sure) {
    bool found = valueShaped(rest);
    for (std::size_t k = i + 1; !found && k < tokens.size() && k <= i + kSecretValueReach; ++k) {
      found = valueShaped(tokens[k]);
    }
    return found;
  }
  // The rest of the name's token links it to a value there ("pin-4921", "pin码是4921") or
  // after it ("pin:", "密码是").
  if (!valueCore(rest).empty() && secretValueShaped(rest, true)) return true;
  std::size_t k = i + 1;
  for (int links = 0; k < tokens.size() && links < 2 && listed(kLinkWords, tokens[k]); ++links) ++k;
  return k < tokens.size() && secretValueShaped(tokens[k], hit.bare || !rest.empty() || k > i + 1);
}

// A word naming a secret with its value (nameHoldsValue), or a secret's shape standing anywhere.
bool secretInSentence(std::string_view folded) {
  const std::string lower = legacyLower(folded);
  if (secretShapeAlone(lower)) return true;
  bool found = false;
  eachSecretKind(lower, [&](const std::vector<std::string_view>& tokens, std::size_t i, std::string_view rest,
                            const kindHit& hit) { return found = nameHoldsValue(tokens, i, rest, hit); });
  return found;
}

// Words that tell what a name stands for, in the languages the kinds are read in: a copula, a
// sign, or "with" ("logging in with kissakala").
constexpr std::string_view kToldLinks[] = {
    "is", "was", "are", "were", "now", ":", "=", "-", "with", "es", "era", "son", "fue", "con", "ist", "war",
    "sind", "waren", "mit", "est", "\u00E9tait", "sont", "avec", "\u00E9", "\u00E8", "s\u00E3o", "foi",
    "com", "erano", "zijn", "met", "on", "oli", "ovat", "adalah", "ialah", "dengan",
    "\u0435\u0441\u0442\u044C", "\u044D\u0442\u043E", "jest", "by\u0142", "by\u0142a", "z",
    "\u662F", "\u4E3A", "\u70BA", "\u306F", "\u304C"};
// The links of kToldLinks that a script written without spaces joins to the name, and the colons.
constexpr std::string_view kUnspacedLinks[] = {"\u662F", "\u4E3A", "\u70BA", "\u306F", "\u304C", ":", "\uFF1A"};
// Words that place a name in where the owner was born or grew up ("I was born on Elm Street"):
// what security questions ask.
constexpr std::string_view kGrewUpWords[] = {
    "born", "grew", "grow", "raised", "childhood", "nac\u00ED", "crec\u00ED", "geboren", "aufgewachsen", "n\u00E9",
    "n\u00E9e", "grandi", "nasci", "cresci", "nato", "nata", "cresciuto", "cresciuta", "synnyin", "kasvoin",
    "do\u011Fdum", "b\u00FCy\u00FCd\u00FCm", "lahir", "geboren", "opgegroeid",
    "\u0440\u043E\u0434\u0438\u043B\u0441\u044F", "\u0440\u043E\u0434\u0438\u043B\u0430\u0441\u044C",
    "urodzi\u0142em", "urodzi\u0142am"};
// Names whose value is a number or a word: an ordinary favourite told with a link ("My favourite
// number is 7", "My favourite word is serendipity"), a secret when it holds a code's digits or is
// told bare ("Benim favori kelimem kirmizielma").
constexpr std::string_view kNumberNames[] = {"number", "numbers"};
constexpr std::string_view kWordNames[] = {
    "word", "words", "palabra", "palabras", "wort", "worte", "w\u00F6rter", "lieblingswort", "mot", "mots",
    "palavra", "palavras", "parola", "parole", "sana", "sanani", "sanasi", "sanan", "sanat", "suosikkisana",
    "suosikkisanani", "suosikkisanasi", "suosikkisanan", "kelime", "kelimem", "kelimen", "kelimesi",
    "kelimeler", "s\u00F6zc\u00FCk", "s\u00F6zc\u00FC\u011F\u00FCm"};
constexpr std::string_view kOwnWordNames[] = {"sanani", "sanasi", "suosikkisanani", "suosikkisanasi", "kelimem",
                                             "kelimen", "s\u00F6zc\u00FC\u011F\u00FCm"};
// Ambiguous names of what opens a door or a login, which no everyday fact of the owner's needs
// to name: a sentence naming one waits, as a sure name's does ("The wifi at home uses
// kissakala"). Their ordinary pairs still read as ordinary ("token limit", "300 tokens").
constexpr std::string_view kAccessNames[] = {
    "pin", "pins", "token", "tokens", "recovery", "login", "logins", "wifi", "wlan", "otp",
    "otps", "combination", "combinations", "combo", "combos", "log in", "sign in", "passkey", "passkeys", "mfa",
    "totp", "unlock", "unlocks", "router", "routers", "ssid", "logging in", "signing in",
    "log on", "logon", "maiden", "vault", "vaults", "identifiant", "identifiants", "combinaci\u00F3n",
    "combinaciones", "kombination", "zahlenkombination", "tresor", "tresore", "tresorcode", "combinaison", "coffre",
    "combina\u00E7\u00E3o", "combinazione", "cassaforte", "yhdistelm\u00E4", "yhdistelm\u00E4ni", "kombinasyon",
    "kombinasyonu", "\u4EE4\u724C", "\u79D8\u5BC6", "\u6062\u590D\u7801", "\u6062\u5FA9\u78BC",
    "\u9A8C\u8BC1\u7801", "\u9A57\u8B49\u78BC", "\u767B\u5F55", "\u767B\u9304", "\u4FDD\u9669\u67DC",
    "\u30ED\u30B0\u30A4\u30F3", "\u91D1\u5EAB"};
// Words that give a value to what follows them ("I use kissakala for my account"): a name one
// or two words after one is what the value told before it is for.
constexpr std::string_view kForWords[] = {"for", "as", "para", "como", "f\u00FCr", "als", "pour", "comme", "per",
                                          "voor", "i\u00E7in", "untuk"};
constexpr std::string_view kDigitWords[] = {"zero", "one", "two", "three", "four", "five", "six", "seven",
                                            "eight", "nine"};
// The names of a parent, which a security question asks of by name only.
constexpr std::string_view kParentNames[] = {
    "mother", "mothers", "mom", "moms", "mum", "mums", "mama", "mommy", "father", "fathers", "dad", "dads",
    "grandmother", "grandmothers", "grandma", "granny", "grandfather", "grandfathers", "grandpa", "madre",
    "mam\u00E1", "mutter", "m\u00E8re", "m\u00E3e", "\u00E4iti", "\u00E4itini", "\u00E4idin", "anne", "annem",
    "annemin"};
// Words that tell a person's name, in the languages the kinds are read in.
constexpr std::string_view kPersonNameWords[] = {
    "name", "names", "maiden", "n\u00E9e", "nee", "surname", "called", "named", "nombre", "apellido", "nom",
    "nome", "cognome", "nimi", "ad\u0131", "soyad\u0131", "nama", "\u0438\u043C\u044F",
    "\u0444\u0430\u043C\u0438\u043B\u0438\u044F"};

// The sentence tells a parent's name: a word of a name, or of where one was born.
bool namesAParent(const std::vector<std::string_view>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](std::string_view t) {
    const std::string_view w = sentenceMarksTrimmed(t);
    return listed(kPersonNameWords, w) || listed(kPersonNameWords, leadingWord(t)) || listed(kGrewUpWords, w);
  });
}

bool toldLink(std::string_view token) {
  return listed(kToldLinks, token) || listed(kToldLinks, sentenceMarksTrimmed(token));
}

// The value of an ambiguous name at token at holds what a code of digits is: three digits or
// more, or two digits spelled out ("four nine two one").
bool codeOfDigits(const std::vector<std::string_view>& tokens, std::size_t at) {
  std::size_t digits = 0, spelled = 0;
  for (std::size_t k = at + 1; k < tokens.size(); ++k) {
    digits += static_cast<std::size_t>(std::count_if(tokens[k].begin(), tokens[k].end(), asciiDigit));
    if (listed(kDigitWords, sentenceMarksTrimmed(tokens[k]))) ++spelled;
  }
  return digits >= 3 || spelled >= 2;
}

// The name of an ambiguous kind at token at (its last word) is told with a value: what the text
// states is that thing's value. It stands before a link in the subject ("the office wifi is ...",
// "my first pet was called ...", "mi clave favorita es ..."), or beside another name ("door
// code", "vault kissakala" is bare), or in where the owner was born or grew up. Told after the
// link or with no value ("I live on Elm Street", "I use SSH keys for GitHub", "My mother lives in
// Porto") it is an ordinary word. A number names a secret only with a code's digits, a word only
// told bare.
bool toldWithValue(const std::vector<std::string_view>& tokens, std::size_t at, std::string_view rest) {
  const std::vector<letterRun> runs = letterRuns(tokens[at].substr(0, tokens[at].size() - rest.size()));
  const std::string_view name =
      runs.empty() ? std::string_view{} : tokens[at].substr(runs.back().at, runs.back().end - runs.back().at);
  const bool last = at + 1 == tokens.size();
  if (listed(kAccessNames, name) ||
      (at > 0 && listed(kAccessNames, std::string(leadingWord(tokens[at - 1])) + " " + std::string(name)))) {
    return true;
  }
  if (!runs.empty() && runs.back().unspaced &&
      std::any_of(std::begin(kAccessNames), std::end(kAccessNames), [&](std::string_view n) {
        return unspacedScript(decodeCodePoints(n).front()) && tokens[at].substr(0, tokens[at].size() - rest.size()).ends_with(n);
      })) {
    return true;
  }
  // A name closed by a comma is no name of the word after it ("221B Baker Street, London").
  const bool bare = at + 2 == tokens.size() && !toldLink(tokens[at + 1]) && !valueCore(tokens[at + 1]).empty() &&
                    !tokens[at].ends_with(',');
  if (listed(kNumberNames, name)) return codeOfDigits(tokens, at);
  // A word of the owner's named with a possessive ending ("suosikkisanani", "kelimem") is a word
  // the owner keeps for something: told after a link too, it is its value.
  if (listed(kWordNames, name)) {
    return (bare && !tokens[at].ends_with(':')) ||
           (listed(kOwnWordNames, name) && std::any_of(tokens.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                                       tokens.end(), toldLink));
  }
  // A parent is what a security question asks about only by name ("My mother's maiden name is ...",
  // "My mom was born Smith"); what the parent is or does is an ordinary fact ("My mother is a nurse").
  if (listed(kParentNames, name)) return namesAParent(tokens);
  if (std::any_of(tokens.begin(), tokens.end(),
                  [](std::string_view t) { return listed(kGrewUpWords, sentenceMarksTrimmed(t)); })) {
    return true;
  }
  // In a script written without spaces the rest of the run goes on after the name ("保险柜开法是").
  if (!rest.empty() && !runs.empty() && runs.back().unspaced) {
    for (std::string_view link : kUnspacedLinks) {
      const std::size_t k = rest.find(link);
      if (k != std::string_view::npos && (k + link.size() < rest.size() || !last)) return true;
    }
  }
  if (bare) return true;
  if (!last && secretKindEnd(tokens[at + 1]) && !ordinaryNaming(tokens, at + 1)) return true;
  for (std::size_t back = 1; back <= 2 && back <= at; ++back) {
    if (listed(kForWords, sentenceMarksTrimmed(tokens[at - back]))) return true;
  }
  if (std::any_of(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(at), toldLink)) return false;
  // Anywhere after it: a clause later in the sentence may still tell its value ("My mother
  // lives in Porto and her name was Smith").
  for (std::size_t k = at; k < tokens.size(); ++k) {
    if (tokens[k].ends_with(':') || (k > at && toldLink(tokens[k]))) {
      // What the thing is told to be may be a state of it, no value ("The code is written in Rust").
      return k + 1 < tokens.size() && !(k > at && toldLink(tokens[k]) && namesAState(sentenceMarksTrimmed(tokens[k + 1])));
    }
  }
  return false;
}

}  // namespace

namespace {

// The text as a reader sees it, or nullopt once a credential stands in some form of it.
std::optional<std::string> credentialFreeSpelling(std::string_view text, bool certain_only = false) {
  auto found = [&](std::string_view t) { return matchesTable(t, certain_only) || hasCardNumber(t); };
  if (found(text)) return std::nullopt;
  const std::string visible = withoutInvisible(text);
  if (visible.size() != text.size() && found(visible)) return std::nullopt;
  std::string folded = foldedSpelling(visible);
  if (folded != visible && found(folded)) return std::nullopt;
  return folded;
}

}  // namespace

bool looksLikeCredential(std::string_view text) { return !credentialFreeSpelling(text).has_value(); }

bool certainlySecret(std::string_view text) { return !credentialFreeSpelling(text, true).has_value(); }

bool looksSecret(std::string_view text) {
  const std::optional<std::string> folded = credentialFreeSpelling(text);
  return !folded || secretInSentence(*folded);
}

bool namesSecretKind(std::string_view text) {
  bool found = false;
  eachSecretKind(legacyLower(foldedSpelling(withoutInvisible(text))),
                 [&](const std::vector<std::string_view>&, std::size_t, std::string_view, const kindHit&) {
                   return found = true;
                 });
  return found;
}

namespace {
std::vector<std::string> sentenceWords(std::string_view sentence);
}  // namespace

bool tellsSecretKind(std::string_view text) {
  bool found = false;
  eachSecretKind(legacyLower(foldedSpelling(withoutInvisible(text))),
                 [&](const std::vector<std::string_view>& tokens, std::size_t at, std::string_view rest,
                     const kindHit& hit) { return found = hit.sure || toldWithValue(tokens, at, rest); });
  return found;
}

bool keyTellsSecretKind(std::string_view key, std::string_view statement) {
  std::string words(key);
  std::replace(words.begin(), words.end(), '_', ' ');
  const std::vector<std::string> said = sentenceWords(statement);
  bool found = false;
  eachSecretKind(legacyLower(foldedSpelling(withoutInvisible(words))),
                 [&](const std::vector<std::string_view>& tokens, std::size_t at, std::string_view,
                     const kindHit& hit) {
                   // A parent in a key ("mother_job") spells no value: a parent is asked of by name.
                   if (!hit.sure && listed(kParentNames, sentenceMarksTrimmed(tokens[at]))) return false;
                   return found = hit.sure || std::find(said.begin(), said.end(), sentenceMarksTrimmed(tokens[at])) ==
                                                  said.end();
                 });
  return found;
}

bool mayTellSecret(std::string_view text) { return howTellsSecret(text) != secretTelling::kNone; }

std::string_view secretTellingReason(secretTelling t) {
  switch (t) {
    case secretTelling::kShape: return "MEMORY_PROPOSE_SECRET_SHAPE";
    case secretTelling::kNamed: return "MEMORY_PROPOSE_SECRET_NAMED";
    case secretTelling::kTyped: return "MEMORY_PROPOSE_SECRET_TYPED";
    case secretTelling::kSecurityAnswer: return "MEMORY_PROPOSE_SECURITY_ANSWER";
    case secretTelling::kNone: break;
  }
  return {};
}

bool passesSecretScreen(const memoryCandidateDraft& d) {
  return !certainlySecret(d.semantic_key) && !certainlySecret(d.value) && !certainlySecret(d.statement);
}
bool passesSecretScreen(const memoryCandidate& c) {
  return !certainlySecret(c.semantic_key) && !certainlySecret(c.value) && !certainlySecret(c.statement);
}

namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool asciiWordByte(char c) { return asciiAlnum(c) || c == '_'; }

bool allDigits(std::string_view t, std::size_t min, std::size_t max) {
  return t.size() >= min && t.size() <= max && std::all_of(t.begin(), t.end(), asciiDigit);
}

int numberOf(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// A word of letters: inner hyphens, apostrophes, dots, underscores, slashes and ampersands
// between letters ("e-mail", "Node.js", "and/or"), an option's leading hyphens ("--force") and
// a language's trailing marks ("C++", "F#"); not a run whose letter case keeps switching like a
// key's ("aBcDeFgHiJ").
bool plainWord(std::string_view t) {
  for (int i = 0; i < 2 && !t.empty() && t.front() == '-'; ++i) t.remove_prefix(1);
  for (int i = 0; i < 2 && !t.empty() && (t.back() == '+' || t.back() == '#'); ++i) t.remove_suffix(1);
  if (t.empty() || !asciiLetter(t.front()) || !asciiLetter(t.back())) return false;
  constexpr std::string_view kJoiners = "-'._/&";
  int switches = 0;
  for (std::size_t k = 1; k < t.size(); ++k) {
    if (asciiLetter(t[k])) {
      if (k >= 2 && asciiLetter(t[k - 1]) && asciiUpper(t[k]) != asciiUpper(t[k - 1])) ++switches;
    } else if (kJoiners.find(t[k]) == std::string_view::npos || !asciiLetter(t[k - 1])) {
      return false;
    }
  }
  return !(t.size() >= 8 && switches >= 4);
}

// A version ("3.12", "v1.26.4", "3.12.0rc1", "v2", "v1alpha1"): groups of at most three digits,
// five digits in all; more read as a code split by dots ("48.29.13").
bool versionNumber(std::string_view t) {
  const bool marked = !t.empty() && (t.front() == 'v' || t.front() == 'V');
  if (marked) t.remove_prefix(1);
  const std::size_t numbers = std::min(t.find_first_not_of("0123456789."), t.size());
  std::string_view suffix = t.substr(numbers);
  const std::vector<std::string_view> groups = splitAt(t.substr(0, numbers), '.');
  if (!std::all_of(groups.begin(), groups.end(), [](std::string_view g) { return allDigits(g, 1, 3); }) ||
      numbers - static_cast<std::size_t>(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(numbers), '.')) > 5) {
    return false;
  }
  if (!(marked || groups.size() >= 3 || (groups.size() == 2 && groups[0].size() <= 2))) return false;
  if (!suffix.empty() && suffix.front() == '-') {
    suffix.remove_prefix(1);
    if (plainWord(suffix)) return true;  // an image's variant ("1.4.2-alpine")
  }
  std::size_t letters = 0;
  while (letters < suffix.size() && asciiLetter(suffix[letters])) ++letters;
  return suffix.empty() || (letters >= 1 && letters <= 5 && allDigits(suffix.substr(letters), 0, 2));
}

// A date ("2024-06-01", "01/06/2024") or a time of day ("10:30", "23:59:59").
bool dateOrTime(std::string_view t) {
  const auto year = [](std::string_view g) { return allDigits(g, 4, 4) && numberOf(g) >= 1900 && numberOf(g) <= 2099; };
  const auto upTo = [](std::string_view g, int max) { return allDigits(g, 1, 2) && numberOf(g) >= 1 && numberOf(g) <= max; };
  for (char sep : {'-', '/', '.'}) {
    const std::vector<std::string_view> g = splitAt(t, sep);
    if (g.size() != 3) continue;
    if (year(g[0]) && upTo(g[1], 12) && upTo(g[2], 31)) return true;
    if (year(g[2]) && upTo(g[0], 31) && upTo(g[1], 31) && (upTo(g[0], 12) || upTo(g[1], 12))) return true;
  }
  const std::vector<std::string_view> clock = splitAt(t, ':');
  if (clock.size() < 2 || clock.size() > 3 || !allDigits(clock[0], 1, 2) || numberOf(clock[0]) > 23) return false;
  return std::all_of(clock.begin() + 1, clock.end(),
                     [](std::string_view g) { return allDigits(g, 2, 2) && numberOf(g) <= 59; });
}

// A quantity: at most three digits, a decimal part of at most two, then a percent sign or a
// unit of at most three letters ("50%", "7pm", "16GB", "2.5k").
bool quantity(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && asciiDigit(t[n])) ++n;
  if (n == 0 || n > 3) return false;
  std::string_view rest = t.substr(n);
  if (!rest.empty() && rest.front() == '.') {
    std::size_t d = 1;
    while (d < rest.size() && asciiDigit(rest[d])) ++d;
    if (d == 1 || d > 3) return false;
    rest.remove_prefix(d);
  }
  if (rest == "%") return true;
  return !rest.empty() && rest.size() <= 3 && std::all_of(rest.begin(), rest.end(), asciiLetter);
}

// A name of letters with a few digits ("john2doe99", "1Password", "web01"): at least three
// letters, at most three digits, letter case switching no more than a word's.
bool handle(std::string_view t) {
  const auto digits = static_cast<std::size_t>(std::count_if(t.begin(), t.end(), asciiDigit));
  const auto letters = static_cast<std::size_t>(std::count_if(t.begin(), t.end(), asciiLetter));
  if (digits > 3 || letters < 3 || digits + letters != t.size()) return false;
  std::string only;
  for (char c : t) {
    if (asciiLetter(c)) only += c;
  }
  return plainWord(only);
}

// A part of an address, a path or a link: a word, a handle, a version or a number of at most
// three digits.
bool addressPart(std::string_view t) {
  return t.empty() || plainWord(t) || handle(t) || versionNumber(t) || allDigits(t, 1, 3);
}

// An email address, a link without a query, or a path ("ana.k@example.org",
// "https://example.org/docs", "~/.config/nvim", "/usr/local/bin"), its parts ordinary.
bool addressShaped(std::string_view t) {
  if (t.find_first_of("?=&#%") != std::string_view::npos) return false;
  if (const std::size_t scheme = t.find("://"); scheme != std::string_view::npos) {
    if (!plainWord(t.substr(0, scheme))) return false;
    t.remove_prefix(scheme + 3);
  } else if (t.find('@') == std::string_view::npos && t.find('/') == std::string_view::npos) {
    return false;
  }
  if (std::count(t.begin(), t.end(), '@') > 1) return false;
  std::size_t parts = 0;
  for (std::size_t at = 0; at <= t.size();) {
    const std::size_t cut = std::min(t.find_first_of("@/.~-_", at), t.size());
    if (!addressPart(t.substr(at, cut - at))) return false;
    ++parts;
    at = cut + 1;
  }
  return parts >= 2;
}

// An offset from UTC ("UTC+2", "GMT-05:00") or an issue key ("ABC-1234").
bool zoneOrIssueKey(std::string_view t) {
  for (std::string_view zone : {"UTC", "GMT", "utc", "gmt"}) {
    if (!t.starts_with(zone) || t.size() < zone.size() + 2) continue;
    const std::string_view off = t.substr(zone.size());
    if (off[0] != '+' && off[0] != '-') return false;
    const std::vector<std::string_view> hm = splitAt(off.substr(1), ':');
    return allDigits(hm[0], 1, 2) && numberOf(hm[0]) <= 14 && (hm.size() == 1 || (hm.size() == 2 && allDigits(hm[1], 2, 2)));
  }
  const std::size_t dash = t.find('-');
  if (dash == std::string_view::npos || dash < 2 || dash > 10) return false;
  return std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(dash), asciiUpper) &&
         allDigits(t.substr(dash + 1), 1, 5);
}

// A year ("1987").
bool yearNumber(std::string_view t) { return allDigits(t, 4, 4) && numberOf(t) >= 1900 && numberOf(t) <= 2099; }

// Words a number of up to five digits may stand beside as an ordinary quantity ("port 8080",
// "1500 ms").
constexpr std::string_view kNumberWords[] = {"port", "ms", "milliseconds", "seconds", "px", "kb", "mb", "rpm", "words",
                                             "lines", "characters", "chars", "tokens", "pixels"};
bool numberWord(std::string_view w) {
  std::string lower(w);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  return std::find(std::begin(kNumberWords), std::end(kNumberWords), lower) != std::end(kNumberWords);
}

// Words that name a telephone number.
constexpr std::string_view kPhoneWords[] = {
    "phone", "mobile", "telephone", "cell", "cellphone", "whatsapp", "tel", "tel\u00E9fono", "telefon", "handy",
    "t\u00E9l\u00E9phone", "portable", "telefone", "telem\u00F3vel", "celular", "telefono", "cellulare",
    "puhelin", "puhelinnumero", "puhelinnumeroni", "\u0442\u0435\u043B\u0435\u0444\u043E\u043D"};

// A token of punctuation alone ("|", "&&", "->").
bool marksOnly(std::string_view t) {
  return t.size() <= 3 && std::none_of(t.begin(), t.end(), asciiAlnum);
}


}  // namespace

namespace {

// Letters of the scripts whose letters are drawn like Latin ones (Greek, Cyrillic, Armenian,
// Cherokee, Lisu): in a word beside ASCII letters they spell a Latin word no table reads ("lоgin"
// with a Cyrillic "о").
bool latinLookAlike(char32_t c) {
  return (c >= 0x0370 && c <= 0x058F) || (c >= 0x1C80 && c <= 0x1C8F) || (c >= 0x1F00 && c <= 0x1FFF) ||
         (c >= 0x13A0 && c <= 0x13FF) || (c >= 0x2DE0 && c <= 0x2DFF) || (c >= 0xA4D0 && c <= 0xA4FF) ||
         (c >= 0xA640 && c <= 0xA69F) || (c >= 0xAB70 && c <= 0xABBF);
}

// Some word of the text holds ASCII letters and letters drawn like them from another script.
bool mixesLookAlikeScripts(std::string_view text) {
  for (std::string_view token : spaceTokens(text)) {
    bool ascii = false, look_alike = false;
    for (char32_t c : decodeCodePoints(token)) {
      ascii = ascii || (c < 0x80 && asciiLetter(static_cast<char>(c)));
      look_alike = look_alike || latinLookAlike(c);
    }
    if (ascii && look_alike) return true;
  }
  return false;
}

}  // namespace

bool onlyOrdinaryValues(std::string_view text, bool handles, bool phones) {
  const std::string folded = foldedSpelling(withoutInvisible(text));
  if (mixesLookAlikeScripts(folded)) return false;
  const std::string lower_folded = legacyLower(folded);
  const std::vector<std::string_view> lower_tokens = spaceTokens(lower_folded);
  const bool phone_named = phones || std::any_of(lower_tokens.begin(), lower_tokens.end(), [](std::string_view t) {
    return listed(kPhoneWords, sentenceMarksTrimmed(t)) || listed(kPhoneWords, leadingWord(t));
  });
  // Numbers standing next to each other read as one ("482 913"), so their digits add up.
  std::size_t digits_together = 0;
  std::string_view previous;  // the ASCII token before, when nothing else stood between
  std::size_t at = 0;
  // The ASCII token that starts at or after from past spaces, if one does.
  const auto tokenAt = [&](std::size_t from) {
    while (from < folded.size() && folded[from] == ' ') ++from;
    std::size_t end = from;
    while (end < folded.size() && folded[end] > 0x20 && folded[end] < 0x7F) ++end;
    return sentenceMarksTrimmed(std::string_view(folded).substr(from, end - from));
  };
  while (at < folded.size()) {
    const base::DecodedRune r = base::DecodeRune(std::string_view(folded).substr(at));
    if (r.rune >= 0x80 || r.rune <= 0x20 || r.rune == 0x7F) {
      if (r.rune >= 0x80) {
        const utf8proc_category_t c = category(r.rune);
        if (c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NO || c == UTF8PROC_CATEGORY_NL) return false;
        if (!isLearningSpace(r.rune)) digits_together = 0;
        if (!isLearningSpace(r.rune)) previous = {};
      }
      at += r.width;
      continue;
    }
    std::size_t end = at;
    while (end < folded.size() && folded[end] > 0x20 && folded[end] < 0x7F) ++end;
    const std::string_view token = sentenceMarksTrimmed(std::string_view(folded).substr(at, end - at));
    at = end;
    if (token.empty() || marksOnly(token)) continue;
    const std::string_view before = std::exchange(previous, token);
    // A telephone number in its international form where the sentence names one: "+" and a
    // country code, then groups of digits, seven to fifteen digits in all ("My phone number is
    // +351 912 345 678"; a code written so under any other name keeps its shape).
    if (phone_named && token.size() >= 2 && token.front() == '+' && allDigits(token.substr(1), 1, 3)) {
      std::size_t digits = token.size() - 1, next_at = end;
      for (std::string_view group = tokenAt(next_at); allDigits(group, 2, 4); group = tokenAt(next_at)) {
        digits += group.size();
        next_at = static_cast<std::size_t>(group.data() + group.size() - folded.data());
      }
      if (digits >= 7 && digits <= 15) {
        at = next_at;
        digits_together = 0;
        previous = {};
        continue;
      }
    }
    if (std::all_of(token.begin(), token.end(), asciiDigit)) {
      // A year, or a number a word beside it names, stands alone: no number may join it.
      const std::string_view next = tokenAt(end);
      const bool alone = digits_together == 0 && (next.empty() || !std::all_of(next.begin(), next.end(), asciiDigit));
      if (alone && (yearNumber(token) || (allDigits(token, 4, 5) && (numberWord(before) || numberWord(next))))) {
        digits_together = 4;
        continue;
      }
      digits_together += token.size();
      if (digits_together > 3) return false;
      continue;
    }
    digits_together = 0;
    if (!(plainWord(token) || versionNumber(token) || dateOrTime(token) || quantity(token) ||
          (handles && handle(token)) || addressShaped(token) || zoneOrIssueKey(token))) {
      return false;
    }
  }
  return true;
}

bool madeKeyShape(std::string_view key) {
  const auto made = [&](std::string_view prefix, std::size_t digits) {
    return key.size() == prefix.size() + digits && key.starts_with(prefix) &&
           key.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  return made("note_", 12) || made("scoped_", 64);
}

bool ordinaryKey(std::string_view key) {
  if (madeKeyShape(key) || isManualSemanticKey(key)) return true;
  std::size_t digits = 0;
  for (std::string_view part : splitAt(key, '_')) {
    if (std::all_of(part.begin(), part.end(), asciiDigit)) {
      digits += part.size();
    } else if (std::any_of(part.begin(), part.end(), asciiDigit)) {
      return false;
    }
  }
  return digits <= 3;
}

bool mayBeSecret(std::string_view text) {
  return looksSecret(text) || namesSecretKind(text) || !onlyOrdinaryValues(text);
}

namespace {

// Requests to remember what follows, which may open the owner's sentence; tried in order. An
// ASCII one compares without letter case and ends before a character that is not a letter or
// a digit ("Remember:", but not "Remembering").
constexpr std::string_view kRememberRequests[] = {
    "please remember that", "please remember to", "please remember", "please note that", "please note",
    "could you remember that", "could you remember", "can you remember that", "can you remember", "remember that",
    "remember to", "remember", "note that", "por favor recuerda que", "por favor, recuerda que", "recuerda que",
    "recuerda", "ten en cuenta que", "bitte merk dir, dass", "bitte merke dir, dass", "bitte merk dir",
    "merk dir, dass", "merke dir, dass", "merk dir", "merke dir", "denk daran, dass", "denk daran",
    "n'oublie pas que", "souviens-toi que", "rappelle-toi que", "retiens que", "lembre-se de que", "lembre-se que",
    "lembre que", "ricorda che", "ricorda", "muista että", "muista", "unutma", "ingat bahwa", "ingatlah bahwa",
    "ingat", "覚えておいてください", "覚えておいて", "请帮我记住", "帮我记住", "请记住", "记住", "請幫我記住", "幫我記住", "請記住", "記住",
    // Telling it for later: a note, a reminder, a word so the agent knows.
    "please, remember that", "please, remember", "please keep in mind that", "please keep in mind",
    "please bear in mind that", "keep in mind that", "keep in mind", "bear in mind that", "just so you know",
    "so you know", "for your information", "don't forget that", "do not forget that", "please don't forget that",
    "fyi", "para que sepas", "no olvides que", "ten en cuenta", "nur damit du es weißt",
    "zur info", "vergiss nicht, dass", "beachte, dass", "pour info", "pour ton information", "note que",
    "sache que", "para você saber", "não esqueça que", "para sua informação",
    "per tua informazione", "non dimenticare che", "tieni presente che", "onthoud dat", "onthoud",
    "vergeet niet dat", "ter info", "tiedoksi", "älä unohda, että", "bilgin olsun",
    "sekadar info", "jangan lupa bahwa", "запомни, что",
    "запомни", "к сведению",
    "не забудь, что", "zapamiętaj, że",
    "zapamiętaj", "nie zapomnij, że", "hãy nhớ rằng", "nhớ rằng",
    "기억해 줘", "참고로", "参考までに", "请注意",
    "顺便说一下"};

// What a build ships: an imperative that names one of these by its version states which one the
// project ships ("Deploy the image tag 1.4.2-alpine").
constexpr std::string_view kShippedThings[] = {"project", "repo", "repository", "server", "build", "image", "tag",
                                               "docs", "documentation", "endpoint"};

// Words a statement about the owner opens with: a subject or possessive, an article, or a verb
// that names its own first-person subject ("Prefiero", "Nimeni"), or the words that tell how to
// address the owner ("Call me"). An imperative opens with none of them ("Delete my editor
// config").
constexpr std::string_view kStatementOpeners[] = {
    "i", "i'm", "i've", "my", "our", "we", "we're", "the", "call me", "mi", "mis", "yo", "me", "nuestro",
    "nuestra", "el", "la", "prefiero", "hablo", "uso", "ich", "mein", "meine", "meinen", "wir", "unser", "unsere",
    "der", "die", "das", "je", "j'aime", "j'utilise", "mon", "ma", "mes", "nous", "notre", "le", "les", "eu", "meu",
    "minha", "o", "a", "prefiro", "falo", "io", "il", "mio", "mia", "preferisco", "parlo", "minä", "minun", "mä",
    "nimeni", "pidän", "puhun", "ben", "benim", "adım", "ismim", "saya", "aku", "nama", "bahasa", "nací", "nasci",
    "sono", "synnyin", "我", "私", "僕", "j'habite", "j’habite", "vivo", "moro", "abito", "habito", "ik",
    "mijn", "onze", "wij", "mieszkam", "ja", "mój", "moja", "moje", "nasz", "nasza", "я",
    "мой", "моя", "моё", "мы", "наш",
    "저는", "나는", "제", "내", "tôi", "chúng tôi", "asun", "wohne"};
// The polite endings of a Japanese statement, which drops its subject ("短い返事が好きです").
constexpr std::string_view kStatementEndings[] = {"です", "でした", "ます"};

// Words a standing rule may open with; it commits alone only when the owner asked it remembered.
constexpr std::string_view kRuleOpeners[] = {
    "always", "never", "don't", "do", "stop", "avoid", "use", "prefer", "keep", "write", "name", "prefix", "put", "call",
    "siempre", "nunca", "no", "usa", "utiliza", "evita", "immer", "nie", "niemals", "verwende", "benutze", "nutze",
    "vermeide", "toujours", "jamais", "ne", "utilise", "évite", "sempre", "use", "evite", "aina", "älä", "käytä",
    "vältä", "her", "asla", "kullan", "selalu", "jangan", "gunakan", "pakai", "总是", "始终", "永远", "不要", "别",
    "使用", "避免", "總是", "永遠", "常に", "いつも"};
// Words an order for this turn or a question opens with, in the common languages: an imperative
// of what an assistant is asked to do, a courtesy that asks, a question word, a greeting. Such a
// sentence is no fact of the owner's; a standing rule has kRuleOpeners.
constexpr std::string_view kOrderOpeners[] = {
    "please", "can", "could", "would", "will", "let's", "lets", "let", "help", "add", "remove", "delete", "run",
    "fix", "make", "create", "show", "tell", "give", "send", "open", "close", "start", "install", "update",
    "check", "find", "read", "explain", "try", "go", "change", "move", "rename", "commit", "push", "pull",
    "merge", "build", "test", "print", "list", "search", "look", "set", "turn", "enable", "disable", "refactor",
    "translate", "summarize", "summarise", "answer", "reply", "respond", "ask", "book", "buy", "order",
    "schedule", "cancel", "remind", "forget", "ignore", "skip", "wait", "continue", "repeat", "undo", "revert",
    "clean", "clear", "format", "generate", "draft", "review", "compare", "convert", "copy", "paste", "save",
    "load", "download", "upload", "what", "how", "why", "when", "where", "who", "which", "whose", "is", "are",
    "does", "did", "should", "shall", "hi", "hello", "hey", "thanks", "thank", "ok", "okay", "deploy", "ship",
    "release", "publish", "git", "npm", "npx", "yarn", "pnpm", "docker", "kubectl", "cd", "ls", "rm", "cp", "mv",
    "cargo", "pip", "python", "python3", "node", "curl", "wget", "sudo", "ssh", "scp", "bash", "sh",
    "haz", "hazme", "dime", "muestra", "mu\u00E9strame", "a\u00F1ade", "agrega", "borra", "elimina", "ejecuta",
    "crea", "escribe", "busca", "cierra", "instala", "actualiza", "revisa", "explica", "traduce", "resume",
    "env\u00EDa", "manda", "puedes", "podr\u00EDas", "qu\u00E9", "c\u00F3mo", "cu\u00E1ndo", "d\u00F3nde",
    "qui\u00E9n", "cu\u00E1l", "mach", "mache", "zeig", "zeige", "f\u00FCge", "l\u00F6sche", "entferne",
    "f\u00FChre", "starte", "erstelle", "schreib", "schreibe", "such", "suche", "\u00F6ffne", "schlie\u00DFe",
    "installiere", "aktualisiere", "pr\u00FCfe", "erkl\u00E4re", "\u00FCbersetze", "fasse", "sende", "schick",
    "kannst", "k\u00F6nntest", "was", "wie", "warum", "wann", "wo", "wer", "welche", "welcher", "welches", "fais",
    "montre", "ajoute", "supprime", "efface", "lance", "ex\u00E9cute", "cr\u00E9e", "\u00E9cris", "cherche",
    "ouvre", "ferme", "installe", "mets", "v\u00E9rifie", "explique", "traduis", "r\u00E9sume", "envoie", "peux",
    "pourrais", "pourriez", "quoi", "comment", "pourquoi", "quand", "o\u00F9", "quel", "quelle", "faz",
    "fa\u00E7a", "mostre", "adiciona", "adicione", "apaga", "apague", "remova", "executa", "execute", "cria",
    "crie", "escreve", "escreva", "procura", "procure", "abra", "fecha", "feche", "instale", "atualiza",
    "atualize", "verifica", "verifique", "explique", "traduz", "traduza", "envia", "envie", "podes", "poderia",
    "fai", "aggiungi", "cancella", "esegui", "scrivi", "cerca", "apri", "chiudi", "installa", "aggiorna",
    "controlla", "spiega", "traduci", "riassumi", "invia", "puoi", "potresti", "cosa", "perch\u00E9", "dove",
    "maak", "toon", "voeg", "verwijder", "voer", "schrijf", "zoek", "sluit", "installeer", "controleer",
    "vertaal", "stuur", "kun", "wat", "hoe", "waarom", "wanneer", "waar", "wie", "welke",
    "\u0441\u0434\u0435\u043B\u0430\u0439", "\u043F\u043E\u043A\u0430\u0436\u0438",
    "\u0434\u043E\u0431\u0430\u0432\u044C", "\u0443\u0434\u0430\u043B\u0438",
    "\u0437\u0430\u043F\u0443\u0441\u0442\u0438", "\u043D\u0430\u043F\u0438\u0448\u0438",
    "\u043D\u0430\u0439\u0434\u0438", "\u043E\u0442\u043A\u0440\u043E\u0439",
    "\u043E\u0431\u044A\u044F\u0441\u043D\u0438", "\u043F\u0435\u0440\u0435\u0432\u0435\u0434\u0438",
    "\u0447\u0442\u043E", "\u043A\u0430\u043A", "\u043F\u043E\u0447\u0435\u043C\u0443",
    "\u8BF7", "\u8ACB", "\u5E2E\u6211", "\u5E6B\u6211", "\u7ED9\u6211", "\u7D66\u6211",
    "\u544A\u8BC9\u6211", "\u5220\u9664", "\u8FD0\u884C", "\u6253\u5F00", "\u5173\u95ED",
    "\u521B\u5EFA", "\u5B89\u88C5", "\u7FFB\u8BD1", "\u603B\u7ED3", "\u4EC0\u4E48", "\u600E\u4E48",
    "\u4E3A\u4EC0\u4E48"};
// The endings of a Japanese or Korean order or question ("...してください", "...해 주세요").
constexpr std::string_view kOrderEndings[] = {"\u304F\u3060\u3055\u3044", "\u3057\u3066",
                                              "\u306A\u3055\u3044", "\u3067\u3059\u304B",
                                              "\u307E\u3059\u304B", "\uC8FC\uC138\uC694", "\uC918",
                                              "\uAE4C\uC694"};

// Verbs of putting a build out: an imperative of one that names what it puts out by a version
// ("Deploy the image tag 1.4.2-alpine") states which one the project ships.
constexpr std::string_view kShippingVerbs[] = {"deploy", "ship", "release", "publish"};

bool lineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool questionMark(char32_t c) { return c == U'?' || c == 0xFF1F || c == 0xBF || c == 0x037E || c == 0x061F; }
// Marks that end a sentence when a space follows them (after any closing quote or bracket),
// and those that end one wherever they stand.
bool spacedStop(char32_t c) { return c == U'.' || c == U'!' || c == U';' || c == 0x2026; }
bool unspacedStop(char32_t c) {
  return c == 0x3002 || c == 0xFF01 || c == 0xFF1B || c == 0xFF0E || c == 0xFF61 || c == 0x0964 || c == 0x0965;
}
bool closingMark(char32_t c) {
  return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == 0x201D || c == 0x2019 || c == 0x300D ||
         c == 0x300F || c == 0xFF09;
}
bool finalStop(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0x0964 || c == 0x06D4; }
bool requestSeparator(char32_t c) { return c == U' ' || c == U':' || c == U',' || c == 0xFF1A || c == 0xFF0C; }

// Abbreviations whose stop ends no sentence ("Dr. Ana Silva", "e.g. tabs", "Vim vs. Emacs").
constexpr std::string_view kAbbreviations[] = {"dr", "mr", "mrs", "ms", "prof", "st", "jr", "sr", "e.g", "i.e",
                                               "vs", "etc", "approx", "z.b", "bzw", "sra", "p.ej"};

// The stop at i ends an abbreviation of the table: the word before it, lower-cased, is one.
bool abbreviationStop(std::u32string_view t, std::size_t i) {
  if (t[i] != U'.') return false;
  std::size_t from = i;
  while (from > 0 && t[from - 1] != U' ') --from;
  std::string word;
  for (std::size_t k = from; k < i; ++k) {
    char32_t c = t[k];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c >= 0x80) return false;
    word += static_cast<char>(c);
  }
  return std::find(std::begin(kAbbreviations), std::end(kAbbreviations), word) != std::end(kAbbreviations);
}

// Months written with a capital after a day's ordinal stop ("am 14. März").
constexpr std::string_view kOrdinalMonths[] = {"Januar", "Jänner", "Februar", "März", "April", "Mai", "Juni",
                                               "Juli", "August", "September", "Oktober", "November", "Dezember"};

// The stop at i ends a day's or a number's ordinal, which ends no sentence: digits before it and,
// after a space, a word in lower case or a month ("am 14. März", "14. marts", "2024. március").
bool ordinalStop(std::u32string_view t, std::size_t i) {
  if (t[i] != U'.' || i == 0 || !(t[i - 1] >= '0' && t[i - 1] <= '9')) return false;
  std::size_t from = i;
  while (from > 0 && t[from - 1] >= '0' && t[from - 1] <= '9') --from;
  if (i - from > 4 || (from > 0 && t[from - 1] != U' ')) return false;
  if (i + 2 >= t.size() || t[i + 1] != U' ') return false;
  const char32_t next = t[i + 2];
  if (category(next) == UTF8PROC_CATEGORY_LL) return true;
  std::size_t end = i + 2;
  while (end < t.size() && t[end] != U' ' && t[end] != U'.' && t[end] != U',') ++end;
  const std::string word = encodeCodePoints(t.substr(i + 2, end - i - 2));
  return std::find(std::begin(kOrdinalMonths), std::end(kOrdinalMonths), word) != std::end(kOrdinalMonths);
}

// How a request to remember may be worded: courtesies before or after it, the request, and the
// word that leads the clause it asks to keep. Each entry is whole words, compared without letter
// case; a typographic apostrophe reads as "'".
constexpr std::string_view kRequestCourtesies[] = {
    "please", "kindly", "pls", "plz", "could you", "can you", "would you", "will you", "would you mind", "just",
    "also", "and", "oh", "hey", "ya", "for next time", "for later", "for the future", "next time", "por favor", "bitte", "s'il te pla\u00EEt", "s'il vous pla\u00EEt", "per favore",
    "favor", "tolong", "l\u00FCtfen", "prosz\u0119", "\u043F\u043E\u0436\u0430\u043B\u0443\u0439\u0441\u0442\u0430"};
constexpr std::string_view kRequestVerbs[] = {
    "remember", "remember this for later", "remember this for next time", "heads up", "quick note", "merken",
    "store this in your memory", "add to your memory", "add this to your memory", "save to memory",
    "save this to memory", "save to your memory", "note that", "note to self", "for future reference", "for the record", "make sure you remember",
    "make sure to remember", "make sure you don't forget", "i'd like you to remember", "i want you to remember",
    "i need you to remember", "i would like you to remember", "keep this in mind", "bear this in mind",
    "save this", "make a note of this", "take note of this", "vergiss bitte nicht", "no te olvides de",
    "no te olvides", "acu\u00E9rdate de", "n\u00E3o se esque\u00E7a de", "n\u00E3o te esque\u00E7as de",
    "pami\u0119taj", "\u0437\u0430\u043F\u043E\u043C\u043D\u0438\u0442\u0435",
    "\u043F\u043E\u043C\u043D\u0438", "onthoud", "unutma ki", "\u0634\u0646\u0648 \u0641\u0631\u0627\u0645\u0648\u0634 \u0646\u06A9\u0646",
    "\u062A\u0630\u0643\u0631", "\u092F\u093E\u0926 \u0930\u0916\u0928\u093E", "make a note", "take note", "keep in mind", "bear in mind", "don't forget",
    "do not forget", "never forget", "memorize", "memorise", "recuerda", "recuerde", "acu\u00E9rdate", "no olvides",
    "ten en cuenta", "toma nota", "anota", "merk dir", "merke dir", "merken sie sich", "notier dir", "denk daran",
    "denke daran", "vergiss nicht", "beachte", "n'oublie pas", "souviens-toi", "rappelle-toi", "retiens", "notez",
    "prends note", "lembra-te", "lembre-se", "lembre", "lembra", "n\u00E3o esque\u00E7as", "n\u00E3o esque\u00E7a",
    "n\u00E3o te esque\u00E7as", "ricorda", "ricordati", "non dimenticare", "tieni presente", "prendi nota", "muista",
    "\u00E4l\u00E4 unohda", "unutma", "ingat", "ingatlah", "jangan lupa", "onthoud", "vergeet niet",
    "zapami\u0119taj", "nie zapomnij", "\u0437\u0430\u043F\u043E\u043C\u043D\u0438",
    "\u043D\u0435 \u0437\u0430\u0431\u0443\u0434\u044C",
    // The other languages the secret rows read
    "onthou", "moenie vergeet nie", "husk", "glem ikke", "kom ihåg", "glöm inte", "mundu", "cofia", "cuimhnigh",
    "recorda", "recorda't", "no oblidis", "lembra", "non esquezas", "pamatuj si", "zapamatuj si", "nezapomeň",
    "zapamätaj si", "pamätaj", "nezabudni", "zapamti", "upamti", "ne zaboravi", "zapomni si", "ne pozabi",
    "запамти", "упамти", "не заборави", "запомни си", "запамети", "запам'ятай", "запам’ятай", "не забувай",
    "θυμήσου", "μην ξεχάσεις", "jegyezd meg", "ne felejtsd el", "pea meeles", "ära unusta", "atceries",
    "neaizmirsti", "atsimink", "įsimink", "nepamiršk", "mbaj mend", "mos harro", "ține minte", "tine minte",
    "amintește-ți", "aminteste-ti", "nu uita", "gogoratu", "ez ahaztu", "yadda saxla", "unutma", "esda tut",
    "unutmang", "есіңде сақта", "есте сақта", "ұмытпа", "эсиңде тут", "унутпа", "санаарай", "бүү мартаарай",
    "հիշիր", "չմոռանաս", "დაიმახსოვრე", "გახსოვდეს", "არ დაგავიწყდეს", "תזכור", "זכור", "תזכרי", "אל תשכח",
    "یادت باشه", "به خاطر بسپار", "فراموش نکن", "یاد رکھو", "یاد رکھیں", "مت بھولو", "याद रखो", "याद रखें",
    "मत भूलना", "लक्षात ठेव", "लक्षात ठेवा", "सम्झनुहोस्", "नबिर्सनुहोस्", "মনে রেখো", "মনে রাখবেন", "ভুলবে না",
    "ਯਾਦ ਰੱਖੋ", "યાદ રાખો", "நினைவில் கொள்", "மறக்காதே", "గుర్తుంచుకో", "ನೆನಪಿಡಿ", "ഓർക്കുക", "මතක තබා ගන්න",
    "tandaan mo", "tandaan", "huwag kalimutan", "kumbuka", "usisahau", "rántí", "ranti", "cheta",
    "xusuuso", "khumbula", "ingat", "لا تنس", "لا تنسى", "ያስታውሱ", "አስታውስ", "ចងចាំ", "ຈື່ໄວ້", "သတိရပါ"};
constexpr std::string_view kRequestLinks[] = {"that", "this", "to", "dass", "de que", "que", "che", "ett\u00E4", "ki",
                                              "\u0623\u0646", "\u0643\u0647", "\u0915\u093F",
                                              "bahwa", "dat", "\u017Ce", "\u0447\u0442\u043E", "at", "att", "að",
                                              "go", "že", "da", "дека", "че", "да", "що", "ότι", "hogy", "et",
                                              "ka", "kad", "që", "că", "ca", "որ", "რომ", "که", "کہ", "যে",
                                              "ਕਿ", "કે", "na", "kwamba", "pé", "ukuthi", "bahawa", "rằng", "ki"};

// The length of the list's longest entry standing at pos, whole, or 0.
std::size_t entryAt(std::u32string_view t, std::size_t pos, std::span<const std::string_view> list) {
  std::size_t best = 0;
  for (std::string_view entry : list) {
    const std::u32string e = decodeCodePoints(entry);
    if (t.size() - pos < e.size() || e.size() <= best) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size() && same; ++i) {
      char32_t c = t[pos + i] == 0x2019 ? U'\'' : t[pos + i];
      same = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))) == e[i];
    }
    const std::size_t end = pos + e.size();
    if (same && (end == t.size() || unspacedScript(e.back()) || !isUnicodeWord(t[end]))) best = e.size();
  }
  return best;
}

// A request worded from the parts above: courtesies, the request, a courtesy after it, the word
// that leads its clause ("Can you please remember that", "Merk dir bitte, dass", "Don't forget:").
std::size_t composedRequestLength(std::u32string_view t) {
  std::size_t pos = 0;
  const auto separators = [&] {
    while (pos < t.size() && requestSeparator(t[pos])) ++pos;
  };
  for (std::size_t n; (n = entryAt(t, pos, kRequestCourtesies)) > 0;) {
    pos += n;
    separators();
  }
  std::size_t n = entryAt(t, pos, kRequestVerbs);
  if (n == 0) return 0;
  std::size_t end = pos += n;
  separators();
  if ((n = entryAt(t, pos, kRequestCourtesies)) > 0) {
    end = pos += n;
    separators();
  }
  if ((n = entryAt(t, pos, kRequestLinks)) > 0) end = pos + n;
  return end;
}

// What may close the owner's clause as a request to remember it or a courtesy, after a comma, a
// dash or a space, or as a sentence of its own ("I prefer aisle seats, please", "..., remember
// that", "... - please remember that", "... Merk dir das."). Compared without letter case.
constexpr std::string_view kTrailingRequests[] = {
    "please remember that", "please remember this", "please remember", "remember that", "remember this",
    "remember it", "keep that in mind", "keep it in mind", "don't forget that", "don't forget",
    "please", "thanks", "thank you", "bitte", "danke", "merk dir das", "merk dir das bitte", "por favor",
    "gracias", "recu\u00E9rdalo", "s'il te pla\u00EEt", "s'il vous pla\u00EEt", "merci", "retiens-le",
    "per favore", "grazie", "ricordalo", "obrigado", "obrigada", "lembra-te disso", "alsjeblieft",
    "onthoud dat", "prosz\u0119", "zapami\u0119taj", "\u043F\u043E\u0436\u0430\u043B\u0443\u0439\u0441\u0442\u0430",
    "\u0437\u0430\u043F\u043E\u043C\u043D\u0438", "\u8C22\u8C22", "\u8BF7\u8BB0\u4F4F",
    "\u8BB0\u4F4F"};

bool trailingSeparator(char32_t c) {
  return c == U' ' || c == U',' || c == U'-' || c == 0x2014 || c == 0x2013 || c == U'(' || c == 0xFF0C ||
         c == U'.' || c == U'!' || c == 0x3002;
}

// Where a request or courtesy that closes the text begins, its separators with it; the text's
// size when none closes it. Nothing is left when the whole text is one.
std::size_t trailingRequestStart(std::u32string_view t) {
  std::size_t end = t.size();
  for (bool more = true; more;) {
    more = false;
    std::size_t stop = end;  // the marks that close the request go with it
    while (stop > 0 && (t[stop - 1] == U')' || t[stop - 1] == U'!' || t[stop - 1] == U'.' || t[stop - 1] == 0x3002 ||
                        t[stop - 1] == U' ')) {
      --stop;
    }
    for (std::string_view entry : kTrailingRequests) {
      const std::u32string e = decodeCodePoints(entry);
      if (stop <= e.size()) continue;
      const std::size_t at = stop - e.size();
      bool same = true;
      for (std::size_t i = 0; i < e.size() && same; ++i) {
        const char32_t c = t[at + i] == 0x2019 ? U'\'' : t[at + i];
        same = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))) == e[i];
      }
      if (!same) continue;
      // Closed off by a mark, not only a space ("I like to please" keeps its word).
      std::size_t cut = at;
      while (cut > 0 && t[cut - 1] == U' ') --cut;
      if (cut == 0 || t[cut - 1] == U' ' || !trailingSeparator(t[cut - 1])) continue;
      while (cut > 0 && trailingSeparator(t[cut - 1])) --cut;
      if (cut == 0) return t.size();
      end = cut;
      more = true;
      break;
    }
  }
  return end;
}

std::size_t rememberRequestLength(std::u32string_view text) {
  std::size_t listed_length = 0;
  for (std::string_view entry : kRememberRequests) {
    const std::u32string e = decodeCodePoints(entry);
    if (text.size() <= e.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size() && same; ++i) {
      same = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(text[i]))) == e[i];
    }
    if (same && (unspacedScript(e.back()) || !isUnicodeWord(text[e.size()]))) {
      listed_length = e.size();
      break;
    }
  }
  // Nothing may be left of the text but the request itself: a request with no clause keeps nothing.
  const std::size_t composed = composedRequestLength(text);
  return std::max(listed_length, composed < text.size() ? composed : 0);
}

}  // namespace

std::optional<std::string> ownerSentence(std::string_view text) {
  const std::u32string raw = decodeCodePoints(text);
  const auto first = std::find_if_not(raw.begin(), raw.end(), isLearningSpace);
  auto last = std::find_if_not(raw.rbegin(), std::make_reverse_iterator(first), isLearningSpace).base();
  const std::u32string collapsed = decodeCodePoints(collapseLearningSpace(text));
  std::u32string_view t = collapsed;
  const std::size_t request = rememberRequestLength(t);
  // A polite request ends in a question mark ("Could you remember that I use tabs?"), which
  // asks nothing of what follows it.
  const bool asked = request > 0 && first != last && questionMark(*(last - 1));
  if (asked) --last;
  if (std::any_of(first, last, [](char32_t c) { return lineBreak(c) || questionMark(c); })) return std::nullopt;
  if (request > 0) {
    t.remove_prefix(request);
    while (!t.empty() && requestSeparator(t.front())) t.remove_prefix(1);
  }
  if (asked) t.remove_suffix(1);
  if (!t.empty() && finalStop(t.back())) t.remove_suffix(1);
  while (!t.empty() && t.back() == U' ') t.remove_suffix(1);
  // A request or a courtesy may close the clause as well as open it.
  if (const std::size_t closing = trailingRequestStart(t); closing < t.size()) {
    t = t.substr(0, closing);
    if (!t.empty() && finalStop(t.back())) t.remove_suffix(1);
  }
  if (t.empty()) return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (unspacedStop(t[i]) && i + 1 < t.size()) return std::nullopt;
    if (!spacedStop(t[i]) || abbreviationStop(t, i) || ordinalStop(t, i)) continue;
    std::size_t j = i + 1;
    while (j < t.size() && closingMark(t[j])) ++j;
    if (j < t.size() && t[j] == U' ') return std::nullopt;
  }
  // The first letter lower-cased as the sentence's other letters are ("İzmir" as "i̇zmir"), so a
  // value told in it is found there.
  const std::string first_letter = legacyLower(encodeCodePoints(t.substr(0, 1)));
  return first_letter + encodeCodePoints(t.substr(1));
}

namespace {

// The sentence's words, lower-cased, their sentence marks trimmed.
std::vector<std::string> sentenceWords(std::string_view sentence) {
  std::vector<std::string> out;
  const std::string lower = normalizeLearningText(sentence);
  for (std::string_view w : splitAt(lower, ' ')) {
    w = sentenceMarksTrimmed(w);
    if (!w.empty()) out.emplace_back(w);
  }
  return out;
}

bool unspaced(std::string_view entry) {
  return std::any_of(entry.begin(), entry.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xE3; });
}

// The entry stands in the sentence: its words in a row, whole, or, in a script written without
// spaces, anywhere in the text. With at set, only there.
bool standsAt(std::string_view entry, const std::vector<std::string>& words, std::size_t k) {
  const std::vector<std::string_view> parts = splitAt(entry, ' ');
  if (k + parts.size() > words.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (words[k + i] != parts[i]) return false;
  }
  return true;
}
bool stands(std::string_view entry, const std::vector<std::string>& words, const std::string& joined) {
  if (unspaced(entry)) return joined.find(entry) != std::string::npos;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (standsAt(entry, words, k)) return true;
  }
  return false;
}

// The sentence opens with an entry of the list: its first words are one, or, in a script
// written without spaces, its text begins with one.
bool opensWith(std::span<const std::string_view> list, const std::vector<std::string>& words) {
  if (words.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](std::string_view e) {
    return unspaced(e) ? words.front().starts_with(e) : standsAt(e, words, 0);
  });
}

// A Japanese sentence that ends as a statement does ("...が好きです").
bool endsAsStatement(const std::vector<std::string>& words) {
  if (words.empty() || !unspaced(words.front())) return false;
  return std::any_of(std::begin(kStatementEndings), std::end(kStatementEndings),
                     [&](std::string_view e) { return words.back().ends_with(e); });
}

// A Japanese or Korean sentence that ends as an order or a question does.
bool endsAsOrder(const std::vector<std::string>& words) {
  return !words.empty() && std::any_of(std::begin(kOrderEndings), std::end(kOrderEndings),
                                       [&](std::string_view e) { return words.back().ends_with(e); });
}

}  // namespace

namespace {

// An imperative that puts out a build names what it puts out by its version and says nothing
// else: a verb of shipping, then only an article, the names of what the project builds and the
// version ("Deploy the image tag 1.4.2-alpine"); one that asks for more this turn waits.
bool namesShippedVersion(const std::vector<std::string>& words) {
  if (words.size() < 3 || !opensWith(kShippingVerbs, words) || !versionNumber(words.back())) return false;
  return std::all_of(words.begin() + 1, words.end() - 1, [](const std::string& w) {
    return w == "the" || w == "a" || w == "an" || listed(kShippedThings, w);
  });
}

}  // namespace

namespace {
std::string withoutQuotes(std::string_view text);
}  // namespace

bool statesOwnersFact(std::string_view sentence) {
  const std::vector<std::string> words = sentenceWords(sentence);
  if (words.empty()) return false;
  if (opensWith(kStatementOpeners, words) || endsAsStatement(words) ||
      (namesShippedVersion(words) && onlyOrdinaryValues(sentence, false))) {
    return true;
  }
  // What must wait is named; every other sentence states the owner's fact, in any language and
  // word order ("Jag bor i Göteborg", "Tengo dos hijos", "我女儿在上海上学").
  return !opensWith(kRuleOpeners, words) && !opensWith(kOrderOpeners, words) && !endsAsOrder(words);
}

bool statesStandingRule(std::string_view sentence) {
  // What a rule tells to use is no value of the owner's: a name with digits in it may be a
  // password the rule carries ("always use hunter22 for ..."), so it waits.
  return opensWith(kRuleOpeners, sentenceWords(sentence)) && onlyOrdinaryValues(withoutQuotes(sentence), false);
}

bool leadsWithRememberRequest(std::string_view text) {
  return rememberRequestLength(decodeCodePoints(collapseLearningSpace(text))) > 0;
}

bool partOfSentence(std::string_view value, std::string_view sentence) {
  std::string v = normalizeLearningText(value);
  if (!v.empty() && v.back() == '.') v.pop_back();
  if (v.ends_with("\u3002")) v.resize(v.size() - 3);
  const std::string s = normalizeLearningText(sentence);
  if (v.empty()) return false;
  for (std::size_t at = s.find(v); at != std::string::npos; at = s.find(v, at + 1)) {
    const std::size_t end = at + v.size();
    const bool open = at == 0 || !asciiWordByte(s[at - 1]) || !asciiWordByte(v.front());
    const bool close = end == s.size() || !asciiWordByte(s[end]) || !asciiWordByte(v.back());
    if (open && close) return true;
  }
  return false;
}

namespace {

// Words that negate what stands beside them, in the languages the tables read; one in a script
// written without spaces counts anywhere.
constexpr std::string_view kNegations[] = {
    "not", "no", "never", "don't", "doesn't", "didn't", "won't", "can't", "cannot", "isn't", "aren't", "wasn't",
    "nor", "neither", "dont", "doesnt", "nunca", "jam\u00E1s", "nicht", "nie", "kein", "keine", "keinen",
    "niemals", "ne", "pas", "jamais", "n'aime", "non", "n\u00E3o", "mai", "niet", "nooit", "geen", "ei", "\u00E4l\u00E4",
    "de\u011Fil", "asla", "tidak", "bukan", "jangan", "\u043D\u0435", "\u043D\u0435\u0442",
    "\u043D\u0438\u043A\u043E\u0433\u0434\u0430", "kh\u00F4ng", "\uC548", "\u4E0D", "\u6CA1", "\u6C92",
    "\u522B", "\u5225", "\u7121", "\u306A\u3044", "\u307E\u305B\u3093", "\uC54A"};

bool holdsNegation(const std::vector<std::string>& words, const std::string& joined) {
  return std::any_of(std::begin(kNegations), std::end(kNegations),
                     [&](std::string_view n) { return stands(n, words, joined); });
}

}  // namespace

bool dropsNegation(std::string_view value, std::string_view sentence) {
  const std::vector<std::string> said = sentenceWords(sentence), kept = sentenceWords(value);
  return holdsNegation(said, normalizeLearningText(sentence)) && !holdsNegation(kept, normalizeLearningText(value));
}

std::string valueDigest(std::string_view value) { return base::Fnv1a64Hex(normalizeLearningText(value)); }

std::string sha256HexBytes(std::string_view bytes) { return sha256Hex(bytes); }

std::string joinTranscript(const memoryLearningCaptureRequest& req, const std::vector<transcriptRole>& roles) {
  std::string out;
  bool first = true;
  for (const learningTranscriptMessage& m : req.transcript) {
    if (std::find(roles.begin(), roles.end(), m.role) == roles.end()) continue;
    if (!first) out += '\n';
    first = false;
    out += m.content;
  }
  return out;
}

namespace {

bool wordish(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}

// The opening quotes in the order of their partners in maskQuotedAndCode, or -1.
int quoteIndex(char32_t c) {
  switch (c) {
    case 0x22: return 0;
    case 0x201C: return 1;
    case 0x300C: return 2;
    case 0x300E: return 3;
    case 0x2018: return 4;
    default: return -1;
  }
}

template <class Test>
class lineFinder {
 public:
  lineFinder(std::u32string_view t, Test test) : t_(t), test_(test) {}
  std::size_t find(std::size_t from) {
    if (!(cached_ && from >= from_ && from <= stop_)) {
      from_ = from;
      stop_ = from;
      while (stop_ < t_.size() && t_[stop_] != '\n' && !test_(stop_)) ++stop_;
      cached_ = true;
    }
    if (stop_ < t_.size() && t_[stop_] != '\n') return stop_;
    return std::u32string_view::npos;
  }

 private:
  std::u32string_view t_;
  Test test_;
  bool cached_ = false;
  std::size_t from_ = 0;
  std::size_t stop_ = 0;  // the answer, or the line feed or end that ended the search
};

}  // namespace

std::u32string maskQuotedAndCode(std::u32string_view text) {
  std::u32string out(text);
  const std::size_t n = text.size();
  auto blank = [&](std::size_t from, std::size_t to) {  // [from, to)
    for (std::size_t k = from; k < to; ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  constexpr std::u32string_view kFence = U"```";
  auto finder = [&](char32_t want) {
    return lineFinder(text, [text, want](std::size_t k) { return text[k] == want; });
  };
  auto backtick = finder('`');
  std::array quotes = {finder(0x22), finder(0x201D), finder(0x300D), finder(0x300F), finder(0x2019)};
  auto apostrophe = lineFinder(text, [text, n](std::size_t k) {
    return text[k] == '\'' && (k + 1 == n || !wordish(text[k + 1]));
  });
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = text[i];
    std::size_t end = std::u32string_view::npos;  // the blanked span is [i, end)
    if (c == '`' && text.substr(i, 3) == kFence) {
      // The span ends after the closing fence, which the cursor then passes: linear overall.
      const std::size_t close = text.find(kFence, i + 3);
      end = close == std::u32string_view::npos ? n : close + 3;
    } else if (c == '`') {
      if (const std::size_t k = backtick.find(i + 1); k != std::u32string_view::npos) end = k + 1;
    } else if (const int q = quoteIndex(c); q >= 0) {
      if (const std::size_t k = quotes[static_cast<std::size_t>(q)].find(i + 1); k != std::u32string_view::npos) {
        end = k + 1;
      }
    } else if (c == '\'' && !(i > 0 && wordish(text[i - 1])) && i + 1 < n && text[i + 1] != '\n') {
      if (const std::size_t k = apostrophe.find(i + 1); k != std::u32string_view::npos) end = k + 1;
    }
    if (end == std::u32string_view::npos) {
      ++i;
      continue;
    }
    blank(i, end);
    i = end;
  }
  return out;
}

namespace {

// The owner's messages of the task, each read through view (code points to code points),
// joined with line feeds and normalised.
template <class View>
std::string joinedUserText(const memoryLearningCaptureRequest& req, View view) {
  std::string joined;
  bool first = true;
  for (const learningTranscriptMessage& m : req.transcript) {
    if (m.role != transcriptRole::kUser) continue;
    if (!first) joined += '\n';
    first = false;
    joined += encodeCodePoints(view(decodeCodePoints(m.content)));
  }
  return normalizeLearningText(joined);
}

}  // namespace

std::string maskedCurrentUserText(const memoryLearningCaptureRequest& req) {
  return joinedUserText(req, [](const std::u32string& raw) { return maskQuotedAndCode(raw); });
}

std::string ownersQuotingUserText(const memoryLearningCaptureRequest& req) {
  return joinedUserText(req, [](const std::u32string& raw) {
    const std::u32string masked = maskQuotedAndCode(raw);
    std::u32string kept;
    kept.reserve(raw.size());
    for (std::size_t at = 0; at <= raw.size();) {
      const std::size_t end = std::min(raw.find(U'\n', at), raw.size());
      const std::u32string_view line = std::u32string_view(masked).substr(at, end - at);
      const bool own_words = std::any_of(line.begin(), line.end(), [](char32_t c) { return !isLearningSpace(c); });
      kept += (own_words ? std::u32string_view(raw) : std::u32string_view(masked)).substr(at, end - at);
      if (end < raw.size()) kept += U'\n';
      at = end + 1;
    }
    return kept;
  });
}

namespace {

// What a word with a few digits in it may be the value of, a name rather than a password
// ("My GitHub username is john2doe99", "My keyboard is a Model01", "I use 1Password"): the owner's
// name and how to address them, languages, tools, what the owner uses and prefers. Elsewhere such
// a word is a value of a password's shape ("My time zone is hunter22"). Every entry whole words,
// each form listed; one in a script written without spaces matches anywhere.
constexpr std::string_view kNameAttributes[] = {
    "name", "names", "nickname", "username", "user name", "handle", "pronoun", "pronouns", "called", "call me",
    "nombre", "llamo", "heiße", "heisse", "appelle", "m'appelle", "nom", "nome", "chamo", "chiamo", "nimi",
    "nimeni", "adım", "ismim", "nama", "名字", "名前", "叫我", "我叫"};
constexpr std::string_view kLanguageAttributes[] = {
    "language", "languages", "speak", "speaks", "idioma", "idiomas", "hablo", "sprache", "sprachen", "spreche",
    "langue", "langues", "parle", "língua", "falo", "lingua", "parlo", "kieli", "puhun", "dil", "konuşurum",
    "bahasa", "语言", "語言", "言語", "说中文", "说英语"};
constexpr std::string_view kToolAttributes[] = {
    "editor", "editors", "shell", "terminal", "browser", "keyboard", "font", "fonts", "theme", "themes",
    "toolchain", "ide", "navegador", "teclado", "tastatur", "éditeur", "clavier", "editori", "näppäimistö",
    "editör", "klavye", "编辑", "編輯", "终端", "エディタ"};
constexpr std::string_view kUseAttributes[] = {"use", "uses", "uso", "benutze", "verwende", "utilise", "j'utilise",
                                               "käytän", "kullanıyorum", "pakai", "memakai", "code in", "program in",
                                               "write code in"};
constexpr std::string_view kPreferenceAttributes[] = {
    "prefer", "prefers", "preferred", "favourite", "favourites", "favorite", "favorites", "like", "likes", "love",
    "loves", "enjoy", "enjoys", "dislike", "dislikes", "prefiero", "favorito", "favorita", "favoritos", "gusta",
    "gustan", "bevorzuge", "mag", "lieblingseditor", "lieblingssprache", "préfère", "préféré", "préférée", "aime",
    "j'aime", "prefiro", "gosto", "preferisco", "preferito", "preferita", "piace", "pidän", "suosikki",
    "suosikkini", "mieluiten", "tercih", "favori", "favorim", "severim", "seviyorum", "suka", "favorit", "喜欢",
    "喜歡", "偏好", "好き", "好み"};
constexpr std::span<const std::string_view> kFreeValueNames[] = {kNameAttributes, kLanguageAttributes,
                                                                 kToolAttributes, kUseAttributes,
                                                                 kPreferenceAttributes};

bool namesFreeValue(const std::vector<std::string>& words, const std::string& joined) {
  return std::any_of(std::begin(kFreeValueNames), std::end(kFreeValueNames), [&](std::span<const std::string_view> g) {
    return std::any_of(g.begin(), g.end(), [&](std::string_view e) { return stands(e, words, joined); });
  });
}

// Verbs of typing a value in. "type" and its forms are the verb only after a subject, "to", a
// modal or an adverb of habit ("I type", "to type", "I always type"; not "type 1 diabetes" or
// "blood type"); the German forms stand at the clause's end and are verbs wherever they stand.
constexpr std::string_view kTypingVerbs[] = {"type", "types", "typed", "typing", "tape", "tapes", "digito",
                                             "digita", "digitar", "digitare", "tecleo", "teclea", "teclear"};
constexpr std::string_view kTypingSubjects[] = {
    "i", "we", "you", "they", "he", "she", "i'm", "we're", "you're", "to", "then", "and", "just", "always",
    "usually", "only", "simply", "must", "can", "could", "should", "will", "i'll", "we'll", "never", "je", "j'",
    "on", "tu", "yo", "eu", "io", "ich", "wir", "du"};
constexpr std::string_view kVerbsOfTyping[] = {"tippe", "tippst", "tippt", "tippen", "eintippe", "eintippen",
                                               "eingebe", "eingeben"};
// Verbs of unlocking, and of opening with or when something is given or what is the owner's
// ("opens when I type", "the safe opens with ...", "kissakala opens my laptop"; not "the shop
// opens at 9").
constexpr std::string_view kUnlockVerbs[] = {
    "unlock", "unlocks", "unlocked", "unlocking", "entsperre", "entsperrt", "entsperren", "d\u00E9verrouille",
    "d\u00E9verrouiller", "desbloqueo", "desbloquea", "desbloquear", "desbloqueia", "sblocco", "sblocca",
    "sbloccare"};
constexpr std::string_view kOpenVerbs[] = {"open", "opens", "opened", "\u00F6ffnet", "\u00F6ffne", "ouvre",
                                           "abre", "abro", "apre", "apro"};
constexpr std::string_view kOpenLinks[] = {"with", "when", "if", "once", "mit", "wenn", "avec", "quand", "con",
                                           "cuando", "com", "quando", "se", "my", "mein", "meine", "meinen", "mon",
                                           "ma", "mi", "meu", "minha"};
// Words of being let in by a value ("it gets me in", "lets me into my laptop").
constexpr std::string_view kGettingIn[] = {
    "let me in", "lets me in", "let me into", "lets me into", "get me in", "gets me in", "get me into",
    "gets me into", "get in with", "gets in with", "got in with", "log me in", "logs me in", "sign me in",
    "signs me in", "get into my", "gets into my", "to get into", "to get in", "me deja entrar", "me laisse entrer",
    "l\u00E4sst mich rein", "bringt mich rein"};
// Verbs of use and the places one signs in: a value used there is one typed to get in ("I use
// sunflower42 everywhere online", "Ich benutze sonnenblume42 \u00FCberall im Netz").
constexpr std::string_view kUseVerbs[] = {"use", "uses", "used", "using", "benutze", "benutzt", "verwende",
                                          "verwendet", "nutze", "nutzt", "utilise", "j'utilise", "uso", "usa",
                                          "utilizo", "utiliza", "k\u00E4yt\u00E4n", "kullan\u0131yorum", "pakai",
                                          "memakai"};
constexpr std::string_view kSignInPlaces[] = {
    "online", "internet", "website", "websites", "netz", "en ligne", "en l\u00EDnea", "verkossa",
    "\u00E7evrimi\u00E7i", "internette", "every site", "all sites", "each site", "any site", "every account",
    "all my accounts", "every login"};
// Words of being born or growing up, before or after the place ("I was born in Porto", "I grew up
// in Braga", "Ich bin in Porto geboren").
constexpr std::string_view kBirthWords[] = {
    "born", "grew up", "raised in", "brought up", "aufgewachsen", "crec\u00ED", "cresci", "kasvoin", "geboren",
    "n\u00E9", "n\u00E9e", "nac\u00ED", "nacido", "nacida", "nasci", "nato", "nata",
    "synnyin", "do\u011Fdum", "lahir", "\u0440\u043E\u0434\u0438\u043B\u0441\u044F",
    "\u0440\u043E\u0434\u0438\u043B\u0430\u0441\u044C", "urodzi\u0142em", "urodzi\u0142am"};
// The subjects of the common security questions, as the kinds of kSecretKinds name them (a name
// of several words by its last: "first car", "best friend", "maiden name", "jeune fille").
constexpr std::string_view kSecuritySubjects[] = {
    "pet", "pets", "school", "schools", "street", "streets", "childhood", "car", "job", "teacher", "teachers",
    "friend", "dog", "cat", "maiden", "name", "names", "mascota", "mascotas", "escuela", "colegio", "soltera", "calle",
    "haustier", "haustiere", "schule", "m\u00E4dchenname", "geburtsname", "stra\u00DFe", "strasse",
    "\u00E9cole", "fille", "rue", "escola", "solteira", "rua", "estima\u00E7\u00E3o", "scuola", "nubile",
    "lemmikki", "lemmikkini", "lemmikin", "koulu", "kouluni", "koulun", "katu", "katuni", "kadun", "okul",
    "okulum", "okulun", "okulu", "sokak", "soka\u011F\u0131m", "soka\u011F\u0131", "evcil", "sekolah",
    "peliharaan"};
constexpr std::string_view kUnspacedSecuritySubjects[] = {"\u5BA0\u7269", "\u30DA\u30C3\u30C8",
                                                          "\u5A18\u5BB6\u59D3", "\u65E7\u59D3"};

bool anyStands(std::span<const std::string_view> list, const std::vector<std::string>& words, std::size_t from) {
  for (std::size_t k = from; k < words.size(); ++k) {
    for (std::string_view e : list) {
      if (standsAt(e, words, k)) return true;
    }
  }
  return false;
}

// Verbs of entering a value, and the words after them that make it a place or a thing one
// enters, not a value ("At the bank I enter bluemoon", not "I enter the office at nine").
constexpr std::string_view kEnterVerbs[] = {"enter", "enters", "entered"};
constexpr std::string_view kEnteredThings[] = {
    "the", "a", "an", "my", "your", "our", "their", "his", "her", "its", "this", "that", "these", "those", "in",
    "into", "data", "text", "numbers", "details", "information", "room", "office", "building", "house",
    "competitions", "competition", "contests", "races", "race", "it", "them", "everything", "nothing"};

// The sentence tells a value as something typed, or used to sign in, unlock or get in.
bool tellsTypedValue(const std::vector<std::string>& words) {
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (listed(kEnterVerbs, w) && k > 0 && listed(kTypingSubjects, words[k - 1]) && k + 1 < words.size() &&
        !listed(kEnteredThings, words[k + 1])) {
      return true;
    }
    if (listed(kVerbsOfTyping, w) || listed(kUnlockVerbs, w)) return true;
    if (listed(kTypingVerbs, w) && k > 0 && listed(kTypingSubjects, words[k - 1])) return true;
    if (listed(kOpenVerbs, w) && k + 1 < words.size() && listed(kOpenLinks, words[k + 1])) return true;
    if (listed(kUseVerbs, w) && anyStands(kSignInPlaces, words, k + 1)) return true;
    // One word run together past a word's length, told to be used and nothing more ("always use
    // purplemonkeydishwasher"): a passphrase written as one.
    if (listed(kUseVerbs, w) && k + 2 == words.size() && words[k + 1].size() > 12 &&
        std::all_of(words[k + 1].begin(), words[k + 1].end(), asciiLetter)) {
      return true;
    }
  }
  return anyStands(kGettingIn, words, 0);
}

bool upperLetter(std::string_view token) {
  if (token.empty()) return false;
  return category(base::DecodeRune(token).rune) == UTF8PROC_CATEGORY_LU;
}

// The names of months and days, capitalised in English and German: a date, not a name ("I was
// born on 14 March 1988", "My mom's birthday is May 3").
constexpr std::string_view kDateNames[] = {
    "January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
    "December", "Jan", "Feb", "Mar", "Apr", "Jun", "Jul", "Aug", "Sep", "Sept", "Oct", "Nov", "Dec", "Monday",
    "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday", "Januar", "Februar", "M\u00E4rz", "Mai",
    "Juni", "Juli", "Oktober", "Dezember", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag",
    "Sonntag"};

// A word written with a capital that names someone or somewhere, not a date's month or day.
bool capitalName(std::string_view token) {
  return upperLetter(token) && !listed(kDateNames, token);
}

// A name the sentence gives after where the owner was born: a town of birth ("I was born in
// Porto"); a year or a date is no such name ("I was born in 1987").
bool tellsBirthPlace(const std::vector<std::string>& words, const std::vector<std::string_view>& cased) {
  if (!anyStands(kBirthWords, words, 0)) return false;
  for (std::size_t k = 1; k < cased.size(); ++k) {
    const std::string_view t = sentenceMarksTrimmed(cased[k]);
    if (t != "I" && capitalName(t)) return true;
  }
  return false;
}

// Words of a name, and those after it that give it to another ("the name of my dog").
constexpr std::string_view kNameWords[] = {"name", "names", "nombre", "nom", "nome", "nimi"};
constexpr std::string_view kOfWords[] = {"of", "de", "del", "des", "du", "di", "della", "do", "da", "von", "dari"};
// The pets a security question asks the name of, in the languages the kinds are read in.
constexpr std::string_view kPetWords[] = {"perro", "perra", "gato", "gata", "hund", "katze", "chien", "chienne",
                                          "chat", "chatte", "c\u00E3o", "cachorro", "cane", "gatto", "hamster",
                                          "rabbit", "horse", "parrot", "puppy", "kitten", "koira", "kissa", "k\u00F6pek",
                                          "kedi", "anjing", "kucing"};
// How a paraphrase names the owner as a possessor: the owner's own name is no other's.
constexpr std::string_view kOwnerPossessors[] = {"user's", "owner's", "user\u2019s", "owner\u2019s"};

// The sentence tells another's name, as security questions ask of a pet, a teacher or a friend:
// a name possessed by another ("My first pet's name was Fluffy", "El nombre de mi perro es Rex"),
// not the owner's own ("My name is Ana", "The user's name is Ana"), told with a value.
bool tellsAnothersName(const std::vector<std::string>& words) {
  // Whom a security question asks the name of: a pet, a teacher, a friend, a school or a street;
  // a spouse's, a child's or a manager's name is the owner's fact ("My wife's name is Maria").
  const auto asked = [](std::string_view w) {
    if (w.ends_with("'s")) w.remove_suffix(2);
    if (w.ends_with("\u2019s")) w.remove_suffix(4);
    return listed(kSecuritySubjects, w) || listed(kPetWords, w);
  };
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!listed(kNameWords, words[k])) continue;
    const bool of = k + 1 < words.size() && listed(kOfWords, words[k + 1]) &&
                    std::any_of(words.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                words.begin() + static_cast<std::ptrdiff_t>(std::min(words.size(), k + 5)), asked);
    const std::string_view before = k > 0 ? std::string_view(words[k - 1]) : std::string_view{};
    const bool possessed = (before.ends_with("'s") || before.ends_with("\u2019s")) &&
                           !listed(kOwnerPossessors, before) && asked(before);
    if ((of || possessed) &&
        std::any_of(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end(),
                    [](const std::string& w) { return toldLink(w); })) {
      return true;
    }
  }
  return false;
}

// The last word of the name found in token at, without what follows it there.
std::string_view nameAt(const std::vector<std::string_view>& tokens, std::size_t at, std::string_view rest) {
  const std::string_view named = tokens[at].substr(0, tokens[at].size() - rest.size());
  const std::vector<letterRun> runs = letterRuns(named);
  return runs.empty() ? std::string_view{} : named.substr(runs.back().at, runs.back().end - runs.back().at);
}

// Words that tell where one comes from ("My mother is from Porto").
constexpr std::string_view kFromWords[] = {"from", "de", "aus", "da", "di", "kotoisin", "dari"};

// A parent named after a link with a name of its own or where the parent comes from, what a
// security question asks ("My mother is Smith", "My mother is from Porto"; not "is a nurse").
bool parentGivenAName(const std::vector<std::string_view>& tokens, const std::vector<std::string_view>& cased,
                      std::size_t at) {
  if (cased.size() != tokens.size()) return false;
  for (std::size_t k = at + 1; k + 1 < tokens.size() && k <= at + 2; ++k) {
    if (toldLink(tokens[k])) {
      return capitalName(sentenceMarksTrimmed(cased[k + 1])) || listed(kFromWords, tokens[k + 1]);
    }
  }
  return false;
}

// A value told after a secret's name (kNamed), or an answer to a security question.
secretTelling toldAfterName(std::string_view folded) {
  const std::string lower = legacyLower(folded);
  const std::vector<std::string_view> cased = spaceTokens(folded);
  secretTelling out = secretTelling::kNone;
  eachSecretKind(lower, [&](const std::vector<std::string_view>& tokens, std::size_t at, std::string_view rest,
                            const kindHit& hit) {
    const std::string_view name = nameAt(tokens, at, rest);
    const bool told = hit.sure || nameHoldsValue(tokens, at, rest, hit) || toldWithValue(tokens, at, rest) ||
                      (listed(kParentNames, name) && parentGivenAName(tokens, cased, at));
    if (!told) return false;
    const bool asked = listed(kSecuritySubjects, name) || listed(kParentNames, name) ||
                       std::any_of(std::begin(kUnspacedSecuritySubjects), std::end(kUnspacedSecuritySubjects),
                                   [&](std::string_view s) { return tokens[at].find(s) != std::string_view::npos; }) ||
                       std::any_of(tokens.begin(), tokens.end(),
                                   [](std::string_view t) { return listed(kGrewUpWords, sentenceMarksTrimmed(t)); });
    out = asked ? secretTelling::kSecurityAnswer : secretTelling::kNamed;
    return true;
  });
  return out;
}

// A password's own shape: eight or more characters of letters, digits and a password's marks,
// with all three ("P@ssw0rd!", "kX9#mQ2!pL").
bool markedPassword(std::string_view token) {
  constexpr std::string_view kMarks = "!@#$%^&*+~?";
  const std::string_view core = sentenceMarksTrimmed(token);
  return core.size() >= 8 && std::any_of(core.begin(), core.end(), asciiDigit) &&
         std::any_of(core.begin(), core.end(), asciiLetter) &&
         std::any_of(core.begin(), core.end(), [&](char c) { return kMarks.find(c) != std::string_view::npos; }) &&
         std::all_of(core.begin(), core.end(),
                     [&](char c) { return asciiAlnum(c) || kMarks.find(c) != std::string_view::npos; });
}

// The text with its quoted spans and code blanked.
std::string withoutQuotes(std::string_view text) {
  return encodeCodePoints(maskQuotedAndCode(decodeCodePoints(text)));
}

// A number alone, of any length or grouping, or one with a short mark of letters before or after
// it: a date's, an address's, a telephone's or a postcode's digits, a flight ("TP1352"), a dose
// ("1000mg"), a house ("221B"), a size ("10.5"). A number never makes a secret alone.
bool numberAlone(std::string_view t) {
  const auto digits = static_cast<std::size_t>(std::count_if(t.begin(), t.end(), asciiDigit));
  if (digits == 0) return false;
  if (std::all_of(t.begin(), t.end(), [](char c) { return asciiDigit(c) || std::string_view(".,:/-+").find(c) != std::string_view::npos; })) {
    return true;
  }
  std::size_t lead = 0, trail = 0;
  while (lead < t.size() && asciiLetter(t[lead])) ++lead;
  while (trail < t.size() - lead && asciiLetter(t[t.size() - 1 - trail])) ++trail;
  const std::string_view middle = t.substr(lead, t.size() - lead - trail);
  const bool number = !middle.empty() && asciiDigit(middle.front()) && asciiDigit(middle.back()) &&
                      std::all_of(middle.begin(), middle.end(), [](char c) { return asciiDigit(c) || c == '.' || c == ','; });
  return number && ((lead <= 3 && trail == 0 && digits <= 5) || (lead == 0 && trail <= 3));
}

// A letter of a script other than Latin, Greek or Cyrillic.
bool otherScriptLetter(char32_t c) {
  if (c < 0x0530) return false;
  const auto cat = category(c);
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

// A letter of a script written without spaces, whose words digits touch ("部屋番号は1203です",
// "1203호"), Thai, Lao, Khmer and Burmese among them.
bool unspacedLetterOrSyllable(char32_t c) {
  return unspacedScript(c) || (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) ||
         (c >= 0x1780 && c <= 0x17FF);
}

// The text with a space wherever digits touch a letter of a script written without spaces, or
// follow a prefix joined by a hyphen in another script than Latin ("ב-14"), so that a number there
// stands alone as it does between spaces. A word of letters and digits in a spaced script stays
// whole ("охотник22" is a password's shape).
std::string digitsApart(std::string_view text) {
  const std::u32string cps = decodeCodePoints(text);
  std::u32string out;
  out.reserve(cps.size() + 8);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (i > 0) {
      const char32_t a = cps[i - 1], b = cps[i];
      const bool digit_a = a >= '0' && a <= '9', digit_b = b >= '0' && b <= '9';
      const bool dash_digit = b == '-' && i + 1 < cps.size() && cps[i + 1] >= '0' && cps[i + 1] <= '9';
      if ((digit_a && unspacedLetterOrSyllable(b)) || (unspacedLetterOrSyllable(a) && digit_b) ||
          (otherScriptLetter(a) && dash_digit)) {
        out += U' ';
      }
    }
    out += cps[i];
  }
  return encodeCodePoints(out);
}

// The text with every number alone (numberAlone) written as a plain word, the marks around it
// kept, so that numbers standing together read as no code either; digits touching a letter of a
// script other than Latin stand apart first.
std::string numbersAsZero(std::string_view written) {
  const std::string apart = digitsApart(written);
  const std::string_view text = apart;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::string_view token : spaceTokens(text)) {
    const std::size_t start = static_cast<std::size_t>(token.data() - text.data());
    out.append(text.substr(at, start - at));
    const std::string_view core = sentenceMarksTrimmed(token);
    if (!core.empty() && numberAlone(core)) {
      const std::size_t lead = static_cast<std::size_t>(core.data() - token.data());
      out.append(token.substr(0, lead));
      out += 'n';
      out.append(token.substr(lead + core.size()));
    } else {
      out.append(token);
    }
    at = start + token.size();
  }
  out.append(text.substr(at));
  return out;
}

// A value of a secret's shape stands in the text, wherever it stands: a key's mix of letters and
// digits, a password's marks, a value of no ordinary shape (a code of digits, a word drawn in two
// scripts, digits of another script), or a word with digits where nothing names it a name (a
// value alone takes its name from the sentence it is judged with, so free_values passes it).
bool holdsSecretShape(std::string_view folded, bool free_values) {
  const std::vector<std::string> words = sentenceWords(folded);
  const bool free = free_values || namesFreeValue(words, normalizeLearningText(folded));
  // A quote or a piece of code is written as said ('Always write "TODO(ana)"'): its shape alone
  // is judged, not its marks.
  if (secretShapeAlone(legacyLower(folded)) ||
      !onlyOrdinaryValues(numbersAsZero(withoutQuotes(folded)), free, free_values)) {
    return true;
  }
  const std::vector<std::string_view> tokens = spaceTokens(folded);
  return std::any_of(tokens.begin(), tokens.end(), markedPassword);
}

secretTelling tellsSecret(std::string_view written, bool free_values) {
  // The namings of ordinary things that hold a secret's word are judged as plain words.
  const std::string plain = withoutOrdinaryNamings(written);
  const std::string_view text = plain;
  const std::optional<std::string> folded = credentialFreeSpelling(text);
  // The table's told patterns ("my password is ...") name the secret; the rest are its forms, as
  // are those of the secret table.
  if (!folded) return certainlySecret(text) ? secretTelling::kShape : secretTelling::kNamed;
  if (base::HoldsSecret(*folded)) return secretTelling::kShape;
  if (const secretTelling t = unlockingTelling(text); t != secretTelling::kNone) return t;
  const std::vector<std::string> words = sentenceWords(*folded);
  if (tellsTypedValue(words)) return secretTelling::kTyped;
  if (const secretTelling named = toldAfterName(*folded); named != secretTelling::kNone) return named;
  if (holdsSecretShape(*folded, free_values)) return secretTelling::kShape;
  if (tellsBirthPlace(words, spaceTokens(*folded)) || tellsAnothersName(words)) {
    return secretTelling::kSecurityAnswer;
  }
  return secretTelling::kNone;
}

}  // namespace

secretTelling howTellsSecret(std::string_view text) { return tellsSecret(text, false); }

bool valueMayTellSecret(std::string_view value) { return tellsSecret(value, true) != secretTelling::kNone; }

}  // namespace molvek::memory
