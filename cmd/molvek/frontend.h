// What the long-running front ends share: their option parser, the runtime log, the signal
// context, the standard-input watchdog and the engine they build.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/molvek/cli.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/lockfile/lockfile.h"
#include "internal/logging/logger.h"

namespace molvek::cli {

// One option of a front end's command line.
struct FlagSpec {
  std::string_view name;
  bool boolean;
  std::string_view help;
};

// The options both front ends have.
inline constexpr FlagSpec kModeFlag{"mode", false, "runtime execution mode (local|stateless)"};
inline constexpr FlagSpec kDataDirFlag{"data-dir", false, "optional local root data directory override"};
inline constexpr FlagSpec kLogLevelFlag{"log-level", false,
                                        "structured log level: debug|info|warn|error (overrides MOLVEK_LOG_LEVEL)"};
inline constexpr FlagSpec kLogFileFlag{"log-file", false,
                                       "rotating log file path or none/off (overrides MOLVEK_LOG_FILE)"};

struct ParsedFlags {
  std::map<std::string, std::string, std::less<>> values;  // the options that stood on the line
  std::vector<std::string> rest;
  bool Has(std::string_view n) const { return values.find(n) != values.end(); }
  std::string Get(std::string_view n) const {
    auto it = values.find(n);
    return it == values.end() ? std::string() : it->second;
  }
};

// Options with one or two dashes, a value after "=" or as the next argument, a boolean alone
// meaning true; none of these commands takes words, so one that follows the options, or "--",
// is an error. A help request prints the usage on standard output and gives 0; a fault is said
// with the usage on standard error and gives 2; nullopt when the command should run.
std::optional<int> ParseFlags(std::string_view command, std::span<const FlagSpec> specs,
                              const std::vector<std::string>& args, ParsedFlags& out);

// The launch configuration from the leading options, replaced by the subcommand's own mode
// and data-dir options when they stand on the line, its data folder claimed (claimDataFolder);
// the error is printed here and its exit code returned (2 a bad option, 1 a refused folder).
std::expected<runtimeLaunchConfig, int> launchFromFlags(const ParsedFlags& flags, const LeadingFlags& leading);

// Takes the single-instance lock on path into out (creating its folder); on failure prints the
// start-up error line and returns the exit code (41 held, 42 not creatable).
std::optional<int> takeLock(const std::string& path, lockfile::Handle& out);

// The runtime log: the configuration file's logging section (local mode only) under the
// environment, then the command line's options.
base::Result<std::shared_ptr<logging::Logger>> initRuntimeLogging(const runtimeLaunchConfig& cfg,
                                                                  std::string_view level_opt,
                                                                  std::string_view file_opt);

// The engine of a long-running front end.
std::unique_ptr<engine::Engine> buildEngine(const runtimeLaunchConfig& cfg);

// When signed in, binds memory to the account's folder (a failure is printed as a warning);
// then starts the memory sync ticker until ctx ends.
void startMemory(engine::Engine& eng, const base::Context& ctx);

// The stdio loop on eng (which it closes) and, with an address, an HTTP server on the same
// engine beside it, stopped after the loop; the HTTP server's failures are only warnings.
base::Status serveStdioWithHTTP(const base::Context& ctx, engine::Engine* eng, const httpLaunchConfig& http);

// A context cancelled by SIGINT or SIGTERM while it lives; later signals are absorbed until
// it goes, and the previous handling comes back then.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  static void OnSignal(int);
  static inline std::atomic<int> sig_w_{-1};
  int sig_r_ = -1;
  int stop_r_ = -1;
  int stop_w_ = -1;
  base::Context ctx_ = base::Background();
  base::CancelFunc cancel_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::jthread watcher_;
};

// Reads a descriptor to its end, discarding what it reads, and then calls on_end once (end of
// input or a read error). Stopped and joined when it goes, without calling on_end then.
class StdinWatchdog {
 public:
  StdinWatchdog(int fd, std::function<void()> on_end);
  ~StdinWatchdog();
  StdinWatchdog(const StdinWatchdog&) = delete;
  StdinWatchdog& operator=(const StdinWatchdog&) = delete;

 private:
  int stop_r_ = -1;
  int stop_w_ = -1;
  std::jthread reader_;
};

}  // namespace molvek::cli

namespace molvek::cli {

// The self-update restart of serve-http: the first request records the new executable, drains
// the engine's runs for the grace (the shutdown time-out, 15 s when that is 0) and stops the
// server; later requests return at once.
class restartController {
 public:
  restartController(engine::Engine* eng, std::chrono::nanoseconds shutdown_grace, base::CancelFunc stop_server);
  void Request(std::string_view binary_path);
  // The recorded executable; empty when no restart was requested.
  std::string Path() const;

 private:
  engine::Engine* eng_;
  std::chrono::nanoseconds grace_;
  base::CancelFunc stop_server_;
  mutable std::mutex mu_;
  std::string path_;
};

}  // namespace molvek::cli
