// The agent package code's coded error: a stable upper-case code and a message, found again
// anywhere in a chain of wrapped errors.
//
//   return base::Unexpected(NewCodedError("AGENTS_INVALID_TAGS"));   // message = code
//   if (ErrorCode(err) == "AGENTS_PACKAGE_HOLDS_BOT_STATE") ...
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::agents {

struct CodedError : base::ErrorDetail {
  std::string Code;
  std::string Message;
};

// An error whose text is message, or code when message is empty.
base::Error NewCodedError(std::string_view code, std::string_view message = "");
// The code of the first coded error along err's wrap chain, or "".
std::string ErrorCode(const base::Error& err);

}  // namespace molvek::agents
