// `molvek stdio`: the lock, the runtime log, the engine and the stdio loop until the end of
// input or SIGINT/SIGTERM, with an HTTP server on the same engine when an address is given.
#include <cstdlib>
#include <thread>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/frontend.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/lockfile/lockfile.h"
#include "internal/logging/logger.h"
#include "internal/transport/httpserver/server.h"
#include "internal/transport/stdio/server.h"

namespace molvek::cli {
namespace {

constexpr FlagSpec kStdioFlags[] = {
    kModeFlag,
    kDataDirFlag,
    {"lock-file", false, "optional stdio lock file path"},
    {"http-addr", false, "optional concurrent HTTP/SSE listen address (overrides MOLVEK_HTTP_ADDR)"},
    {"http-token", false, "optional HTTP/SSE bearer token (overrides MOLVEK_HTTP_TOKEN)"},
    {"http-channel", false, "optional runtime channel label (overrides MOLVEK_HTTP_CHANNEL)"},
    {"http-fallback", true, "fallback to 127.0.0.1:0 if http-addr is occupied (overrides MOLVEK_HTTP_FALLBACK)"},
    kLogLevelFlag,
    kLogFileFlag,
};
}  // namespace

base::Status serveStdioWithHTTP(const base::Context& ctx, engine::Engine* eng, const httpLaunchConfig& http) {
  namespace hs = transport::httpserver;
  std::unique_ptr<hs::Server> server;
  std::unique_ptr<base::TcpListener> listener;
  if (!http.Addr.empty()) {
    auto l = hs::Listen(http.Addr, http.Fallback);
    if (!l) {
      writeStderr(base::Sprintf("[quenlo] http startup failed addr=%s err=%v\n", http.Addr, l.error()));
    } else {
      const std::string actual = l->Listener->Addr();
      auto s = hs::New({.Addr = actual,
                        .Engine = eng,
                        .Token = http.Token,
                        .Channel = http.Channel,
                        .Version = std::string(coreVersion),
                        .SkipEngineClose = true});
      if (!s) {
        l->Listener->Close();
        writeStderr(base::Sprintf("[quenlo] http init failed addr=%s err=%v\n", actual, s.error()));
      } else {
        if (l->FellBack) {
          writeStderr(base::Sprintf("[quenlo] http port fallback requested=%s actual=%s\n", http.Addr, actual));
        }
        writeStderr(base::Sprintf("[quenlo] http active addr=%s channel=%s auth=%t\n", actual,
                                  http.Channel.empty() ? std::string("local") : http.Channel, (*s)->authEnabled()));
        server = std::move(*s);
        listener = std::move(l->Listener);
      }
    }
  }
  auto [http_ctx, cancel_http] = base::WithCancel(ctx);
  std::jthread http_task;
  if (server) {
    http_task = std::jthread([&server, &listener, ctx = http_ctx] {
      if (auto st = server->Serve(ctx, std::move(listener)); !st) {
        writeStderr(base::Sprintf("[quenlo] http server error: %v\n", st.error()));
      }
    });
  }
  // The loop owns the engine and closes it; the HTTP server stops only afterwards.
  auto st = transport::stdio::Serve(ctx, {.Engine = eng});
  cancel_http();
  if (http_task.joinable()) http_task.join();
  return st;
}

int runStdio(const std::vector<std::string>& args, const LeadingFlags& leading) {
  ParsedFlags flags;
  if (auto code = ParseFlags("stdio", kStdioFlags, args, flags)) return *code;
  httpLaunchConfig http = httpLaunchConfigFromEnv();
  if (flags.Has("http-addr")) http.Addr = std::string(base::TrimSpace(flags.Get("http-addr")));
  if (flags.Has("http-token")) http.Token = std::string(base::TrimSpace(flags.Get("http-token")));
  if (flags.Has("http-channel")) http.Channel = std::string(base::TrimSpace(flags.Get("http-channel")));
  if (flags.Has("http-fallback")) http.Fallback = flags.Get("http-fallback") == "true";

  auto cfg = launchFromFlags(flags, leading);
  if (!cfg) return cfg.error();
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
    if (auto code = takeLock(*lock_path, lock)) return *code;
  }

  auto logger = initRuntimeLogging(*cfg, flags.Get("log-level"), flags.Get("log-file"));
  if (!logger) {
    writeStderr(base::Sprintf("error: %v\n", logger.error()));
    return 2;
  }

  auto eng = buildEngine(*cfg);
  if (auto st = eng->ConfigureDefaultBotDir(base::Background()); !st) {
    writeStderr(base::Sprintf("[quenlo] default bot store init warning: %v\n", st.error()));
  }

  writeStderr(base::Sprintf("[quenlo] stdio active (version=%s mode=%s)\n", coreVersion, cfg->Mode));
  (*logger)->Info("runtime.started", "component", "runtime", "transport", "stdio", "version", coreVersion, "mode",
                  cfg->Mode, "data_dir", cfg->DataDir, "log_file", (*logger)->FilePath(), "log_level",
                  base::ToLower(logging::LevelString((*logger)->level())));

  int code = 0;
  {
    SignalContext sig;
    if (local) startMemory(*eng, sig.ctx());
    if (local) eng->StartBotChannelAdapters(base::Background());
    auto st = serveStdioWithHTTP(sig.ctx(), eng.get(), http);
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
