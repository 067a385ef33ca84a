#include "internal/base/secret_forms.h"

#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <deque>
#include <mutex>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "internal/base/re2_match.h"
#include "internal/base/secret_mask.h"
#include "internal/base/secret_token_forms.h"
#include "internal/base/strings.h"

namespace molvek::base {
namespace {

// The kinds of the forms below; the token forms' kinds are added from their table.
constexpr std::string_view kKinds[] = {
    "private_key",  "jwt",          "telegram_token", "webhook_url",        "url_password",    "bearer",
    "basic_auth",   "aws_secret",   "terraform_token", "azure_storage_key", "azure_shared_key", "azure_client_secret",
    "azure_sas",    "mailchimp_key", "ghost_admin_key", "newrelic_key",     "discord_token",   "assignment",
    "held_secret",  "encoded_secret", "ngrok_token", "ably_key",      "azure_devops_pat", "mailgun_key",
    "maxmind_key",  "sidekiq_secret",
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAlnum(char c) { return isDigit(c) || isLower(c) || isUpper(c); }
// The bytes of a token or of base64 around a match: a form found inside a longer run of them is
// a piece of something else (a base64 image, a hash).
bool isRunByte(char c) { return isAlnum(c) || c == '+' || c == '/' || c == '_' || c == '-'; }

bool mixesLettersAndDigits(std::string_view s) {
  bool letter = false, digit = false;
  for (char c : s) {
    letter = letter || isLower(c) || isUpper(c);
    digit = digit || isDigit(c);
  }
  return letter && digit;
}

// An AWS secret access key is 40 bytes of base64 with both letter cases: a git object name (40
// bytes of lower-case hex) is none.
bool awsSecretShaped(std::string_view s) {
  return std::any_of(s.begin(), s.end(), isUpper) && std::any_of(s.begin(), s.end(), isLower);
}

bool bearerShaped(std::string_view s) { return mixesLettersAndDigits(s); }

// s decoded as base64 up to its padding; false at a byte of no base64.
bool decodeBase64Head(std::string_view s, std::string& decoded) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned bits = 0;
  int have = 0;
  for (char c : s) {
    if (c == '=') break;
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      decoded += static_cast<char>((bits >> have) & 0xff);
    }
  }
  return true;
}

// "Basic <base64 of user:password>".
bool basicShaped(std::string_view s) {
  std::string decoded;
  if (!decodeBase64Head(s, decoded)) return false;
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == decoded.size()) return false;
  return std::all_of(decoded.begin(), decoded.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// A URL's or a .netrc's password: any literal value.
bool urlPasswordShaped(std::string_view s) { return LiteralSecretValue(s, true); }

// A .pgpass line's password, not the rest of a line of hex pairs ("    4a:13:4e:ac:90:cb:", as
// openssl prints a key's numbers), which reads as host:port:database:user:password too.
bool pgpassShaped(std::string_view s) {
  const bool hex_pairs = s.find_first_not_of("0123456789abcdefABCDEF:") == std::string_view::npos &&
                         s.find(':') != std::string_view::npos;
  return !hex_pairs && urlPasswordShaped(s);
}

struct form {
  std::string_view kind;
  // RE2; group 1, when the pattern has one, is the secret, else the whole match.
  std::string_view pattern;
  bool (*valid)(std::string_view secret) = nullptr;
  bool isolated = true;  // no byte of a token or base64 run touches the match
  // Words one of which every match holds, split by "|": a text holding none is not searched.
  std::string_view needles = {};
  // A cheaper test every text holding a match passes, where no literal stands in each.
  bool (*may)(std::string_view text) = nullptr;
};

// The literals the patterns are gated by, all found in one pass over a text: a pattern runs only
// over a text that holds one of its own. (One DFA of every pattern at once, run over each text
// to say whether any may match, cost a megabyte of states on a process's first request.)
class needleSet {
 public:
  using mask = std::bitset<128>;
  // The mask of the words of needles, split by "|"; folded ones (given in lower case) are found
  // in any letter case. No words: every text holds them.
  mask Add(std::string_view needles, bool folded = false) {
    mask m;
    if (needles.empty()) return m.set();
    for (std::size_t at = 0; at <= needles.size();) {
      const std::size_t bar = std::min(needles.find('|', at), needles.size());
      m.set(bitOf(needles.substr(at, bar - at), folded));
      at = bar + 1;
    }
    return m;
  }
  // The needles text holds, every bit set for the empty masks' sake beyond the words.
  mask Held(std::string_view text) const {
    mask held = ~all_;
    for (std::size_t i = 0; i < text.size() && held != mask().set(); ++i) {
      for (std::uint16_t n : by_first_[static_cast<unsigned char>(text[i])]) {
        const needle& w = words_[n];
        if (held.test(n) || text.size() - i < w.word.size()) continue;
        const auto same = [&](char t, char c) { return (w.folded ? lower(t) : t) == c; };
        if (std::equal(w.word.begin(), w.word.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                       [&](char c, char t) { return same(t, c); })) {
          held.set(n);
        }
      }
    }
    return held;
  }

 private:
  struct needle {
    std::string_view word;
    bool folded;
  };
  static char lower(char ch) { return isUpper(ch) ? static_cast<char>(ch - 'A' + 'a') : ch; }
  std::size_t bitOf(std::string_view word, bool folded) {
    for (std::size_t n = 0; n < words_.size(); ++n) {
      if (words_[n].word == word && words_[n].folded == folded) return n;
    }
    const auto n = static_cast<std::uint16_t>(words_.size());
    words_.push_back(needle{word, folded});  // past the mask's size, bitset::set throws
    all_.set(n);
    const auto first = static_cast<unsigned char>(word.front());
    by_first_[first].push_back(n);
    if (folded && isLower(word.front())) by_first_[static_cast<unsigned char>(first - 'a' + 'A')].push_back(n);
    return n;
  }
  std::vector<needle> words_;
  std::vector<std::uint16_t> by_first_[256];
  mask all_;
};

// Whether a dot stands after 24 bytes of a token's run, as the first dot of a Discord token does.
bool dotAfterLongRun(std::string_view text) {
  const auto run = [](char c) { return isAlnum(c) || c == '_' || c == '-'; };
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1)) {
    std::size_t n = 0;
    while (n < 24 && n < dot && run(text[dot - 1 - n])) ++n;
    if (n == 24) return true;
  }
  return false;
}

