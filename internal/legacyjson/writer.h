// The one compact form the codec writes: no whitespace, keys in ascending byte order, a fixed
// escape set and float notation.
#pragma once

#include <string>
#include <string_view>

#include "internal/legacyjson/value.h"

namespace molvek::legacyjson {

std::string Marshal(const Value& v);
void appendValue(std::string& buf, const Value& v);
void appendNumber(std::string& buf, const Number& n);
void appendString(std::string& buf, std::string_view s);
// The size of what appendString appends, nothing written.
size_t stringFormSize(std::string_view s);
void AppendFloat(std::string& buf, double f);

}  // namespace molvek::legacyjson
