#include "internal/base/secret_mask.h"

#include <boost/json.hpp>

#include <algorithm>
#include <optional>

#include "internal/base/redact.h"
#include "internal/base/strings.h"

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

// The runs of `shown` masked out of `s`: shown is s with some runs replaced by the mask. A
// userinfo's password is a run of its own, being what a peer echoes.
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
    out.emplace_back(run);
    if (const std::size_t colon = run.find(':'); colon != std::string_view::npos && s.substr(next, 1) == "@") {
      out.emplace_back(run.substr(colon + 1));
    }
    pos = next + kept[i].size();
  }
}

// The masking walk; with `found`, what it masks is kept there as well.
struct walker {
  std::vector<std::string>* found = nullptr;
  bool tables = false;

  void masked(boost::json::value& v, const std::string& was, bool whole) const {
    if (found == nullptr) return;
    if (whole) {
      found->emplace_back(was);
      // "Bearer <token>", "Basic <credentials>": the credential stands alone elsewhere.
      std::size_t word = was.find_first_of(" \t");
      while (word != std::string_view::npos) {
        const std::size_t from = was.find_first_not_of(" \t", word);
        if (from == std::string_view::npos) break;
        word = was.find_first_of(" \t", from);
        found->emplace_back(was.substr(from, word == std::string_view::npos ? std::string_view::npos : word - from));
      }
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
        if (named || tables) masked(v, was, true);
      } else if (std::string m = MaskedAddress(*s); m != *s) {
        v = m;
        masked(v, was, false);
      }
    } else if (auto* o = v.if_object()) {
      for (auto& [key, member] : *o) {
        if (!secret && envNameMember(key)) continue;
        const bool by_name = SecretLikeName(key);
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

// A byte that, beside a short secret, makes it part of a longer word rather than the secret.
bool wordByte(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '~' || c == '-'; }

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

bool SecretLikeName(std::string_view key) {
  std::string k = ToLower(key);
  std::erase_if(k, [](char c) { return !isAlnum(c); });
  for (std::string_view word : {"secret", "token", "password", "passwd", "passphrase", "credential", "cookie",
                                "signature", "authorization", "private", "jwt", "webhook"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  if (k.ends_with("key") || k.ends_with("keys") || k.ends_with("pwd")) return true;
  for (const std::string& word : NameWords(key)) {
    if (word == "auth" || word == "pwd" || word == "pass" || word == "sig" || word == "bearer" || word == "pat") return true;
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
  return std::string(s.substr(0, lead)) + RedactURLSecrets(url, kMaskedSecret) + std::string(s.substr(lead + url.size()));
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

std::vector<std::string> SecretsOf(const boost::json::value& v, bool tables) {
  std::vector<std::string> found;
  boost::json::value copy = v;
  walker{&found, tables}.walk(copy, false, false);
  return found;
}

std::string MaskKnownSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> known;
  for (const std::string& s : secrets) {
    // Nothing to find in blanks or in what is already the mask.
    if (TrimSpace(s).empty() || s.find_first_not_of('*') == std::string::npos) continue;
    known.push_back(s);
  }
  // The longest first: a secret holding a shorter one is masked whole.
  std::sort(known.begin(), known.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  known.erase(std::unique(known.begin(), known.end()), known.end());
  std::string out(text);
  for (std::string_view secret : known) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      const std::size_t end = at + secret.size();
      const bool bounded = (at == 0 || !wordByte(out[at - 1])) && (end == out.size() || !wordByte(out[end]));
      if (secret.size() < 8 && !bounded) {
        ++at;
        continue;
      }
      out.replace(at, secret.size(), kMaskedSecret);
      at += kMaskedSecret.size();
    }
  }
  return out;
}

}  // namespace molvek::base
