// The texts that describe values inside the codec's error messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/legacycodec/value.h"

namespace molvek::legacycodec {

// The string between double quotes with \0 \t \n \r \" \\ escaped, characters that are not
// printable or are combining marks (Mn, Me) as \u{hex}, everything else as UTF-8; an invalid
// byte reads as U+FFFD. "é\t" gives "\"é\\t\"", U+0301 gives "\"\\u{301}\"".
std::string LegacyDebugStr(std::string_view s);

// "null", "boolean `true`", "integer `7`", "floating point `1.5`", "sequence",
// "string \"x\"", and "map" for objects and anything else.
std::string Unexpected(const Any& v);

// "invalid type: <Unexpected(v)>, expected <expected>".
base::Error TypeErr(const Any& v, std::string_view expected);

// `a`; `a` or `b`; one of `a`, `b`, `c` (and "one of " for none).
std::string Backticked(const std::vector<std::string_view>& names);

}  // namespace molvek::legacycodec
