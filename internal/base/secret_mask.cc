#include "internal/base/secret_mask.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/base/held_secrets.h"
#include "internal/base/http_common.h"
#include "internal/base/json_writer.h"
#include "internal/base/redact.h"
#include "internal/base/secret_forms.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::base {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool looksLikeURL(std::string_view s) {
  const std::size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : s.substr(0, sep)) {
    if (!isAlnum(c) && c != '+' && c != '.' && c != '-') return false;
  }
  return s.find_first_of(" \t\r\n") == std::string_view::npos;
}

// A connection string without a scheme: "user:pass@host:port".
bool looksLikeDSN(std::string_view s) {
  if (s.find("://") != std::string_view::npos || s.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  const std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at + 1 == s.size()) return false;
  const std::string_view userinfo = s.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  return colon != std::string_view::npos && colon > 0 && colon + 1 < userinfo.size() &&
         userinfo.find_first_of("/@") == std::string_view::npos;
}

// A flag that takes a secret as the next argument: "--token", "-password", "--api-key".
bool secretFlag(std::string_view arg) {
  if (arg.find_first_of("=: ") != std::string_view::npos) return false;
  const std::size_t name = arg.find_first_not_of('-');
  return name != std::string_view::npos && name > 0 && SecretLikeName(arg.substr(name));
}

// An argument holding a secret after a name: "--token=…", "GH_TOKEN=…", "Authorization: …",
// also behind another name ("--header=Authorization: …"); the masked argument, or nothing
// when it holds none.
std::optional<std::string> maskedAssignment(std::string_view arg) {
  for (std::size_t from = 0, sep = arg.find_first_of("=:"); sep != std::string_view::npos;
       from = sep + 1, sep = arg.find_first_of("=:", from)) {
    const std::string_view name = TrimSpace(arg.substr(from, sep - from));
    if (name.empty() || name.find(' ') != std::string_view::npos || !SecretLikeName(name)) continue;
    std::size_t value = sep + 1;
    while (value < arg.size() && arg[value] == ' ') ++value;
    if (value == arg.size()) return std::nullopt;
    return std::string(arg.substr(0, value)) + std::string(kMaskedSecret);
  }
  return std::nullopt;
}

// A shell string ("exec server --token S --url https://u:p@h/x") masked word by word, as a
// list of arguments is: the word after a secret flag, assignments, URLs and connection strings.
// Quotes around a word stay.
std::string maskedWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool after_flag = false;
  for (std::size_t i = 0; i < s.size();) {
    if (isBlank(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && !isBlank(s[end])) ++end;
    std::string_view word = s.substr(i, end - i);
    const std::size_t lead = word.find_first_not_of("'\"");
    const std::size_t trail = word.find_last_not_of("'\"");
    std::string_view core = lead == std::string_view::npos ? std::string_view{} : word.substr(lead, trail + 1 - lead);
    out.append(word.substr(0, lead == std::string_view::npos ? word.size() : lead));
    if (after_flag && !core.empty()) {
      out += kMaskedSecret;
      after_flag = false;
    } else if (secretFlag(core)) {
      out += core;
      after_flag = true;
    } else if (auto masked = AddressLike(core) ? std::nullopt : maskedAssignment(core)) {
      out += *masked;
    } else {
      out += MaskedAddress(core);
    }
    if (lead != std::string_view::npos) out.append(word.substr(trail + 1));
    i = end;
  }
  return out;
}

// A member naming environment variables rather than holding their values
// ("bearer_token_env_var", "env_http_headers"): a name is no secret.
bool envNameMember(std::string_view key) {
  const std::vector<std::string> words = NameWords(key);
  if (words.size() >= 2 && words.front() == "env") return true;
  if (words.size() >= 2 && words[words.size() - 2] == "env") return words.back() == "var" || words.back() == "vars";
  return false;
}

// Values no one keeps as a secret: what a local model server or an example takes for a key it
// does not check ("ollama", "none", "EMPTY"), and words a name may carry by chance. Below the
// floor a value is shown wherever else it stands, though masked in its own place.
constexpr std::string_view kPlaceholderValues[] = {
    "none", "null", "nil", "empty", "unset", "undefined", "unused", "ollama", "lm-studio", "lmstudio", "dummy",
    "placeholder", "changeme", "change-me", "not-needed", "not_needed", "notneeded", "no-key", "nokey",
    "sk-no-key-required", "sk-xxx", "xxx", "test", "true", "false", "yes", "default", "local", "secret", "token",
    "password", "apikey", "api-key", "api_key", "your-api-key", "your_api_key", "n/a"};

