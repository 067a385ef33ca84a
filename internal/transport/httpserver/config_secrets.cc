#include "internal/transport/httpserver/config_secrets.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/secret_forms.h"
#include "internal/base/secret_mask.h"
#include "internal/base/strings.h"

namespace molvek::transport::httpserver {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

using base::SecretTableName;

void maskWalk(boost::json::value& v, bool secret) { base::MaskSecretsIn(v, secret); }

// Each secret the walk finds masked wherever else it stands in the document: a key that a URL
// repeats in its path, a password a feed's address holds too, whatever their length or shape.
void maskKnownIn(boost::json::value& v, const std::vector<std::string>& known) {
  if (auto* s = v.if_string()) {
    if (std::string m = base::MaskKnownSecrets(*s, known); m != *s) v = m;
  } else if (auto* o = v.if_object()) {
    for (auto& [key, member] : *o) maskKnownIn(member, known);
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a) maskKnownIn(item, known);
  }
}

// A document as an answer shows it.
void maskShown(boost::json::value& v, bool all) {
  if (all) return maskWalk(v, true);
  // An ordinary word kept as a secret ("standard") is masked in its place only: elsewhere in
  // the document the word is itself.
  const std::vector<std::string> known = base::BeyondOrdinaryWords(base::SecretsOf(v));
  maskWalk(v, false);
  maskKnownIn(v, known);
}

