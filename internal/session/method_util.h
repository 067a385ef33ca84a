// The parameter readers and result writers of the `session.` method handlers.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/protocol/envelope.h"
#include "internal/session/json_util.h"
#include "internal/session/manager.h"

namespace molvek::session::method {

using base::Context;
using base::Unexpected;
using detail::RawObject;

inline constexpr std::int64_t kInvalid = protocol::ErrInvalidParams;
inline constexpr std::int64_t kInternal = protocol::ErrInternal;
inline constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

inline std::unexpected<base::Error> Fail(std::int64_t code, std::string message) {
  return Unexpected(MethodError(code, std::move(message)));
}
inline std::unexpected<base::Error> Cancelled() { return Fail(kInternal, "request cancelled"); }
// A session id too long for a file name is the caller's fault.
inline std::unexpected<base::Error> StoreError(const base::Error& e) {
  return Fail(base::Is(e, ErrSessionIDTooLong()) ? kInvalid : kInternal, e.Message());
}
// After a failed store call: cancelled when the context has ended by then.
inline std::unexpected<base::Error> StoreFailure(const Context& ctx, const base::Error& e) {
  return ctx.Cancelled() ? Cancelled() : StoreError(e);
}

// ---- parameter readers ----

inline std::optional<RawObject> DecodeParamsObj(const RawJSON& params) {
  if (IsNullJSON(params.view())) return std::nullopt;
  auto obj = RawObject::Parse(params.view());
  if (!obj) return std::nullopt;
  return std::move(*obj);
}

// A missing object, an absent key and a value of another JSON type all give nullopt. The first
// byte of the raw value decides: only a JSON string starts with a quote, so a number or null is
// turned away before any decoding.
inline std::optional<std::string> ExtractStringField(const std::optional<RawObject>& obj, std::string_view key) {
  if (!obj) return std::nullopt;
  auto raw = obj->Get(key);
  if (!raw || raw->empty() || raw->front() != '"') return std::nullopt;
  auto s = detail::DecodeString(*raw);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// The raw text must be a plain unsigned integer from end to end. 42 gives 42, while -1, 1.5, 1e3,
// the quoted "42" and anything past 2^64-1 give nullopt.
inline std::optional<std::uint64_t> ExtractUint64Field(const std::optional<RawObject>& obj, std::string_view key) {
  if (!obj) return std::nullopt;
  auto raw = obj->Get(key);
  if (!raw || raw->empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  if (r.ec != std::errc() || r.ptr != raw->data() + raw->size()) return std::nullopt;
  return v;
}

// Values above 9223372036854775807 are capped there, since a bare cast would turn them negative.
inline std::int64_t Clamp(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kMaxInt64) ? kMaxInt64 : static_cast<std::int64_t>(v);
}

// Only the bare literal true counts; the string "true", the number 1 and a missing key all read as
// false.
inline bool ExtractBool(const std::optional<RawObject>& obj, std::string_view key) {
  if (!obj) return false;
  auto raw = obj->Get(key);
  return raw && *raw == "true";
}

inline bool HasKey(const std::optional<RawObject>& obj, std::string_view key) { return obj && obj->Has(key); }

// Results are written as the envelope writes them: HTML characters escaped.
class ResultWriter {
 public:
  ResultWriter() : w_(out_, base::JsonWriteOptions{.escape_html = true}) {}
  base::JsonWriter& w() { return w_; }
  // Moves the buffer out, so call it once, after the last write through w(). An error the writer
  // has met by then becomes an internal error in place of the result.
  MethodResult Done() {
    if (!w_.ok()) return Fail(kInternal, base::Sprintf("failed to serialize response result: %v", w_.error()));
    return RawJSON(std::move(out_));
  }

 private:
  // Must stay declared before w_: members are built in declaration order, and the writer is
  // constructed on this buffer.
  std::string out_;
  base::JsonWriter w_;
};

// Serializes a whole value in one step, where ResultWriter builds a result piece by piece. Empty
// output is replaced by null so that the result is still valid JSON.
template <class T>
MethodResult ValueResult(const T& v) {
  auto text = base::ToJSON(v, base::JsonWriteOptions{.escape_html = true});
  if (!text) return Fail(kInternal, base::Sprintf("failed to serialize response result: %v", text.error()));
  if (text->empty()) return RawJSON("null");
  return RawJSON(std::move(*text));
}

inline MethodResult OKString(std::string_view s) { return RawJSON(base::QuoteJSON(s, true)); }

}  // namespace molvek::session::method
