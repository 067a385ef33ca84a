#include "internal/transport/httpserver/config_secrets.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/redact.h"
#include "internal/base/strings.h"

namespace molvek::transport::httpserver {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// The lower-case words of a name: split at anything not a letter or digit and where a
// lower-case letter meets an upper-case one ("authHeader" -> auth, header).
std::vector<std::string> nameWords(std::string_view key) {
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

// Members whose every string is a secret whatever its name: an MCP server's environment and
// headers, a plugin's or a hook's settings.
bool secretTableName(std::string_view key) {
  return key == "env" || key == "http_headers" || key == "headers" || key == "settings";
}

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

// A URL or a connection string (blanks around it allowed): masked as one, never as an
// assignment ("https://u:p@h/?api_key=…" keeps no part of its userinfo).
bool addressLike(std::string_view s) {
  const std::string_view t = base::TrimSpace(s);
  return looksLikeURL(t) || looksLikeDSN(t);
}

// A text with its URL or connection string masked (blanks around it kept).
std::string maskedText(std::string_view s) {
  const std::string_view url = base::TrimSpace(s);
  if (!looksLikeURL(url) && !looksLikeDSN(url)) return std::string(s);
  const std::size_t lead = static_cast<std::size_t>(url.data() - s.data());
  return std::string(s.substr(0, lead)) + base::RedactURLSecrets(url, kMaskedSecret) + std::string(s.substr(lead + url.size()));
}

// A flag that takes a secret as the next argument: "--token", "-password", "--api-key".
bool secretFlag(std::string_view arg) {
  if (arg.find_first_of("=: ") != std::string_view::npos) return false;
  const std::size_t name = arg.find_first_not_of('-');
  return name != std::string_view::npos && name > 0 && secretLikeName(arg.substr(name));
}

// An argument holding a secret after a name: "--token=…", "GH_TOKEN=…", "Authorization: …",
// also behind another name ("--header=Authorization: …"); the masked argument, or nothing
// when it holds none.
std::optional<std::string> maskedAssignment(std::string_view arg) {
  for (std::size_t from = 0, sep = arg.find_first_of("=:"); sep != std::string_view::npos;
       from = sep + 1, sep = arg.find_first_of("=:", from)) {
    const std::string_view name = base::TrimSpace(arg.substr(from, sep - from));
    if (name.empty() || name.find(' ') != std::string_view::npos || !secretLikeName(name)) continue;
    std::size_t value = sep + 1;
    while (value < arg.size() && arg[value] == ' ') ++value;
    if (value == arg.size()) return std::nullopt;
    return std::string(arg.substr(0, value)) + std::string(kMaskedSecret);
  }
  return std::nullopt;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
    } else if (auto masked = addressLike(core) ? std::nullopt : maskedAssignment(core)) {
      out += *masked;
    } else {
      out += maskedText(core);
    }
    if (lead != std::string_view::npos) out.append(word.substr(trail + 1));
    i = end;
  }
  return out;
}

// A member naming environment variables rather than holding their values
// ("bearer_token_env_var", "env_http_headers"): a name is no secret.
bool envNameMember(std::string_view key) {
  const std::vector<std::string> words = nameWords(key);
  if (words.size() >= 2 && words.front() == "env") return true;
  if (words.size() >= 2 && words[words.size() - 2] == "env") return words.back() == "var" || words.back() == "vars";
  return false;
}

void maskWalk(boost::json::value& v, bool secret) {
  if (auto* s = v.if_string()) {
    if (s->empty()) return;
    if (secret) {
      v = kMaskedSecret;
    } else if (std::string masked = maskedText(*s); masked != *s) {
      v = masked;
    }
  } else if (auto* o = v.if_object()) {
    for (auto& [key, member] : *o) {
      if (!secret && envNameMember(key)) continue;
      maskWalk(member, secret || secretLikeName(key) || secretTableName(key));
    }
  } else if (auto* a = v.if_array()) {
    bool after_flag = false;
    for (auto& item : *a) {
      const bool flag_value = after_flag;
      after_flag = false;
      if (auto* s = item.if_string(); s != nullptr && !secret) {
        if (flag_value) {
          maskWalk(item, true);
          continue;
        }
        if (secretFlag(*s)) {
          after_flag = true;
          continue;
        }
        if (addressLike(*s)) {
          maskWalk(item, false);
          continue;
        }
        if (auto masked = maskedAssignment(*s)) {
          item = *masked;
          continue;
        }
        if (std::string_view(*s).find_first_of(" \t") != std::string_view::npos) {
          if (std::string masked = maskedWords(*s); masked != *s) item = masked;
          continue;
        }
      }
      maskWalk(item, secret);
    }
  }
}

