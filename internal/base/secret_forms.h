// What a secret is in text, by its form: one table for every reader that must keep a secret from
// going where it should not (the model request above all). Each finding names its kind.
//
//   for (const SecretFinding& f : FindSecrets(text)) use(text.substr(f.offset, f.length), f.kind);
//   HoldsSecret("GITHUB_TOKEN=ghp_...")      // true
//   IsSecretValue("ghp_...")                 // true: the value is one token
//   IsSecretValue("DB_PASSWORD=hunter22")    // false: an assignment, not a value
//
// The forms: private key blocks, framed or their bodies alone, and PuTTY's; the token forms of the
// services developers hold credentials for, by their documented prefix, length and alphabet
// (secret_token_forms.h); JWTs and bearer or basic credentials; webhook URLs that carry their
// secret; a URL's user-info password; the credential files (.netrc, .pgpass, .htpasswd, redis,
// wpa_supplicant, a switch's) and the clients' password options (mysql -p, curl -u, sshpass -p,
// redis-cli -a, Oracle's user/password@db); and a literal value assigned to a secret's name in the
// common configuration grammars (dotenv, shell, YAML, JSON, TOML, INI and properties, XML
// elements, PHP define), wherever a line holds one. A reference (${DB_PASS}, $VAR, %ENV%,
// <placeholder>, {{ var }}) is no secret, nor is a look-alike: a git object name, a UUID, a lock
// file's hash, a base64 image, a model name, a number, a label's translation, a generic name's
// plain value ("semantic_key": "favourite_tree").
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace molvek::base {

struct SecretFinding {
  std::size_t offset;
  std::size_t length;
  // A short fixed word: "private_key", "github_token", "aws_key_id", "aws_secret", "jwt",
  // "bearer", "url_password", "webhook_url", "assignment", ... (one of SecretKinds()).
  std::string_view kind;

  friend bool operator==(const SecretFinding&, const SecretFinding&) = default;
};

// Every secret in text, by what a secret is, in text order, not overlapping. Of an assignment
// only the value is the finding; of a URL only its password, but of a webhook URL the whole URL.
std::vector<SecretFinding> FindSecrets(std::string_view text);
// Whether text holds any.
bool HoldsSecret(std::string_view text);
// Whether the whole value (trimmed) is one secret of a token form (a value, not an assignment).
bool IsSecretValue(std::string_view value);

// Every kind FindSecrets names, and "held_secret" of FindHeldSecrets (held_secrets.h), for a
// reader that must recognise their placeholders.
std::span<const std::string_view> SecretKinds();

// Whether a name, assigned a literal value, may hold a secret: a word of it is a password, a
// secret, a token, a credential, a passphrase, a key of a secret's kind (api, access, private,
// client, signing...), which hold one whatever the value's shape; or an auth value, any other key
// or a PAT, which hold one only when the value reads as a secret. A name that only points at one
// (its file, URL, id, length, name) is none: DB_PASSWORD, smtpPass, spring.datasource.password, AWS_SECRET_ACCESS_KEY, apiKey hold
// one; TOKEN_FILE, max_tokens, key_id, public_key, tokenizer do not.
bool SecretAssignmentName(std::string_view name);
// Whether a value assigned to such a name is the secret itself: not empty or too short, no
// number, switch or placeholder (changeme, <your-key>, xxxx, ********), no reference
// (${DB_PASS}, $VAR, %ENV%, {{ var }}, <%= ENV['X'] %>, !vault), no path; unquoted (quoted
// false), no code either (req.body.password, getToken(), userPassword).
bool LiteralSecretValue(std::string_view value, bool quoted);

}  // namespace molvek::base
