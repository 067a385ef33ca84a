#include "internal/transport/httpserver/config_secrets.h"

#include <algorithm>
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
  // A stand-in the walk masks in every place it masks one, a path segment among them.
  constexpr std::string_view kStandIn = "s3cr3ts3cr3ts3cr3t";
  std::string unmasked;
  std::size_t copied = 0;
  for (std::size_t at = s.find(kMaskedSecret); at != std::string_view::npos; at = s.find(kMaskedSecret, copied)) {
    unmasked.append(s.substr(copied, at - copied)).append(kStandIn);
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

// The members of an item that do not change where its secrets go: what it is called and shown
// as, whether it is on, how long it waits, which of its tools are offered, and who may talk to a
// bot. Names compare in lower case without separators ("websocketUrl" is "websocketurl").
// A change of any other member (a url, a command, its arguments, its folder, an environment
// variable that is no secret, a header, a host, an id of an environment) is a new destination.
constexpr std::string_view kSameDestinationMembers[] = {
    "name", "id", "label", "title", "description", "displayname", "enabled", "disabled", "required",
    "startuptimeoutsec", "tooltimeoutsec", "timeout", "timeoutms", "timeoutsec", "supportsparalleltoolcalls",
    "defaulttoolsapprovalmode", "enabledtools", "disabledtools", "tools", "appid", "botid", "owneruserid",
    "owneropenid", "grouppolicy", "allowedusers", "blockedusers", "allowedchannels", "admins", "listenscope",
    "grouplistenscopes"};

std::string memberKey(std::string_view key) {
  std::string k = base::ToLower(key);
  std::erase_if(k, [](char c) { return !isAlnum(c); });
  return k;
}

bool sameDestinationMember(std::string_view key) {
  const std::string k = memberKey(key);
  for (std::string_view safe : kSameDestinationMembers) {
    if (k == safe) return true;
  }
  return false;
}

bool emptyValue(const boost::json::value& v) {
  if (v.is_null()) return true;
  if (const auto* s = v.if_string()) return s->empty();
  if (const auto* o = v.if_object()) return o->empty();
  if (const auto* a = v.if_array()) return a->empty();
  return false;
}

// A member that is an item or a group of items of its own (an OAuth block, a list of accounts),
// compared where it is walked, not as part of the item holding it.
bool nestedItems(const boost::json::value* v, std::string_view key) {
  if (v == nullptr || secretTableName(key) || secretLikeName(key)) return false;
  if (v->is_object()) return true;
  if (const auto* a = v->if_array()) {
    return std::any_of(a->begin(), a->end(), [](const boost::json::value& item) { return item.is_object(); });
  }
  return false;
}

// Whether shown covers `now` as a merge applies it: an object only member by member.
bool mergeCovered(const boost::json::value& now, const boost::json::value& was) {
  const auto* n = now.if_object();
  const auto* w = was.if_object();
  if (n == nullptr || w == nullptr) return now == was;
  for (const auto& [key, member] : *n) {
    const auto* old = w->if_contains(key);
    if (old == nullptr ? !emptyValue(member) : !mergeCovered(member, *old)) return false;
  }
  return true;
}

// Walks patch beside the stored value and the stored value as it was shown (masked).
class Restorer {
 public:
  explicit Restorer(bool shown_masked) : shown_masked_(shown_masked) {}
  bool merge_ = false;  // the patch is merged into the stored value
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

  // `item` false for the top object of a document (the configuration), which is a group of
  // items and never a destination itself.
  base::Status restoreObject(boost::json::object& o, const boost::json::value* stored, const boost::json::value* shown,
                             const std::string& place, bool renames = false, bool item = true) {
    const boost::json::object* so = stored != nullptr ? stored->if_object() : nullptr;
    const boost::json::object* mo = shown != nullptr ? shown->if_object() : nullptr;
    if (so != nullptr && mo != nullptr && item && !sameDestination(o, *so, *mo, merge_)) {
      // A merge keeps what it is not sent: a secret it would keep for the new destination is
      // refused by name, as a mask sent for it is.
      if (merge_) MOLVEK_RETURN_IF_ERROR(keptSecrets(o, *mo, place));
      so = mo = nullptr;
    }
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
      MOLVEK_RETURN_IF_ERROR(restore(member, s, m, at));
    }
    return base::OkStatus();
  }

  // Walks the items of a merge patch that holds no mask: a merge keeps the stored secrets of an
  // item the patch moves elsewhere unless they are sent again.
  base::Status checkMoves(const boost::json::value& patch, const boost::json::value* stored,
                          const boost::json::value* shown, const std::string& place, bool item) {
    const auto* o = patch.if_object();
    const auto* so = stored != nullptr ? stored->if_object() : nullptr;
    const auto* mo = shown != nullptr ? shown->if_object() : nullptr;
    if (o == nullptr || so == nullptr || mo == nullptr) return base::OkStatus();
    if (item && !sameDestination(*o, *so, *mo, true)) return keptSecrets(*o, *mo, place);
    for (const auto& [key, member] : *o) {
      if (!member.is_object()) continue;
      const std::string at = place.empty() ? std::string(key) : place + "." + std::string(key);
      MOLVEK_RETURN_IF_ERROR(checkMoves(member, so->if_contains(key), mo->if_contains(key), at, true));
    }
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

  // The one stored member, absent from patch, that goes where member goes, when no other new
  // member of patch goes there too.
  static std::optional<std::string> renamedFrom(const boost::json::value& member, const boost::json::object& patch,
                                                const boost::json::object& stored, const boost::json::object& shown) {
    // Another name for the same destination: nothing but what leaves it in place differs.
    const auto alike = [&](const boost::json::value& now, std::string_view name) {
      const auto* n = now.if_object();
      const auto* s = stored.at(name).if_object();
      const auto* m = shown.at(name).if_object();
      return n != nullptr && s != nullptr && m != nullptr && sameDestination(*n, *s, *m, false);
    };
    std::optional<std::string> found;
    for (const auto& [name, old] : shown) {
      if (patch.contains(name) || !stored.contains(name) || !alike(member, name)) continue;
      if (found) return std::nullopt;
      found = std::string(name);
    }
    if (!found) return std::nullopt;
    int claims = 0;
    for (const auto& [name, other] : patch) {
      if (!stored.contains(name) && holdsMask(other) && alike(other, *found)) ++claims;
    }
    return claims == 1 ? found : std::nullopt;
  }

  // Whether `now` sends its secrets where the stored item did: every member outside
  // kSameDestinationMembers is the stored one, or, at the place of a secret, a secret sent
  // again in the shape it was shown (a token in place of a token, a URL's password in place of
  // its password). A value of a table of secrets (environment, headers) that is no secret by
  // its name is code or an address: it changes only by being the stored one again. A merge
  // leaves what it does not name as it was; a whole replacement removes it.
  static bool sameDestination(const boost::json::object& now, const boost::json::object& stored,
                              const boost::json::object& shown, bool merge) {
    for (const auto& [key, was] : shown) {
      if (!now.contains(key) && !merge && !sameDestinationMember(key) && !nestedItems(&was, key) && !emptyValue(was)) {
        return false;
      }
    }
    for (const auto& [key, value] : now) {
      if (sameDestinationMember(key)) continue;
      const auto* s = stored.if_contains(key);
      const auto* m = shown.if_contains(key);
      if (nestedItems(&value, key) || nestedItems(m, key)) continue;
      if (m == nullptr || s == nullptr) {
        if (!emptyValue(value)) return false;
        continue;
      }
      if (value == *s) continue;
      // Masked as the walk masks it in its item, the value must show as the stored one did.
      boost::json::value one = boost::json::object{{key, value}};
      maskWalk(one, false);
      const boost::json::value& masked = one.as_object().at(key);
      if (merge ? !mergeCovered(masked, *m) : masked != *m) return false;
      if (secretTableName(key) && !tableKeepsPlace(value, *s)) return false;
    }
    return true;
  }

  // Each value of a table of secrets whose name says no secret is the stored one (or the mask
  // standing for it).
  static bool tableKeepsPlace(const boost::json::value& now, const boost::json::value& stored) {
    const auto* n = now.if_object();
    const auto* s = stored.if_object();
    if (n == nullptr || s == nullptr) return now == stored;
    for (const auto& [key, value] : *n) {
      if (secretLikeName(key)) continue;
      const auto* old = s->if_contains(key);
      if (value.is_string() && value.as_string() == kMaskedSecret) continue;
      if (old == nullptr ? !emptyValue(value) : value != *old) return false;
    }
    return true;
  }

  // Refuses, by its place, the first secret shown in `shown` that `now` does not send again: a
  // merge would keep it for the item's new destination.
  base::Status keptSecrets(const boost::json::object& now, const boost::json::object& shown,
                           const std::string& place) const {
    for (const auto& [key, was] : shown) {
      const std::string at = place.empty() ? std::string(key) : place + "." + std::string(key);
      const auto* sent = now.if_contains(key);
      if (sent != nullptr && !(sent->is_object() && was.is_object())) continue;
      if (sent != nullptr) {
        MOLVEK_RETURN_IF_ERROR(keptSecrets(sent->as_object(), was.as_object(), at));
      } else if (holdsMask(was)) {
        return base::Unexpected(base::Sprintf(
            "%s goes to another destination, and the secret at %s would go along unless sent; enter the secret "
            "again (or an empty value to drop it)",
            place.empty() ? std::string("the item") : place, at));
      }
    }
    return base::OkStatus();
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

bool addressSetting(std::string_view name, const boost::json::value* was, const boost::json::value& now) {
  for (const std::string& word : nameWords(name)) {
    for (std::string_view address : {"url", "uri", "host", "hostname", "endpoint", "server", "domain", "address", "base",
                                     "origin", "proxy", "webhook", "hook"}) {
      if (word == address) return true;
    }
  }
  const auto reads_as_address = [](const boost::json::value* v) {
    const auto* s = v != nullptr ? v->if_string() : nullptr;
    if (s == nullptr) return false;
    const std::string_view t = base::TrimSpace(*s);
    if (looksLikeURL(t) || looksLikeDSN(t)) return true;
    if (t.empty() || t.find_first_of(".:") == std::string_view::npos) return false;
    return std::all_of(t.begin(), t.end(), [](char c) { return isAlnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'; });
  };
  return reads_as_address(was) || reads_as_address(&now);
}

std::string maskedURL(std::string_view text) { return maskedText(text); }

void maskSecretLike(boost::json::value& v) { maskWalk(v, false); }

void maskAll(boost::json::value& v) { maskWalk(v, true); }

namespace {

base::Status restoreAsShown(boost::json::value& patch, const boost::json::value* stored, bool all,
                            const RestoreOptions& opts) {
  std::optional<boost::json::value> shown;
  if (stored != nullptr) {
    shown = *stored;
    maskWalk(*shown, all);
  }
  Restorer restorer{opts.shown_masked};
  restorer.merge_ = opts.merge;
  const boost::json::value* m = shown ? &*shown : nullptr;
  // Nothing was masked for a caller that holds a token: it was shown every secret it keeps.
  if (opts.merge && opts.shown_masked) MOLVEK_RETURN_IF_ERROR(restorer.checkMoves(patch, stored, m, "", opts.root_item));
  if (!holdsMask(patch)) return base::OkStatus();
  if (auto* o = patch.if_object()) return restorer.restoreObject(*o, stored, m, "", opts.renames, opts.root_item);
  return restorer.restore(patch, stored, m, "");
}

}  // namespace

base::Status restoreMasked(boost::json::value& patch, const boost::json::value* stored, const RestoreOptions& opts) {
  return restoreAsShown(patch, stored, false, opts);
}

base::Status restoreMaskedAll(boost::json::value& patch, const boost::json::value* stored, const RestoreOptions& opts) {
  return restoreAsShown(patch, stored, true, opts);
}

}  // namespace molvek::transport::httpserver