// A value that, named where the walk finds it, stands for something: the words a run of the
// walk holds after its first blank ("Bearer <token>") stand alone elsewhere too.
void keepSecret(std::string_view value, std::vector<std::string>& out) {
  if (!BelowSecretFloor(value)) out.emplace_back(value);
  for (std::size_t word = value.find_first_of(" \t"); word != std::string_view::npos;) {
    const std::size_t from = value.find_first_not_of(" \t", word);
    if (from == std::string_view::npos) break;
    word = value.find_first_of(" \t", from);
    const std::string_view w = value.substr(from, word == std::string_view::npos ? std::string_view::npos : word - from);
    if (!BelowSecretFloor(w)) out.emplace_back(w);
  }
}

// Whether s[pos] begins a path segment of a URL in s: after a "/" of its path, before its query
// or fragment.
bool pathSegmentAt(std::string_view s, std::size_t pos) {
  if (pos == 0 || s[pos - 1] != '/') return false;
  const std::size_t scheme = s.rfind("://", pos);
  if (scheme == std::string_view::npos || pos - 1 <= scheme + 2) return false;
  const std::string_view between = s.substr(scheme + 3, pos - 1 - (scheme + 3));
  return between.find_first_of("?# \t\r\n") == std::string_view::npos && !between.empty();
}

// The runs of `shown` masked out of `s`: shown is s with some runs replaced by the mask, each in
// a secret's place (a userinfo, a query or parameter value, a token-like segment, a fragment, a
// flag's or an assignment's value). A userinfo's password is a run of its own, being what a
// peer echoes.
void addMaskedRuns(std::string_view s, std::string_view shown, std::vector<std::string>& out) {
  std::vector<std::string_view> kept;
  for (std::size_t from = 0;;) {
    const std::size_t at = shown.find(kMaskedSecret, from);
    kept.push_back(shown.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + kMaskedSecret.size();
  }
  if (!s.starts_with(kept.front())) return;
  std::size_t pos = kept.front().size();
  for (std::size_t i = 1; i < kept.size(); ++i) {
    std::size_t next;
    if (i + 1 == kept.size()) {
      if (kept[i].size() > s.size() - pos || !s.ends_with(kept[i])) return;
      next = s.size() - kept[i].size();
    } else {
      next = kept[i].empty() ? pos : s.find(kept[i], pos);
      if (next == std::string_view::npos) return;
    }
    const std::string_view run = s.substr(pos, next - pos);
    // A path segment is masked for its shape alone (a model's or a build's name has it too),
    // so it is known only as a path's segment, after its "/" (a peer echoing the path it was
    // asked without the address); a URL's userinfo, query and fragment are secret places.
    if (pathSegmentAt(s, pos)) {
      if (run.size() >= 8) out.push_back("/" + std::string(run));
      pos = next + kept[i].size();
      continue;
    }
    keepSecret(run, out);
    if (const std::size_t colon = run.find(':'); colon != std::string_view::npos && s.substr(next, 1) == "@") {
      keepSecret(run.substr(colon + 1), out);
    }
    pos = next + kept[i].size();
  }
}

// A path segment in a secret's shape where a URL is shown, beyond the tokens every text masks:
// eight bytes or more of a token's bytes mixing letters and digits, with an upper-case letter
// or twelve bytes long ("S29PATHSEC", "ZD07-a1b2-c3d4", "v1.ZDOTTOK06a1b2c3d4e5"), or a short
// code of upper-case letters and digits, two of each or more ("ZDP41"); a file name
// ("report2024.pdf"), a version ("python3.11"), a name ("ubuntu22", "Repo2", "HTTP2") is none.
bool shapedSegment(std::string_view seg) {
  if (seg.size() >= 4 && seg.size() < 8) {
    int letters = 0, digits = 0;
    for (char c : seg) {
      if (isUpper(c)) {
        ++letters;
      } else if (c >= '0' && c <= '9') {
        ++digits;
      } else {
        return false;
      }
    }
    return letters >= 2 && digits >= 2;
  }
  if (seg.size() < 8) return false;
  bool letter = false, digit = false, upper = false;
  for (char c : seg) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '~' && c != '-') return false;
    upper = upper || isUpper(c);
    letter = letter || (isAlnum(c) && !(c >= '0' && c <= '9'));
    digit = digit || (c >= '0' && c <= '9');
  }
  if (const std::size_t dot = seg.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ext = seg.substr(dot + 1);
    if (!ext.empty() && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), isAlnum)) return false;
  }
  return letter && digit && (upper || seg.size() >= 12);
}

// A URL (its secrets already masked) with each path segment in a secret's shape masked too.
std::string shapedSegmentsMasked(std::string_view url, std::string_view mask = kMaskedSecret) {
  const std::size_t scheme = url.find("://");
  const std::size_t path = url.find('/', scheme + 3);
  if (path == std::string_view::npos) return std::string(url);
  std::size_t end = url.find_first_of("?#", path);
  if (end == std::string_view::npos) end = url.size();
  std::string out(url.substr(0, path));
  for (std::size_t at = path; at < end;) {
    out += '/';
    ++at;
    std::size_t next = url.find('/', at);
    if (next == std::string_view::npos || next > end) next = end;
    const std::string_view seg = url.substr(at, next - at);
    const std::size_t semi = seg.find(';');
    const std::string_view name = seg.substr(0, semi);
    out += shapedSegment(name) ? mask : name;
    if (semi != std::string_view::npos) out += seg.substr(semi);
    at = next;
  }
  out += url.substr(end);
  return out;
}

