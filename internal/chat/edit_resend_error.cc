#include "internal/chat/edit_resend_error.h"

#include <memory>

namespace molvek::chat {

base::Error EditResendError(std::string code, int http_status, std::optional<base::Error> cause) {
  // An uncoded error reads as its cause, so that nothing is reported as an empty text.
  std::string text = !code.empty() ? code : cause ? cause->Message() : std::string("edit_resend_error");
  base::Error err = base::Error(std::move(text), std::move(code))
                        .WithDetail(std::make_shared<const EditResendErrorDetail>(http_status));
  if (cause) err = err.WithCause(std::move(*cause));
  return err;
}

std::optional<int> EditResendStatus(const base::Error& err) {
  const auto* d = dynamic_cast<const EditResendErrorDetail*>(err.Detail());
  if (d == nullptr) return std::nullopt;
  return d->HTTPStatus;
}

}  // namespace molvek::chat
