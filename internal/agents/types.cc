/*
 * Puts the code both on the error itself and in a CodedError detail; ErrorCode reads that detail,
 * so a code set through WithCode alone comes back as "".
 */
#include "internal/agents/types.h"

#include <memory>

namespace molvek::agents {

base::Error NewCodedError(std::string_view code, std::string_view message) {
  auto detail = std::make_shared<CodedError>();
  detail->Code = std::string(code);
  detail->Message = std::string(message);
  std::string text = message.empty() ? std::string(code) : std::string(message);
  return base::Error(std::move(text)).WithCode(std::string(code)).WithDetail(std::move(detail));
}

std::string ErrorCode(const base::Error& err) {
  const auto* c = base::As<CodedError>(err);
  return c != nullptr ? c->Code : "";
}

}  // namespace molvek::agents