// The text with each URL it quotes ("scheme://" up to a blank, a quote or a bracket, without
// the colon that closes "fetch <url>: <cause>") made by `url`, and what stands between by
// `between`.
template <class Between, class URL>
std::string eachURL(std::string_view text, const Between& between, const URL& url) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = text.find("://"); pos != std::string_view::npos; pos = text.find("://", pos)) {
    std::size_t begin = pos;
    while (begin > copied && (isAlnum(text[begin - 1]) || text[begin - 1] == '+' || text[begin - 1] == '.' ||
                              text[begin - 1] == '-')) {
      --begin;
    }
    std::size_t end = pos + 3;
    while (end < text.size() && !isBlank(text[end]) && std::string_view("\"'<>`").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    if (end > pos + 3 && text[end - 1] == ':') --end;
    if (begin == pos) {
      pos += 3;
      continue;
    }
    out += between(text.substr(copied, begin - copied));
    out += url(text.substr(begin, end - begin));
    copied = pos = end;
  }
  return out += between(text.substr(copied));
}

// The masking walk; with `found`, what it masks is kept there as well.
struct walker {
  std::vector<std::string>* found = nullptr;

  void masked(boost::json::value& v, const std::string& was, bool whole) const {
    if (found == nullptr) return;
    if (whole) {
      keepSecret(was, *found);
    } else {
      addMaskedRuns(was, v.as_string(), *found);
    }
  }

  // `named`: the secret is so by a secret-like name (or a flag), not only by its table.
  void walk(boost::json::value& v, bool secret, bool named) const {
    if (auto* s = v.if_string()) {
      if (s->empty()) return;
      const std::string was(*s);
      if (secret) {
        v = kMaskedSecret;
        // A table's value under a plain name ("LOG_LEVEL", "REGION") is masked where it stands
        // but known only when it reads as a secret, or for the secrets of an address it is.
        // Of a plain name only what the secret table reads as a secret is known: a model's
        // name, a UUID or a host has a secret's shape and is none.
        if (named) {
          masked(v, was, true);
        } else if (found != nullptr) {
          if (std::string m = MaskedAddress(was); m != was) {
            addMaskedRuns(was, m, *found);
          } else {
            for (const SecretFinding& f : FindSecrets(was)) keepSecret(std::string_view(was).substr(f.offset, f.length), *found);
          }
        }
      } else if (std::string m = MaskedAddress(*s); m != *s) {
        v = m;
        masked(v, was, false);
      }
    } else if (auto* o = v.if_object()) {
      for (auto& [key, member] : *o) {
        if (!secret && envNameMember(key)) continue;
        const bool by_name = SecretLikeName(key);
        // A PIN or a code kept as a number is a secret as its text would be.
        if (member.is_number() && by_name && SecretNumberName(key)) {
          const std::string was = boost::json::serialize(member);
          member = kMaskedSecret;
          masked(member, was, true);
          continue;
        }
        walk(member, secret || by_name || SecretTableName(key), named || by_name);
      }
    } else if (auto* a = v.if_array()) {
      bool after_flag = false;
      for (auto& item : *a) {
        const bool flag_value = after_flag;
        after_flag = false;
        if (auto* s = item.if_string(); s != nullptr && !secret) {
          if (flag_value) {
            walk(item, true, true);
            continue;
          }
          if (secretFlag(*s)) {
            after_flag = true;
            continue;
          }
          if (AddressLike(*s)) {
            walk(item, false, false);
            continue;
          }
          const std::string was(*s);
          if (auto m = maskedAssignment(*s)) {
            item = *m;
            masked(item, was, false);
            continue;
          }
          if (std::string_view(*s).find_first_of(" \t") != std::string_view::npos) {
            if (std::string m = maskedWords(*s); m != *s) {
              item = m;
              masked(item, was, false);
            }
            continue;
          }
        }
        walk(item, secret, named);
      }
    }
  }
};

// Whether the byte before `at` (after, when !before) makes a short secret there part of a
// longer word: a letter, a digit or "_~-", or a dot inside a word ("v2.ab"), not the period
// ending a sentence.
bool wordBeside(std::string_view text, std::size_t at, bool before) {
  if (before ? at == 0 : at >= text.size()) return false;
  const char c = before ? text[at - 1] : text[at];
  if (c == '.') {
    const std::size_t other = before ? at - 1 : at + 1;
    return before ? other > 0 && isAlnum(text[other - 1]) : other < text.size() && isAlnum(text[other]);
  }
  return isAlnum(c) || c == '_' || c == '~' || c == '-';
}

