// The secrets of a settings document found by shape and place, and masked where they are shown:
// the one reader of what is a secret for every road that shows or quotes stored settings (the
// configuration routes, a server's own echo of its arguments and environment).
//
//   MaskSecretsIn(shown, false);                        // a document as an answer shows it
//   std::string text = MaskKnownSecrets(tail, SecretsOf(settings));
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace molvek::base {

// What stands in a secret's place.
inline constexpr std::string_view kMaskedSecret = "********";

// A member name that names a secret: tokens, secrets, passwords, keys, credentials, cookies,
// signatures, auth, JWTs, personal access tokens ("pat"), PINs, licences, mnemonics, session
// ids, webhooks (their path is the secret). A name that ends saying where a secret goes or lies
// (a tenant, a domain, an audience, an issuer, a region, a port, a host, a URL, a socket, a
// file, a folder, a cache: "authTenant", "jwtIssuer", "SSH_AUTH_SOCK", "TOKEN_CACHE_DIR") names
// none, a webhook's excepted.
bool SecretLikeName(std::string_view key);
// A secret-like name whose value may be kept as a number: a PIN, a code, a key, a password, a
// one-time code ("pin", "doorCode", "apiKey2"); never a count or a limit ("max_tokens").
bool SecretNumberName(std::string_view key);
// Whether a member name says where a secret goes or lies (its last word is one of those): a
// change of it is a new destination.
bool DestinationName(std::string_view key);
// Members whose every string is a secret whatever its name: an MCP server's environment and
// headers, a plugin's or a hook's settings.
bool SecretTableName(std::string_view key);
// The lower-case words of a name, split at anything not a letter or digit and where a
// lower-case letter meets an upper-case one ("authHeader" is auth, header).
std::vector<std::string> NameWords(std::string_view key);
// A URL or a "user:pass@host" connection string, blanks around it allowed.
bool AddressLike(std::string_view s);
// A text with its URL or connection string masked (userinfo, query values, path parameters,
// token-like path segments and, in a URL shown, segments in a secret's shape such as
// "S29PATHSEC", fragment), blanks around it kept; any other text unchanged.
std::string MaskedAddress(std::string_view s);

// The one rule for a URL wherever it is shown (an answer, an error, a status, the log): its
// userinfo, query and parameter values and fragment, and each path segment in a secret's shape
// ("ZDP41", "S29PATHSEC", a long token), as `mask`.
std::string ShownURL(std::string_view url, std::string_view mask);
// The text with every URL in it ("scheme://" up to a blank or a quote) shown as above.
std::string ShownURLsInText(std::string_view text, std::string_view mask);

// Masks in place, at any depth: every string under a secret-like name or in a table of
// secrets, a number under a SecretNumberName (as the mask, a string), the secrets of every URL and connection string, and in a list of arguments the one
// after a secret-like flag and the value of "--token=…", "TOKEN=…" or "Authorization: …",
// also word by word inside one shell-string argument. Members naming environment variables
// ("bearer_token_env_var", "env_http_headers") are no secrets. `all`: every non-empty string.
void MaskSecretsIn(boost::json::value& v, bool all);
// Whether s is masked as the walk masks: the mask whole, or a text whose every mask stands
// where the walk puts one. Any other text holding the mask is the writer's own.
bool MaskedByWalk(std::string_view s);

// A value that reads as a secret by itself: 16 bytes or more of a token's bytes (letters,
// digits, "+/=_.~-") mixing letters and digits, or 48 or more; not a path.
bool SecretShaped(std::string_view s);
// A word of letters alone under 16 bytes ("standard", "Basic"), no passphrase: a secret of its
// own place and of a peer's echo that is never taken for one in our own words or elsewhere in a
// document, where the word stands for itself.
bool OrdinaryWord(std::string_view s);
// The known secrets without the ordinary words, for masking a document beyond their places.
std::vector<std::string> BeyondOrdinaryWords(const std::vector<std::string>& secrets);
// A value too short or too common to be kept as a secret anywhere but its own place: under
// three bytes, one byte repeated, or a placeholder ("none", "ollama", "EMPTY") in any case.
bool BelowSecretFloor(std::string_view s);

// The values the walk masks in v because they are secrets, each whole and each word after a
// blank ("Bearer <token>"): a secret-named member's value, a table's value in a secret's shape,
// each secret place of a URL (its password, query and parameter values, token-like segments,
// fragment), a flag's or an assignment's value; none below the floor.
std::vector<std::string> SecretsOf(const boost::json::value& v);
// The text with every known secret masked wherever it stands, whatever its length, as it is,
// percent-encoded or JSON-escaped, in any letter case: one of eight bytes or more anywhere, a
// shorter one where no letter, digit or "_~-" touches it (a dot only inside a word: a period
// ends one). For a peer's echo.
std::string MaskKnownSecrets(std::string_view text, const std::vector<std::string>& secrets);
// The same for a text of our own words that quotes what a peer said or where it was reached:
// inside each URL it quotes as above, elsewhere only a secret of eight bytes or more that is no
// ordinary word, so that no word of ours is taken for one.
std::string MaskKnownSecretsQuoted(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace molvek::base
