// The secrets of the settings the routes show when any local process may call (no bearer
// tokens), and the stored secrets put back where a client saves what it was shown.
//
//   maskSecretLike(shown);                               // before answering
//   if (auto st = restoreMasked(patch, &stored); !st)    // before saving
//     return writeErrorJSON(w, 400, "invalid_request", st.error().Message());
#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret_mask.h"

namespace molvek::transport::httpserver {

// What stands in a secret's place.
inline constexpr std::string_view kMaskedSecret = base::kMaskedSecret;

// A member name that names a secret: tokens, secrets, passwords, keys, credentials, cookies,
// signatures, auth, JWTs, personal access tokens ("pat"), webhooks (their path is the secret).
bool secretLikeName(std::string_view key);

// Whether a change of the member leaves its item's destination in place (a name, a switch, a
// time limit, a tool choice): the declared table of those, names compared in any spelling.
bool keepsDestination(std::string_view member);

// Masks in place, at any depth: every string under a secret-like name or in a table of
// secrets (environment, headers, plugin and hook settings), the userinfo and query values of
// every URL and its fragment, the userinfo of a "user:pass@host" string, and in a list of
// arguments the one after a secret-like flag and the value of "--token=…", "TOKEN=…" or
// "Authorization: …", also word by word inside one shell-string argument. Members naming
// environment variables ("bearer_token_env_var", "env_http_headers") are no secrets. A value
// so masked is masked wherever else it stands in v as well, whatever its length.
void maskSecretLike(boost::json::value& v);
// A text as the walk shows it: a URL (blanks around it allowed) with its userinfo, query values
// and fragment masked; any other text unchanged.
std::string maskedURL(std::string_view text);
// Masks every non-empty string of v: settings whose keys no one here knows.
void maskAll(boost::json::value& v);

struct RestoreOptions {
  // A member of patch's top object that stored lacks takes the secrets of the one stored member
  // that patch dropped and that goes where it goes.
  bool renames = false;
  // false: the caller was shown everything; a mask that stands for no secret of its own item is
  // kept as written, never refused.
  bool shown_masked = true;
  // patch is merged into the stored value (what it does not name stays), not put in its place.
  bool merge = false;
  // false: patch's top object is a group of items (the configuration), not an item.
  bool root_item = true;
  // Where patch stands, for the refusals to name ("" for a whole document).
  std::string place;
};

// Puts the stored secrets in place of the masks of patch. A masked value stands only for the
// secret of its own item: a member at the same place, a list item of the same id or name, or a
// whole list sent back unchanged, and only while the item sends its secrets where it did:
// every member outside a declared table of those that leave the destination in place (names,
// descriptions, switches, time limits, tool choices, who may talk to a bot) is unchanged, or a
// secret sent again in its place. Only the mask whole, a masked URL or a masked assignment
// stands for a secret; other text holding "********" is kept as written. A mask that stands for
// no secret of its own item (at a new destination, under a renamed or another item's key) fails,
// naming the place so the secret can be entered again. A merge that moves an item elsewhere
// fails the same way, naming a stored secret of it the patch does not send again.
base::Status restoreMasked(boost::json::value& patch, const boost::json::value* stored, const RestoreOptions& opts = {});
// The same for a value shown through maskAll.
base::Status restoreMaskedAll(boost::json::value& patch, const boost::json::value* stored,
                              const RestoreOptions& opts = {});

}  // namespace molvek::transport::httpserver
