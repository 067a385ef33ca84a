// `molvek stdio`: the lock, the runtime log, the engine and the stdio loop until the end of
// input or SIGINT/SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>

#include "cmd/molvek/cli.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/resolvers.h"
#include "internal/config/store.h"
#include "internal/config/toml_file.h"
#include "internal/engine/engine.h"
#include "internal/lockfile/lockfile.h"
#include "internal/logging/logger.h"
#include "internal/transport/stdio/server.h"

namespace molvek::cli {
namespace {

// One option of a front end's command line.
struct FlagSpec {
  std::string_view name;
  bool boolean;
  std::string_view help;
};

constexpr FlagSpec kStdioFlags[] = {
    {"mode", false, "runtime execution mode (local|stateless)"},
    {"data-dir", false, "optional local root data directory override"},
    {"lock-file", false, "optional stdio lock file path"},
    {"http-addr", false, "optional concurrent HTTP/SSE listen address (overrides MOLVEK_HTTP_ADDR)"},
    {"http-token", false, "optional HTTP/SSE bearer token (overrides MOLVEK_HTTP_TOKEN)"},
    {"http-channel", false, "optional runtime channel label (overrides MOLVEK_HTTP_CHANNEL)"},
    {"http-fallback", true, "fallback to 127.0.0.1:0 if http-addr is occupied (overrides MOLVEK_HTTP_FALLBACK)"},
    {"log-level", false, "structured log level: debug|info|warn|error (overrides MOLVEK_LOG_LEVEL)"},
    {"log-file", false, "rotating log file path or none/off (overrides MOLVEK_LOG_FILE)"},
};

struct ParsedFlags {
  std::map<std::string, std::string, std::less<>> values;  // the options that stood on the line
  std::vector<std::string> rest;
  bool Has(std::string_view n) const { return values.find(n) != values.end(); }
  std::string Get(std::string_view n) const {
    auto it = values.find(n);
    return it == values.end() ? std::string() : it->second;
  }
};

void PrintFlagDefaults(std::string_view command) {
  std::string out = base::Sprintf("Usage of %s:\n", command);
  for (const FlagSpec& f : kStdioFlags) {
    out += base::Sprintf("  -%s%s\n    \t%s\n", f.name, f.boolean ? "" : " string", f.help);
  }
  writeStderr(out);
}

// Options with one or two dashes, a value after "=" or as the next argument, a boolean alone
// meaning true; parsing stops at the first argument that is not an option or after "--".
// A failure or a help request is reported here; false then.
bool ParseFlags(std::string_view command, const std::vector<std::string>& args, ParsedFlags& out) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      writeStderr(base::Sprintf("bad flag syntax: %s\n", a));
      PrintFlagDefaults(command);
      return false;
    }
    std::string_view name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    if (name == "help" || name == "h") {
      PrintFlagDefaults(command);
      return false;
    }
    const FlagSpec* spec = nullptr;
    for (const FlagSpec& f : kStdioFlags) {
      if (f.name == name) spec = &f;
    }
    if (spec == nullptr) {
      writeStderr(base::Sprintf("flag provided but not defined: -%s\n", name));
      PrintFlagDefaults(command);
      return false;
    }
    if (spec->boolean) {
      std::string v = value.value_or("true");
      const std::string lv = base::ToLower(v);
      if (lv != "true" && lv != "false" && lv != "1" && lv != "0" && lv != "t" && lv != "f") {
        writeStderr(base::Sprintf("invalid boolean value %q for -%s: parse error\n", v, name));
        PrintFlagDefaults(command);
        return false;
      }
      out.values[std::string(name)] = (lv == "true" || lv == "1" || lv == "t") ? "true" : "false";
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        writeStderr(base::Sprintf("flag needs an argument: -%s\n", name));
        PrintFlagDefaults(command);
        return false;
      }
      value = args[++i];
    }
    out.values[std::string(name)] = *value;
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

// The runtime log: the configuration file's logging section (local mode only) under the
// environment, then the command line's options.
base::Result<std::shared_ptr<logging::Logger>> initRuntimeLogging(const runtimeLaunchConfig& cfg,
                                                                  std::string_view level_opt,
                                                                  std::string_view file_opt) {
  const bool local = cfg.Mode == engine::kModeLocal;
  std::optional<config::LoggingConfig> section;
  if (local) {
    const std::string config_path = cfg.DataDir.empty() ? config::DefaultConfigPath()
                                                        : base::Join(cfg.DataDir, "config.toml");
    if (auto bytes = base::ReadFile(config_path, 16 << 20)) {
      if (auto app = config::DecodeAppConfigTOML(*bytes)) section = app->Logging;
    }
  }
  config::LoggingConfig resolved = config::ResolveLoggingConfig(section, cfg.DataDir);
  if (!local && base::TrimSpace(Getenv("MOLVEK_LOG_FILE")).empty() && base::TrimSpace(file_opt).empty()) {
    resolved.File.clear();
  }
  if (!base::TrimSpace(level_opt).empty()) {
    MOLVEK_ASSIGN_OR_RETURN(resolved.Level, config::NormalizeLogLevel(level_opt));
  }
  if (const std::string f(base::TrimSpace(file_opt)); !f.empty()) {
    resolved.File = config::IsLogFileDisabled(f) ? std::string() : f;
  }
  auto as_int = [](std::int64_t v) { return static_cast<int>(std::min<std::int64_t>(v, INT_MAX)); };
  return logging::Init({.Level = resolved.Level,
                        .File = resolved.File,
                        .MaxSizeMB = as_int(resolved.MaxSizeMB),
                        .MaxBackups = as_int(resolved.MaxBackups)});
}