// A string the walk masked: the mask whole, or a text whose every "********" stands where the
// walk puts one (a URL's userinfo or query value, an assignment's value, the word after a
// secret flag). Any other text holding "********" (a prompt, a greeting) is the caller's own.
bool maskedByWalk(std::string_view s) {
  if (s == kMaskedSecret) return true;
  if (s.find(kMaskedSecret) == std::string_view::npos) return false;
  std::string unmasked;
  std::size_t copied = 0;
  for (std::size_t at = s.find(kMaskedSecret); at != std::string_view::npos; at = s.find(kMaskedSecret, copied)) {
    unmasked.append(s.substr(copied, at - copied)).append("x");
    copied = at + kMaskedSecret.size();
  }
  unmasked.append(s.substr(copied));
  if (addressLike(unmasked)) return maskedText(unmasked) == s;
  if (auto masked = maskedAssignment(unmasked); masked && *masked == s) return true;
  return maskedWords(unmasked) == s;
}

bool holdsMask(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return maskedByWalk(*s);
  if (const auto* o = v.if_object()) {
    for (const auto& [key, member] : *o) {
      if (holdsMask(member)) return true;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) {
      if (holdsMask(item)) return true;
    }
  }
  return false;
}

// The member that names a list item: its "id", else its "name", when that is a plain string.
std::optional<std::pair<std::string_view, std::string>> itemIdentity(const boost::json::value& item) {
  const auto* o = item.if_object();
  if (o == nullptr) return std::nullopt;
  for (std::string_view key : {"id", "name"}) {
    const auto* v = o->if_contains(key);
    if (v != nullptr && v->is_string() && !v->as_string().empty() && !holdsMask(*v)) {
      return std::pair{key, std::string(v->as_string())};
    }
  }
  return std::nullopt;
}

using identity = std::pair<std::string_view, std::string>;

// Each identity of list with the index of its item; an identity that several items share
// names none of them (npos).
std::map<identity, std::size_t> identities(const boost::json::array& list) {
  std::map<identity, std::size_t> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto id = itemIdentity(list[i])) {
      auto [it, fresh] = out.try_emplace(std::move(*id), i);
      if (!fresh) it->second = std::string::npos;
    }
  }
  return out;
}

// Walks patch beside the stored value and the stored value as it was shown (masked).
class Restorer {
 public:
  explicit Restorer(bool shown_masked) : shown_masked_(shown_masked) {}

  base::Status restore(boost::json::value& patch, const boost::json::value* stored, const boost::json::value* shown,
                       const std::string& place) {
    if (!holdsMask(patch)) return base::OkStatus();
    // Sent back as shown: the stored value, whatever its shape.
    if (stored != nullptr && shown != nullptr && patch == *shown) {
      patch = *stored;
      return base::OkStatus();
    }
    if (auto* o = patch.if_object()) return restoreObject(*o, stored, shown, place);
    if (auto* a = patch.if_array()) return restoreArray(*a, stored, shown, place);
    return unmatched(place);
  }

  base::Status restoreObject(boost::json::object& o, const boost::json::value* stored, const boost::json::value* shown,
                             const std::string& place, bool renames = false) {
    const boost::json::object* so = stored != nullptr ? stored->if_object() : nullptr;
    const boost::json::object* mo = shown != nullptr ? shown->if_object() : nullptr;
    if (so == nullptr || mo == nullptr || movedElsewhere(o, *mo)) so = mo = nullptr;
    std::vector<std::string> drop;
    for (auto& [key, member] : o) {
      const std::string at = place.empty() ? std::string(key) : place + "." + std::string(key);
      const boost::json::value* s = so != nullptr ? so->if_contains(key) : nullptr;
      const boost::json::value* m = mo != nullptr ? mo->if_contains(key) : nullptr;
      if (s == nullptr && renames && so != nullptr && holdsMask(member)) {
        if (auto from = renamedFrom(member, o, *so, *mo)) {
          s = &so->at(*from);
          m = &mo->at(*from);
        }
      }
      if (s == nullptr && so != nullptr && member.is_string() && member.as_string() == kMaskedSecret) {
        drop.emplace_back(key);
        continue;
      }
      MOLVEK_RETURN_IF_ERROR(restore(member, s, m, at));
    }
    for (const auto& key : drop) o.erase(key);
    return base::OkStatus();
  }

