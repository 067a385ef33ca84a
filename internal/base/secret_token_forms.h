// The token forms of the services developers hold credentials for, each by the prefix its maker
// documents, then its length and alphabet: the rows of the one secret table (secret_forms.h) that
// begin with a fixed prefix, found by dispatching on the prefix, not by a pass of each pattern.
#pragma once

#include <span>
#include <string_view>

namespace molvek::base {

struct tokenForm {
  std::string_view kind;    // the finding's kind, a short fixed word
  std::string_view prefix;  // the literal the token begins with
  std::string_view body;    // RE2 of the rest of the token, all of it
  // Whether the body reads as the random part of a token (nullptr: any body of the pattern).
  bool (*valid)(std::string_view body) = nullptr;
};

// Every row; of two rows whose prefixes begin alike, the longer prefix is tried first.
std::span<const tokenForm> TokenForms();

// Body checks: letters and digits both; both letter cases; both cases and digits.
bool TokenBodyMixed(std::string_view body);
bool TokenBodyCased(std::string_view body);
bool TokenBodyRandom(std::string_view body);

}  // namespace molvek::base
