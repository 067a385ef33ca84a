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

namespace molvek::transport::httpserver {

// What stands in a secret's place.
inline constexpr std::string_view kMaskedSecret = "********";

// A member name that names a secret: tokens, secrets, passwords, keys, credentials, cookies,
// signatures, auth, JWTs, personal access tokens ("pat"), webhooks (their path is the secret).
bool secretLikeName(std::string_view key);

// Masks in place, at any depth: every string under a secret-like name or in a table of
// secrets (environment, headers, plugin and hook settings), the userinfo and query values of
// every URL and its fragment, the userinfo of a "user:pass@host" string, and in a list of
// arguments the one after a secret-like flag and the value of "--token=…", "TOKEN=…" or
// "Authorization: …", also word by word inside one shell-string argument. Members naming
// environment variables ("bearer_token_env_var", "env_http_headers") are no secrets.
void maskSecretLike(boost::json::value& v);
// A text as the walk shows it: a URL (blanks around it allowed) with its userinfo, query values
// and fragment masked; any other text unchanged.
std::string maskedURL(std::string_view text);
// Masks every non-empty string of v: settings whose keys no one here knows.
void maskAll(boost::json::value& v);

// Puts the stored secrets in place of the masks of patch. A masked value stands only for the
// secret of its own item: a member at the same place, a list item of the same id or name, or a
// whole list sent back unchanged. With renames, a member of patch's top object that stored
// lacks takes the secrets of the one stored member that patch dropped and that has its
// command and url. An item whose url, base_url, websocket_url, command or host is not the one
// it was shown with keeps no secret. Only the mask whole, a masked URL or a masked assignment
// stands for a secret; other text holding "********" is kept as written. A mask that stands for
// no secret of its own item fails, naming the place so
// the secret can be entered again; a member that is only the mask and whose object stores
// nothing under its name is dropped.
// `shown_masked` false (the caller was shown everything): a mask that stands for no secret of its
// own item is kept as written, never refused.
base::Status restoreMasked(boost::json::value& patch, const boost::json::value* stored, bool renames = false,
                           bool shown_masked = true);
// The same for a value shown through maskAll.
base::Status restoreMaskedAll(boost::json::value& patch, const boost::json::value* stored, bool shown_masked = true);

}  // namespace molvek::transport::httpserver
