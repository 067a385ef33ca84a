// Text helpers the companion programs use for their own messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace molvek::legacyjson {

struct Utf8Result {
  size_t validUpTo = 0;
  size_t errorLen = 0;  // 0 when the input ends inside a sequence well-formed so far
  bool ok = true;
};

// RFC 3629 well-formedness.
Utf8Result Utf8Check(std::string_view v);
std::string Utf8ErrorString(size_t validUpTo, size_t errorLen);

// Debug quoting for names inside messages: printable code points as they are, the rest as
// \u{hex}.
std::string StrDebug(std::string_view s);

// The system's text for an error number, first letter upper-cased, then " (os error N)".
std::string IOErrorString(int os_error);
// An error code of the system category reads as above; any other as its own message.
std::string IOErrorString(const std::error_code& err);

}  // namespace molvek::legacyjson