// A context cancelled by SIGINT or SIGTERM while it lives; the previous handling comes back
// when it goes.
class SignalContext {
 public:
  SignalContext() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    sig_r_ = p[0];
    sig_w_.store(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    stop_r_ = p[0];
    stop_w_ = p[1];
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    struct sigaction sa {};
    sa.sa_handler = &SignalContext::OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    watcher_ = std::jthread([this] {
      pollfd fds[2] = {{sig_r_, POLLIN, 0}, {stop_r_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          cancel_(base::Error("interrupted by signal"));
          return;
        }
      }
    });
  }
  ~SignalContext() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    if (stop_w_ >= 0) {
      const char b = 1;
      (void)!::write(stop_w_, &b, 1);
    }
    if (watcher_.joinable()) watcher_.join();
    const int w = sig_w_.exchange(-1);
    for (int fd : {sig_r_, w, stop_r_, stop_w_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  static void OnSignal(int) {
    const int fd = sig_w_.load();
    if (fd >= 0) {
      const char b = 1;
      (void)!::write(fd, &b, 1);
    }
  }
  static inline std::atomic<int> sig_w_{-1};
  int sig_r_ = -1;
  int stop_r_ = -1;
  int stop_w_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::jthread watcher_;
};

}  // namespace

int runStdio(const std::vector<std::string>& args, const LeadingFlags& leading) {
  ParsedFlags flags;
  if (!ParseFlags("stdio", args, flags)) return 2;
  if (!flags.rest.empty()) {
    writeStderr(base::Sprintf("error: unexpected argument %q\n", flags.rest.front()));
    return 2;
  }
  std::string http_addr(base::TrimSpace(Getenv("MOLVEK_HTTP_ADDR")));
  if (flags.Has("http-addr")) http_addr = std::string(base::TrimSpace(flags.Get("http-addr")));

  std::string mode = leading.Mode;
  bool mode_given = leading.ModeGiven;
  std::string data_dir = leading.DataDir;
  bool data_dir_given = leading.DataDirGiven;
  if (flags.Has("mode")) mode = flags.Get("mode"), mode_given = true;
  if (flags.Has("data-dir")) data_dir = flags.Get("data-dir"), data_dir_given = true;
  auto cfg = resolveRuntimeLaunchConfig(mode, mode_given, data_dir, data_dir_given);
  if (!cfg) {
    writeStderr(base::Sprintf("error: %v\n", cfg.error()));
    return 2;
  }
  const bool local = cfg->Mode == engine::kModeLocal;

  // The single-instance lock: the option, the variable, the data directory's, the default.
  std::optional<std::string> lock_path;
  if (flags.Has("lock-file")) {
    lock_path = flags.Get("lock-file");
  } else if (!Getenv("MOLVEK_LOCK_FILE").empty()) {
    lock_path = Getenv("MOLVEK_LOCK_FILE");
  } else if (local) {
    lock_path = cfg->DataDir.empty() ? lockfile::DefaultLockPath() : base::Join(cfg->DataDir, "molvek.lock");
  }
  lockfile::Handle lock;
  if (lock_path) {
    if (auto dir = base::Dir(*lock_path); !dir.empty()) (void)base::MkdirAll(dir, 0755);
    auto held = lockfile::Acquire(*lock_path);
    if (!held) {
      writeStderr(held.error().FormatStderrLine() + "\n");
      return held.error().ExitCode;
    }
    lock = std::move(*held);
  }

  auto logger = initRuntimeLogging(*cfg, flags.Get("log-level"), flags.Get("log-file"));
  if (!logger) {
    writeStderr(base::Sprintf("error: %v\n", logger.error()));
    return 2;
  }

  auto eng = engine::New({.Version = std::string(coreVersion),
                          .Mode = cfg->Mode,
                          .DataDir = cfg->DataDir,
                          .Headless = parseTruthyEnv(Getenv("QUENLO_HEADLESS")),
                          .ServerHeadless = cfg->ServerHeadless,
                          .DefaultWorkspace = cfg->DefaultWorkspace});

  writeStderr(base::Sprintf("[quenlo] stdio active (version=%s mode=%s)\n", coreVersion, cfg->Mode));
  (*logger)->Info("runtime.started", "component", "runtime", "transport", "stdio", "version", coreVersion, "mode",
                  cfg->Mode, "data_dir", cfg->DataDir, "log_file", (*logger)->FilePath(), "log_level",
                  base::ToLower(logging::LevelString((*logger)->level())));

  int code = 0;
  {
    SignalContext sig;
    if (!http_addr.empty()) {
      // The HTTP front end beside the loop arrives with its own issue; until then the loop
      // serves alone, as it does when the listener cannot start.
      writeStderr(base::Sprintf("[quenlo] http startup failed addr=%s err=%v\n", http_addr,
                           base::Error("HTTP server not available in this build")));
    }
    auto st = transport::stdio::Serve(sig.ctx(), {.Engine = eng.get()});
    if (!st) {
      writeStderr(base::Sprintf("[quenlo] stdio server error: %v\n", st.error()));
      code = 1;
    }
  }
  if (transport::stdio::RequestsAbandoned()) {
    // A request the loop gave up on may still be inside the engine: the process ends now,
    // with the engine alive and without running the destructors of what such a request uses.
    (void)eng.release();
    (void)logging::Close();
    (void)lock.Release();
    std::_Exit(code);
  }
  eng.reset();
  (void)logging::Close();
  (void)lock.Release();
  return code;
}

}  // namespace molvek::cli
