// Levels, values and attributes of structured log records.
//
//   logger.Info("runtime.started", "component", "runtime", "port", 8080);   // key-value list
//   logger.Warn("llm.retry", String("component", "llm"), Int("attempt", 2)); // attributes
//   logger.Error("channel.run.failed", Err(err), Group("bot", String("id", id)));
//
// A value is one of the built-in kinds (text, integers, float, bool, duration, time, group)
// or a value of no built-in kind: an error (written as its text), a JSON-writable value
// (anything with a base::JsonCodec, RawJSON, documents), or a lazily computed LogValuer.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/base/time.h"

namespace molvek::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; other values relative to the nearest below ("INFO+2").
std::string LevelString(Level level);

struct Attr;
class Value;

// A value of no built-in kind.
class AnyValue {
 public:
  virtual ~AnyValue() = default;
  // Writes the value's JSON form; an error is written as "!ERROR:<text>" instead.
  virtual base::Status WriteJSON(base::JsonWriter& w) const = 0;
  // The error this value is, if it is one (written as the JSON string of its text).
  virtual const base::Error* AsError() const { return nullptr; }
  // A text form of the value, when it has one (it is what redaction examines).
  virtual std::optional<std::string> Text() const { return std::nullopt; }
};

// A value that supplies its log form when a record is written.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

class Value {
 public:
  enum class Kind { kAny, kBool, kDuration, kFloat64, kInt64, kString, kTime, kUint64, kGroup, kLogValuer };

  // The empty value (kAny holding nothing), written as null.
  Value() = default;

  static Value String(std::string s);
  static Value Int64(std::int64_t v);
  static Value Uint64(std::uint64_t v);
  static Value Float64(double v);
  static Value Bool(bool v);
  static Value Duration(std::chrono::nanoseconds d);
  static Value Time(base::SysTime t);
  static Value Group(std::vector<Attr> attrs);
  static Value Error(base::Error err);
  static Value Any(std::shared_ptr<const AnyValue> v);
  static Value Lazy(std::shared_ptr<const LogValuer> v);

  Kind kind() const { return kind_; }
  // Accessors for the value's own kind.
  const std::string& str() const { return str_; }
  std::int64_t int64() const { return static_cast<std::int64_t>(bits_); }
  std::uint64_t uint64() const { return bits_; }
  double float64() const;
  bool boolean() const { return bits_ != 0; }
  std::chrono::nanoseconds duration() const { return std::chrono::nanoseconds(int64()); }
  base::SysTime time() const;
  // The members of a group (empty for other kinds).
  const std::vector<Attr>& group() const;
  // The value of kind kAny, or nullptr (also for the empty value).
  const AnyValue* any() const;
  bool IsEmptyAny() const { return kind_ == Kind::kAny && ptr_ == nullptr; }

  // A LogValuer replaced by the value it supplies (repeatedly, up to a bound); other values
  // as they are.
  Value Resolve() const;

 private:
  Kind kind_ = Kind::kAny;
  std::uint64_t bits_ = 0;
  std::string str_;
  std::shared_ptr<const void> ptr_;
};

struct Attr {
  std::string Key;
  logging::Value Value;
};

namespace detail {

// A copy of a JSON-writable value, written through its codec.
template <class T>
class JsonAny final : public AnyValue {
 public:
  explicit JsonAny(T v) : v_(std::move(v)) {}
  base::Status WriteJSON(base::JsonWriter& w) const override {
    base::WriteJSON(w, v_);
    return w.status();
  }
  std::optional<std::string> Text() const override {
    if constexpr (requires { v_.String(); }) {
      return std::string(v_.String());
    } else {
      return std::nullopt;
    }
  }

 private:
  T v_;
};

// A value with only a text form (a String() method): written as that text.
template <class T>
class StringerAny final : public AnyValue {
 public:
  explicit StringerAny(T v) : v_(std::move(v)) {}
  base::Status WriteJSON(base::JsonWriter& w) const override {
    w.String(v_.String());
    return w.status();
  }
  std::optional<std::string> Text() const override { return std::string(v_.String()); }

 private:
  T v_;
};

template <class T>
class ValuerHolder final : public LogValuer {
 public:
  explicit ValuerHolder(T v) : v_(std::move(v)) {}
  Value LogValue() const override { return v_.LogValue(); }

 private:
  T v_;
};

template <class T>
concept JsonWritable = requires(base::JsonWriter& w, const T& v) { base::JsonCodec<T>::Write(w, v); };

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
inline constexpr bool kIsDuration = false;
template <class R, class P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;

}  // namespace detail

