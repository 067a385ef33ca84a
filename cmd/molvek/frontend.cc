/*
 * Turns command-line arguments into a launch configuration and brings up the services a run needs:
 * logging, the lock, the engine and its memory store. Failures of parsing or locking come back as
 * exit codes, while trouble with the cron or memory store is a warning and start-up goes on. Two
 * helper classes each run a thread that polls a descriptor beside a stop pipe: one cancels a
 * context on SIGINT or SIGTERM, the other calls back when an input stream ends. Their destructors
 * write to the stop pipe and join the thread before closing the pipes.
 */
#include "cmd/molvek/frontend.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/auth/manager.h"
#include "internal/config/resolvers.h"
#include "internal/engine/wiring/memory_startup.h"
#include "internal/config/store.h"
#include "internal/config/toml_file.h"
#include "internal/logging/writer.h"

namespace molvek::cli {
namespace {

std::string FlagDefaults(std::string_view command, std::span<const FlagSpec> specs) {
  std::string out = base::Sprintf("Usage: molvek %s [options]\n\nOptions:\n", command);
  for (const FlagSpec& f : specs) {
    out += base::Sprintf("  --%s%s\n    \t%s\n", f.name, f.boolean ? "" : " string", f.help);
  }
  return out;
}

}  // namespace

// Returns nullopt when the command may go on, otherwise the exit code to end with. Values are
// stored as parsing proceeds, so out may be partly filled when a later argument fails.
std::optional<int> ParseFlags(std::string_view command, std::span<const FlagSpec> specs,
                              const std::vector<std::string>& args, ParsedFlags& out) {
  // A fault is said on standard error with the usage and exit 2; asked-for help is standard
  // output and 0.
  auto fail = [&](std::string message) -> std::optional<int> {
    writeStderr(message + FlagDefaults(command, specs));
    return 2;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or a word without a dash ends the flags and is then refused below as an
    // unexpected argument.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One dash or two mean the same: "-mode=x" and "--mode=x" both leave "mode=x". A third dash or
    // an empty name is a syntax error.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(base::Sprintf("bad flag syntax: %s\n", a));
    std::string_view name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    // Checked before the lookup, so help works without being listed in specs.
    if (name == "help" || name == "h") {
      writeStdout(FlagDefaults(command, specs));
      return 0;
    }
    const FlagSpec* spec = nullptr;
    for (const FlagSpec& f : specs) {
      if (f.name == name) spec = &f;
    }
    if (spec == nullptr) return fail(base::Sprintf("flag provided but not defined: -%s\n", name));
    // A boolean takes a value only through "=". In "--flag false" the flag becomes true and
    // "false" is left over as an unexpected argument.
    if (spec->boolean) {
      std::string v = value.value_or("true");
      const std::string lv = base::ToLower(v);
      if (lv != "true" && lv != "false" && lv != "1" && lv != "0" && lv != "t" && lv != "f") {
        return fail(base::Sprintf("invalid boolean value %q for -%s: parse error\n", v, name));
      }
      out.values[std::string(name)] = (lv == "true" || lv == "1" || lv == "t") ? "true" : "false";
      continue;
    }
    // "--name=" holds an empty value and does not reach this branch. Without "=", the next
    // argument is taken whole, even if it starts with a dash.
    if (!value) {
      if (i + 1 >= args.size()) return fail(base::Sprintf("flag needs an argument: -%s\n", name));
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    out.values[std::string(name)] = *value;
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!out.rest.empty()) return fail(base::Sprintf("error: unexpected argument %q\n", out.rest.front()));
  return std::nullopt;
}

base::Result<std::shared_ptr<logging::Logger>> initRuntimeLogging(const runtimeLaunchConfig& cfg,
                                                                  std::string_view level_opt,
                                                                  std::string_view file_opt) {
  const bool local = cfg.Mode == engine::kModeLocal;
  // Stays empty outside local mode, and also when the configuration is absent or fails to load; a
  // failed load does not stop logging from starting.
  std::optional<config::LoggingConfig> section;
  if (local) {
    // Read as every command reads the configuration: beneath the held data folder, its own
    // links followed, another user's file or link refused.
    if (auto loaded = config::StoreForDataDir(cfg.DataDir).LoadIfExists(); loaded && loaded->Exists) {
      section = loaded->Config.Logging;
    }
  }
  config::LoggingConfig resolved = config::ResolveLoggingConfig(section, cfg.DataDir);
  // Outside local mode a log file is used only if the environment or the option names one; the
  // resolved path is dropped otherwise.
  if (!local && base::TrimSpace(Getenv("MOLVEK_LOG_FILE")).empty() && base::TrimSpace(file_opt).empty()) {
    resolved.File.clear();
  }
  // The options are applied after the resolved settings and so override them. A level that cannot
  // be normalized ends the call with its error.
  if (!base::TrimSpace(level_opt).empty()) {
    MOLVEK_ASSIGN_OR_RETURN(resolved.Level, config::NormalizeLogLevel(level_opt));
  }
  if (const std::string f(base::TrimSpace(file_opt)); !f.empty()) {
    resolved.File = config::IsLogFileDisabled(f) ? std::string() : f;
  }
  // The limits are 64-bit in the configuration but int in the logger, so 3000000000 becomes
  // 2147483647 instead of wrapping.
  auto as_int = [](std::int64_t v) { return static_cast<int>(std::min<std::int64_t>(v, INT_MAX)); };
  return logging::Init({.Level = resolved.Level,
                        .File = resolved.File,
                        .MaxSizeMB = as_int(resolved.MaxSizeMB),
                        .MaxBackups = as_int(resolved.MaxBackups)});
}

SignalContext::SignalContext() {
  int p[2];
  // The signal pipe is non-blocking so that a write from the handler cannot hang when the pipe is
  // full.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
  sig_r_ = p[0];
  sig_w_.store(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  stop_r_ = p[0];
  stop_w_ = p[1];
  // The context must exist before the handlers and the watcher, because the watcher calls cancel_.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  struct sigaction sa {};
  sa.sa_handler = &SignalContext::OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  // Cancels at most once. After the first signal the thread ends, and further signals only add
  // bytes to the pipe while the handlers stay installed.
  watcher_ = std::jthread([this] {
    pollfd fds[2] = {{sig_r_, POLLIN, 0}, {stop_r_, POLLIN, 0}};
    for (;;) {
      // SA_RESTART does not restart poll, so a signal taken on this thread lands here and the loop
      // polls again.
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        cancel_(base::Error("interrupted by signal"));
        return;
      }
    }
  });
}
SignalContext::~SignalContext() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  if (stop_w_ >= 0) {
    const char b = 1;
    (void)!::write(stop_w_, &b, 1);
  }
  if (watcher_.joinable()) watcher_.join();
  // Cleared before the descriptor is closed, so a later OnSignal finds -1 and does not write to a
  // number that may have been reused.
  const int w = sig_w_.exchange(-1);
  for (int fd : {sig_r_, w, stop_r_, stop_w_}) {
    if (fd >= 0) ::close(fd);
  }
}
// Runs as a signal handler, so it keeps to an atomic load and write; the cancelling, which is not
// fit for a handler, is left to the watcher thread.
void SignalContext::OnSignal(int) {
  const int fd = sig_w_.load();
  if (fd >= 0) {
    const char b = 1;
    (void)!::write(fd, &b, 1);
  }
}

// Flags given after the command override the leading ones. The given markers let claimLaunch tell
// a chosen value from a default.
std::expected<runtimeLaunchConfig, int> launchFromFlags(const ParsedFlags& flags, const LeadingFlags& leading) {
  std::string mode = leading.Mode;
  bool mode_given = leading.ModeGiven;
  std::string data_dir = leading.DataDir;
  bool data_dir_given = leading.DataDirGiven;
  if (flags.Has("mode")) mode = flags.Get("mode"), mode_given = true;
  if (flags.Has("data-dir")) data_dir = flags.Get("data-dir"), data_dir_given = true;
  // Claimed before the lock or the log is written into it.
  return claimLaunch(mode, mode_given, data_dir, data_dir_given, /*create=*/true);
}

// On success out owns the lock and nullopt is returned; on failure out is untouched and the result
// is the exit code.
std::optional<int> takeLock(const std::string& path, lockfile::Handle& out) {
  auto held = lockfile::Acquire(path);
  if (!held) {
    writeStderr(held.error().FormatStderrLine() + "\n");
    return held.error().ExitCode;
  }
  out = std::move(*held);
  return std::nullopt;
}

std::unique_ptr<engine::Engine> buildEngine(const runtimeLaunchConfig& cfg) {
  auto eng = engine::New({.Version = std::string(coreVersion),
                          .Mode = cfg.Mode,
                          .DataDir = cfg.DataDir,
                          .Headless = base::IsTruthy(Getenv("QUENLO_HEADLESS")),
                          .ServerHeadless = cfg.ServerHeadless,
                          .DefaultWorkspace = cfg.DefaultWorkspace});
  if (auto st = eng->ConfigureDefaultCronDir(); !st) {
    writeStderr(base::Sprintf("[quenlo] default cron store init warning: %v\n", st.error()));
  }
  return eng;
}

// The store is set up only for an authenticated user, but the sync ticker starts either way.
void startMemory(engine::Engine& eng, const base::Context& ctx) {
  if (eng.AuthManager() && eng.AuthManager()->IsAuthenticated()) {
    if (auto st = engine::ConfigureDefaultMemoryDir(eng); !st) {
      writeStderr(base::Sprintf("[quenlo] warning: memory store: %v\n", st.error()));
    }
  }
  engine::StartMemorySyncTicker(eng, ctx);
}

// Reads and discards everything on fd, so nothing else should read from it. on_end runs on the
// reader thread, once, at end of input or on a read or poll error, and not when the destructor
// stops it.
StdinWatchdog::StdinWatchdog(int fd, std::function<void()> on_end) {
  if (fd < 0 || !on_end) return;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  stop_r_ = p[0];
  stop_w_ = p[1];
  reader_ = std::jthread([this, fd, on_end = std::move(on_end)] {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_r_, POLLIN, 0}};
    char buf[4096];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Stop is tested first, so a shutdown that coincides with end of input does not call on_end.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
    on_end();
  });
}

StdinWatchdog::~StdinWatchdog() {
  if (stop_w_ >= 0) {
    const char b = 1;
    (void)!::write(stop_w_, &b, 1);
  }
  // Waits for a running on_end to return, so that callback must not destroy this object. The
  // watched fd itself is left open for its owner.
  if (reader_.joinable()) reader_.join();
  for (int fd : {stop_r_, stop_w_}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace molvek::cli
