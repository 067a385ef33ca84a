// Go-style formatting for the system's message texts, so texts can be written as they stand:
//
//   Sprintf("unknown method: %s", name)
//   Errorf("invalid request id: %w", err)     // the error keeps err as its cause
//   Sprintf("field %q", key)                  // Go's quoting rules exactly
//
// Verbs: %s %v %d %q %w %x %X %f %e %g %t %c %%, with the flags - + # 0 and space, width and
// precision. A verb that does not fit its argument prints as Go does ("%!d(string=x)").
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace molvek::base {

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One formatting argument, type-erased. Holds views: it must not outlive the call.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kNil };

  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::kString), s_(s == nullptr ? std::string_view() : std::string_view(s)) {}
  FmtArg(char c) : kind_(Kind::kString), s_(&c_, 1), c_(c) {}
  FmtArg(bool b) : kind_(Kind::kBool), b_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint), u_(v) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e), s_(e.Message()) {}
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  template <HasStringMethod T>
  FmtArg(const T& v) : kind_(Kind::kString), owned_(v.String()) {
    s_ = *owned_;
  }
  FmtArg(const FmtArg&) = delete;
  FmtArg& operator=(const FmtArg&) = delete;

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  const Error* err_ = nullptr;
  std::string_view s_;
  char c_ = 0;
  std::optional<std::string> owned_;
};

// Formats into out; returns the index of the first %w argument, or -1.
int FormatInto(std::string& out, std::string_view format, std::span<const FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  std::string out;
  FormatInto(out, format, std::span<const FmtArg>(list, sizeof...(Args)));
  return out;
}

// An error with the formatted text; a %w argument that is an Error becomes its cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  std::string out;
  const int w = FormatInto(out, format, std::span<const FmtArg>(list, sizeof...(Args)));
  Error e(std::move(out));
  if (w >= 0 && list[w].err() != nullptr) return e.WithCause(*list[w].err());
  return e;
}

}  // namespace molvek::base
