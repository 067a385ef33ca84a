// The values this program holds as secrets (what its vault opens and stores), known by their
// digests alone: so that a child's environment can be kept from carrying one under any name,
// without a second copy of the secret lingering in memory.
//
//   NoteHeldSecret(api_key);           // the vault read or stored it
//   if (IsHeldSecret(value)) ...       // a variable's value is one of them
#pragma once

#include <string_view>

namespace molvek::base {

// Values shorter than eight bytes are too common to be told from ordinary text and are not kept;
// past its bound the record keeps the most recent.
void NoteHeldSecret(std::string_view value);
bool IsHeldSecret(std::string_view value);

}  // namespace molvek::base