 private:
  base::Status restoreArray(boost::json::array& a, const boost::json::value* stored, const boost::json::value* shown,
                            const std::string& place) {
    const boost::json::array* sa = stored != nullptr ? stored->if_array() : nullptr;
    const boost::json::array* ma = shown != nullptr ? shown->if_array() : nullptr;
    if (sa != nullptr && ma != nullptr && sa->size() != ma->size()) sa = ma = nullptr;
    const auto mine = identities(a);
    const auto theirs = sa != nullptr ? identities(*sa) : std::map<identity, std::size_t>{};
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::string at = place + "[" + std::to_string(i) + "]";
      const boost::json::value* s = nullptr;
      const boost::json::value* m = nullptr;
      // The stored item of the same identity, when each list holds it once.
      if (auto id = itemIdentity(a[i]); id && sa != nullptr && mine.at(*id) == i) {
        if (auto j = theirs.find(*id); j != theirs.end() && j->second != std::string::npos) {
          s = &(*sa)[j->second];
          m = &(*ma)[j->second];
        }
      }
      MOLVEK_RETURN_IF_ERROR(restore(a[i], s, m, at));
    }
    return base::OkStatus();
  }

  // The one stored member, absent from patch, that shows the command and url of member, when
  // no other new member of patch shows them too.
  static std::optional<std::string> renamedFrom(const boost::json::value& member, const boost::json::object& patch,
                                                const boost::json::object& stored, const boost::json::object& shown) {
    const auto field = [](const boost::json::value& v, std::string_view key) {
      const auto* o = v.if_object();
      const auto* f = o != nullptr ? o->if_contains(key) : nullptr;
      return f == nullptr || (f->is_string() && f->as_string().empty()) ? boost::json::value(nullptr) : *f;
    };
    const auto alike = [&](const boost::json::value& a, const boost::json::value& b) {
      return a.is_object() && b.is_object() && field(a, "command") == field(b, "command") &&
             field(a, "url") == field(b, "url");
    };
    std::optional<std::string> found;
    for (const auto& [name, old] : shown) {
      if (patch.contains(name) || !stored.contains(name) || !alike(old, member)) continue;
      if (found) return std::nullopt;
      found = std::string(name);
    }
    if (!found) return std::nullopt;
    int claims = 0;
    for (const auto& [name, other] : patch) {
      if (!stored.contains(name) && holdsMask(other) && alike(other, member)) ++claims;
    }
    return claims == 1 ? found : std::nullopt;
  }

  // An item whose destination (url, command, host) is not the one it was shown with: its kept
  // secrets would go to a peer they were never given to.
  static bool movedElsewhere(const boost::json::object& patch, const boost::json::object& shown) {
    for (std::string_view key : {"url", "base_url", "websocket_url", "command", "host"}) {
      const auto* now = patch.if_contains(key);
      if (now == nullptr) continue;
      const auto* was = shown.if_contains(key);
      if (was == nullptr ? !(now->is_null() || (now->is_string() && now->as_string().empty())) : *now != *was) {
        return true;
      }
    }
    return false;
  }

  base::Status unmatched(const std::string& place) const {
    // Nothing was masked for this caller: the text is its own.
    if (!shown_masked_) return base::OkStatus();
    return base::Unexpected(base::Sprintf(
        "the masked secret at %s stands for no stored secret of that item; enter the secret again", place));
  }

  bool shown_masked_;
};

}  // namespace

bool secretLikeName(std::string_view key) {
  std::string k = base::ToLower(key);
  std::erase_if(k, [](char c) { return !isAlnum(c); });
  for (std::string_view word : {"secret", "token", "password", "passwd", "passphrase", "credential", "cookie",
                                "signature", "authorization", "private", "jwt", "webhook"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  if (k.ends_with("key") || k.ends_with("keys") || k.ends_with("pwd")) return true;
  for (const std::string& word : nameWords(key)) {
    if (word == "auth" || word == "pwd" || word == "pass" || word == "sig" || word == "bearer" || word == "pat") return true;
  }
  return false;
}

std::string maskedURL(std::string_view text) { return maskedText(text); }

void maskSecretLike(boost::json::value& v) { maskWalk(v, false); }

void maskAll(boost::json::value& v) { maskWalk(v, true); }

namespace {

base::Status restoreAsShown(boost::json::value& patch, const boost::json::value* stored, bool renames, bool all,
                            bool shown_masked) {
  std::optional<boost::json::value> shown;
  if (stored != nullptr) {
    shown = *stored;
    maskWalk(*shown, all);
  }
  if (auto* o = patch.if_object(); o != nullptr && holdsMask(patch)) {
    return Restorer{shown_masked}.restoreObject(*o, stored, shown ? &*shown : nullptr, "", renames);
  }
  return Restorer{shown_masked}.restore(patch, stored, shown ? &*shown : nullptr, "");
}

}  // namespace

base::Status restoreMasked(boost::json::value& patch, const boost::json::value* stored, bool renames,
                           bool shown_masked) {
  return restoreAsShown(patch, stored, renames, false, shown_masked);
}

base::Status restoreMaskedAll(boost::json::value& patch, const boost::json::value* stored, bool shown_masked) {
  return restoreAsShown(patch, stored, false, true, shown_masked);
}

}  // namespace molvek::transport::httpserver
