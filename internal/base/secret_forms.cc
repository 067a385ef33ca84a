#include "internal/base/secret_forms.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "internal/base/re2_match.h"
#include "internal/base/secret_mask.h"
#include "internal/base/strings.h"

namespace molvek::base {
namespace {

constexpr std::string_view kKinds[] = {
    "private_key", "github_token", "gitlab_token",   "npm_token",    "pypi_token",  "slack_token",
    "stripe_key",  "anthropic_key", "openai_key",    "google_api_key", "aws_key_id", "aws_secret",
    "jwt",         "telegram_token", "webhook_url",  "url_password", "bearer",      "basic_auth",
    "assignment",  "held_secret",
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

// OpenAI-style keys are random: letters and digits mixed, with upper case among them, or 32 bytes
// or more of one run (DeepSeek's hex). A kebab-case name after "sk-" ("sk-learn-pipeline-2") is none.
bool openAIShaped(std::string_view s) {
  std::string_view rest = s.substr(3);
  for (std::string_view kind : {"proj-", "svcacct-", "admin-"}) {
    if (rest.starts_with(kind)) rest.remove_prefix(kind.size());
  }
  const bool upper = std::any_of(rest.begin(), rest.end(), isUpper);
  const bool one_run = rest.find_first_of("-_") == std::string_view::npos;
  return mixesLettersAndDigits(rest) && (upper || (one_run && rest.size() >= 32));
}

// An AWS secret access key is 40 bytes of base64 with both letter cases: a git object name (40
// bytes of lower-case hex) is none.
bool awsSecretShaped(std::string_view s) {
  return std::any_of(s.begin(), s.end(), isUpper) && std::any_of(s.begin(), s.end(), isLower);
}

bool bearerShaped(std::string_view s) { return mixesLettersAndDigits(s); }

// "Basic <base64 of user:password>".
bool basicShaped(std::string_view s) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string decoded;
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
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == decoded.size()) return false;
  return std::all_of(decoded.begin(), decoded.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// A URL's or a .netrc's password: any literal value.
bool urlPasswordShaped(std::string_view s) { return LiteralSecretValue(s, true); }

struct form {
  std::string_view kind;
  // RE2; group 1, when the pattern has one, is the secret, else the whole match.
  std::string_view pattern;
  bool (*valid)(std::string_view secret) = nullptr;
  bool isolated = true;  // no byte of a token or base64 run touches the match
};

// The forms by their makers' formats, earlier rows first: a later finding overlapping an earlier
// one is dropped whole.
constexpr form kForms[] = {
    // A truncated block (a command's head) is a secret up to where it was cut.
    {"private_key",
     R"re(-----BEGIN[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----(?:[\s\S]*?-----END[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----|[A-Za-z0-9+/=:,.\\ \t\r\n-]*))re",
     nullptr, false},
    {"github_token", R"re(\b(?:gh[pousr]_[A-Za-z0-9]{30,255}|github_pat_[A-Za-z0-9_]{40,255}))re"},
    {"gitlab_token", R"re(\bgl(?:pat|dt|rt|ptt|ft|soat|cbt|imt|oas)-[A-Za-z0-9_-]{20,255})re"},
    {"npm_token", R"re(\bnpm_[A-Za-z0-9]{36})re"},
    {"pypi_token", R"re(\bpypi-AgE[A-Za-z0-9_-]{50,})re"},
    {"slack_token", R"re(\b(?:xox[abposre]-[A-Za-z0-9-]{10,255}|xapp-[0-9]-[A-Za-z0-9-]{10,255}))re"},
    {"stripe_key", R"re(\b(?:(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,255}|whsec_[A-Za-z0-9]{24,255}))re"},
    {"anthropic_key", R"re(\bsk-ant-[A-Za-z0-9_-]{32,255})re"},
    {"openai_key", R"re(\bsk-[A-Za-z0-9_-]{20,255})re", openAIShaped},
    {"google_api_key", R"re(\bAIza[0-9A-Za-z_-]{35})re"},
    {"aws_key_id", R"re(\b(?:AKIA|ASIA|ABIA|ACCA)[0-9A-Z]{16})re"},
    {"jwt", R"re(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re"},
    {"telegram_token", R"re(\b[0-9]{8,10}:AA[A-Za-z0-9_-]{33})re"},
    // Webhook URLs whose path or query is the secret: the URL whole.
    {"webhook_url",
     R"re(https?://(?:hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/-]+|(?:ptb\.|canary\.)?discord(?:app)?\.com/api/(?:v[0-9]+/)?webhooks/[0-9]+/[A-Za-z0-9_-]+|[A-Za-z0-9.-]+\.webhook\.office\.com/[^\s"'<>]+|chat\.googleapis\.com/v1/spaces/[^\s"'<>]*|open\.(?:feishu\.cn|larksuite\.com)/open-apis/bot/v2/hook/[A-Za-z0-9-]+|qyapi\.weixin\.qq\.com/cgi-bin/webhook/send\?key=[A-Za-z0-9-]+|oapi\.dingtalk\.com/robot/send\?access_token=[A-Za-z0-9]+))re",
     nullptr, false},
    {"url_password", R"re(\b[A-Za-z][A-Za-z0-9+.-]*://[^/\s@:"'<>]*:([^/\s@"'<>]+)@)re", urlPasswordShaped, false},
    {"bearer", R"re((?i:\bbearer)[ \t]+([A-Za-z0-9._~+/=-]{16,}))re", bearerShaped, false},
    {"basic_auth", R"re((?i:\bbasic)[ \t]+([A-Za-z0-9+/]{8,}={0,2}))re", basicShaped, false},
    // .netrc: "machine host login user password secret".
    {"assignment", R"re(\blogin[ \t]+\S+[ \t]+password[ \t]+(\S+))re", urlPasswordShaped, false},
};

