// The values this program holds as secrets (what its vault opens and stores), known by their
// digests and a few leading bytes of each form they may be written in: so that a child's
// environment can be kept from carrying one under any name, and a text bound for a model can be
// kept from carrying one in any encoding, without a second copy of the secret lingering in memory.
// Nothing here is ever logged.
//
//   NoteHeldSecret(api_key);           // the vault read or stored it
//   if (IsHeldSecret(value)) ...       // a variable's value is one of them
//   FindHeldSecrets(text)              // where a text holds one, as it is or encoded
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/secret_forms.h"

namespace molvek::base {

// Values shorter than eight bytes are too common to be told from ordinary text and are not kept;
// past its bound the record keeps the most recent.
void NoteHeldSecret(std::string_view value);
bool IsHeldSecret(std::string_view value);

// Where text holds a held value, as it is, in base64 at each of its three alignments (standard
// and URL-safe), in hex of either case, percent-encoded or JSON-escaped: findings of the kind
// "held_secret", in text order, not overlapping. A value that is no secret wherever else it
// stands (a number, a date, a plain address, a placeholder) is not looked for.
std::vector<SecretFinding> FindHeldSecrets(std::string_view text);

// The forms a secret may be written in, each of eight bytes or more: as it is, base64 at each of
// its three alignments (standard and URL-safe, only the characters its own bytes decide), hex of
// either case, percent-encoded and JSON-escaped.
std::vector<std::string> EncodedFormsOf(std::string_view value);

}  // namespace molvek::base
