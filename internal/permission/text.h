// String helpers of the permission rules: Go's strings semantics from base, plus the UTF-8
// repair the pattern matching needs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace molvek::permission {

using base::EqualFold;
using base::Fields;
using base::JoinStrings;
using base::ToLower;
using base::TrimSpace;
inline bool IsUnicodeSpace(char32_t r) { return base::IsSpace(r); }

// RE2 matches no character class against an invalid UTF-8 byte, where the rules expect such a
// byte to count as one (replacement) character: text that is not valid UTF-8 is matched in its
// repaired form (each invalid byte becoming U+FFFD), kept in storage.
std::string_view RepairUTF8(std::string_view s, std::string& storage);

}  // namespace molvek::permission
