/*
 * Turns failed body reads, configuration errors and component errors into the JSON error answers
 * that several route groups share; after such an answer the handler has nothing more to write.
 */
#include "internal/transport/httpserver/route_conventions.h"

#include "internal/base/format.h"
#include "internal/config/toml.h"

namespace molvek::transport::httpserver {

std::optional<std::string_view> readCutBody(base::ResponseWriter& w, base::ServerRequest& r, std::size_t limit) {
  auto body = r.Body(limit);
  if (!body) {
    if (base::Is(body.error(), base::ErrRequestBodyTooLarge())) {
      // What the cut body would decode to: its end is missing.
      writeErrorJSON(w, 400, "invalid_request",
                     base::Sprintf("invalid JSON body: unexpected end of JSON input (body cut at %d bytes)", limit));
    } else {
      writeErrorJSON(w, 400, "invalid_request", "read body: " + body.error().Message());
    }
    return std::nullopt;
  }
  return base::TrimSpace(*body);
}

void writeConfigLoadError(base::ResponseWriter& w, const base::Error& err) {
  writeErrorJSON(w, 500, base::Is(err, config::ErrTOMLParse()) ? "config_parse_failed" : "config_load_error",
                 err.Message());
}

std::string_view stripErrorPrefix(std::string_view text, std::string_view prefix) {
  // Both the separator and the prefix must match: with prefix "not found", "not found: x" gives
  // "x", while "not found:x" stays whole.
  if (text.size() > prefix.size() + 1 && text.starts_with(prefix) && text.substr(prefix.size(), 2) == ": ") {
    return text.substr(prefix.size() + 2);
  }
  return text;
}

void writeMappedError(base::ResponseWriter& w, const base::Error& err, std::span<const errorMapping> table,
                      std::string_view fallback_code) {
  const std::string text = err.Message();
  for (const auto& row : table) {
    const base::Error& kind = row.kind();
    // The table is searched in order, so a row for a narrower kind has to stand before one for a
    // kind it wraps.
    if (!base::Is(err, kind)) continue;
    writeErrorJSON(w, row.status, row.code, row.strip_prefix ? stripErrorPrefix(text, kind.Message()) : text);
    return;
  }
  writeErrorJSON(w, 500, fallback_code, text);
}

}  // namespace molvek::transport::httpserver
