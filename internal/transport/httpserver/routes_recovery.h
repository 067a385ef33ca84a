// The runtime route group (drain, the runs a crash or a drain left behind, child completion,
// the active runs) and the request helpers that the HTTP route groups share: a bounded JSON
// body and a typed JSON reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

#include "internal/base/http_server.h"
#include "internal/base/json_record.h"
#include "internal/transport/httpserver/server.h"

// The field table of a request or reply record of this package, declared at global scope:
//   MOLVEK_HTTP_RECORD(okReply, JsonField("ok", &T::ok));
#define MOLVEK_HTTP_RECORD(Type, ...)                                    \
  template <>                                                            \
  struct molvek::base::JsonFields<molvek::transport::httpserver::Type> { \
    using T = molvek::transport::httpserver::Type;                       \
    static constexpr std::string_view kName = #Type;                     \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__);        \
  }

namespace molvek::transport::httpserver {

inline constexpr std::size_t kMaxJSONBodyBytes = 16777216;

// The body, at most limit bytes, trimmed of white space ("" for a blank one); nothing once a
// 400 "read body: %v" or a 413 body_too_large (with too_large as its message) has been answered.
std::optional<std::string_view> readLimitedBodyText(base::ResponseWriter& w, base::ServerRequest& r,
                                                    std::size_t limit = kMaxJSONBodyBytes,
                                                    std::string_view too_large = "request body exceeds maximum size");

// Decodes the bounded body into target; a blank body leaves it unchanged. False once an error
// was answered (400 invalid_request "invalid JSON body: %v" for a body that does not decode).
template <class T>
bool readLimitedJSONBody(base::ResponseWriter& w, base::ServerRequest& r, T& target) {
  auto text = readLimitedBodyText(w, r);
  if (!text) return false;
  if (text->empty()) return true;
  if (auto st = base::FromJSON(*text, target, base::MessageParseBound(text->size())); !st) {
    writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: " + st.error().Message());
    return false;
  }
  return true;
}

// value as the reply, with <, > and & escaped and a line break; 500 internal_error when it
// cannot be encoded.
template <class T>
void writeJSON(base::ResponseWriter& w, int status, const T& value) {
  auto out = base::ToJSON(value, base::JsonWriteOptions{.escape_html = true});
  if (!out) {
    writeErrorJSON(w, 500, "internal_error", out.error().Message());
    return;
  }
  writeJSONBody(w, status, *out);
}

// The first value of a query parameter, trimmed.
std::string_view queryValue(const base::ServerRequest& r, std::string_view key);

}  // namespace molvek::transport::httpserver
