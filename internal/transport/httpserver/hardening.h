// The serve-http options that bound what one HTTP server accepts, their variables and their
// defaults by mode, resolved once at start-up into the server's Limits and tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/transport/httpserver/auth.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::transport::httpserver {

// The option values as given on the command line; empty when not given.
struct hardeningFlags {
  std::string maxRuns;
  std::string runTimeout;
  std::string maxBody;
  std::string readHeader;
  std::string bodyRead;
  std::string idle;
  std::string shutdown;
  std::string retryAfter;
  std::string accessLog;
  std::string tokens;
  std::string tokenFile;
  std::string allowedHosts;
  std::string disableAuth;
  std::string writeTimeout;
  std::string maxConnections;
};

// One option for the command line's option set: its name, variable, help text and where its
// value goes.
struct hardeningOption {
  std::string_view Name;
  std::string_view Variable;
  std::string_view Help;
  std::string hardeningFlags::* Field;
};
std::span<const hardeningOption> hardeningOptions();

struct resolvedHardening {
  httpserver::Limits Limits;
  std::vector<TokenEntry> Tokens;
  bool AccessLog = false;
  // Host names besides the loopback ones that requests may address (without port).
  std::vector<std::string> AllowedHosts;
  // Serve without bearer tokens, as the operator asked; never together with tokens.
  bool DisableAuth = false;
};

// Reads a variable; the process environment by default.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup processEnv();

// The trimmed option value when non-empty, else the trimmed variable.
std::string pick(std::string_view option_value, std::string_view variable, const EnvLookup& env);
base::Result<std::int64_t> parseIntOpt(std::string_view text, std::int64_t def, std::string_view option);
base::Result<std::chrono::nanoseconds> parseDurationOpt(std::string_view text, std::chrono::nanoseconds def,
                                                        std::string_view option);
// A Go duration text ("1m30s", "1.5h", "-2s"); fails on anything else.
base::Result<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

// The host names of an allowed-hosts text: entries separated by commas or white space, each a
// name or address without port (an IPv6 address may stand in brackets); the first bad entry
// fails.
base::Result<std::vector<std::string>> parseAllowedHosts(std::string_view text);

// The limits, tokens, host names and switches for mode ("stateless" gets the hardened
// defaults, every other mode the local ones); the first error.
base::Result<resolvedHardening> resolve(const hardeningFlags& flags, std::string_view mode,
                                        const EnvLookup& env = processEnv());

}  // namespace molvek::transport::httpserver