// A base64 body of DER key material: a SEQUENCE whose first member is a version INTEGER of 0 or 1
// (PKCS#1, PKCS#8, SEC1), or OpenSSH's own format. A certificate's or a public key's body begins
// with a SEQUENCE inside the SEQUENCE and is none.
bool keyBodyShaped(std::string_view s) {
  if (s.starts_with("b3BlbnNzaC1rZXktdjE")) return true;
  std::string head;
  if (!decodeBase64Head(s.substr(0, 16), head) || head.size() < 7 || static_cast<unsigned char>(head[0]) != 0x30) {
    return false;
  }
  std::size_t at = 1;
  const unsigned char len = static_cast<unsigned char>(head[at++]);
  if (len & 0x80) at += len & 0x7f;
  if (at + 3 > head.size() || head[at] != 0x02 || head[at + 1] != 0x01) return false;
  return head[at + 2] == 0x00 || head[at + 2] == 0x01;
}

bool tokenRandom(std::string_view s) { return TokenBodyRandom(s); }
bool tokenMixed(std::string_view s) { return TokenBodyMixed(s); }

// The forms that begin with no fixed prefix (those that do are rows of TokenForms), earlier rows
// first: a later finding overlapping an earlier one is dropped whole. Of a password a client or a
// credential file holds the finding is its kind "assignment", as of a named value.
constexpr form kForms[] = {
    // A truncated block (a command's head) is a secret up to where it was cut.
    {"private_key",
     R"re(-----BEGIN[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----(?:[\s\S]*?-----END[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----|[A-Za-z0-9+/=:,.\\ \t\r\n-]*))re",
     nullptr, false, "PRIVATE KEY"},
    // A key's body kept without its frame (a CI variable, a secret store's field), its lines
    // broken or joined by escapes.
    {"private_key",
     R"re((?:^|[^A-Za-z0-9+/])((?:M[IHC][A-Za-z0-9+/]{38,}|b3BlbnNzaC1rZXktdjE[A-Za-z0-9+/]{20,})={0,2}(?:(?:\\[rn]|[ \t\r\n])+[A-Za-z0-9+/]{8,}={0,2})*))re",
     keyBodyShaped, false, "MI|MH|MC|b3BlbnNzaC1rZXktdjE"},
    {"private_key", R"re(PuTTY-User-Key-File-[0-9]:[^\n]*\n(?:[^\n]*\n)*?Private-Lines:[ \t]*[0-9]+[ \t]*\r?\n((?:[A-Za-z0-9+/=]+[ \t]*(?:\r?\n|$))+))re",
     nullptr, false, "PuTTY-User-Key-File-"},
    {"terraform_token", R"re(\b([A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_=-]{60,70}))re", tokenMixed, true, ".atlasv1."},
    {"azure_storage_key", R"re((?i:AccountKey)=([A-Za-z0-9+/]{86}==))re", nullptr, false, "ccountKey=|ccountkey=|CCOUNTKEY="},
    {"azure_shared_key", R"re((?i:SharedAccessKey)=([A-Za-z0-9+/]{42,44}=))re", nullptr, false, "ccessKey=|ccesskey=|CCESSKEY="},
    {"azure_client_secret", R"re((?:^|[^A-Za-z0-9_~.-])([A-Za-z0-9_~.-]{3}[0-9]Q~[A-Za-z0-9_~.-]{31,34})(?:[^A-Za-z0-9_~.-]|$))re",
     nullptr, false, "Q~"},
    {"azure_sas", R"re([?&]sig=([A-Za-z0-9%+/]{30,}))re", nullptr, false, "sig="},
    {"mailchimp_key", R"re(\b([0-9a-f]{32}-us[0-9]{1,2})\b)re", nullptr, true, "-us"},
    {"ghost_admin_key", R"re(\b([0-9a-f]{24}:[0-9a-f]{64})\b)re", nullptr, false, ":"},
    {"newrelic_key", R"re(\b([0-9a-f]{36}NRAL)\b)re", nullptr, true, "NRAL"},
    // Azure DevOps' personal access tokens: 84 letters and digits, "AZDO" at the 77th.
    {"azure_devops_pat", R"re(\b([A-Za-z0-9]{76}AZDO[A-Za-z0-9]{4})\b)re", nullptr, true, "AZDO"},
    // ngrok's authtokens and API keys.
    {"ngrok_token", R"re(\b([0-9][A-Za-z0-9]{25,27}_[A-Za-z0-9]{20,22})\b)re", tokenRandom, true, "_"},
    // Ably's keys: app id, key id, secret.
    {"ably_key", R"re((?:^|[^A-Za-z0-9_.:-])([A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{6}:[A-Za-z0-9_-]{43})(?:[^A-Za-z0-9_-]|$))re",
     tokenRandom, false, ":"},
    // Mailgun's private API keys since their prefix went.
    {"mailgun_key", R"re(\b([0-9a-f]{32}-[0-9a-f]{8}-[0-9a-f]{8})\b)re", mixesLettersAndDigits, true, "-"},
    {"maxmind_key", R"re(\b([A-Za-z0-9]{6}_[A-Za-z0-9]{29}_mmk)\b)re", tokenMixed, true, "_mmk"},
    // Sidekiq Enterprise's gem server credentials, under the name bundler reads them by.
    {"sidekiq_secret", R"re((?i:BUNDLE_(?:ENTERPRISE|GEMS)__CONTRIBSYS__COM)[ \t]*[=:][ \t]*["']?([0-9a-f]{8}:[0-9a-f]{8}))re",
     nullptr, false, "CONTRIBSYS|contribsys"},
    {"discord_token", R"re(\b([MNO][A-Za-z0-9_-]{23,25}\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27,38}))re", tokenRandom, true, ".", dotAfterLongRun},
    {"jwt", R"re(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re", nullptr, true, "eyJ"},
    {"telegram_token", R"re(\b[0-9]{8,10}:AA[A-Za-z0-9_-]{33})re", nullptr, true, ":AA"},
    // Webhook URLs whose path or query is the secret: the URL whole.
    {"webhook_url",
     R"re(https?://(?:hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/-]+|(?:ptb\.|canary\.)?discord(?:app)?\.com/api/(?:v[0-9]+/)?webhooks/[0-9]+/[A-Za-z0-9_-]+|[A-Za-z0-9.-]+\.webhook\.office\.com/[^\s"'<>]+|chat\.googleapis\.com/v1/spaces/[^\s"'<>]*|open\.(?:feishu\.cn|larksuite\.com)/open-apis/bot/v2/hook/[A-Za-z0-9-]+|qyapi\.weixin\.qq\.com/cgi-bin/webhook/send\?key=[A-Za-z0-9-]+|oapi\.dingtalk\.com/robot/send\?access_token=[A-Za-z0-9]+))re",
     nullptr, false, "://"},
    {"url_password", R"re(\b[A-Za-z][A-Za-z0-9+.-]*://[^/\s@:"'<>]*:([^/\s@"'<>]+)@)re", urlPasswordShaped, false, "://"},
    {"bearer", R"re((?i:\bbearer)[ \t]+([A-Za-z0-9._~+/=-]{16,}))re", bearerShaped, false, "earer|EARER"},
    {"basic_auth", R"re((?i:\bbasic)[ \t]+([A-Za-z0-9+/]{8,}={0,2}))re", basicShaped, false, "asic|ASIC"},
    // .netrc, on one line or many: "machine host login user password secret".
    {"assignment", R"re(\blogin[ \t]+\S+[ \t]+password[ \t]+(\S+))re", urlPasswordShaped, false, "password"},
    {"assignment", R"re(\b(?:machine[ \t]+\S+|default)(?:\s+(?:login|account|port)[ \t]+\S+)*\s+password[ \t]+(\S+))re",
     urlPasswordShaped, false, "password"},
    // .pgpass: host:port:database:user:password.
    {"assignment",
     R"re((?m)^[ \t]*(?:[A-Za-z0-9_.-]*[A-Za-z.][A-Za-z0-9_.-]*|\*):(?:[0-9]{1,5}|\*):[^:\s]+:[A-Za-z_*][^:\s]*:(\S+?)[ \t]*\r?$)re",
     pgpassShaped, false, ":"},
    // Oracle's user/password@database.
    {"assignment", R"re(\bjdbc:oracle:(?:thin|oci):@?[A-Za-z0-9_$#.]+/([^@\s"'/]+)@)re", urlPasswordShaped, false, "jdbc:oracle:"},
    {"assignment", R"re(\bsqlplus[ \t]+(?:-[A-Za-z]+[ \t]+)*[A-Za-z0-9_$#.]+/([^@\s"'/]+)@)re", urlPasswordShaped, false, "sqlplus"},
    // The password options of the common clients.
    {"assignment",
     R"re(\b(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlcheck|mysqlshow|mysqlpump|mariadb|mariadb-dump|mariadb-admin)\b[^\n|;&]*?[ \t]-p['"]?([^\s'"]+))re",
     urlPasswordShaped, false, "mysql|mariadb"},
    {"assignment", R"re(\bcurl\b[^\n|;&]*?[ \t](?:-u|--user)(?:[ \t]+|=)?['"]?[^:\s'"]+:([^\s'"]+))re", urlPasswordShaped, false, "curl"},
    {"assignment", R"re(\bsshpass\b[^\n|;&]*?[ \t]-p[ \t]*['"]?([^\s'"]+))re", urlPasswordShaped, false, "sshpass"},
    {"assignment", R"re(\bredis-cli\b[^\n|;&]*?[ \t](?:-a|--pass)[ \t]+['"]?([^\s'"]+))re", urlPasswordShaped, false, "redis-cli"},
    // redis.conf, wpa_supplicant.conf, a switch's or a firewall's configuration.
    {"assignment", R"re((?m)^[ \t]*(?:requirepass|masterauth)[ \t]+['"]?([^\s'"]+))re", urlPasswordShaped, false, "requirepass|masterauth"},
    {"assignment", R"re(\bpsk[ \t]*=[ \t]*"([^"\r\n]{8,63})")re", urlPasswordShaped, false, "psk"},
    {"assignment", R"re(\bpsk[ \t]*=[ \t]*([0-9a-fA-F]{64})\b)re", nullptr, false, "psk"},
    {"assignment", R"re((?m)^[ \t]*(?:enable[ \t]+)?(?:secret|password)[ \t]+[0-9][ \t]+(\S+))re", nullptr, false, "secret|password"},
    {"assignment",
     R"re(\busername[ \t]+\S+[ \t]+(?:privilege[ \t]+[0-9]+[ \t]+)?(?:secret|password)[ \t]+(?:[0-9][ \t]+)?(\S+))re",
     urlPasswordShaped, false, "username"},
    {"assignment", R"re((?m)^[ \t]*set[ \t]+(?:password|passwd|psksecret|secret|passphrase)[ \t]+(?:ENC[ \t]+)?(\S+))re",
     urlPasswordShaped, false, "set"},
    {"assignment", R"re(\b(?:encrypted-password|secret|authentication-key)[ \t]+"(\$[0-9]\$[^"\s]+)")re", nullptr, false, "\"$"},
    // .htpasswd and shadow lines: user:hash.
    {"assignment",
     R"re((?m)^[A-Za-z0-9._@-]+:(\$(?:apr1|2[abxy]|1|5|6|y|7)\$[^\s:]+|\{SHA\}[A-Za-z0-9+/]{27}=|\{SSHA\}[A-Za-z0-9+/=]{20,}))re",
     nullptr, false, ":$|:{SHA}|:{SSHA}"},
    // .htpasswd's old crypt(3) hashes: 13 bytes of its alphabet, the line's whole rest.
    {"assignment", R"re((?m)^[A-Za-z0-9._@-]+:([./0-9A-Za-z]{13})\r?$)re", tokenRandom, false, ":"},
};

// The name of an assignment, as a filter: it holds a word a secret's name holds. The words are
// judged after (SecretAssignmentName).
#define MOLVEK_SECRET_NAME_WORDS "pass|secret|token|key|pwd|credential|auth|cookie|salt|bearer|pat"
#define MOLVEK_SECRET_NAME_FILTER "(?i:" MOLVEK_SECRET_NAME_WORDS ")"
constexpr std::string_view kSecretNameWords = MOLVEK_SECRET_NAME_WORDS;

// name sep value, in dotenv, shell, YAML, JSON (also escaped inside a string), TOML, INI,
// properties, a URL's query, PHP and Ruby hashes: the value quoted or bare; wherever a line holds
// one (after a diff's "+" or "-", a comment's "#" or "//", a quote's ">", a list's "*").
constexpr std::string_view kAssignmentPattern =
    R"re((?m)(?:^|[\s;&|?(){},:$"'\\\[+#/>*!~])\\?["']?([A-Za-z0-9_.-]*)re" MOLVEK_SECRET_NAME_FILTER
    R"re([A-Za-z0-9_.-]*)\\?["']?[ \t]*(=>|:=|=|:)[ \t]*(?:\\?"((?:[^"\\\r\n]|\\[^"\r\n])*)\\?"|'([^'\r\n]*)'|([^\s,;&'"(){}\[\]<>#=\\][^\s,;&'"(){}\[\]<>#\\]*)))re";
// An XML element: <password>value</password>.
constexpr std::string_view kElementPattern =
    R"re(<([A-Za-z0-9_.:-]*)re" MOLVEK_SECRET_NAME_FILTER R"re([A-Za-z0-9_.:-]*)(?:[ \t][^<>]*)?>([^<>\r\n]+)</([A-Za-z0-9_.:-]+)>)re";
// PHP's define('DB_PASSWORD', 'value').
constexpr std::string_view kDefinePattern =
    R"re((?i:\bdefine)[ \t]*\([ \t]*['"]([A-Za-z0-9_]*)re" MOLVEK_SECRET_NAME_FILTER
    R"re([A-Za-z0-9_]*)['"][ \t]*,[ \t]*(?:'([^'\r\n]*)'|"([^"\r\n]*)"))re";
#undef MOLVEK_SECRET_NAME_FILTER
#undef MOLVEK_SECRET_NAME_WORDS

// An AWS secret access key near its key id.
constexpr std::string_view kAWSSecretPattern = R"re((?:^|[^A-Za-z0-9/+=])([A-Za-z0-9/+]{40})(?:[^A-Za-z0-9/+=]|$))re";
// How far from its key id the secret is looked for: a credentials file's next lines, a JSON
// record's next member.
constexpr std::size_t kAWSSecretReach = 1024;

std::unique_ptr<RE2> Compile(std::string_view pattern) { return CompileBytePattern(pattern); }

// A pattern compiled when first matched: most of the table's rows are never needed by a
// process, and each compiled one costs memory for as long as the process lives. Its text stays
// the table's constant (a token form's literal prefix and its body) until then.
class lazyPattern {
 public:
  explicit lazyPattern(std::string_view pattern, std::string_view prefix = {}) : pattern_(pattern), prefix_(prefix) {}
  const RE2& operator*() const {
    std::call_once(once_, [this] {
      re_ = Compile(prefix_.empty() ? std::string(pattern_)
                                    : RE2::QuoteMeta(std::string(prefix_)) + "(?:" + std::string(pattern_) + ")");
    });
    return *re_;
  }
  const RE2* operator->() const { return &**this; }

 private:
  std::string_view pattern_, prefix_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<RE2> re_;
};

struct compiledForms {
  std::deque<lazyPattern> forms;
  std::unique_ptr<lazyPattern> assignment, element, define, aws_secret;
  // Each form's needles, and those of the named values: a secret's name word, a sign, an
  // element's end, PHP's define.
  needleSet needles;
  std::vector<needleSet::mask> form_needles;
  needleSet::mask names, signs, element_end, define_word;
  // Each token form whole (its prefix and body), and the forms by their prefix's first byte,
  // the longer prefix first.
  std::deque<lazyPattern> tokens;
  std::vector<std::uint16_t> by_first[256];
  // The bytes that may follow each first byte in some prefix: most words of prose start no token
  // and are passed at their second byte.
  std::bitset<256> second[256];
  std::vector<std::string_view> kinds;
};

const compiledForms& Compiled() {
  static const compiledForms* c = [] {
    auto* out = new compiledForms();
    for (const form& f : kForms) {
      out->forms.emplace_back(f.pattern);
      out->form_needles.push_back(out->needles.Add(f.needles));
    }
    out->names = out->needles.Add(kSecretNameWords, true);
    out->signs = out->needles.Add("=|:");
    out->element_end = out->needles.Add("</");
    out->define_word = out->needles.Add("define", true);
    out->assignment = std::make_unique<lazyPattern>(kAssignmentPattern);
    out->element = std::make_unique<lazyPattern>(kElementPattern);
    out->define = std::make_unique<lazyPattern>(kDefinePattern);
    out->aws_secret = std::make_unique<lazyPattern>(kAWSSecretPattern);
    out->kinds.assign(std::begin(kKinds), std::end(kKinds));
    const std::span<const tokenForm> tokens = TokenForms();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      out->tokens.emplace_back(tokens[i].body, tokens[i].prefix);
      const auto first = static_cast<unsigned char>(tokens[i].prefix[0]);
      out->by_first[first].push_back(static_cast<std::uint16_t>(i));
      out->second[first].set(static_cast<unsigned char>(tokens[i].prefix[1]));
      if (std::find(out->kinds.begin(), out->kinds.end(), tokens[i].kind) == out->kinds.end()) {
        out->kinds.push_back(tokens[i].kind);
      }
    }
    for (auto& bucket : out->by_first) {
      std::stable_sort(bucket.begin(), bucket.end(), [&](std::uint16_t a, std::uint16_t b) {
        return tokens[a].prefix.size() > tokens[b].prefix.size();
      });
    }
    return out;
  }();
  return *c;
}

// The findings accepted so far, by offset, with their ends.
class accepted {
 public:
  bool Add(std::size_t start, std::size_t end, std::string_view kind) {
    if (end <= start || Overlaps(start, end)) return false;
    spans_.emplace(start, std::pair(end, kind));
    return true;
  }
  std::vector<SecretFinding> Findings() const {
    std::vector<SecretFinding> out;
    out.reserve(spans_.size());
    for (const auto& [start, v] : spans_) out.push_back(SecretFinding{start, v.first - start, v.second});
    return out;
  }
  // A finding that holds others whole takes their place ("a password with a token inside" is one
  // secret); none when one of them reaches past it or is the same span.
  bool Absorb(std::size_t start, std::size_t end, std::string_view kind) {
    auto first = spans_.lower_bound(start);
    if (first != spans_.begin() && std::prev(first)->second.first > start) return false;
    auto last = first;
    while (last != spans_.end() && last->first < end) {
      if (last->second.first > end || (last->first == start && last->second.first == end)) return false;
      ++last;
    }
    spans_.erase(first, last);
    spans_.emplace(start, std::pair(end, kind));
    return true;
  }
  bool AnyWithin(std::size_t start, std::size_t end) const {
    auto first = spans_.lower_bound(start);
    return first != spans_.end() && first->first < end && first->second.first <= end;
  }
  const std::map<std::size_t, std::pair<std::size_t, std::string_view>>& spans() const { return spans_; }

 private:
  bool Overlaps(std::size_t start, std::size_t end) const {
    auto next = spans_.lower_bound(start);
    if (next != spans_.end() && next->first < end) return true;
    return next != spans_.begin() && std::prev(next)->second.first > start;
  }
  std::map<std::size_t, std::pair<std::size_t, std::string_view>> spans_;
};

std::size_t offsetIn(std::string_view text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

bool isolatedAt(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && isRunByte(text[start - 1])) return false;
  return end >= text.size() || !isRunByte(text[end]);
}

enum class nameWeight { kNone, kWeak, kStrong };
nameWeight weightOf(std::string_view name);
bool literalValue(std::string_view value, bool quoted, bool config);

// A name as the environment writes one: DB_PASSWORD, JWT_SECRET.
bool environmentName(std::string_view name) {
  while (!name.empty() && (name.front() == '-' || name.front() == '.')) name.remove_prefix(1);
  bool letter = false;
  for (char c : name) {
    if (!(isUpper(c) || isDigit(c) || c == '_')) return false;
    letter = letter || isUpper(c);
  }
  return letter;
}

// Whether nothing but blanks or a comment follows at in its line (or an escaped line end: YAML
// inside a JSON string).
bool endsLine(std::string_view text, std::size_t at, std::string_view also = "") {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size()) return true;
  if (text.substr(at, 2) == "\\n" || text.substr(at, 2) == "\\r") return true;
  return std::string_view("\r\n#").find(text[at]) != std::string_view::npos ||
         also.find(text[at]) != std::string_view::npos;
}

// A piece of a name people write: a word (Linux, cargo, API), a number, or a short mark (v2, x64).
bool readableSegment(std::string_view w) {
  if (w.size() <= 3) return true;
  if (std::all_of(w.begin(), w.end(), isDigit)) return true;
  const std::string_view rest = w.substr(1);
  return isAlnum(w.front()) && !isDigit(w.front()) &&
         (std::all_of(rest.begin(), rest.end(), isLower) || std::all_of(rest.begin(), rest.end(), isUpper));
}

// Words joined by separators: "Linux-cargo-registry-v2", "build.cache.x64".
bool joinedWords(std::string_view v) {
  std::size_t pieces = 0;
  for (std::size_t at = 0; at <= v.size();) {
    const std::size_t sep = std::min(v.find_first_of("-_./+=~", at), v.size());
    if (!readableSegment(v.substr(at, sep - at))) return false;
    ++pieces;
    at = sep + 1;
  }
  return pieces > 1;
}

// A value that reads as a random token: long, unbroken, its letters of both cases with digits
// among them, or long hex, or long lower-case letters and digits mixed. A word or a name made of
// words ("favourite_tree", "Linux-cargo-registry-v2") is none.
bool randomToken(std::string_view v) {
  if (v.size() < 16 || joinedWords(v)) return false;
  bool lower = false, upper = false, digit = false, hex = true, separated = false;
  std::size_t digits = 0;
  for (char c : v) {
    if (!(isAlnum(c) || std::string_view("+/=_-.~").find(c) != std::string_view::npos)) return false;
    lower = lower || isLower(c);
    upper = upper || isUpper(c);
    digit = digit || isDigit(c);
    digits += isDigit(c) ? 1 : 0;
    hex = hex && (isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    separated = separated || !isAlnum(c);
  }
  if (lower && upper && digit) return true;
  if (hex && digit && v.size() >= 32) return true;
  // Azure DevOps' legacy tokens: 52 bytes of lower-case base32.
  if (v.size() == 52 && digit && !upper && v.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567") == std::string_view::npos) {
    return true;
  }
  return !separated && v.size() >= 24 && digits * 5 >= v.size() && (lower || upper);
}

// Words of prose, as a label or its translation stands ("Mot de passe", "Passwort vergessen?"):
// a capital or a letter of another script first, letters and single blanks, no digit.
bool proseValue(std::string_view v) {
  if (v.find(' ') == std::string_view::npos || v.find("  ") != std::string_view::npos) return false;
  const unsigned char first = static_cast<unsigned char>(v.front());
  if (!isUpper(v.front()) && first < 0x80) return false;
  for (char c : v) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(isLower(c) || isUpper(c) || u >= 0x80 || std::string_view(" .,!?'-:").find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

// The value of an assignment, its offset found: quoted or not; a bare value followed by a call
// or a member ("getToken()", "cfg.token") is code; after a colon a bare value ends its line (YAML,
// properties) or its member (a flow mapping), else the colon is prose's or a ternary's
// ("credentials: asked for", "x ? a : token;"). A quoted value with blanks at its ends is code
// joining strings ("SECRET=" + held + "...").
//
// Under a secret's name a bare value is the secret whatever its shape where the line is a
// setting (an environment's name, a value ending a YAML or a properties line): only a chain of
// members is code there. Elsewhere an identifier naming a secret is code too (password =
// userPassword). A value holding a secret form whole is one secret with it.
// The keys their makers publish to run in a browser or an app (Stripe's, Mapbox's, Supabase's
// publishable keys, a mail validation key): shown, whatever name they are kept under.
bool publicByMaker(std::string_view v) {
  static constexpr std::string_view kPublicPrefixes[] = {
      "pk_live_", "pk_test_", "pk.eyJ", "sb_publishable_", "phc_", "pk-lf-", "FLWPUBK-", "FLWPUBK_TEST-", "pubkey-",
      "rzp_live_pk", "sq0idp-",
  };
  return std::any_of(std::begin(kPublicPrefixes), std::end(kPublicPrefixes), [&](std::string_view p) { return v.starts_with(p); });
}

void addAssignment(std::string_view text, std::string_view name, std::string_view value, bool quoted,
                   accepted& found, std::string_view sep = "=") {
  if (value.data() == nullptr) return;
  const nameWeight weight = weightOf(name);
  if (weight == nameWeight::kNone) return;
  std::size_t start = offsetIn(text, value);
  std::size_t end = start + value.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  const std::string_view v = text.substr(start, end - start);
  if (publicByMaker(v)) return;
  if (!quoted && end < text.size() && (text[end] == '(' || text[end] == '[' || text[end] == '.')) return;
  if (quoted && (start != offsetIn(text, value) || end != offsetIn(text, value) + value.size())) return;
  if (!quoted && sep == ":" && !endsLine(text, end, ",}")) return;
  const bool line_end = endsLine(text, end);
  const bool config = environmentName(name) || (sep == ":" && line_end) ||
                      (sep == "=" && line_end && name.find('.') != std::string_view::npos);
  // A value holding a secret form is a secret whatever else it looks like.
  const bool holds_form = found.AnyWithin(start, end);
  if (!holds_form && (!literalValue(v, quoted, config) || proseValue(v))) return;
  // "auth: required", "semantic_key: favourite_tree" name no secret; "auth: dXNlcjpwYXNzMQ==" holds one.
  if (weight == nameWeight::kWeak && !(holds_form || randomToken(v) || basicShaped(v))) return;
  if (!found.Add(start, end, "assignment")) found.Absorb(start, end, "assignment");
}

// The token forms, by their prefixes: at each start of a run of token bytes, the forms whose
// prefix stands there, each matched whole from there.
void findTokens(std::string_view text, const compiledForms& c, accepted& found) {
  const std::span<const tokenForm> forms = TokenForms();
  const re2::StringPiece input(text.data(), text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (!isRunByte(text[at])) {
      ++at;
      continue;
    }
    std::size_t next = at + 1;
    const auto first = static_cast<unsigned char>(text[at]);
    const bool may = at + 1 < text.size() && c.second[first].test(static_cast<unsigned char>(text[at + 1]));
    for (std::uint16_t i : may ? std::span<const std::uint16_t>(c.by_first[first]) : std::span<const std::uint16_t>()) {
      const tokenForm& f = forms[i];
      if (text.compare(at, f.prefix.size(), f.prefix) != 0) continue;
      re2::StringPiece m;
      if (!c.tokens[i]->Match(input, at, text.size(), RE2::ANCHOR_START, &m, 1)) continue;
      const std::size_t end = at + m.size();
      if (end < text.size() && isRunByte(text[end])) continue;
      if (f.valid != nullptr && !f.valid(text.substr(at + f.prefix.size(), end - at - f.prefix.size()))) continue;
      if (found.Add(at, end, f.kind)) next = end;
      break;
    }
    // The rest of the run is inside it: no token starts there.
    at = next;
    while (at < text.size() && isRunByte(text[at])) ++at;
  }
}

void findForm(std::string_view text, const form& f, const RE2& re, accepted& found) {
  ForEachRegexMatch(re, text, [&](std::size_t, std::span<const std::string_view> g) {
    const std::string_view secret = g.size() > 1 && g[1].data() != nullptr ? g[1] : g[0];
    if (secret.empty()) return;
    const std::size_t start = offsetIn(text, secret);
    const std::size_t end = start + secret.size();
    if (f.isolated && !isolatedAt(text, start, end)) return;
    if (f.valid != nullptr && !f.valid(secret)) return;
    found.Add(start, end, f.kind);
  });
}

// The secret beside each AWS key id.
void findAWSSecrets(std::string_view text, const compiledForms& c, accepted& found) {
  std::vector<std::pair<std::size_t, std::size_t>> ids;
  for (const auto& [start, v] : found.spans()) {
    if (v.second == "aws_key_id") ids.emplace_back(start, v.first);
  }
  for (const auto& [id_start, id_end] : ids) {
    const std::size_t from = id_start > kAWSSecretReach ? id_start - kAWSSecretReach : 0;
    const std::size_t to = std::min(text.size(), id_end + kAWSSecretReach);
    const std::string_view window = text.substr(from, to - from);
    ForEachRegexMatch(**c.aws_secret, window, [&](std::size_t, std::span<const std::string_view> g) {
      if (g[1].data() == nullptr || !awsSecretShaped(g[1])) return;
      const std::size_t start = offsetIn(text, g[1]);
      found.Add(start, start + g[1].size(), "aws_secret");
    });
  }
}

void findAll(std::string_view text, accepted& found) {
  const compiledForms& c = Compiled();
  const needleSet::mask held = c.needles.Held(text);
  const auto holds = [&](const needleSet::mask& m) { return (held & m).any(); };
  // A key block first: what its body holds is the key's.
  if (holds(c.form_needles[0])) findForm(text, kForms[0], *c.forms[0], found);
  findTokens(text, c, found);
  for (std::size_t i = 1; i < std::size(kForms); ++i) {
    if (holds(c.form_needles[i]) && (kForms[i].may == nullptr || kForms[i].may(text))) findForm(text, kForms[i], *c.forms[i], found);
  }
  findAWSSecrets(text, c, found);
  if (!holds(c.names)) return;
  if (holds(c.signs)) {
    ForEachRegexMatch(**c.assignment, text, [&](std::size_t, std::span<const std::string_view> g) {
      if (g[3].data() != nullptr) return addAssignment(text, g[1], g[3], true, found);
      if (g[4].data() != nullptr) return addAssignment(text, g[1], g[4], true, found);
      addAssignment(text, g[1], g[5], false, found, g[2]);
    });
  }
  if (holds(c.element_end)) {
    ForEachRegexMatch(**c.element, text, [&](std::size_t, std::span<const std::string_view> g) {
      if (g[1] != g[3]) return;
      addAssignment(text, g[1], g[2], true, found);
    });
  }
  if (holds(c.define_word)) {
    ForEachRegexMatch(**c.define, text, [&](std::size_t, std::span<const std::string_view> g) {
      addAssignment(text, g[1], g[2].data() != nullptr ? g[2] : g[3], true, found);
    });
  }
}

// Words that make a name a secret's wherever they stand in it.
constexpr std::string_view kSecretWords[] = {
    "password", "passwd",       "pwd",         "pass",       "passphrase", "passcode",
    "secret",   "token",        "credential",  "credentials", "apikey",    "privatekey",
    "secretkey", "accesskey",   "authtoken",   "accesstoken", "refreshtoken", "clientsecret",
};
// Words that end a longer word of a secret's name ("npmtoken", "dbpassword").
constexpr std::string_view kSecretWordEnds[] = {"password", "passwd", "secret", "token", "apikey", "passphrase"};
// Words that hold a secret only when the value reads as one ("auth: required" is no secret).
constexpr std::string_view kWeakWords[] = {"auth", "oauth", "cookie", "salt", "bearer"};
// A name's last word that makes it point at a secret or describe one rather than hold it.
constexpr std::string_view kPointerWords[] = {
    "file",    "files",     "path",     "paths",   "dir",      "folder",   "url",       "uri",      "urls",
    "endpoint", "env",      "var",      "vars",    "variable", "name",     "names",     "id",       "ids",
    "ref",     "type",      "types",    "mode",    "length",   "len",      "count",     "size",     "limit",
    "max",     "min",       "prompt",   "field",   "policy",   "ttl",      "expiry",    "expires",  "expiration",
    "at",      "in",        "hint",     "label",   "algorithm", "alg",     "format",    "enabled",  "enable",
    "disabled", "required", "regex",    "pattern", "version",  "provider", "method",    "host",     "port",
    "user",    "username",  "scope",    "scopes",  "lifetime", "timeout",  "store",     "source",   "command",
    "cmd",     "helper",    "index",    "usage",   "used",     "budget",   "location",  "kind",     "style",
    "strategy", "rounds",   "prefix",   "suffix",  "class",    "manager",  "handler",   "validator", "input",
    "output",  "level",     "status",   "error",   "message",  "text",     "title",     "description",
    "example", "fingerprint", "hash",   "digest",  "schema",   "form",     "button",    "reset",    "rule",
    "rules",   "strength",  "attempts", "retries", "tokens",   "service",  "program",   "script",   "server",
    "header",  "headers",   "param",    "sha",     "sha1",     "sha256",   "sha512",    "md5",      "checksum",
};
// A word before "key" that makes it no secret's key ("public_key", "sort_key").
constexpr std::string_view kPlainKeyWords[] = {
    "public",  "primary",   "foreign", "sort",   "partition", "cache",  "hot",    "shortcut", "translation",
    "i18n",    "lookup",    "map",     "group",  "routing",   "idempotency", "object", "unique", "composite",
    "row",     "column",    "item",    "registry", "dedup",   "dedupe", "search", "label",  "node",
    "list",    "s3",        "bucket",  "react",  "data",      "dict",   "hash",   "index",  "local",
    "natural", "range",     "shard",   "message", "publishable",
};

// A word before "key" that makes it a secret's key.
constexpr std::string_view kSecretKeyWords[] = {
    "api",     "access",  "private", "secret",  "signing", "sign",    "encryption", "encrypt", "master",
    "client",  "app",     "application", "account", "service", "deploy", "license",  "licence", "session",
    "auth",    "admin",   "hmac",    "jwt",     "aes",     "ssh",     "gpg",        "pgp",     "webhook",
    "shared",  "root",    "storage", "subscription", "ingest", "integration", "consumer", "cipher", "crypt",
};

// A word before "token" that makes it no credential: a token of a page, a cursor, an element of a
// screen, a tokenizer's special tokens.
constexpr std::string_view kPlainTokenWords[] = {
    "element", "page",  "next", "continuation", "cursor", "sync", "pagination", "resume", "delta", "stop",
    "special", "bos",   "eos",  "pad",          "unk",    "mask", "sep",        "cls",    "start",  "end",
};

template <std::size_t N>
bool oneOf(std::string_view w, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}

// How strongly a name's words say it holds a secret.
nameWeight weightOf(std::string_view name) {
  const std::vector<std::string> words = NameWords(name);
  if (words.empty() || oneOf(words.back(), kPointerWords)) return nameWeight::kNone;
  nameWeight weight = nameWeight::kNone;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "token" && i > 0 && oneOf(words[i - 1], kPlainTokenWords)) continue;
    if (oneOf(w, kSecretWords)) return nameWeight::kStrong;
    // A numbered one: rclone's "password2", a second "secret2".
    if (const std::size_t digits = w.find_last_not_of("0123456789"); digits != std::string::npos && digits + 1 < w.size() &&
                                                                     oneOf(std::string_view(w).substr(0, digits + 1), kSecretWords)) {
      return nameWeight::kStrong;
    }
    for (std::string_view end : kSecretWordEnds) {
      if (w.size() > end.size() && w.ends_with(end)) return nameWeight::kStrong;
    }
    // A key of a secret's kind holds one; any other key (semantic_key, author_key) only when
    // its value reads as a secret.
    if ((w == "key" || w == "keys") && i > 0) {
      if (oneOf(words[i - 1], kSecretKeyWords)) return nameWeight::kStrong;
      if (!oneOf(words[i - 1], kPlainKeyWords)) weight = nameWeight::kWeak;
    }
    // GH_PAT, a personal access token, as URL_PAT, a pattern: by the value.
    if (w == "pat" && i > 0) weight = nameWeight::kWeak;
    if (oneOf(w, kWeakWords)) weight = nameWeight::kWeak;
  }
  return weight;
}

// Values that stand in a secret's place in examples and templates.
constexpr std::string_view kNotSecretValues[] = {
    "true",     "false",   "yes",      "no",       "on",      "off",    "null",      "none",     "nil",
    "undefined", "bearer", "basic",    "token",    "digest",  "required", "optional", "inherit", "redacted",
    "masked",   "hidden",  "secret",   "password", "changeme", "example", "sample",  "string",  "value",
    "enabled",  "disabled", "auto",    "env",      "vault",   "keychain", "keyring", "prompt",   "ask",
};

bool identifierByte(char c) { return isAlnum(c) || c == '_' || c == '$'; }

// An identifier of code naming a secret ("userPassword", "api_token", "self.token"), or a chain
// of members ("req.body.password", "config.db.pass"); in a setting only the chain.
bool codeReference(std::string_view v, bool config) {
  if (v.empty() || isDigit(v.front())) return false;
  bool dotted = false, camel = false, underscore = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '.') {
      if (i == 0 || i + 1 == v.size() || !identifierByte(v[i - 1]) || isDigit(v[i + 1])) return false;
      dotted = true;
      continue;
    }
    if (!identifierByte(c)) return false;
    underscore = underscore || c == '_';
    camel = camel || (i > 0 && isUpper(c) && isLower(v[i - 1]));
  }
  if (dotted) return true;
  if (config) return false;
  const std::string lower = ToLower(v);
  const bool names_secret = lower.find("pass") != std::string::npos || lower.find("secret") != std::string::npos ||
                            lower.find("token") != std::string::npos || lower.find("key") != std::string::npos ||
                            lower.find("credential") != std::string::npos;
  return names_secret && (camel || underscore);
}

}  // namespace

std::span<const std::string_view> SecretKinds() { return Compiled().kinds; }

bool SecretAssignmentName(std::string_view name) { return weightOf(name) != nameWeight::kNone; }

bool LiteralSecretValue(std::string_view value, bool quoted) { return literalValue(value, quoted, false); }

namespace {

bool literalValue(std::string_view value, bool quoted, bool config) {
  const std::string_view v = TrimSpace(value);
  if (v.size() < 4 || BelowSecretFloor(v)) return false;
  const std::string lower = ToLower(v);
  if (oneOf(lower, kNotSecretValues)) return false;
  // A reference, a template, a structure, a tag of YAML, an anchor's alias.
  if (std::string_view("$%<!&*{[(`@").find(v.front()) != std::string_view::npos) return false;
  // A template, an elision ("sk-...", "xoxb-…"), a name of code ("std::string").
  for (std::string_view t : {"{{", "${", "$(", "#{", "<%", "%%", "...", "\u2026", "::"}) {
    if (v.find(t) != std::string_view::npos) return false;
  }
  if (v.front() == '/' || v.starts_with("~/") || v.starts_with("./") || v.starts_with("../")) return false;
  // Numbers, versions, dates and times.
  if (v.find_first_not_of("0123456789.,:+-_ ") == std::string_view::npos) return false;
  // What an example puts in a secret's place.
  if (lower.find("your") != std::string::npos || lower.starts_with("xxx") || lower.find("***") != std::string::npos ||
      lower.find("changeme") != std::string::npos || lower.find("change_me") != std::string::npos ||
      lower.find("replace_me") != std::string::npos || lower.find("replaceme") != std::string::npos ||
      lower.find("placeholder") != std::string::npos || lower.find("example") != std::string::npos) {
    return false;
  }
  if (!quoted && codeReference(v, config)) return false;
  return true;
}

}  // namespace

std::vector<SecretFinding> FindSecrets(std::string_view text) {
  accepted found;
  findAll(text, found);
  return found.Findings();
}

bool HoldsSecret(std::string_view text) { return !FindSecrets(text).empty(); }

bool IsSecretValue(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  const std::vector<SecretFinding> found = FindSecrets(v);
  return found.size() == 1 && found[0].offset == 0 && found[0].length == v.size() && found[0].kind != "assignment";
}

}  // namespace molvek::base
