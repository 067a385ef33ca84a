#include "cmd/molvek/cli_update.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <optional>

#include "cmd/molvek/cli_bot.h"
#include "cmd/molvek/cli_ops_common.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/config/resolvers.h"
#include "internal/config/store.h"

namespace molvek::cli {

struct updateConfigOutput {
  config::AutoUpdateConfig auto_update;
  std::string config_path;
};

}  // namespace molvek::cli

template <>
struct molvek::base::JsonFields<molvek::cli::updateConfigOutput> {
  using T = molvek::cli::updateConfigOutput;
  static constexpr std::string_view kName = "updateConfigOutput";
  static constexpr auto kFields =
      std::make_tuple(JsonField("auto_update", &T::auto_update), JsonField("config_path", &T::config_path));
};

namespace molvek::cli {
namespace {

using namespace std::chrono_literals;

constexpr int kMinInterval = 5;
constexpr std::string_view kStatusUsage =
    "Usage: molvek update status [--server <url>] [--token <tok>] [--data-dir <dir>] [--json]\n";
constexpr std::string_view kCheckUsage =
    "Usage: molvek update check [--server <url>] [--token <tok>] [--data-dir <dir>] [--feed-url <url>] [--channel "
    "stable|dev] [--json]\n";
constexpr std::string_view kApplyUsage =
    "Usage: molvek update apply [--server <url>] [--token <tok>] [--data-dir <dir>] [--feed-url <url>] [--channel "
    "stable|dev] [--force] [--no-restart] [--json]\n";
constexpr std::string_view kRollbackUsage =
    "Usage: molvek update rollback [--server <url>] [--token <tok>] [--data-dir <dir>] [--json]\n";
constexpr std::string_view kConfigUsage =
    "Usage: molvek update config [--enable|--disable] [--interval <min>] [--channel stable|dev] [--feed-url <url>] "
    "[--auth-header <hdr>] [--data-dir <dir>] [--json]\n";
constexpr std::string_view kDrainingLine = "Daemon is draining active runs and restarting in place.\n";

logging::Writer& out() { return *opsIO().out; }
logging::Writer& err() { return *opsIO().err; }

// Errors and answers carry text of the feed, the server or the state file: it reaches the
// terminal with its control characters escaped.
int fail(int code, const std::string& message) {
  writeTo(err(), base::Sprintf("error: %v\n", base::EscapeControl(message)));
  return code;
}

std::string shown(std::string_view text) { return base::EscapeControl(text); }

// --feed-url and --channel trimmed; the channel must be one the feed knows but stays as typed.
bool feedOverrides(const parsedOpsArgs& parsed, std::string& feed, std::string& channel, int& code) {
  feed = std::string(base::TrimSpace(parsed.Get("feed-url")));
  channel = std::string(base::TrimSpace(parsed.Get("channel")));
  if (!channel.empty()) {
    if (auto ok = config::NormalizeAutoUpdateChannel(channel); !ok) {
      code = fail(2, ok.error().Message());
      return false;
    }
  }
  return true;
}

template <class T>
int printRecord(const T& record) {
  auto text = base::ToJSON(record);
  if (!text) return fail(1, text.error().Message());
  return printOpsJSON(out(), *text);
}

// One call of the daemon's update routes, decoded as T.
template <class T>
base::Result<T> callServer(const opsHTTPClient& client, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body) {
  T record;
  MOLVEK_RETURN_IF_ERROR(client.doJSON(base::Background(), method, path, body,
                                       [&](std::string_view text) { return base::FromJSON(text, record); }));
  return record;
}

// Runs the subcommand against the server when one is named, else on a manager of its own.
template <class T>
std::optional<T> carryOut(const runtimeLaunchConfig& cfg, const parsedOpsArgs& parsed,
                          std::chrono::milliseconds timeout, std::string_view method, std::string_view path,
                          const std::optional<std::string>& body, const std::string& feed, const std::string& channel,
                          const std::function<base::Result<T>(selfupdate::Manager&)>& offline, bool& remote,
                          int& code) {
  const opsHTTPClient client = newOpsHTTPClientWithTimeout(parsed.Get("server"), parsed.Get("token"), timeout);
  remote = !client.baseURL.empty();
  base::Result<T> r = [&]() -> base::Result<T> {
    if (remote) return callServer<T>(client, method, path, body);
    auto m = newOfflineUpdateManager(resolveOpsDataDir(cfg, parsed), feed, channel);
    if (!m) return base::Unexpected(m.error());
    return offline(**m);
  }();
  if (!r) {
    code = fail(1, r.error().Message());
    return std::nullopt;
  }
  return std::move(*r);
}

// An http or https address with a host, without blanks or control characters.
bool validFeedURL(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = base::ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view host = url.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  // Credentials belong in the authorization header setting, not in a URL that is shown.
  if (host.find('@') != std::string_view::npos) return false;
  if (host.starts_with('[')) return host.find(']') != std::string_view::npos && host.find(']') > 1;
  return !host.substr(0, host.find(':')).empty();
}

std::optional<std::int64_t> parseInterval(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.starts_with('+')) raw.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (raw.empty() || ec != std::errc{} || end != raw.data() + raw.size()) return std::nullopt;
  return n;
}

}  // namespace