// The value of any C++ value, by its type (Go's slog.AnyValue).
template <class T>
Value AnyValueOf(T&& raw) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, Value>) {
    return std::forward<T>(raw);
  } else if constexpr (std::same_as<U, base::Error>) {
    return Value::Error(std::forward<T>(raw));
  } else if constexpr (std::same_as<U, bool>) {
    return Value::Bool(raw);
  } else if constexpr (detail::StringLike<U>) {
    return Value::String(std::string(std::string_view(raw)));
  } else if constexpr (std::integral<U> && std::is_signed_v<U>) {
    return Value::Int64(static_cast<std::int64_t>(raw));
  } else if constexpr (std::integral<U>) {
    return Value::Uint64(static_cast<std::uint64_t>(raw));
  } else if constexpr (std::floating_point<U>) {
    return Value::Float64(static_cast<double>(raw));
  } else if constexpr (detail::kIsDuration<U>) {
    return Value::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(raw));
  } else if constexpr (std::same_as<U, base::SysTime>) {
    return Value::Time(raw);
  } else if constexpr (std::same_as<U, std::vector<Attr>>) {
    return Value::Group(std::forward<T>(raw));
  } else if constexpr (std::derived_from<U, LogValuer>) {
    return Value::Lazy(std::make_shared<const U>(std::forward<T>(raw)));
  } else if constexpr (requires(const U& u) { u.LogValue(); }) {
    return Value::Lazy(std::make_shared<const detail::ValuerHolder<U>>(std::forward<T>(raw)));
  } else if constexpr (detail::JsonWritable<U>) {
    return Value::Any(std::make_shared<const detail::JsonAny<U>>(std::forward<T>(raw)));
  } else if constexpr (requires(const U& u) { u.String(); }) {
    return Value::Any(std::make_shared<const detail::StringerAny<U>>(std::forward<T>(raw)));
  } else {
    static_assert(sizeof(U) == 0, "no log form for this type: give it a JsonCodec, String() or LogValue()");
  }
}

inline Attr String(std::string key, std::string value) { return {std::move(key), Value::String(std::move(value))}; }
inline Attr Int(std::string key, std::int64_t value) { return {std::move(key), Value::Int64(value)}; }
inline Attr Int64(std::string key, std::int64_t value) { return {std::move(key), Value::Int64(value)}; }
inline Attr Uint64(std::string key, std::uint64_t value) { return {std::move(key), Value::Uint64(value)}; }
inline Attr Float64(std::string key, double value) { return {std::move(key), Value::Float64(value)}; }
inline Attr Bool(std::string key, bool value) { return {std::move(key), Value::Bool(value)}; }
inline Attr Duration(std::string key, std::chrono::nanoseconds value) { return {std::move(key), Value::Duration(value)}; }
inline Attr Time(std::string key, base::SysTime value) { return {std::move(key), Value::Time(value)}; }
// An error under the key "error".
inline Attr Err(base::Error err) { return {"error", Value::Error(std::move(err))}; }
template <class T>
Attr Any(std::string key, T&& value) {
  return {std::move(key), AnyValueOf(std::forward<T>(value))};
}
inline Attr Group(std::string key, std::vector<Attr> attrs) { return {std::move(key), Value::Group(std::move(attrs))}; }
template <class... A>
  requires(std::same_as<std::remove_cvref_t<A>, Attr> && ...)
Attr Group(std::string key, A&&... attrs) {
  std::vector<Attr> list;
  list.reserve(sizeof...(A));
  (list.push_back(std::forward<A>(attrs)), ...);
  return {std::move(key), Value::Group(std::move(list))};
}

namespace detail {

inline void AppendArgs(std::vector<Attr>&) {}
template <class V, class... Rest>
void AppendKeyed(std::vector<Attr>& out, std::string key, V&& v, Rest&&... rest);

// Go's key-value lists: an Attr stands for itself; a text followed by a value is a key and
// its value; a lone text at the end, or a value where a key should be, gets "!BADKEY".
template <class A, class... Rest>
void AppendArgs(std::vector<Attr>& out, A&& a, Rest&&... rest) {
  using U = std::remove_cvref_t<A>;
  if constexpr (std::same_as<U, Attr>) {
    out.push_back(std::forward<A>(a));
    AppendArgs(out, std::forward<Rest>(rest)...);
  } else if constexpr (StringLike<U> && sizeof...(Rest) > 0) {
    AppendKeyed(out, std::string(std::string_view(a)), std::forward<Rest>(rest)...);
  } else {
    out.push_back(Attr{"!BADKEY", AnyValueOf(std::forward<A>(a))});
    AppendArgs(out, std::forward<Rest>(rest)...);
  }
}

template <class V, class... Rest>
void AppendKeyed(std::vector<Attr>& out, std::string key, V&& v, Rest&&... rest) {
  if constexpr (std::same_as<std::remove_cvref_t<V>, Attr>) {
    out.push_back(Attr{std::move(key), Value::Group({std::forward<V>(v)})});
  } else {
    out.push_back(Attr{std::move(key), AnyValueOf(std::forward<V>(v))});
  }
  AppendArgs(out, std::forward<Rest>(rest)...);
}

}  // namespace detail

// The attributes of a key-value list.
template <class... Args>
std::vector<Attr> ArgsToAttrs(Args&&... args) {
  std::vector<Attr> out;
  out.reserve(sizeof...(Args));
  detail::AppendArgs(out, std::forward<Args>(args)...);
  return out;
}

}  // namespace molvek::logging
