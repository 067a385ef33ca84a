// The variables of the user's environment a confined child is given: the plain ones of a table
// (where programs and their files are, the locale, the terminal, the toolchains' ordinary
// settings). Any other variable of the user's reaches a sandboxed command only when the run set
// it for that command, whatever its name: a secret is known by nothing in a name.
//
//   PlainVariable("LC_ALL")        // true
//   PlainVariable("GOPATH")        // true
//   PlainVariable("STRIPE_LIVE")   // false
#pragma once

#include <string_view>

namespace molvek::tools::sandbox {

bool PlainVariable(std::string_view name);

}  // namespace molvek::tools::sandbox
