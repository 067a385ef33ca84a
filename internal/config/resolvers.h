// Effective settings from the configuration file, the environment and built-in defaults:
// self-update (`auto_update`), logging (`logging`) and what a message does while a run is
// busy (`chat`).
//
//   AutoUpdateConfig au = ResolveAutoUpdateConfig(cfg.AutoUpdate);          // process env
//   LoggingConfig log = ResolveLoggingConfig(cfg.Logging, data_dir, lookup);  // injected env
//
// Values are trimmed and keywords compared without case. The resolvers never fail: an empty
// or invalid environment value lets the layer below stand, and an invalid file value falls
// back to the default. The validators (NormalizeAutoUpdateChannel, NormalizeLogLevel,
// validateChatPatch) report errors for callers that must refuse bad input.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/app_config.h"
#include "internal/config/store.h"

namespace molvek::config {

// Looks a variable up: its value, or nullopt when unset. A null lookup means the process
// environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// ---- auto-update ----

inline constexpr std::string_view kDefaultAutoUpdateFeedURL = "https://releases.calvenor.com/molvek-headless/update";

// Disabled, every 60 minutes, channel "stable", the default feed, no auth header.
AutoUpdateConfig DefaultAutoUpdateConfig();
// "stable" for blank, "stable" or "dev" (any case); otherwise
// `invalid auto_update channel "x": expected "stable" or "dev"`.
Result<std::string> NormalizeAutoUpdateChannel(std::string_view raw);
// Interval at least 5 (60 when not positive), a known channel, the feed without trailing
// slashes (the default when blank), the auth header trimmed.
AutoUpdateConfig Normalized(const AutoUpdateConfig& c);
// Normalized, without the auth header (for status output).
AutoUpdateConfig Sanitized(const AutoUpdateConfig& c);
// 1/on/yes/true and 0/no/off/false, trimmed, any case; nullopt for anything else.
std::optional<bool> parseAutoUpdateBool(std::string_view raw);
// Defaults, then the file's section, then MOLVEK_AUTO_UPDATE, ..._INTERVAL_MINUTES,
// ..._CHANNEL, ..._FEED_URL and ..._AUTH_HEADER; normalised.
AutoUpdateConfig ResolveAutoUpdateConfig(const std::optional<AutoUpdateConfig>& file, const EnvLookup& env = nullptr);
// The record's section normalised, or the defaults.
AutoUpdateConfig AutoUpdateConfigOf(const AppConfig* cfg);
// Stores the normalised section after mutate (when given) changed the current one.
Result<AutoUpdateConfig> SetAutoUpdateConfig(const Store& store,
                                             const std::function<void(AutoUpdateConfig&)>& mutate = nullptr);

// ---- logging ----

// "info" for blank; debug, info, warn (also "warning") and error in any case; otherwise
// `invalid log level "x": expected debug, info, warn, or error`.
Result<std::string> NormalizeLogLevel(std::string_view raw);
// "off" or "none", trimmed, any case.
bool IsLogFileDisabled(std::string_view raw);
// <data dir>/logs/molvek.log, the folder of DefaultConfigPath() for a blank data folder; ""
// (no file) when the folder is empty or ".".
std::string DefaultLogFilePath(std::string_view data_dir);
// A valid level ("info" otherwise), the file trimmed, size 10 and backups 5 when not positive.
LoggingConfig Normalized(const LoggingConfig& c);
// Defaults, then the file's section, then MOLVEK_LOG_LEVEL, MOLVEK_LOG_FILE,
// MOLVEK_LOG_MAX_SIZE_MB and MOLVEK_LOG_MAX_BACKUPS; normalised. "off"/"none" give no file (an
// empty File); an unset file becomes DefaultLogFilePath(data_dir).
LoggingConfig ResolveLoggingConfig(const std::optional<LoggingConfig>& file, std::string_view data_dir,
                                   const EnvLookup& env = nullptr);

// ---- busy mode ----

// steer: into the running run; queue: after it; interrupt: cancel it and start anew.
enum class BusySendMode { kSteer, kQueue, kInterrupt };
// "steer", "queue", "interrupt".
std::string_view BusySendModeName(BusySendMode m);

// "invalid busy send mode: expected steer, queue, or interrupt"
const Error& ErrInvalidBusySendMode();

// Trimmed, any case; nullopt for anything else, blank included.
std::optional<BusySendMode> ParseBusySendMode(std::string_view raw);
BusySendMode NormalizeBusySendMode(std::string_view raw, BusySendMode fallback);
// Desktop chats: the record's busy_send_mode, else steer. No environment variable applies.
BusySendMode EffectiveChatBusySendMode(const AppConfig* cfg);
// Channels and bots: the record's channel_busy_mode, else interrupt.
BusySendMode ConfiguredChannelBusyMode(const AppConfig* cfg);
// MOLVEK_CHANNEL_BUSY_MODE when it names a mode.
std::optional<BusySendMode> ChannelBusyModeEnvOverride(const EnvLookup& env = nullptr);
// The environment's mode, else ConfiguredChannelBusyMode.
BusySendMode EffectiveChannelBusyMode(const AppConfig* cfg, const EnvLookup& env = nullptr);

// Checks a `chat` member of a merge patch: blank or null passes (it clears the section);
// otherwise an object whose busy_send_mode and channel_busy_mode, when present and not null,
// are strings naming a mode or blank. Every error wraps ErrInvalidBusySendMode().
Status validateChatPatch(std::string_view raw);

}  // namespace molvek::config
