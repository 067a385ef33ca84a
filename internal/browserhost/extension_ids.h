// The browser extension's identifiers, fixed at build time: the host picks its configuration file
// by them, and the bridge's channel profiles name the same two.
#pragma once

#include <string_view>

namespace molvek::browserhost {

// The preview channel's extension; its bridge writes "browser-host-config.dev.json".
inline constexpr std::string_view kPreviewExtensionID = "gjbkhcnlfmodpaiejiaocbhpdkkfplnm";
// The stable channel's and local builds' extension; their bridges write "browser-host-config.json"
// and "browser-host-config.local.json".
inline constexpr std::string_view kReleaseExtensionID = "pnhadkfnceoplmjbgkaiegmjipodblfh";

}  // namespace molvek::browserhost