char lowerASCII(char c) { return isUpper(c) ? static_cast<char>(c | 0x20) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// The forms a peer may echo a value in: as it is, percent-encoded (a URL it requested: a query's
// encoding with or without its slashes, a path segment's) and JSON-escaped (with or without "\\/"), each matched in any
// letter case.
void echoForms(std::string_view secret, std::vector<std::string>& out) {
  out.push_back(lowered(secret));
  const std::string query = QueryEscape(secret);
  std::string slashes_kept;  // as Python's quote() writes it
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query.compare(i, 3, "%2F") == 0) {
      slashes_kept += '/';
      i += 2;
    } else {
      slashes_kept += query[i];
    }
  }
  for (const std::string& form : {query, slashes_kept, PathEscape(secret)}) out.push_back(lowered(form));
  std::string json = QuoteJSON(secret);
  json = json.substr(1, json.size() - 2);
  out.push_back(lowered(json));
  std::string slashed;
  for (char c : json) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
  out.push_back(lowered(slashed));
  // The forms a server logs a value in when it encodes what it echoes: base64 at each alignment,
  // hex, percent-encoding applied again, every character as a JSON \u escape. A short secret's
  // encodings are too short to tell from other text.
  if (secret.size() < 8) return;
  for (const std::string& form : EncodedFormsOf(secret)) out.push_back(lowered(form));
  out.push_back(lowered(QueryEscape(query)));
  std::string escaped;
  for (unsigned char c : secret) {
    escaped += "\\u00";
    escaped += "0123456789abcdef"[c >> 4];
    escaped += "0123456789abcdef"[c & 15];
  }
  out.push_back(escaped);
}

}  // namespace

std::vector<std::string> NameWords(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!isAlnum(c) || (isUpper(c) && i > 0 && !isUpper(key[i - 1]) && isAlnum(key[i - 1]))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    }
    if (isAlnum(c)) word.push_back(static_cast<char>(c | (isUpper(c) ? 0x20 : 0)));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool DestinationName(std::string_view key) {
  const std::vector<std::string> words = NameWords(key);
  if (words.empty()) return false;
  for (std::string_view where : {"tenant", "domain", "audience", "aud", "issuer", "iss", "region", "port", "host",
                                 "hostname", "endpoint", "server", "url", "uri", "base", "origin", "socket", "sock",
                                 "path", "file", "dir", "folder", "cache", "location", "realm", "proxy", "addr",
                                 "address"}) {
    if (words.back() == where) return true;
  }
  return false;
}

bool SecretLikeName(std::string_view key) {
  std::string k = ToLower(key);
  std::erase_if(k, [](char c) { return !isAlnum(c); });
  // A webhook's URL is its secret.
  if (k.find("webhook") != std::string::npos) return true;
  // A name that ends saying where a secret goes or lies ("authTenant", "tokenAudience",
  // "SSH_AUTH_SOCK", "TOKEN_FILE") holds no secret itself: it is a destination.
  if (DestinationName(key)) return false;
  for (std::string_view word : {"secret", "token", "password", "passwd", "passphrase", "credential", "cookie",
                                "signature", "authorization", "private", "jwt", "sessionid"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  // A numbered one ("apiKey2", "token_3") is one too.
  while (!k.empty() && k.back() >= '0' && k.back() <= '9') k.pop_back();
  if (k.ends_with("key") || k.ends_with("keys") || k.ends_with("pwd")) return true;
  const std::vector<std::string> words = NameWords(key);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "auth" || word == "pwd" || word == "pass" || word == "sig" || word == "bearer" || word == "pat" ||
        word == "passcode" || word == "pw" || word == "cred" || word == "creds" || word == "mnemonic") {
      return true;
    }
    // A PIN or a licence is the thing itself when it ends the name ("pin", "userPin",
    // "license"); before another word it may be what describes it ("pinCount", "licenseType").
    const bool last = i + 1 == words.size();
    if (last && (word == "pin" || word == "license" || word == "licence")) return true;
    // A session's id is what the session is entered with.
    if (word == "session" && i + 1 < words.size() && (words[i + 1] == "id" || words[i + 1] == "ids")) return true;
    // A code that opens something ("accessCode", "license_code", "pinCode"); a status, a country
    // or a language code opens nothing.
    if (word == "code" && i > 0) {
      for (std::string_view opener : {"access", "license", "licence", "activation", "verification", "recovery",
                                      "backup", "pairing", "invite", "invitation", "security", "unlock", "pin", "otp",
                                      "totp", "mfa", "login", "sign", "signin", "enrollment", "registration"}) {
        if (words[i - 1] == opener) return true;
      }
    }
  }
  return false;
}

