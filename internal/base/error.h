// Errors as values: text, optional upper-case code, wrapped cause and sentinel identity.
//
//   Error e = Errorf("invalid request id: %w", cause);   // e.Cause() is cause
//   if (Is(e, ErrCanceled)) ...                            // identity through wrapping
//   if (auto* d = As<RequestErrorDetail>(e)) ...           // typed detail through wrapping
//
// An Error is a cheap shared handle to immutable state; copying it never copies text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace molvek::base {

// Typed data an error carries (status codes, retry hints...). Subclass and attach with
// Error::WithDetail; find it again with As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);
  Error(std::string message, std::string code);

  // Text of the error as Go's Error() would give it: the whole message, causes included.
  const std::string& Message() const { return rep_->message; }
  // Upper-case machine code ("CONTEXT_INPUT_TOO_LARGE"), empty when none.
  const std::string& Code() const { return rep_->code; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return rep_->cause ? &*rep_->cause : nullptr; }
  const ErrorDetail* Detail() const { return rep_->detail.get(); }

  // A copy of this error that wraps `cause` (the text is unchanged).
  Error WithCause(Error cause) const;
  Error WithCode(std::string code) const;
  // A copy of this error with another text (its code, cause and detail kept).
  Error WithMessage(std::string message) const;
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  // Same identity: both handles came from one construction (sentinels compare this way).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::string code;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err or any error it wraps is `target` (same identity).
bool Is(const Error& err, const Error& target);

// The first detail of type T along the wrap chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* d = dynamic_cast<const T*>(e->Detail())) return d;
  }
  return nullptr;
}

// Wraps `cause` under `message`: the text is "message: cause" as Go's %w idiom gives it.
Error Wrap(const Error& cause, std::string_view message);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Unexpected(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status OkStatus() { return {}; }

}  // namespace molvek::base

// Propagates a failed Result/Status from the enclosing function.
#define MOLVEK_CONCAT_INNER_(a, b) a##b
#define MOLVEK_CONCAT_(a, b) MOLVEK_CONCAT_INNER_(a, b)
#define MOLVEK_RETURN_IF_ERROR(expr)                                         \
  do {                                                                       \
    auto&& molvek_status_ = (expr);                                          \
    if (!molvek_status_) return ::std::unexpected(molvek_status_.error());   \
  } while (0)
// MOLVEK_ASSIGN_OR_RETURN(auto x, Foo());  declares x from a Result or returns its error.
#define MOLVEK_ASSIGN_OR_RETURN(lhs, expr) \
  MOLVEK_ASSIGN_OR_RETURN_IMPL_(MOLVEK_CONCAT_(molvek_result_, __LINE__), lhs, expr)
#define MOLVEK_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)         \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
