// `molvek serve-http`: one engine behind one HTTP server until a signal, the end of standard
// input (with --watch-stdin) or a self-update restart, which re-executes the new binary.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/frontend.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/shared_library.h"
#include "internal/base/strings.h"
#include "internal/browserbridge/service.h"
#include "internal/config/resolvers.h"
#include "internal/config/store.h"
#include "internal/lockfile/lockfile.h"
#include "internal/logging/writer.h"
#include "internal/selfupdate/manager.h"
#include "internal/transport/httpserver/hardening.h"
#include "internal/transport/httpserver/server.h"

// Turns flags and variables into a launch configuration, builds the engine, binds a listener and
// blocks in Serve until something asks for a stop. Two contexts carry the shutdown: stop_ctx is
// cancelled by a signal, the end of standard input or a restart, and the stopper thread then
// drains runs and chats before it cancels server_ctx, which ends Serve. A self-update goes through
// the same stop, but first leaves the new binary's path in restartController. Only after Serve has
// returned and the stopper has been joined does that path decide between a plain exit and a
// re-exec.
extern char** environ;

namespace molvek::cli {
namespace {

namespace hs = transport::httpserver;
using namespace std::chrono_literals;

// The second field marks a switch, which may stand on the line without a value. A variable named
// in a help text is read by runServeHTTP or its helpers when the option is absent, so a new option
// here does nothing until it is looked up there.
constexpr FlagSpec kServeFlags[] = {
    {"addr", false, "HTTP listen address (host:port)"},
    {"token", false,
     "optional HTTP/SSE bearer token (overrides MOLVEK_HTTP_TOKEN); without any token one is kept in the data "
     "directory's http-token file"},
    {"channel", false, "optional runtime channel label (overrides MOLVEK_HTTP_CHANNEL)"},
    {"fallback", true, "fallback to 127.0.0.1:0 if addr is occupied (overrides MOLVEK_HTTP_FALLBACK)"},
    {"watch-stdin", true, "shut down cleanly when stdin reaches EOF (overrides MOLVEK_WATCH_STDIN)"},
    {"lock-file", false, "optional lock file path (defaults to no stdio lock in HTTP mode)"},
    kModeFlag,
    kDataDirFlag,
    {"headless", true, "enable Linux/server unattended headless mode (overrides MOLVEK_SERVER_HEADLESS)"},
    {"sandbox-mode", false,
     "override sandbox mode: read-only|workspace-contained|workspace-write|danger-full-access (overrides "
     "MOLVEK_SANDBOX_MODE)"},
    {"approval-policy", false,
     "override approval policy: untrusted|on-request|never (overrides MOLVEK_APPROVAL_POLICY)"},
    {"default-workspace", false,
     "fallback workspace directory for bots/cron/runs (overrides MOLVEK_DEFAULT_WORKSPACE)"},
    {"enable-browser-bridge", true,
     "explicitly enable Chrome browser bridge in --headless mode (overrides MOLVEK_ENABLE_BROWSER_BRIDGE)"},
    kLogLevelFlag,
    kLogFileFlag,
};

// The hardening options come from the same list that runServeHTTP copies into hardeningFlags, so
// an option added to that list is parsed without a change here. Only a further switch would need
// the name test below extended.
std::vector<FlagSpec> serveFlagSpecs() {
  std::vector<FlagSpec> out(std::begin(kServeFlags), std::end(kServeFlags));
  // The one switch among them stands alone on the line ("--disable-auth").
  for (const hs::hardeningOption& o : hs::hardeningOptions()) out.push_back({o.Name, o.Name == "disable-auth", o.Help});
  return out;
}

// The process's argument list as it started, program name included.
std::vector<std::string> ownArgv() {
  std::vector<std::string> out;
  // The kernel's copy is used because args does not carry the program name. A failed read gives an
  // empty list.
  auto bytes = base::ReadFile("/proc/self/cmdline", 1 << 20);
  if (!bytes) return out;
  std::string_view rest = *bytes;
  // Each argument ends with a NUL, so "molvek\0serve-http\0" gives two entries and leaves rest
  // empty, with no blank third one. Two NULs in a row are an empty argument and are kept as one.
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    out.emplace_back(rest.substr(0, nul));
    // A last piece without its NUL has been added by now. Going on would compute npos + 1, which
    // wraps to 0, and the loop would add the same piece forever.
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace

// A grace of zero or less becomes 15 s here, while the stopper thread in runServeHTTP takes the
// same limit as it is and skips its wait for runs at zero.
restartController::restartController(engine::Engine* eng, std::chrono::nanoseconds shutdown_grace,
                                     base::CancelFunc stop_server)
    : eng_(eng), grace_(shutdown_grace > 0ns ? shutdown_grace : 15s), stop_server_(std::move(stop_server)) {}

// Blocks its caller while the runs drain, then triggers the server's stop. The path is stored
// before the stop, so runServeHTTP finds it once Serve has returned. The lock covers only the
// path, which keeps Path() and further requests from waiting on the drain.
void restartController::Request(std::string_view binary_path) {
  {
    std::lock_guard lock(mu_);
    // The first request wins: a later one returns at once, without waiting for the drain and
    // without replacing the path.
    if (!path_.empty()) return;
    path_ = std::string(binary_path);
  }
  logging::Default().Info("selfupdate.restart.draining", "component", "selfupdate", "binary_path", binary_path);
  writeStderr("[quenlo] self-update restart requested; draining active runs\n");
  const auto grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace_).count();
  // The context outlasts the grace handed to the engine by 3 s, so with 15 s the engine's own
  // limit comes first and the 18 s deadline is a backstop.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), grace_ + 3s);
  (void)eng_->DrainActiveRuns(ctx, "self_update", grace_ms);
  cancel();
  // The drain's result was dropped on purpose: the stop goes ahead even if some runs did not
  // finish in time.
  stop_server_();
}

// An empty result means that no restart was asked for; runServeHTTP then exits with 0.
std::string restartController::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

// Returns 2 for options or settings it refuses, 1 for a failure to listen, serve or re-exec, and 0
// after a clean stop; a successful re-exec does not return. Resources are taken in the order lock,
// log, engine, listener, threads, and the end of the function undoes the threads and the server by
// hand because they refer to each other.
int runServeHTTP(const std::vector<std::string>& args, const LeadingFlags& leading) {
  const std::vector<FlagSpec> specs = serveFlagSpecs();
  ParsedFlags flags;
  if (auto code = ParseFlags("serve-http", specs, args, flags)) return *code;
  hs::hardeningFlags hflags;
  // Each option carries a pointer to its member of hardeningFlags, so no name is spelled out here.
  for (const hs::hardeningOption& o : hs::hardeningOptions()) hflags.*(o.Field) = flags.Get(o.Name);

  // A text option on the line replaces its variable, even when empty.
  auto text = [&](std::string_view opt, const char* var) {
    return std::string(base::TrimSpace(flags.Has(opt) ? flags.Get(opt) : Getenv(var)));
  };
  auto boolean = [&](std::string_view opt, const char* var) {
    // Has comes first so that --fallback=false can switch off a truthy MOLVEK_HTTP_FALLBACK.
    return flags.Has(opt) ? flags.Get(opt) == "true" : base::IsTruthy(Getenv(var));
  };
  httpLaunchConfig http = httpLaunchConfigFromEnv();
  if (flags.Has("addr")) http.Addr = std::string(base::TrimSpace(flags.Get("addr")));
  // Port 0 lets the kernel choose a free port; the chosen one is read back from the listener
  // below.
  if (http.Addr.empty()) http.Addr = "127.0.0.1:0";
  http.Token = text("token", "MOLVEK_HTTP_TOKEN");
  http.Channel = text("channel", "MOLVEK_HTTP_CHANNEL");
  http.Fallback = boolean("fallback", "MOLVEK_HTTP_FALLBACK");
  const bool watch_stdin = boolean("watch-stdin", "MOLVEK_WATCH_STDIN");
  const bool headless = boolean("headless", "MOLVEK_SERVER_HEADLESS");
  // The browser bridge runs unless switched off; a headless server has no user's Chrome unless
  // asked to.
  const bool browser_bridge = !base::IsTruthy(Getenv("MOLVEK_DISABLE_BROWSER_BRIDGE")) &&
                              (!headless || boolean("enable-browser-bridge", "MOLVEK_ENABLE_BROWSER_BRIDGE"));
  const std::string default_workspace = text("default-workspace", "MOLVEK_DEFAULT_WORKSPACE");

  auto cfg = launchFromFlags(flags, leading);
  // The error value is the exit code itself.
  if (!cfg) return cfg.error();
  cfg->ServerHeadless = headless;
  cfg->DefaultWorkspace = default_workspace;

  // Without the option there is no lock, so servers on other ports can share a directory.
  lockfile::Handle lock;
  if (const std::string lock_path = flags.Get("lock-file"); !lock_path.empty()) {
    if (auto code = takeLock(lock_path, lock)) return *code;
  }

  auto hardening = hs::resolve(hflags, cfg->Mode);
  if (!hardening) {
    writeStderr(base::Sprintf("error: %v\n", hardening.error()));
    return 2;
  }
  auto logger = initRuntimeLogging(*cfg, flags.Get("log-level"), flags.Get("log-file"));
  if (!logger) {
    writeStderr(base::Sprintf("error: %v\n", logger.error()));
    return 2;
  }
  // From here every way out closes the log before the lock goes.
  base::ScopeExit close_log([] { (void)logging::Close(); });
  std::optional<logging::StructuredLogger> access_log;
  if (hardening->AccessLog) access_log = (*logger)->With("component", "http");
  // A token together with switched-off authentication is contradictory, so the start is refused
  // instead of letting one of them win.
  if (!http.Token.empty() && hardening->DisableAuth) {
    writeStderr("error: disable-auth cannot be combined with --token or MOLVEK_HTTP_TOKEN\n");
    return 2;
  }
  // The name "default" is reserved only while --token or its variable is set; without it a listed
  // token may bear that name.
  if (!http.Token.empty()) {
    for (const hs::TokenEntry& t : hardening->Tokens) {
      if (t.Name == "default") {
        writeStderr(base::Sprintf("error: token name %q is reserved for --token\n", t.Name));
        return 2;
      }
    }
  }

  auto eng = buildEngine(*cfg);
  // A failure before Serve takes the engine over still closes it.
  auto fail = [&](int code) {
    (void)eng->Close(base::Background());
    return code;
  };
  // The policy is applied before the listener opens, so no request can meet the engine without it.
  // A refused policy ends the start, while a bot store that fails to initialise only warns.
  if (eng->IsLocal()) {
    auto policy = eng->ConfigureServerPolicy(text("sandbox-mode", "MOLVEK_SANDBOX_MODE"),
                                             text("approval-policy", "MOLVEK_APPROVAL_POLICY"));
    if (!policy) {
      writeStderr(base::Sprintf("error: %v\n", policy.error()));
      return fail(2);
    }
    if (cfg->ServerHeadless) {
      writeStderr(base::Sprintf("[quenlo] headless active sandbox=%s network=%s approval=%s workspace=%s\n",
                                policy->SandboxMode, policy->NetworkPolicy, policy->ApprovalPolicy,
                                eng->EffectiveDefaultWorkspace()));
    }
    if (auto st = eng->ConfigureDefaultBotDir(base::Background()); !st) {
      writeStderr(base::Sprintf("[quenlo] default bot store init warning: %v\n", st.error()));
    }
  }

  auto listened = hs::Listen(http.Addr, http.Fallback);
  if (!listened) {
    writeStderr(base::Sprintf("error: listen %s: %v\n", http.Addr, listened.error()));
    return fail(1);
  }
  const std::string actual = listened->Listener->Addr();
  // "local" is for the messages only; the server and the browser bridge get the channel as
  // configured, empty or not.
  const std::string channel = http.Channel.empty() ? std::string("local") : http.Channel;

  SignalContext sig;
  // A stop (signal, end of standard input, restart) ends the chat runs first and only then
  // the server, so that every open chat stream still receives its chat.done frame.
  auto [stop_ctx, request_stop] = base::WithCancel(sig.ctx());
  // WithoutCancel detaches the server from the signal. Otherwise a signal would end Serve at once,
  // ahead of the stopper's drain.
  auto [server_ctx, cancel_server] = base::WithCancel(base::WithoutCancel(sig.ctx()));
  // Declared before updater, whose RestartFunc holds a reference to it.
  restartController restart(eng.get(), hardening->Limits.ShutdownGrace, request_stop);
  if (eng->IsLocal()) startMemory(*eng, stop_ctx);
  if (eng->IsLocal()) eng->StartBotChannelAdapters(base::Background());
  if (eng->IsLocal() && browser_bridge && eng->BrowserBridge()) {
    if (!http.Channel.empty()) eng->BrowserBridge()->SetChannel(http.Channel);
    if (auto started = eng->BrowserBridge()->Start(); !started) {
      writeStderr(base::Sprintf("[quenlo] browser bridge startup warning: %v\n", started.error()));
    }
  }

  // The self-update manager of a local server, shared with the update routes: a restart
  // drains the runs and re-executes.
  std::shared_ptr<selfupdate::Manager> updater;
  config::AutoUpdateConfig update_settings;
  if (eng->IsLocal()) {
    auto loaded = config::StoreForDataDir(eng->DataDir()).LoadIfExists();
    update_settings = config::ResolveAutoUpdateConfig(loaded ? loaded->Config.AutoUpdate : std::nullopt);
    // The manager is built even when automatic updates are off, because the update routes use it;
    // only its loop depends on Enabled.
    updater = selfupdate::NewManager(
        {.CurrentVersion = std::string(coreVersion),
         .DataDir = eng->DataDir(),
         .Config = update_settings,
         .RestartFunc = [&restart](const std::string& path) { restart.Request(path); },
         .LogFunc = [](const std::string& line) { writeStderr(line + "\n"); }});
  }

  auto server = hs::New({.Addr = actual,
                         .Engine = eng.get(),
                         .Token = http.Token,
                         .Channel = http.Channel,
                         .Version = std::string(coreVersion),
                         .Tokens = hardening->Tokens,
                         .Limits = hardening->Limits,
                         .Logger = access_log,
                         .DisableAuth = hardening->DisableAuth,
                         .AllowedHosts = hardening->AllowedHosts,
                         .UpdateManager = updater});
  if (!server) {
    listened->Listener->Close();
    writeStderr(base::Sprintf("error: %v\n", server.error()));
    // Only the token made for a server without one can fail here: say how to go on.
    if (http.Token.empty() && hardening->Tokens.empty() && !hardening->DisableAuth) {
      writeStderr(
          "hint: no bearer token is configured and none can be kept in the data directory; give one with --token, "
          "--tokens or --token-file (MOLVEK_HTTP_TOKEN, MOLVEK_HTTP_TOKENS, MOLVEK_HTTP_TOKEN_FILE), or serve "
          "without tokens behind an authenticating proxy with --disable-auth=true (MOLVEK_HTTP_DISABLE_AUTH)\n");
    }
    return fail(1);
  }
  // The thread refers to the engine and the server, so it must be joined before server->reset().
  // The contexts are captured by copy.
  std::jthread stopper([&eng, &srv = **server, grace = hardening->Limits.ShutdownGrace, stop_ctx = stop_ctx,
                        cancel_server = cancel_server] {
    stop_ctx.Done().Wait();
    // Runs get the grace to end on their own, as the server's own drain gives them.
    srv.runs().startDrain();
    if (grace > 0ns) (void)srv.runs().waitIdle(grace);
    if (const auto& chat = eng->ChatManager()) {
      chat->Close();
      auto [wait_ctx, cancel_wait] = base::WithTimeout(base::Background(), 5s);
      (void)chat->WaitRunsDone(wait_ctx);
      cancel_wait();
    }
    // With a 15 s grace the two waits above are limited to 15 + 5 s before Serve is told to end.
    cancel_server();
  });
  writeStderr(base::Sprintf("QUENLO_HTTP_LISTENING http://%s\n", actual));
  writeStderr(
      base::Sprintf("[quenlo] http active addr=%s channel=%s auth=%t\n", actual, channel, (*server)->authEnabled()));
  (*logger)->Info("runtime.started", "component", "runtime", "transport", "http", "version", coreVersion, "mode",
                  cfg->Mode, "headless", cfg->ServerHeadless, "addr", actual, "channel", channel, "data_dir",
                  cfg->DataDir, "log_file", (*logger)->FilePath(), "log_level",
                  base::ToLower(logging::LevelString((*logger)->level())));

  std::optional<StdinWatchdog> watchdog;
  // This is optional because a process started with /dev/null as standard input reads its end at
  // once and would stop right away.
  if (watch_stdin) watchdog.emplace(STDIN_FILENO, [cancel = request_stop] { cancel(); });

  // The update loop of a local server, after the server was built.
  if (updater && update_settings.Enabled) {
    writeStderr(base::Sprintf("[quenlo] auto-update enabled interval=%dm channel=%s feed=%s\n",
                              update_settings.IntervalMinutes, update_settings.Channel,
                              selfupdate::RedactURLCredentials(update_settings.FeedURL)));
    // The loop lives on server_ctx, so it is cancelled with the server, after the drain, and not
    // at the first stop request.
    updater->StartLoop(server_ctx);
  }

  // The start is done: its code and constants, and its libraries', need not stay resident while the
  // server idles.
  base::ReleaseAllReadOnlyPages();
  auto st = (*server)->Serve(server_ctx, std::move(listened->Listener));
  // Serve may also return by itself, with an error. Without this call stop_ctx would then stay
  // open and the join below would wait forever.
  request_stop();
  stopper.join();
  // The manager's tasks end before a re-exec: the server holds it too.
  server->reset();
  updater.reset();
  watchdog.reset();
  // A Serve error takes precedence over a pending restart: the process exits with 1 and does not
  // re-exec.
  if (!st) {
    writeStderr(base::Sprintf("error: %v\n", st.error()));
    return 1;
  }
  const std::string binary = restart.Path();
  if (binary.empty()) return 0;

  (void)lock.Release();
  // A successful exec runs no destructors, so the lock is released and the log closed by hand, the
  // log only after this last record.
  logging::Default().Info("selfupdate.restart.reexec", "component", "selfupdate", "binary_path", binary);
  writeStderr(base::Sprintf("[quenlo] re-executing updated binary: %s\n", binary));
  (void)logging::Close();
  // Returns only on failure. The new image gets the original arguments, so a port of 0 is chosen
  // anew.
  const base::Error err = selfupdate::ReexecSelf(binary, ownArgv(), std::nullopt);
  writeStderr(base::Sprintf("[quenlo] in-place reexec failed (%v); exiting for service manager restart\n", err));
  return 1;
}

}  // namespace molvek::cli