bool SecretNumberName(std::string_view key) {
  if (!SecretLikeName(key)) return false;
  std::vector<std::string> words = NameWords(key);
  if (words.empty()) return false;
  std::string last = words.back();
  while (!last.empty() && last.back() >= '0' && last.back() <= '9') last.pop_back();
  for (std::string_view w : {"pin", "code", "passcode", "password", "passwd", "pwd", "pass", "pw", "key", "secret",
                             "otp", "totp", "passphrase", "cvv", "cvc"}) {
    if (last == w) return true;
  }
  return false;
}

bool SecretTableName(std::string_view key) {
  return key == "env" || key == "http_headers" || key == "headers" || key == "settings";
}

bool AddressLike(std::string_view s) {
  const std::string_view t = TrimSpace(s);
  return looksLikeURL(t) || looksLikeDSN(t);
}

std::string MaskedAddress(std::string_view s) {
  const std::string_view url = TrimSpace(s);
  if (!looksLikeURL(url) && !looksLikeDSN(url)) return std::string(s);
  const std::size_t lead = static_cast<std::size_t>(url.data() - s.data());
  std::string masked = RedactURLSecrets(url, kMaskedSecret);
  if (looksLikeURL(url)) masked = shapedSegmentsMasked(masked);
  return std::string(s.substr(0, lead)) + masked + std::string(s.substr(lead + url.size()));
}

std::string ShownURL(std::string_view url, std::string_view mask) {
  std::string out = RedactURLSecrets(url, mask);
  return looksLikeURL(out) ? shapedSegmentsMasked(out, mask) : out;
}

std::string ShownURLsInText(std::string_view text, std::string_view mask) {
  return eachURL(
      text, [](std::string_view between) { return std::string(between); },
      [&](std::string_view url) { return ShownURL(url, mask); });
}

void MaskSecretsIn(boost::json::value& v, bool all) { walker{}.walk(v, all, all); }

bool MaskedByWalk(std::string_view s) {
  if (s == kMaskedSecret) return true;
  if (s.find(kMaskedSecret) == std::string_view::npos) return false;
  // A stand-in the walk masks in every place it masks one, a path segment among them.
  constexpr std::string_view kStandIn = "s3cr3ts3cr3ts3cr3t";
  std::string unmasked;
  std::size_t copied = 0;
  for (std::size_t at = s.find(kMaskedSecret); at != std::string_view::npos; at = s.find(kMaskedSecret, copied)) {
    unmasked.append(s.substr(copied, at - copied)).append(kStandIn);
    copied = at + kMaskedSecret.size();
  }
  unmasked.append(s.substr(copied));
  if (AddressLike(unmasked)) return MaskedAddress(unmasked) == s;
  if (auto masked = maskedAssignment(unmasked); masked && *masked == s) return true;
  return maskedWords(unmasked) == s;
}

std::vector<std::string> SecretsOf(const boost::json::value& v) {
  std::vector<std::string> found;
  boost::json::value copy = v;
  walker{&found}.walk(copy, false, false);
  return found;
}

bool SecretShaped(std::string_view s) {
  if (s.size() < 16 || s.front() == '/' || s.front() == '.' || s.front() == '~') return false;
  bool letter = false, digit = false;
  for (char c : s) {
    letter = letter || (isAlnum(c) && !(c >= '0' && c <= '9'));
    digit = digit || (c >= '0' && c <= '9');
    if (!isAlnum(c) && std::string_view("+/=_.~-").find(c) == std::string_view::npos) return false;
  }
  // A path ("src/a1/main.cc") has both; a key in base64 has no dot, a JWT no slash.
  if (s.find('/') != std::string_view::npos && s.find('.') != std::string_view::npos) return false;
  return s.size() >= 48 || (letter && digit);
}

bool OrdinaryWord(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty() || s.size() >= 16) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!(c >= 'a' && c <= 'z') && !(i == 0 && isUpper(c))) return false;
  }
  return true;
}

std::vector<std::string> BeyondOrdinaryWords(const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  for (const std::string& s : secrets) {
    if (!OrdinaryWord(s)) out.push_back(s);
  }
  return out;
}

bool BelowSecretFloor(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() < 3 || s.find_first_not_of(s.front()) == std::string_view::npos) return true;
  const std::string folded = lowered(s);
  return std::any_of(std::begin(kPlaceholderValues), std::end(kPlaceholderValues),
                     [&](std::string_view p) { return folded == p; });
}

