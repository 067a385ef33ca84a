// The secrets of the settings the routes show when any local process may call (no bearer
// tokens), and the stored secrets put back where a client saves what it was shown.
//
//   maskSecretLike(shown);                               // before answering
//   if (auto st = restoreMasked(patch, &stored); !st)    // before saving
//     return writeErrorJSON(w, 400, "invalid_request", st.error().Message());
#pragma once

#include <boost/json.hpp>

#include <string_view>

#include "internal/base/error.h"

namespace molvek::transport::httpserver {

// What stands in a secret's place.
inline constexpr std::string_view kMaskedSecret = "********";

// A member name that names a secret: tokens, secrets, passwords, keys, credentials, cookies,
// signatures, auth.
bool secretLikeName(std::string_view key);

// Masks in place, at any depth: every string under a secret-like name or in a table of
// secrets (environment, headers, plugin and hook settings), the userinfo and query values of
// every URL, and in a list of arguments the one after a secret-like flag and the value of
// "--token=…", "TOKEN=…" or "Authorization: …".
void maskSecretLike(boost::json::value& v);
// Masks every non-empty string of v: settings whose keys no one here knows.
void maskAll(boost::json::value& v);

// Puts the stored secrets in place of the masks of patch. A masked value stands only for the
// secret of its own item: a member at the same place, a list item of the same id or name, or a
// whole list sent back unchanged. With renames, a member of patch's top object that stored
// lacks takes the secrets of the one stored member that patch dropped and that has its
// command and url. A mask that stands for no secret of its own item fails, naming the place so
// the secret can be entered again; a member that is only the mask and whose object stores
// nothing under its name is dropped.
base::Status restoreMasked(boost::json::value& patch, const boost::json::value* stored, bool renames = false);

}  // namespace molvek::transport::httpserver
