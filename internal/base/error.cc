/*
 * Implements errors as handles to shared, immutable records. Each With method copies the record,
 * changes one field and returns a handle to the new one, so the result no longer has the identity
 * of the original.
 */
#include "internal/base/error.h"

namespace molvek::base {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), {}, nullptr, nullptr})) {}

Error::Error(std::string message, std::string code)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(code), nullptr, nullptr})) {}

Error Error::WithCause(Error cause) const {
  Rep r = *rep_;
  r.cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::make_shared<const Rep>(std::move(r)));
}

Error Error::WithMessage(std::string message) const {
  Rep r = *rep_;
  r.message = std::move(message);
  return Error(std::make_shared<const Rep>(std::move(r)));
}

Error Error::WithCode(std::string code) const {
  Rep r = *rep_;
  r.code = std::move(code);
  return Error(std::make_shared<const Rep>(std::move(r)));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  Rep r = *rep_;
  r.detail = std::move(detail);
  return Error(std::make_shared<const Rep>(std::move(r)));
}

// Follows the cause links from the outermost error inwards.
bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

// Wrapping ErrCanceled() under "read" gives "read: context canceled". Code and detail stay on the
// cause, and the outer error's Code() is empty.
Error Wrap(const Error& cause, std::string_view message) {
  std::string text(message);
  text += ": ";
  text += cause.Message();
  return Error(std::move(text)).WithCause(cause);
}

}  // namespace molvek::base
