// What the configuration and tool-rule routes share: their body reader, the preferences
// accessor and the validation error answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::config {
class DesktopPrefsStore;
}

namespace molvek::transport::httpserver {

inline constexpr std::size_t kConfigBodyLimit = std::size_t{4} << 20;

// The body as sent, at most limit bytes: a longer one is cut there and the rest is not read
// (what is kept then stands as "{", a JSON text that ends early, so it fails to decode as
// the cut text would); nothing once 400 invalid_request "read body: %v" was answered.
std::optional<std::string> readBodyCutAt(base::ResponseWriter& w, base::ServerRequest& r, std::size_t limit);

// A value's JSON form as a document member (null when it cannot be written).
template <class T>
boost::json::value jsonValue(const T& v) {
  auto text = base::ToJSON(v);
  if (!text) return nullptr;
  auto parsed = base::ParseJSON(*text, base::MessageParseBound(text->size()));
  return parsed ? std::move(*parsed) : boost::json::value(nullptr);
}

// The body as sent, at most kConfigBodyLimit bytes: a longer one is cut there (and so fails
// to decode); nothing once 400 invalid_request "read body: %v" was answered.
std::optional<std::string> readConfigBody(base::ResponseWriter& w, base::ServerRequest& r);
// The engine's preferences store, or nullptr once 409 config_unavailable was answered.
config::DesktopPrefsStore* desktopPrefsOrError(base::ResponseWriter& w, const engine::Engine& eng);
// A coded validation error answers 400 with its code, anything else 500 config_error.
void writeConfigValidationError(base::ResponseWriter& w, const base::Error& err);

void handleToolRulesEvaluate(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);
void handleToolRulesMetadata(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);

}  // namespace molvek::transport::httpserver
