// molvek-browser-host: the browser's native-messaging host, relaying the extension's messages one
// for one to the bridge's loopback WebSocket and back. Errors are their texts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvek::browserhost {

// What Run takes from its process; no LookupEnv means the process environment.
struct Options {
  std::vector<std::string> Args;  // without the program name
  std::function<std::optional<std::string>(const std::string&)> LookupEnv;
  int Stdin = 0;
  int Stdout = 1;
  int Stderr = 2;
};

struct hostConfig {
  uint32_t SchemaVersion = 0;
  std::string HostName;
  std::string BridgeURL;
};

// 0 after a clean end; else one line "molvek-browser-host: <error>" on Stderr and 1.
int Run(const Options& opts);
std::optional<std::string> run(const Options& opts);

inline constexpr std::string_view kConfigEnv = "MOLVEK_BROWSER_HOST_CONFIG";
inline constexpr uint32_t kMaxNativeBytes = 16777216;

std::expected<std::string, std::string> configPath(const std::vector<std::string>& args,
                                                   const Options& env);
std::expected<std::string, std::string> defaultConfigDir(const Options& env);
std::string resolveConfigPath(std::string_view folder, std::string_view origin, bool has_origin);
std::string configFilenameForOrigin(std::string_view origin, bool has_origin, bool local_exists);
std::optional<std::string> extensionIDFromOrigin(std::string_view origin, bool has_origin);
// The configuration files to try in order: the variable's path alone, else the file the origin
// picks, and after a local build's file the stable one, so that a stale local file does not
// hide a running stable bridge.
std::expected<std::vector<std::string>, std::string> configCandidates(const std::vector<std::string>& args,
                                                                      const Options& env);
std::expected<hostConfig, std::string> loadConfig(const Options& opts);
std::expected<hostConfig, std::string> loadConfigAt(const std::string& path);
std::expected<hostConfig, std::string> parseConfig(std::string_view bytes);
std::optional<std::string> validateConfig(const hostConfig& cfg);
// Go's lexical path cleaning.
std::string cleanPath(std::string_view path);
// The whole file, refused unless it is a regular file of this user that others cannot write.
std::expected<std::string, std::string> readPrivateFile(const std::string& path);

}  // namespace molvek::browserhost