namespace {

// Where each plain form stands in text: a short one only as a word of its own.
void plainEchoes(std::string_view text, const std::vector<std::string>& forms,
                 std::vector<std::pair<std::size_t, std::size_t>>& found) {
  const std::string folded = lowered(text);
  for (const std::string& form : forms) {
    for (std::size_t at = folded.find(form); at != std::string::npos; at = folded.find(form, at + 1)) {
      const std::size_t end = at + form.size();
      if (form.size() < 8 && (wordBeside(text, at, true) || wordBeside(text, end, false))) continue;
      found.emplace_back(at, end);
    }
  }
}

// A text as a peer's echo decodes: each byte of `view` with the range of the text it stands for.
struct echoView {
  std::string view;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> from;  // [begin, end) in the text
  void add(char c, std::uint32_t begin, std::uint32_t end) {
    view += c;
    from.emplace_back(begin, end);
  }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerASCII(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

int hexRun(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = hexValue(s[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

int octalRun(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[at + i] < '0' || s[at + i] > '7') return -1;
    v = v * 8 + (s[at + i] - '0');
  }
  return v <= 0xFF ? v : -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The byte an HTML or XML entity at v[at] ('&') stands for and its length: "&#65;", "&#x41;" and
// the five named ones; none (0) for any other text.
std::pair<int, std::size_t> entityAt(std::string_view v, std::size_t at) {
  // Looked for within the longest entity read, so a text of ampersands costs one pass.
  const std::size_t semi = v.substr(0, std::min(v.size(), at + 10)).find(';', at);
  if (semi == std::string_view::npos) return {0, 0};
  const std::string_view name = v.substr(at + 1, semi - at - 1);
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return {0, 0};
    int value = 0;
    for (char c : digits) {
      const int d = hex ? hexValue(c) : (isDigit(c) ? c - '0' : -1);
      if (d < 0) return {0, 0};
      value = value * (hex ? 16 : 10) + d;
      if (value > 0x10FFFF) return {0, 0};
    }
    return {value, semi - at + 1};
  }
  for (const auto& [named, c] : {std::pair{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}) {
    if (name == named) return {c, semi - at + 1};
  }
  return {0, 0};
}

// A list of byte values in decimal at v[at] ("104, 117, 110", a Node Buffer's "data" or Python's
// list of a bytes value): each value's end, when four or more of 0 to 255 stand there joined by
// commas.
std::vector<std::pair<int, std::size_t>> decimalBytesAt(std::string_view v, std::size_t at) {
  std::vector<std::pair<int, std::size_t>> out;
  if (at > 0 && (isAlnum(v[at - 1]) || v[at - 1] == '.')) return out;
  for (std::size_t i = at;;) {
    std::size_t j = i;
    int value = 0;
    while (j < v.size() && isDigit(v[j]) && j - i < 3) value = value * 10 + (v[j++] - '0');
    if (j == i || value > 255 || (j < v.size() && (isAlnum(v[j]) || v[j] == '.'))) break;
    out.emplace_back(value, j);
    std::size_t next = j;
    while (next < v.size() && isBlank(v[next])) ++next;
    if (next >= v.size() || v[next] != ',') break;
    ++next;
    while (next < v.size() && isBlank(v[next])) ++next;
    if (next >= v.size() || !isDigit(v[next])) break;
    i = next;
  }
  if (out.size() < 4) out.clear();
  return out;
}

// One round of decoding the escapes a peer's echo writes a value in: percent escapes, JSON
// escapes (a \u escape by its code point, a surrogate pair as one), C, Python and shell escapes
// ("\x41", "\101", "\'"), HTML and XML entities, a list of byte values in decimal; line breaks
// with the indent after them and tabs dropped (a key broken over lines or split by a tab, base64
// wrapped at 76 columns).
echoView decodeRound(const echoView& in) {
  echoView out;
  out.view.reserve(in.view.size());
  out.from.reserve(in.view.size());
  const std::string_view v = in.view;
  for (std::size_t i = 0; i < v.size();) {
    const std::uint32_t begin = in.from[i].first;
    if (v[i] == '\r' || v[i] == '\n') {
      ++i;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      continue;
    }
    if (v[i] == '\t') {
      ++i;
      continue;
    }
    if (v[i] == '%' && hexRun(v, i + 1, 2) >= 0) {
      out.add(static_cast<char>(hexRun(v, i + 1, 2)), begin, in.from[i + 2].second);
      i += 3;
      continue;
    }
    if (v[i] == '&') {
      if (const auto [value, used] = entityAt(v, i); used > 0) {
        std::string bytes;
        AppendRune(bytes, static_cast<char32_t>(value));
        for (char b : bytes) out.add(b, begin, in.from[i + used - 1].second);
        i += used;
        continue;
      }
    }
    if (isDigit(v[i])) {
      if (const auto list = decimalBytesAt(v, i); !list.empty()) {
        std::size_t from = i;
        for (const auto& [value, end] : list) {
          out.add(static_cast<char>(value), in.from[from].first, in.from[end - 1].second);
          from = end;
        }
        i = list.back().second;
        continue;
      }
    }
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char e = v[i + 1];
      if (e == 'u' && hexRun(v, i + 2, 4) >= 0) {
        char32_t r = static_cast<char32_t>(hexRun(v, i + 2, 4));
        std::size_t used = 6;
        if (r >= 0xD800 && r < 0xDC00 && i + 12 <= v.size() && v[i + 6] == '\\' && v[i + 7] == 'u') {
          const int low = hexRun(v, i + 8, 4);
          if (low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
            used = 12;
          }
        }
        std::string bytes;
        AppendRune(bytes, r);
        for (char b : bytes) out.add(b, begin, in.from[i + used - 1].second);
        i += used;
        continue;
      }
      if ((e == 'x' || e == 'X') && hexRun(v, i + 2, 2) >= 0) {
        out.add(static_cast<char>(hexRun(v, i + 2, 2)), begin, in.from[i + 3].second);
        i += 4;
        continue;
      }
      if (const int o = octalRun(v, i + 1, 3); o >= 0) {
        out.add(static_cast<char>(o), begin, in.from[i + 3].second);
        i += 4;
        continue;
      }
      if (e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      if (e == '/' || e == '\\' || e == '"' || e == '\'') {
        out.add(e, begin, in.from[i + 1].second);
        i += 2;
        continue;
      }
    }
    out.add(v[i], begin, in.from[i].second);
    ++i;
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (isDigit(c)) return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The shortest run of base64 a round decodes: what eight bytes of a secret take.
constexpr std::size_t kMinBase64Run = 12;

// One round of base64: each run of its letters (standard or URL-safe) long enough to hold a
// secret decoded from its start, each byte standing for the letters it came from. Applied when
// no escape is left, so what an escape hides inside a run is read first.
echoView base64Round(const echoView& in) {
  echoView out;
  out.view.reserve(in.view.size());
  out.from.reserve(in.view.size());
  const std::string_view v = in.view;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t end = i;
    while (end < v.size() && base64Value(v[end]) >= 0) ++end;
    if (end - i < kMinBase64Run) {
      for (std::size_t j = i; j < std::max(end, i + 1); ++j) out.add(v[j], in.from[j].first, in.from[j].second);
      i = std::max(end, i + 1);
      continue;
    }
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t j = i; j < end; ++j) {
      bits = (bits << 6) | static_cast<std::uint32_t>(base64Value(v[j]));
      held += 6;
      if (held >= 8) {
        held -= 8;
        out.add(static_cast<char>((bits >> held) & 0xFF), in.from[j - (j > i ? 1 : 0)].first, in.from[j].second);
      }
    }
    i = end;
    while (i < v.size() && v[i] == '=') ++i;
  }
  return out;
}

// The text as hex digits alone, for finding a hex echo written in any layout: separators between
// hex digits (blanks, commas, colons, semicolons, dashes), "0x" before a byte, and a dump's lines
// ("00000010: 6875 6e74  hunt", hexdump's "|hunt|") read as their bytes, their offset and their
// letters' column left out.
echoView hexView(const echoView& in) {
  echoView out;
  out.view.reserve(in.view.size());
  out.from.reserve(in.view.size());
  const std::string_view v = in.view;
  const auto hexAt = [&](std::size_t at) { return at < v.size() && hexValue(v[at]) >= 0; };
  const auto prefixAt = [&](std::size_t at) {
    return at + 2 < v.size() && v[at] == '0' && (v[at + 1] == 'x' || v[at + 1] == 'X') && hexAt(at + 2) &&
           (at == 0 || !isAlnum(v[at - 1]));
  };
  // A dump's line at `at`: the position after its bytes and the ranges of their digits, or none.
  const auto dumpLine = [&](std::size_t at, std::vector<std::size_t>& digits) -> std::size_t {
    std::size_t i = at;
    while (hexAt(i)) ++i;
    if (i - at < 4 || i - at > 16) return std::string_view::npos;
    if (i < v.size() && v[i] == ':') ++i;
    std::size_t bytes = 0;
    while (bytes < 16) {
      std::size_t gap = i;
      while (gap < v.size() && v[gap] == ' ') ++gap;
      if (gap == i) break;
      std::size_t group = gap;
      while (hexAt(group)) ++group;
      const std::size_t n = group - gap;
      if (n == 0 || n % 2 != 0 || n > 8 || bytes + n / 2 > 16 ||
          (group < v.size() && v[group] != ' ' && v[group] != '\n' && v[group] != '\r')) {
        break;
      }
      for (std::size_t d = gap; d < group; ++d) digits.push_back(d);
      bytes += n / 2;
      i = group;
    }
    if (bytes == 0) return std::string_view::npos;
    const std::size_t eol = v.find('\n', i);
    return eol == std::string_view::npos ? v.size() : eol;
  };
  std::vector<std::size_t> digits;
  for (std::size_t i = 0; i < v.size();) {
    if (i == 0 || v[i - 1] == '\n') {
      digits.clear();
      if (const std::size_t next = dumpLine(i, digits); next != std::string_view::npos) {
        // A byte found there stands for its letter in the line's column too: the line is masked
        // from the byte to its end.
        for (std::size_t d : digits) out.add(v[d], in.from[d].first, in.from[next - 1].second);
        i = next;
        continue;
      }
    }
    if (v[i] == '\r' || v[i] == '\n' || v[i] == '\t') {
      ++i;
      continue;
    }
    if (prefixAt(i)) {
      i += 2;
      continue;
    }
    if (!out.view.empty() && hexValue(out.view.back()) >= 0 && std::string_view(" ,:;-").find(v[i]) != std::string_view::npos) {
      std::size_t next = i;
      while (next < v.size() && std::string_view(" ,:;-\t").find(v[next]) != std::string_view::npos) ++next;
      if (hexAt(next)) {
        i = next;
        continue;
      }
    }
    out.add(v[i], in.from[i].first, in.from[i].second);
    ++i;
  }
  return out;
}

// How many rounds of decoding an echo gets: escapes and base64 nested a few deep (percent-encoding
// applied three times inside JSON, base64 twice), and no more work than a few passes over the text.
constexpr int kEchoRounds = 8;
constexpr std::size_t kEchoWindow = std::size_t{1} << 20;
constexpr std::size_t kEchoOverlap = std::size_t{64} << 10;

// The ranges of text where a form of a secret stands in the text or once it is decoded as an echo,
// a round at a time.
void decodedEchoes(std::string_view text, const std::vector<std::string>& plain, const std::vector<std::string>& hex,
                   std::vector<std::pair<std::size_t, std::size_t>>& found) {
  echoView v;
  for (std::size_t i = 0; i < text.size(); ++i) v.add(text[i], static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1));
  const auto search = [&](const echoView& e, const std::vector<std::string>& forms) {
    const std::string folded = lowered(e.view);
    for (const std::string& form : forms) {
      for (std::size_t at = folded.find(form); at != std::string::npos; at = folded.find(form, at + 1)) {
        found.emplace_back(e.from[at].first, e.from[at + form.size() - 1].second);
      }
    }
  };
  search(hexView(v), hex);
  for (int round = 0; round < kEchoRounds; ++round) {
    echoView next = decodeRound(v);
    if (next.view == v.view) next = base64Round(v);
    if (next.view == v.view) break;
    v = std::move(next);
    search(v, plain);
    search(hexView(v), hex);
  }
}

}  // namespace

std::string MaskKnownSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  std::vector<std::string> decoded_forms, hex_forms;
  for (const std::string& s : secrets) {
    // Nothing to find in what is no secret or is already the mask.
    if (BelowSecretFloor(s) || s.find_first_not_of('*') == std::string::npos) continue;
    echoForms(s, forms);
    if (s.size() < 8) continue;
    for (const std::string& form : EncodedFormsOf(s)) {
      (form.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos ? hex_forms : decoded_forms)
          .push_back(lowered(form));
    }
  }
  // The longest first: a secret holding a shorter one is masked whole.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  std::vector<std::pair<std::size_t, std::size_t>> found;
  plainEchoes(text, forms, found);
  // And decoded as a server encodes an echo at any depth, a window of the text at a time
  // (overlapping by more than any echo of a key is long), so the work stays a few passes and
  // the memory a few windows whatever the text's size.
  for (std::size_t start = 0; !decoded_forms.empty() && start < text.size(); start += kEchoWindow - kEchoOverlap) {
    std::vector<std::pair<std::size_t, std::size_t>> here;
    decodedEchoes(text.substr(start, kEchoWindow), decoded_forms, hex_forms, here);
    for (const auto& [b, e] : here) found.emplace_back(start + b, start + e);
    if (start + kEchoWindow >= text.size()) break;
  }
  if (found.empty()) return std::string(text);
  // Each run of overlapping places is one mask; two secrets side by side are two.
  std::sort(found.begin(), found.end());
  std::string masked;
  std::size_t at = 0;
  for (std::size_t i = 0; i < found.size();) {
    const std::size_t begin = found[i].first;
    std::size_t end = found[i].second;
    for (++i; i < found.size() && found[i].first < end; ++i) end = std::max(end, found[i].second);
    masked.append(text.substr(at, begin - at));
    masked += kMaskedSecret;
    at = end;
  }
  masked.append(text.substr(at));
  return masked;
}


namespace {

// Our own words are masked only by a known secret too long to be one of them, and no ordinary
// word ("standard" in "its standard error ended").
std::string longSecretsMasked(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> long_ones;
  for (const std::string& s : secrets) {
    if (s.size() >= 8 && !OrdinaryWord(s)) long_ones.push_back(s);
  }
  return long_ones.empty() ? std::string(text) : MaskKnownSecrets(text, long_ones);
}

}  // namespace

std::string MaskKnownSecretsQuoted(std::string_view text, const std::vector<std::string>& secrets) {
  return eachURL(
      text, [&](std::string_view between) { return longSecretsMasked(between, secrets); },
      [&](std::string_view url) { return shapedSegmentsMasked(MaskKnownSecrets(url, secrets)); });
}

}  // namespace molvek::base
