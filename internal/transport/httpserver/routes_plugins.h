// The plugin routes and what they share with the hook routes: which configuration file holds
// the plugin and hook state of a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/http_server.h"
#include "internal/engine/engine.h"

namespace molvek::transport::httpserver {

// A folder or file a request names lies in the data folders; without a session manager only
// the default (nothing named) passes. False once 400 invalid_request "<key> is outside the
// known data folders: <path>" was answered.
bool requireKnownPath(base::ResponseWriter& w, const engine::Engine& eng, std::string_view key, std::string_view path);

// The query's config_path, else config.toml of the data directory, else none (the default
// configuration path); nothing once a file outside the data folders was refused.
std::optional<std::optional<std::string>> resolvePluginsConfigPath(base::ResponseWriter& w, const engine::Engine& eng,
                                                                   const base::ServerRequest& r);

}  // namespace molvek::transport::httpserver