base::Result<std::unique_ptr<selfupdate::Manager>> newOfflineUpdateManager(const std::string& data_dir,
                                                                           const std::string& feed_url,
                                                                           const std::string& channel) {
  auto loaded = config::StoreForDataDir(data_dir).LoadIfExists();
  if (!loaded) return base::Unexpected(base::Errorf("load config.toml: %w", loaded.error()));
  config::AutoUpdateConfig au = config::ResolveAutoUpdateConfig(loaded->Config.AutoUpdate);
  if (const std::string_view feed = base::TrimSpace(feed_url); !feed.empty()) au.FeedURL = std::string(feed);
  if (const std::string_view ch = base::TrimSpace(channel); !ch.empty()) {
    auto normal = config::NormalizeAutoUpdateChannel(ch);
    if (!normal) return base::Unexpected(normal.error());
    au.Channel = *normal;
  }
  return selfupdate::NewManager({.CurrentVersion = std::string(coreVersion), .DataDir = data_dir, .Config = au});
}

void printUpdateUsage(logging::Writer& w) {
  writeTo(w,
          "Usage: molvek update <status|check|apply|rollback|config> [options]\n"
          "\n"
          "Subcommands:\n"
          "  status    Show current version, auto-update config, writability and last state\n"
          "  check     Check remote feed for a newer version\n"
          "  apply     Download, verify SHA-256, smoke-test and atomically apply update\n"
          "  rollback  Restore the previous binary from molvek.prev\n"
          "  config    Configure [auto_update] in config.toml (--enable|--disable --interval --channel --feed-url)\n"
          "\n"
          "Common options:\n"
          "  --data-dir <dir>    Local data directory override (offline mode)\n"
          "  --server <url>      Operate against a running molvek serve-http daemon\n"
          "  --token <token>     Bearer token for --server (falls back to MOLVEK_HTTP_TOKEN)\n"
          "  --json              Emit machine-readable JSON output\n");
}

int runUpdateCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  static constexpr opsSubcommand kSubcommands[] = {{"status", &runUpdateStatusCLI},
                                                   {"check", &runUpdateCheckCLI},
                                                   {"apply", &runUpdateApplyCLI},
                                                   {"rollback", &runUpdateRollbackCLI},
                                                   {"config", &runUpdateConfigCLI}};
  return dispatchOpsSubcommands("update", cfg, args, &printUpdateUsage, kSubcommands);
}

int runUpdateStatusCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"server", "token", "data-dir"}, {"json"}, false, kStatusUsage, code);
  if (!parsed) return code;
  bool remote = false;
  auto s = carryOut<selfupdate::StatusSnapshot>(
      cfg, *parsed, 30s, "GET", "/v1/system/update/status", std::nullopt, "", "",
      [](selfupdate::Manager& m) -> base::Result<selfupdate::StatusSnapshot> { return m.Status(); }, remote, code);
  if (!s) return code;
  if (parsed->Bool("json")) return printRecord(*s);
  std::string text = base::Sprintf("Version:      %s\n", shown(s->current_version)) +
                     base::Sprintf("Auto-Update:  enabled=%t interval=%dm channel=%s\n", s->config.Enabled,
                                   s->config.IntervalMinutes, shown(s->config.Channel)) +
                     base::Sprintf("Feed URL:     %s\n", shown(selfupdate::RedactURLCredentials(s->config.FeedURL))) +
                     base::Sprintf("Binary Path:  %s (writable=%t)\n", shown(s->binary_path), s->writable);
  if (!s->available_version.empty()) text += base::Sprintf("Available:    %s\n", shown(s->available_version));
  if (s->state) {
    text += base::Sprintf("Last State:   %s (%s -> %s at %s)\n", shown(s->state->status),
                          shown(s->state->previous_version), shown(s->state->target_version),
                          shown(s->state->applied_at));
  }
  writeTo(out(), text);
  return 0;
}

int runUpdateCheckCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed =
      startOpsSubcommand(args, {"server", "token", "data-dir", "feed-url", "channel"}, {"json"}, false, kCheckUsage, code);
  if (!parsed) return code;
  std::string feed, channel;
  if (!feedOverrides(*parsed, feed, channel, code)) return code;
  auto body = base::ToJSON(selfupdate::ApplyOptions{.feed_url = feed, .channel = channel});
  bool remote = false;
  auto r = carryOut<selfupdate::CheckResult>(
      cfg, *parsed, 30s, "POST", "/v1/system/update/check", body.value_or("{}"), feed, channel,
      [&](selfupdate::Manager& m) { return m.CheckWithOptions(base::Background(), {.FeedURL = feed, .Channel = channel}); },
      remote, code);
  if (!r) return code;
  if (parsed->Bool("json")) return printRecord(*r);
  if (r->update_available) {
    std::string text =
        base::Sprintf("Update available: %s -> %s\n", shown(r->current_version), shown(r->latest_version));
    if (r->manifest) {
      text += base::Sprintf("  URL:    %s\n  SHA256: %s\n", shown(r->manifest->url), shown(r->manifest->sha256));
    }
    writeTo(out(), text);
  } else {
    writeTo(out(), base::Sprintf("Up to date: %s (latest=%s)\n", shown(r->current_version), shown(r->latest_version)));
  }
  return 0;
}

int runUpdateApplyCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"server", "token", "data-dir", "feed-url", "channel"},
                                   {"force", "no-restart", "json"}, false, kApplyUsage, code);
  if (!parsed) return code;
  std::string feed, channel;
  if (!feedOverrides(*parsed, feed, channel, code)) return code;
  const selfupdate::ApplyOptions options{
      .force = parsed->Bool("force"), .feed_url = feed, .channel = channel, .no_restart = parsed->Bool("no-restart")};
  auto body = base::ToJSON(options);
  bool remote = false;
  auto r = carryOut<selfupdate::ApplyResult>(
      cfg, *parsed, 300s, "POST", "/v1/system/update/apply", body.value_or("{}"), feed, channel,
      [&](selfupdate::Manager& m) {
        // This process is not the service: it never restarts anything.
        selfupdate::ApplyOptions offline = options;
        offline.no_restart = true;
        return m.Apply(base::Background(), offline);
      },
      remote, code);
  if (!r) return code;
  if (parsed->Bool("json")) return printRecord(*r);
  if (r->already_up_to_date) {
    writeTo(out(), base::Sprintf("Already up to date (%s).\n", shown(r->previous_version)));
    return 0;
  }
  std::string text = base::Sprintf("Updated %s -> %s (%s)\n", shown(r->previous_version), shown(r->target_version),
                                   shown(r->binary_path));
  if (r->restarting) {
    text += kDrainingLine;
  } else if (!remote) {
    text += "Note: restart your running molvek service (`molvek service restart`) to activate the new binary.\n";
  }
  writeTo(out(), text);
  return 0;
}

int runUpdateRollbackCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"server", "token", "data-dir"}, {"json"}, false, kRollbackUsage, code);
  if (!parsed) return code;
  bool remote = false;
  auto r = carryOut<selfupdate::RollbackResult>(
      cfg, *parsed, 30s, "POST", "/v1/system/update/rollback", std::nullopt, "", "",
      [](selfupdate::Manager& m) { return m.Rollback(base::Background()); }, remote, code);
  if (!r) return code;
  if (parsed->Bool("json")) return printRecord(*r);
  std::string text =
      base::Sprintf("Rolled back %s -> %s (%s)\n", shown(r->previous_version), shown(r->restored_version),
                    shown(r->binary_path));
  if (r->restarting) text += kDrainingLine;
  writeTo(out(), text);
  return 0;
}

int runUpdateConfigCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"interval", "channel", "feed-url", "auth-header", "data-dir"},
                                   {"enable", "disable", "json"}, false, kConfigUsage, code);
  if (!parsed) return code;
  const auto given = [&](std::string_view name) { return parsed->flags.contains(name); };
  const bool enable = parsed->Bool("enable");
  const bool disable = parsed->Bool("disable");
  if (enable && disable) return fail(2, "--enable and --disable cannot be used together");
  std::optional<std::int64_t> interval;
  if (given("interval")) {
    interval = parseInterval(parsed->Get("interval"));
    if (!interval || *interval < kMinInterval) {
      return fail(2, base::Sprintf("--interval must be an integer >= %d", kMinInterval));
    }
  }
  std::optional<std::string> channel;
  if (given("channel")) {
    auto normal = config::NormalizeAutoUpdateChannel(parsed->Get("channel"));
    if (!normal) return fail(2, normal.error().Message());
    channel = *normal;
  }
  std::optional<std::string> feed;
  if (given("feed-url")) {
    const std::string raw = parsed->Get("feed-url");
    std::string trimmed(base::TrimSpace(raw));
    if (!validFeedURL(trimmed)) {
      return fail(2, base::Sprintf("invalid --feed-url %q: expected http(s) URL", selfupdate::RedactURLCredentials(raw)));
    }
    while (trimmed.ends_with('/')) trimmed.pop_back();
    feed = trimmed;
  }
  std::optional<std::string> header;
  if (given("auth-header")) header = std::string(base::TrimSpace(parsed->Get("auth-header")));

  const std::string data_dir = resolveOpsDataDir(cfg, *parsed);
  const config::Store store = config::StoreForDataDir(data_dir);
  // With no change asked for nothing is written: the settings as they stand are shown.
  const bool changes = enable || disable || interval || channel || feed || header;
  config::AutoUpdateConfig settings;
  if (changes) {
    auto saved = config::SetAutoUpdateConfig(store, [&](config::AutoUpdateConfig& au) {
      if (enable) au.Enabled = true;
      if (disable) au.Enabled = false;
      if (interval) au.IntervalMinutes = *interval;
      if (channel) au.Channel = *channel;
      if (feed) au.FeedURL = *feed;
      if (header) au.AuthHeader = *header;
    });
    if (!saved) {
      writeTo(err(), base::Sprintf("error: save config: %v\n", saved.error()));
      return 1;
    }
    settings = *saved;
  } else {
    auto loaded = store.LoadIfExists();
    if (!loaded) {
      writeTo(err(), base::Sprintf("error: load config: %v\n", loaded.error()));
      return 1;
    }
    settings = config::AutoUpdateConfigOf(loaded->Exists ? &loaded->Config : nullptr);
  }
  config::AutoUpdateConfig stored = config::Sanitized(settings);
  stored.FeedURL = selfupdate::RedactURLCredentials(stored.FeedURL);
  if (parsed->Bool("json")) return printRecord(updateConfigOutput{stored, store.Path()});
  writeTo(out(), (changes ? base::Sprintf("Saved [auto_update] to %s\n", shown(store.Path()))
                           : base::Sprintf("[auto_update] in %s (nothing changed)\n", shown(store.Path()))) +
                     base::Sprintf("  enabled:          %t\n", stored.Enabled) +
                     base::Sprintf("  interval_minutes: %d\n", stored.IntervalMinutes) +
                     base::Sprintf("  channel:          %s\n", stored.Channel) +
                     base::Sprintf("  feed_url:         %s\n", shown(stored.FeedURL)));
  return 0;
}

}  // namespace molvek::cli