bool maskedByWalk(std::string_view s) { return base::MaskedByWalk(s); }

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
  if (v == nullptr || SecretTableName(key) || secretLikeName(key)) return false;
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
    // Sent back as shown: the stored value, whatever its shape (a mask the walk put beside
    // a secret it knew of included).
    if (stored != nullptr && shown != nullptr && patch == *shown) {
      patch = *stored;
      return base::OkStatus();
    }
    if (patch.is_string()) return holdsMask(patch) ? unmatched(place) : base::OkStatus();
    if (auto* o = patch.if_object(); o != nullptr && holdsAnyMask(patch)) return restoreObject(*o, stored, shown, place);
    if (auto* a = patch.if_array(); a != nullptr && holdsAnyMask(patch)) return restoreArray(*a, stored, shown, place);
    return base::OkStatus();
  }

  // `item` false for the top object of a document (the configuration), which is a group of
  // items and never a destination itself.
  base::Status restoreObject(boost::json::object& o, const boost::json::value* stored, const boost::json::value* shown,
                             const std::string& place, bool renames = false, bool item = true) {
    const boost::json::object* so = stored != nullptr ? stored->if_object() : nullptr;
    const boost::json::object* mo = shown != nullptr ? shown->if_object() : nullptr;
    const boost::json::object* moved_from = nullptr;
    const boost::json::object* moved_shown = nullptr;
    if (so != nullptr && mo != nullptr && item && !sameDestination(o, *so, *mo, merge_)) {
      // A merge keeps what it is not sent: a secret it would keep for the new destination is
      // refused by name, as a mask sent for it is.
      if (merge_) MOLVEK_RETURN_IF_ERROR(keptSecrets(o, *mo, so, place));
      moved_from = so;
      moved_shown = mo;
      so = mo = nullptr;
    }
    for (auto& [key, member] : o) {
      const std::string at = place.empty() ? std::string(key) : place + "." + std::string(key);
      const boost::json::value* s = so != nullptr ? so->if_contains(key) : nullptr;
      const boost::json::value* m = mo != nullptr ? mo->if_contains(key) : nullptr;
      if (moved_from != nullptr && key == "settings") {
        ordinarySettingsRestored(member, moved_from->if_contains(key), moved_shown->if_contains(key));
      }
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

  // Whether the walk must look further: a mask anywhere, where the walk put one or not.
  static bool holdsAnyMask(const boost::json::value& v) {
    if (const auto* s = v.if_string()) return std::string_view(*s).find(kMaskedSecret) != std::string_view::npos;
    if (const auto* o = v.if_object()) {
      return std::any_of(o->begin(), o->end(), [](const auto& kv) { return holdsAnyMask(kv.value()); });
    }
    if (const auto* a = v.if_array()) return std::any_of(a->begin(), a->end(), holdsAnyMask);
    return false;
  }

  // Walks the items of a merge patch that holds no mask: a merge keeps the stored secrets of an
  // item the patch moves elsewhere unless they are sent again.
  base::Status checkMoves(const boost::json::value& patch, const boost::json::value* stored,
                          const boost::json::value* shown, const std::string& place, bool item) {
    const auto* o = patch.if_object();
    const auto* so = stored != nullptr ? stored->if_object() : nullptr;
    const auto* mo = shown != nullptr ? shown->if_object() : nullptr;
    if (o == nullptr || so == nullptr || mo == nullptr) return base::OkStatus();
    if (item && !sameDestination(*o, *so, *mo, true)) return keptSecrets(*o, *mo, so, place);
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
  // its password). A secret that is itself an address (a webhook's URL) is a destination, and
  // so is every value of a table of secrets (environment, headers): what a server does with a
  // variable or a header is its own, whatever the name, so any value changed there moves the
  // item. A merge leaves what it does not name as it was; a whole replacement removes it.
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
      if (SecretTableName(key) ? !tableKeepsPlace(value, *s) : movedAddress(value, *s)) return false;
    }
    return true;
  }

  // A secret-named value of a table entered again in its place: not of a name that says where
  // (`WEBHOOK_URL`, `AUTH_TOKEN_HOST`), and no address either way.
  static bool rotatedSecret(std::string_view key, const boost::json::value& now, const boost::json::value& old) {
    if (!secretLikeName(key) || !now.is_string() || !old.is_string() || now.as_string().empty()) return false;
    for (const std::string& word : base::NameWords(key)) {
      for (std::string_view where : {"url", "uri", "host", "endpoint", "server", "domain", "addr", "address", "webhook",
                                     "proxy", "base", "origin", "site", "callback", "redirect"}) {
        if (word == where) return false;
      }
    }
    const std::string_view n = base::TrimSpace(now.as_string());
    // A path (a credentials file, a socket, a cache folder) says where, whatever the name.
    const auto pathLike = [](std::string_view v) {
      v = base::TrimSpace(v);
      return v.starts_with('/') || v.starts_with("~/") || v.starts_with("./") || v.starts_with("../") ||
             (v.size() > 2 && v[1] == ':' && (v[2] == '\\' || v[2] == '/'));
    };
    return !base::AddressLike(n) && n.find("://") == std::string_view::npos && !base::AddressLike(old.as_string()) &&
           !pathLike(n) && !pathLike(old.as_string());
  }

  // Each value of a table of secrets is the stored one, the mask standing for it, or, under a
  // secret's name, a secret entered again in its place (one key rotated among masks): no
  // address, where what a server does with it may be sending there.
  static bool tableKeepsPlace(const boost::json::value& now, const boost::json::value& stored) {
    const auto* n = now.if_object();
    const auto* s = stored.if_object();
    if (n == nullptr || s == nullptr) return now == stored;
    for (const auto& [key, value] : *n) {
      const auto* old = s->if_contains(key);
      if (old != nullptr && value.is_string() && value.as_string() == kMaskedSecret) continue;
      if (old != nullptr && rotatedSecret(key, value, *old)) continue;
      if (old == nullptr ? !emptyValue(value) : value != *old) return false;
    }
    return true;
  }

  // A new value of a secret that is, or was, an address: where the item sends, not what.
  static bool movedAddress(const boost::json::value& now, const boost::json::value& stored) {
    const auto* n = now.if_string();
    const auto* s = stored.if_string();
    if (n == nullptr || s == nullptr) return false;
    if (*n == kMaskedSecret || *n == *s) return false;
    return base::AddressLike(*n) || base::AddressLike(*s);
  }

  // The masks a moved plugin's settings send back for its ordinary settings, as they were shown:
  // the stored values, which go along with it.
  static void ordinarySettingsRestored(boost::json::value& patch, const boost::json::value* stored,
                                       const boost::json::value* shown) {
    auto* o = patch.if_object();
    const auto* so = stored != nullptr ? stored->if_object() : nullptr;
    const auto* mo = shown != nullptr ? shown->if_object() : nullptr;
    if (o == nullptr || so == nullptr || mo == nullptr) return;
    for (auto& [key, value] : *o) {
      const auto* s = so->if_contains(key);
      const auto* m = mo->if_contains(key);
      if (s != nullptr && m != nullptr && value == *m && holdsMask(value) && ordinarySetting(key, s)) value = *s;
    }
  }

  // A plugin's setting masked for its table alone (a folder's name, a notebook, a host): no
  // secret by its name or its form, so it may go along where the plugin goes.
  static bool ordinarySetting(std::string_view key, const boost::json::value* stored) {
    const auto* s = stored != nullptr ? stored->if_string() : nullptr;
    return s != nullptr && !secretLikeName(key) && !base::HoldsSecret(*s) && base::MaskedAddress(*s) == *s;
  }

  // Refuses, by its place, the first secret shown in `shown` that `now` does not send again: a
  // merge would keep it for the item's new destination. `stored` is the item as stored (may be
  // none); `settings`: the members are a plugin's settings.
  base::Status keptSecrets(const boost::json::object& now, const boost::json::object& shown,
                           const boost::json::object* stored, const std::string& place, bool settings = false) const {
    for (const auto& [key, was] : shown) {
      const std::string at = place.empty() ? std::string(key) : place + "." + std::string(key);
      const auto* sent = now.if_contains(key);
      const boost::json::value* kept = stored != nullptr ? stored->if_contains(key) : nullptr;
      if (sent != nullptr && !(sent->is_object() && was.is_object())) continue;
      if (sent != nullptr) {
        MOLVEK_RETURN_IF_ERROR(keptSecrets(sent->as_object(), was.as_object(), kept != nullptr ? kept->if_object() : nullptr,
                                           at, key == "settings"));
      } else if (holdsMask(was) && !(settings && ordinarySetting(key, kept))) {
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

bool secretLikeName(std::string_view key) { return base::SecretLikeName(key); }

bool keepsDestination(std::string_view member) { return sameDestinationMember(member); }

std::string maskedURL(std::string_view text) { return base::MaskedAddress(text); }

void maskSecretLike(boost::json::value& v) { maskShown(v, false); }

void maskAll(boost::json::value& v) { maskShown(v, true); }

namespace {

base::Status restoreAsShown(boost::json::value& patch, const boost::json::value* stored, bool all,
                            const RestoreOptions& opts) {
  std::optional<boost::json::value> shown;
  if (stored != nullptr) {
    shown = *stored;
    maskShown(*shown, all);
  }
  Restorer restorer{opts.shown_masked};
  restorer.merge_ = opts.merge;
  const boost::json::value* m = shown ? &*shown : nullptr;
  // Nothing was masked for a caller that holds a token: it was shown every secret it keeps.
  if (opts.merge && opts.shown_masked) MOLVEK_RETURN_IF_ERROR(restorer.checkMoves(patch, stored, m, "", opts.root_item));
  if (!restorer.holdsAnyMask(patch)) return base::OkStatus();
  if (auto* o = patch.if_object()) return restorer.restoreObject(*o, stored, m, opts.place, opts.renames, opts.root_item);
  return restorer.restore(patch, stored, m, opts.place);
}

}  // namespace

base::Status restoreMasked(boost::json::value& patch, const boost::json::value* stored, const RestoreOptions& opts) {
  return restoreAsShown(patch, stored, false, opts);
}

base::Status restoreMaskedAll(boost::json::value& patch, const boost::json::value* stored, const RestoreOptions& opts) {
  return restoreAsShown(patch, stored, true, opts);
}

}  // namespace molvek::transport::httpserver