// The name of an assignment, as a filter: it holds a word a secret's name holds. The words are
// judged after (SecretAssignmentName).
#define MOLVEK_SECRET_NAME_FILTER "(?i:pass|secret|token|key|pwd|credential|auth|cookie|salt|bearer|pat)"

// name sep value, in dotenv, shell, YAML, JSON (also escaped inside a string), TOML, INI,
// properties, a URL's query, PHP and Ruby hashes: the value quoted or bare.
constexpr std::string_view kAssignmentPattern =
    R"re((?m)(?:^|[\s;&|?(){},:$"'\\\[])\\?["']?([A-Za-z0-9_.-]*)re" MOLVEK_SECRET_NAME_FILTER
    R"re([A-Za-z0-9_.-]*)\\?["']?[ \t]*(=>|:=|=|:)[ \t]*(?:\\?"((?:[^"\\\r\n]|\\[^"\r\n])*)\\?"|'([^'\r\n]*)'|([^\s,;&'"(){}\[\]<>#=\\][^\s,;&'"(){}\[\]<>#\\]*)))re";
// An XML element: <password>value</password>.
constexpr std::string_view kElementPattern =
    R"re(<([A-Za-z0-9_.:-]*)re" MOLVEK_SECRET_NAME_FILTER R"re([A-Za-z0-9_.:-]*)(?:[ \t][^<>]*)?>([^<>\r\n]+)</([A-Za-z0-9_.:-]+)>)re";
// PHP's define('DB_PASSWORD', 'value').
constexpr std::string_view kDefinePattern =
    R"re((?i:\bdefine)[ \t]*\([ \t]*['"]([A-Za-z0-9_]*)re" MOLVEK_SECRET_NAME_FILTER
    R"re([A-Za-z0-9_]*)['"][ \t]*,[ \t]*(?:'([^'\r\n]*)'|"([^"\r\n]*)"))re";
#undef MOLVEK_SECRET_NAME_FILTER

// An AWS secret access key near its key id.
constexpr std::string_view kAWSSecretPattern = R"re((?:^|[^A-Za-z0-9/+=])([A-Za-z0-9/+]{40})(?:[^A-Za-z0-9/+=]|$))re";
// How far from its key id the secret is looked for: a credentials file's next lines, a JSON
// record's next member.
constexpr std::size_t kAWSSecretReach = 1024;

std::unique_ptr<RE2> Compile(std::string_view pattern) { return CompileBytePattern(pattern); }

struct compiledForms {
  std::vector<std::unique_ptr<RE2>> forms;
  std::unique_ptr<RE2> assignment, element, define, aws_secret;
  // Every form at once, matched first: most text holds none, and one pass says so.
  std::unique_ptr<RE2> any;
};

const compiledForms& Compiled() {
  static const compiledForms* c = [] {
    auto* out = new compiledForms();
    std::string any = "(?m)";
    auto alt = [&](std::string_view p) {
      if (any.size() > 4) any += '|';
      any += "(?:";
      any += p;
      any += ')';
    };
    for (const form& f : kForms) {
      out->forms.push_back(Compile(f.pattern));
      alt(f.pattern);
    }
    out->assignment = Compile(kAssignmentPattern);
    out->element = Compile(kElementPattern);
    out->define = Compile(kDefinePattern);
    out->aws_secret = Compile(kAWSSecretPattern);
    for (std::string_view p : {kAssignmentPattern, kElementPattern, kDefinePattern}) alt(p);
    out->any = Compile(any);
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

// The value of an assignment, its offset found: quoted or not; a bare value followed by a call
// or a member ("getToken()", "cfg.token") is code; after a colon a bare value ends its line (YAML,
// properties) or its member (a flow mapping), else the colon is prose's or a ternary's
// ("credentials: asked for", "x ? a : token;"). A quoted value with blanks at its ends is code
// joining strings ("SECRET=" + held + "...").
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
  if (!quoted && end < text.size() && (text[end] == '(' || text[end] == '[' || text[end] == '.')) return;
  if (quoted && (start != offsetIn(text, value) || end != offsetIn(text, value) + value.size())) return;
  if (!quoted && sep == ":") {
    std::size_t next = end;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
    // A line's end written as an escape ends it too: YAML inside a JSON string.
    const bool escaped_end = text.substr(next, 2) == "\\n" || text.substr(next, 2) == "\\r";
    if (next < text.size() && !escaped_end && std::string_view("\r\n#,}").find(text[next]) == std::string_view::npos) {
      return;
    }
  }
  if (!LiteralSecretValue(v, quoted)) return;
  // "auth: required", "cookie: session" name no secret; "auth: dXNlcjpwYXNzMQ==" holds one.
  if (weight == nameWeight::kWeak && (v.size() < 8 || !(mixesLettersAndDigits(v) || basicShaped(v)))) return;
  found.Add(start, end, "assignment");
}

void findAll(std::string_view text, accepted& found) {
  const compiledForms& c = Compiled();
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *c.any)) return;
  for (std::size_t i = 0; i < std::size(kForms); ++i) {
    const form& f = kForms[i];
    ForEachRegexMatch(*c.forms[i], text, [&](std::size_t, std::span<const std::string_view> g) {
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
  std::vector<std::pair<std::size_t, std::size_t>> ids;
  for (const auto& [start, v] : found.spans()) {
    if (v.second == "aws_key_id") ids.emplace_back(start, v.first);
  }
  for (const auto& [id_start, id_end] : ids) {
    const std::size_t from = id_start > kAWSSecretReach ? id_start - kAWSSecretReach : 0;
    const std::size_t to = std::min(text.size(), id_end + kAWSSecretReach);
    const std::string_view window = text.substr(from, to - from);
    ForEachRegexMatch(*c.aws_secret, window, [&](std::size_t, std::span<const std::string_view> g) {
      if (g[1].data() == nullptr || !awsSecretShaped(g[1])) return;
      const std::size_t start = offsetIn(text, g[1]);
      found.Add(start, start + g[1].size(), "aws_secret");
    });
  }
  ForEachRegexMatch(*c.assignment, text, [&](std::size_t, std::span<const std::string_view> g) {
    if (g[3].data() != nullptr) return addAssignment(text, g[1], g[3], true, found);
    if (g[4].data() != nullptr) return addAssignment(text, g[1], g[4], true, found);
    addAssignment(text, g[1], g[5], false, found, g[2]);
  });
  ForEachRegexMatch(*c.element, text, [&](std::size_t, std::span<const std::string_view> g) {
    if (g[1] != g[3]) return;
    addAssignment(text, g[1], g[2], true, found);
  });
  ForEachRegexMatch(*c.define, text, [&](std::size_t, std::span<const std::string_view> g) {
    addAssignment(text, g[1], g[2].data() != nullptr ? g[2] : g[3], true, found);
  });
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
};
// A word before "key" that makes it no secret's key ("public_key", "sort_key").
constexpr std::string_view kPlainKeyWords[] = {
    "public",  "primary",   "foreign", "sort",   "partition", "cache",  "hot",    "shortcut", "translation",
    "i18n",    "lookup",    "map",     "group",  "routing",   "idempotency", "object", "unique", "composite",
    "row",     "column",    "item",    "registry", "dedup",   "dedupe", "search", "label",  "node",
    "list",    "s3",        "bucket",  "react",  "data",      "dict",   "hash",   "index",  "local",
    "natural", "range",     "shard",   "message",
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
    for (std::string_view end : kSecretWordEnds) {
      if (w.size() > end.size() && w.ends_with(end)) return nameWeight::kStrong;
    }
    if ((w == "key" || w == "keys") && i > 0 && !oneOf(words[i - 1], kPlainKeyWords)) return nameWeight::kStrong;
    // GH_PAT, a personal access token; "pat" alone is anything.
    if (w == "pat" && i > 0) return nameWeight::kStrong;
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
// of members ("req.body.password", "config.db.pass").
bool codeReference(std::string_view v) {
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
  const std::string lower = ToLower(v);
  const bool names_secret = lower.find("pass") != std::string::npos || lower.find("secret") != std::string::npos ||
                            lower.find("token") != std::string::npos || lower.find("key") != std::string::npos ||
                            lower.find("credential") != std::string::npos;
  return names_secret && (camel || underscore);
}

}  // namespace

std::span<const std::string_view> SecretKinds() { return kKinds; }

bool SecretAssignmentName(std::string_view name) { return weightOf(name) != nameWeight::kNone; }

bool LiteralSecretValue(std::string_view value, bool quoted) {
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
  if (!quoted && codeReference(v)) return false;
  return true;
}

std::vector<SecretFinding> FindSecrets(std::string_view text) {
  accepted found;
  findAll(text, found);
  return found.Findings();
}

bool HoldsSecret(std::string_view text) {
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *Compiled().any)) return false;
  return !FindSecrets(text).empty();
}

bool IsSecretValue(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  const std::vector<SecretFinding> found = FindSecrets(v);
  return found.size() == 1 && found[0].offset == 0 && found[0].length == v.size() && found[0].kind != "assignment";
}

}  // namespace molvek::base
