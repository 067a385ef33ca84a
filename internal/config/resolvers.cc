/*
 * Settles effective settings by layering: the two resolvers start from built-in defaults, overlay
 * the file's section, then the environment, and pass the sum through a Normalized overload that
 * bounds numbers and cleans text. Environment reads go through Lookup, so an injected EnvLookup
 * stands in for the process environment. Busy modes are parsed to an optional, and an empty result
 * hands the choice to the next layer. SetAutoUpdateConfig is the one writer here, and it changes
 * the section inside the store's own update.
 */
#include "internal/config/resolvers.h"

#include <boost/json/value.hpp>

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::config {

using base::Errorf;
using base::OkStatus;
using base::Unexpected;

namespace {

// A non-null lookup has the last word: its nullopt means unset and does not fall through to
// getenv.
std::optional<std::string> Lookup(const EnvLookup& env, std::string_view name) {
  if (env) return env(name);
  // getenv needs a terminated string and a view promises none, hence the temporary copy of the
  // name.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later setenv or unsetenv may invalidate the pointer.
  return std::string(v);
}

// The variable trimmed; "" when unset.
std::string TrimmedEnv(const EnvLookup& env, std::string_view name) {
  auto v = Lookup(env, name);
  return v ? std::string(TrimSpace(*v)) : std::string();
}

// strconv.Atoi of the trimmed text: an optional sign and decimal digits that fit int64.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  // from_chars takes a leading minus but no plus, so one plus is dropped by hand: "+90" gives 90.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks matter: overflow is reported in ec, while "10m" parses as 10 without error and is
  // refused because end stops at the "m".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unset, malformed, zero and negative all come back as nullopt, so a caller simply keeps the value
// it already has.
std::optional<std::int64_t> PositiveEnv(const EnvLookup& env, std::string_view name) {
  auto v = ParseDecimal(TrimmedEnv(env, name));
  if (v && *v > 0) return v;
  return std::nullopt;
}

std::string Lower(std::string_view s) { return base::ToLower(TrimSpace(s)); }

}  // namespace

// ---- auto-update ----

AutoUpdateConfig DefaultAutoUpdateConfig() {
  return AutoUpdateConfig{
      .Enabled = false,
      .IntervalMinutes = 60,
      .Channel = "stable",
      .FeedURL = std::string(kDefaultAutoUpdateFeedURL),
      .AuthHeader = "",
  };
}

Result<std::string> NormalizeAutoUpdateChannel(std::string_view raw) {
  const std::string v = Lower(raw);
  if (v.empty()) return std::string("stable");
  if (v == "stable" || v == "dev") return v;
  // The message quotes raw, not the lowered copy, so the user sees the text as typed, spaces
  // included.
  return Unexpected(Errorf("invalid auto_update channel %q: expected \"stable\" or \"dev\"", raw));
}

AutoUpdateConfig Normalized(const AutoUpdateConfig& c) {
  AutoUpdateConfig out = c;
  // Not positive counts as "not set" and takes the default, while 1 to 4 is a real but too small
  // choice and is raised: 0 gives 60, 3 gives 5.
  if (out.IntervalMinutes <= 0) {
    out.IntervalMinutes = 60;
  } else if (out.IntervalMinutes < 5) {
    out.IntervalMinutes = 5;
  }
  out.Channel = NormalizeAutoUpdateChannel(c.Channel).value_or("stable");
  std::string_view feed = TrimSpace(c.FeedURL);
  while (!feed.empty() && feed.back() == '/') feed.remove_suffix(1);
  out.FeedURL = feed.empty() ? std::string(kDefaultAutoUpdateFeedURL) : std::string(feed);
  out.AuthHeader = std::string(TrimSpace(c.AuthHeader));
  return out;
}

AutoUpdateConfig Sanitized(const AutoUpdateConfig& c) {
  AutoUpdateConfig out = Normalized(c);
  out.AuthHeader.clear();
  return out;
}

std::optional<bool> parseAutoUpdateBool(std::string_view raw) {
  const std::string v = Lower(raw);
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

AutoUpdateConfig ResolveAutoUpdateConfig(const std::optional<AutoUpdateConfig>& file, const EnvLookup& env) {
  AutoUpdateConfig out = DefaultAutoUpdateConfig();
  if (file) {
    // Taken without a test, so a section that is present decides this even when it says false.
    out.Enabled = file->Enabled;
    if (file->IntervalMinutes > 0) out.IntervalMinutes = file->IntervalMinutes;
    // Taken untrimmed; Normalized trims.
    if (!TrimSpace(file->Channel).empty()) out.Channel = file->Channel;
    if (!TrimSpace(file->FeedURL).empty()) out.FeedURL = file->FeedURL;
    if (!TrimSpace(file->AuthHeader).empty()) out.AuthHeader = file->AuthHeader;
  }
  if (auto v = Lookup(env, "MOLVEK_AUTO_UPDATE")) {
    if (auto b = parseAutoUpdateBool(*v)) out.Enabled = *b;
  }
  // Only the sign is judged here; the minimum comes from Normalized below. A variable of "2" ends
  // as 5, while "-5" is dropped and the file's 30 stands.
  if (auto n = PositiveEnv(env, "MOLVEK_AUTO_UPDATE_INTERVAL_MINUTES")) out.IntervalMinutes = *n;
  if (std::string ch = TrimmedEnv(env, "MOLVEK_AUTO_UPDATE_CHANNEL"); !ch.empty()) {
    // Checked before it is assigned, because Normalized would turn an unknown word into "stable".
    // With "dev" in the file and "beta" in the variable, the result stays "dev".
    if (auto norm = NormalizeAutoUpdateChannel(ch)) out.Channel = *norm;
  }
  if (std::string feed = TrimmedEnv(env, "MOLVEK_AUTO_UPDATE_FEED_URL"); !feed.empty()) out.FeedURL = feed;
  if (std::string auth = TrimmedEnv(env, "MOLVEK_AUTO_UPDATE_AUTH_HEADER"); !auth.empty()) out.AuthHeader = auth;
  return Normalized(out);
}

// Reads the record alone, never the environment, so SetAutoUpdateConfig, which starts from it,
// does not write an environment override into the file.
AutoUpdateConfig AutoUpdateConfigOf(const AppConfig* cfg) {
  if (cfg != nullptr && cfg->AutoUpdate) return Normalized(*cfg->AutoUpdate);
  return DefaultAutoUpdateConfig();
}

// mutate runs while the store holds its write locks. It must not write to the same store: the
// in-process lock is not re-entrant, so the inner call would time out as busy.
Result<AutoUpdateConfig> SetAutoUpdateConfig(const Store& store, const std::function<void(AutoUpdateConfig&)>& mutate) {
  AutoUpdateConfig stored;
  MOLVEK_RETURN_IF_ERROR(store.Update([&](AppConfig& cfg) {
    AutoUpdateConfig next = AutoUpdateConfigOf(&cfg);
    if (mutate) mutate(next);
    // Normalised after mutate, so the caller gets back exactly what is saved, such as an interval
    // of 2 raised to 5.
    stored = Normalized(next);
    cfg.AutoUpdate = stored;
  }));
  return stored;
}

// ---- logging ----

Result<std::string> NormalizeLogLevel(std::string_view raw) {
  const std::string v = Lower(raw);
  if (v.empty()) return std::string("info");
  if (v == "debug" || v == "info" || v == "warn" || v == "error") return v;
  // An alias folded into "warn", so callers meet four spellings at most.
  if (v == "warning") return std::string("warn");
  return Unexpected(Errorf("invalid log level %q: expected debug, info, warn, or error", raw));
}

bool IsLogFileDisabled(std::string_view raw) {
  const std::string v = Lower(raw);
  return v == "off" || v == "none";
}

std::string DefaultLogFilePath(std::string_view data_dir) {
  std::string dir(TrimSpace(data_dir));
  if (dir.empty()) dir = base::Dir(DefaultConfigPath());
  // An empty result is how ResolveLoggingConfig's File says "no log file".
  if (dir.empty() || dir == ".") return "";
  return base::Join(dir, "logs", "molvek.log");
}

// "off" and "none" pass through as plain text here; only ResolveLoggingConfig gives them their
// meaning.
LoggingConfig Normalized(const LoggingConfig& c) {
  LoggingConfig out = c;
  out.Level = NormalizeLogLevel(c.Level).value_or("info");
  out.File = std::string(TrimSpace(c.File));
  if (out.MaxSizeMB <= 0) out.MaxSizeMB = 10;
  if (out.MaxBackups <= 0) out.MaxBackups = 5;
  return out;
}

LoggingConfig ResolveLoggingConfig(const std::optional<LoggingConfig>& file, std::string_view data_dir,
                                   const EnvLookup& env) {
  LoggingConfig out{.Level = "info", .File = "", .MaxSizeMB = 10, .MaxBackups = 5};
  if (file) {
    if (!TrimSpace(file->Level).empty()) {
      if (auto level = NormalizeLogLevel(file->Level)) out.Level = *level;
    }
    if (auto f = TrimSpace(file->File); !f.empty()) out.File = std::string(f);
    if (file->MaxSizeMB > 0) out.MaxSizeMB = file->MaxSizeMB;
    if (file->MaxBackups > 0) out.MaxBackups = file->MaxBackups;
  }
  if (std::string level = TrimmedEnv(env, "MOLVEK_LOG_LEVEL"); !level.empty()) {
    if (auto norm = NormalizeLogLevel(level)) out.Level = *norm;
  }
  if (std::string f = TrimmedEnv(env, "MOLVEK_LOG_FILE"); !f.empty()) out.File = f;
  if (auto n = PositiveEnv(env, "MOLVEK_LOG_MAX_SIZE_MB")) out.MaxSizeMB = *n;
  if (auto n = PositiveEnv(env, "MOLVEK_LOG_MAX_BACKUPS")) out.MaxBackups = *n;
  out = Normalized(out);
  // Disabled is tested first and in one chain with the empty case: clearing File and then testing
  // for empty would bring the default path back for "off".
  if (IsLogFileDisabled(out.File)) {
    out.File.clear();
  } else if (out.File.empty()) {
    out.File = DefaultLogFilePath(data_dir);
  }
  return out;
}

// ---- busy mode ----

std::string_view BusySendModeName(BusySendMode m) {
  switch (m) {
    case BusySendMode::kSteer: return "steer";
    case BusySendMode::kQueue: return "queue";
    case BusySendMode::kInterrupt: return "interrupt";
  }
  return "";
}

// One shared instance built on first use; validateChatPatch wraps it with %w so that callers can
// match it with base::Is.
const Error& ErrInvalidBusySendMode() {
  static const Error e("invalid busy send mode: expected steer, queue, or interrupt");
  return e;
}

std::optional<BusySendMode> ParseBusySendMode(std::string_view raw) {
  const std::string v = Lower(raw);
  if (v == "steer") return BusySendMode::kSteer;
  if (v == "queue") return BusySendMode::kQueue;
  if (v == "interrupt") return BusySendMode::kInterrupt;
  return std::nullopt;
}

BusySendMode NormalizeBusySendMode(std::string_view raw, BusySendMode fallback) {
  return ParseBusySendMode(raw).value_or(fallback);
}

BusySendMode EffectiveChatBusySendMode(const AppConfig* cfg) {
  if (cfg == nullptr || !cfg->Chat) return BusySendMode::kSteer;
  return NormalizeBusySendMode(cfg->Chat->BusySendMode, BusySendMode::kSteer);
}

BusySendMode ConfiguredChannelBusyMode(const AppConfig* cfg) {
  if (cfg == nullptr || !cfg->Chat) return BusySendMode::kInterrupt;
  return NormalizeBusySendMode(cfg->Chat->ChannelBusyMode, BusySendMode::kInterrupt);
}

std::optional<BusySendMode> ChannelBusyModeEnvOverride(const EnvLookup& env) {
  // Unset is turned into blank, which names no mode, so unset, blank and unknown values all leave
  // the choice to the record.
  return ParseBusySendMode(Lookup(env, "MOLVEK_CHANNEL_BUSY_MODE").value_or(""));
}

BusySendMode EffectiveChannelBusyMode(const AppConfig* cfg, const EnvLookup& env) {
  if (auto m = ChannelBusyModeEnvOverride(env)) return *m;
  return ConfiguredChannelBusyMode(cfg);
}

Status validateChatPatch(std::string_view raw) {
  // Has to come before the parse: blank text is not JSON and would be refused as "not an object".
  if (isJSONNull(raw)) return OkStatus();
  auto parsed = base::ParseJSON(raw);
  if (!parsed || !parsed->is_object()) {
    return Unexpected(Errorf("%w: chat must be an object", ErrInvalidBusySendMode()));
  }
  // The record reads its keys without regard to case, so every spelling is checked.
  for (std::string_view name : {std::string_view("busy_send_mode"), std::string_view("channel_busy_mode")}) {
    // The outer loop runs over the names, so a bad busy_send_mode is reported first whatever the
    // order in the patch. Errors use the name listed here, not the patch's spelling.
    for (const auto& member : parsed->get_object()) {
      if (!base::EqualFold(member.key(), name) || member.value().is_null()) continue;
      if (!member.value().is_string()) {
        return Unexpected(Errorf("%w: %s must be a string", ErrInvalidBusySendMode(), name));
      }
      const std::string_view mode(member.value().get_string());
      // Blank is let through because the readers treat it as unset and use their fallback.
      if (!TrimSpace(mode).empty() && !ParseBusySendMode(mode)) {
        return Unexpected(Errorf("%w: %s=%q", ErrInvalidBusySendMode(), name, mode));
      }
    }
  }
  return OkStatus();
}

}  // namespace molvek::config
