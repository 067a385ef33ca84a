#include "internal/cua/manager.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/launch.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/program_trust.h"
#include "internal/base/strings.h"
#include "internal/localipc/endpoint.h"
#include "internal/logging/logger.h"

extern char** environ;

namespace molvek::cua {

namespace {

constexpr std::string_view kBinaryName = "cua-driver";
constexpr std::size_t kMaxStderr = 64 * 1024;
constexpr auto kSocketPoll = std::chrono::milliseconds(25);
constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr auto kKillGrace = std::chrono::milliseconds(500);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

// Starts the driver's processes from one thread that lives as long as this process: each runs
// under a reaper of its own, which sweeps it and all it started when the thread that spawned
// it ends, so nothing of the driver outlives this process, even killed. The reaper leads a PID
// namespace of the driver's own where one can be made: nothing the driver starts can stop or
// kill it, and its end ends all of it. The driver lives longer than the call that happened to
// start it.
// The computer-use driver is a companion of molvek's: judged again as it starts, on the PATH
// it gets.
base::Result<base::Program> driverProgram(const base::SpawnOptions& o) { return base::Program::Named(o); }

base::Result<base::Process> launchDriver(base::SpawnOptions o) {
  MOLVEK_ASSIGN_OR_RETURN(base::Program program, driverProgram(o));
  MOLVEK_ASSIGN_OR_RETURN(base::Launched l,
                          base::Launch(program, base::Place::Host(base::HostReason::kOwnProgram), std::move(o)));
  return std::move(l.process);
}

class driverSpawner {
 public:
  ~driverSpawner() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_ != nullptr && owner_ == ::getpid()) {
      thread_->join();
      delete thread_;
    }
  }
  base::Result<base::Process> Spawn(base::SpawnOptions o) {
    o.reap_descendants = true;
    o.own_pid_namespace = true;
    std::promise<base::Result<base::Process>> done;
    std::future<base::Result<base::Process>> got = done.get_future();
    {
      std::lock_guard lock(mu_);
      if (stop_) return launchDriver(o);
      // A forked copy of this process has none of the parent's threads: it starts its own
      // (the parent's thread object is left alone).
      if (thread_ == nullptr || owner_ != ::getpid()) {
        thread_ = new std::thread([this] { loop(); });  // lives as long as the process
        owner_ = ::getpid();
      }
      queue_.push_back({&o, &done});
    }
    cv_.notify_one();
    return got.get();
  }

 private:
  struct request {
    const base::SpawnOptions* options;
    std::promise<base::Result<base::Process>>* done;
  };
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const request r = queue_.front();
      queue_.pop_front();
      lock.unlock();
      r.done->set_value(launchDriver(*r.options));
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<request> queue_;
  bool stop_ = false;
  std::thread* thread_ = nullptr;
  pid_t owner_ = 0;
};

driverSpawner& spawner() {
  static driverSpawner s;
  return s;
}

// Removes the driver sockets a process of this program that is gone left in dir: they are
// named with that process's id, and a socket nobody serves would be taken for a live driver.
void sweepStaleSockets(const std::string& dir) {
  static const re2::RE2 kName(R"(calvenor-cua-(\d+)-\d+\.sock)");
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    long long pid = 0;
    if (!RE2::FullMatch(e.name, kName, &pid) || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string path = base::Join(dir, e.name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) (void)::unlink(path.c_str());
  }
}

// Something that is not a folder is there.
bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string absolute(const std::string& p) {
  auto a = base::Abs(p);
  return a ? *a : p;
}

std::string selfDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return base::Dir(absolute(std::string(buf, static_cast<std::size_t>(n))));
}

}  // namespace

// A driver process with the task that waits for its exit and one that keeps the start of its
// standard error.
struct watchedProcess {
  std::optional<base::Process> proc;
  base::Signal exited;
  base::Signal stderr_done;
  std::mutex mu;
  std::string exit_text;
  std::string stderr_text;
  base::Context err_ctx;
  base::CancelFunc cancel_err;
  std::thread waiter;
  std::thread err_reader;

  explicit watchedProcess(base::Process p) : proc(std::move(p)) {
    std::tie(err_ctx, cancel_err) = base::WithCancel(base::Background());
    waiter = std::thread([this] {
      auto st = proc->Wait(base::Background());
      {
        std::lock_guard lock(mu);
        if (!st) {
          exit_text = st.error().Message();
        } else if (!st->Success()) {
          exit_text = st->String();
        }
      }
      exited.Close();
    });
    if (base::PipeReader* r = proc->Stderr()) {
      err_reader = std::thread([this, r] {
        char buf[8192];
        for (;;) {
          auto got = r->Read(err_ctx, std::span<char>(buf, sizeof buf));
          if (!got || *got == 0) break;
          std::lock_guard lock(mu);
          if (stderr_text.size() < kMaxStderr) stderr_text.append(buf, std::min(*got, kMaxStderr - stderr_text.size()));
        }
        stderr_done.Close();
      });
    } else {
      stderr_done.Close();
    }
  }

  ~watchedProcess() {
    if (!exited.IsClosed()) {
      (void)proc->KillGroup();
      // The waiter waits on the reaper, which a driver may have stopped: the sweep, bounded,
      // ends the reaper and all under it, and with it the wait.
      (void)proc->SweepDescendants();
    }
    if (waiter.joinable()) waiter.join();
    cancel_err();
    if (err_reader.joinable()) err_reader.join();
  }

  bool Exited() const { return exited.IsClosed(); }

  // Once the process has ended, its output up to its end is awaited a little.
  std::string Stderr() {
    if (Exited()) (void)stderr_done.WaitFor(std::chrono::milliseconds(500));
    std::lock_guard lock(mu);
    return std::string(base::TrimSpace(stderr_text));
  }
  std::string ExitText() {
    std::lock_guard lock(mu);
    return exit_text.empty() ? std::string("exit status 0") : exit_text;
  }

  // SIGTERM to the process alone.
  void AskToEnd() {
    if (!Exited()) (void)proc->Signal(SIGTERM);
  }
  // SIGKILL when it is still there after the grace time, and then, bounded, everything under
  // its reaper, also after an end in time: its reaper reports the driver's end before it has
  // ended what the driver left, and a reaper that was stopped must not keep its end from being
  // seen. Nothing of the driver is alive once this returns.
  void Terminate(std::chrono::steady_clock::time_point grace_until) {
    AskToEnd();
    if (!exited.WaitUntil(grace_until)) (void)proc->Signal(SIGKILL);
    (void)proc->SweepDescendants();
    (void)exited.WaitFor(kKillGrace);
  }
  void Terminate() { Terminate(std::chrono::steady_clock::now() + kTermGrace); }
};

struct Manager::Generation {
  std::uint64_t number = 0;
  std::string binaryPath;
  std::string version;
  localipc::Endpoint endpoint;
  std::unique_ptr<watchedProcess> daemon;
  std::unique_ptr<watchedProcess> mcp;
  std::shared_ptr<MCPClient> client;

  void Stop() {
    if (client) (void)client->Close();
    // Both are asked at once and share one grace time, so the stop stays within its bound.
    const auto grace_until = std::chrono::steady_clock::now() + kTermGrace;
    if (mcp) mcp->AskToEnd();
    if (daemon) daemon->AskToEnd();
    if (mcp) mcp->Terminate(grace_until);
    if (daemon) daemon->Terminate(grace_until);
    if (!endpoint.Addr().empty()) endpoint.Cleanup();
  }
};

Manager::Manager(ManagerOptions options) : opts_(std::move(options)) {
  if (base::TrimSpace(opts_.HostBundleID).empty()) {
    opts_.HostBundleID = env("CUA_DRIVER_HOST_BUNDLE_ID");
    if (opts_.HostBundleID.empty()) opts_.HostBundleID = std::string(kDefaultHostBundleID);
  }
  if (opts_.SocketReadyTimeout <= std::chrono::milliseconds::zero()) opts_.SocketReadyTimeout = std::chrono::seconds(10);
  if (opts_.CallTimeout <= std::chrono::milliseconds::zero()) opts_.CallTimeout = std::chrono::seconds(30);
}

Manager::~Manager() { Stop(); }

std::shared_ptr<Manager> NewManager(ManagerOptions options) { return std::make_shared<Manager>(std::move(options)); }

namespace {

// Run before every start of the driver, probes included: a program another user could have
// put or changed is never run.
// What the driver looks up (an interpreter its first line names through env) is as trusted as
// the driver: this process's PATH without the folders another user could have put a program in.
std::string driverSearchPath() {
  const char* path = std::getenv("PATH");
  return base::TrustedSearchPath(path == nullptr ? "" : path, [](const std::string& folder, const std::string& why) {
    logging::Default().Warn("cua.path.folder_dropped", "component", "cua", "folder", folder, "reason", why);
  });
}

base::Status checkTrusted(const std::string& path) {
  base::Status st = base::CheckTrustedProgram(absolute(path), driverSearchPath());
  if (st) return st;
  return base::Unexpected("cua-driver " + st.error().Message());
}

}  // namespace

base::Result<std::string> Manager::DiscoverBinary() const {
  auto trusted = [](std::string p) -> base::Result<std::string> {
    MOLVEK_RETURN_IF_ERROR(checkTrusted(p));
    return p;
  };
  if (std::string p(base::TrimSpace(opts_.BinaryPath)); !p.empty()) {
    if (exists(p)) return trusted(p);
    return base::Unexpected(base::Sprintf("configured cua-driver binary not found: %s", p));
  }
  if (std::string p = env("CUA_DRIVER_PATH"); !p.empty()) {
    if (exists(p)) return trusted(p);
    return base::Unexpected(base::Sprintf("CUA_DRIVER_PATH points to a missing path: %s", p));
  }
  std::vector<std::string> candidates;
  if (std::string bin = env("MOLVEK_BIN"); !bin.empty()) candidates.push_back(base::Join(base::Dir(bin), kBinaryName));
  if (std::string f = selfDir(); !f.empty()) {
    candidates.push_back(base::Join(f, kBinaryName));
    candidates.push_back(base::Join(f, "..", "resources", "bin", kBinaryName));
    candidates.push_back(base::Join(f, "..", "Resources", "bin", kBinaryName));
    candidates.push_back(base::Join(f, "..", "bin", kBinaryName));
  }
  for (const std::string& c : candidates) {
    if (exists(c)) return trusted(absolute(c));
  }
  if (auto p = base::LookPathIn(kBinaryName, driverSearchPath()); p && !base::TrimSpace(*p).empty()) return trusted(*p);
  return base::Unexpected(base::Sprintf(
      "cua-driver binary not found (checked CUA_DRIVER_PATH, MOLVEK_BIN sibling, bundled resources/bin/%s, and PATH)",
      kBinaryName));
}

namespace {

// What a desktop driver needs of this process's environment: where programs and home are, who
// runs it, its locale, its display and its own settings. Everything else stays here: this
// process's settings, and keys and tokens under whatever name.
bool forTheDriver(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "PATH", "HOME",    "USER",            "LOGNAME",    "SHELL",  "LANG", "LANGUAGE", "TZ", "TMPDIR", "TERM",
      "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return name.starts_with("LC_") || name.starts_with("XDG_") || name.starts_with("CUA_DRIVER_");
}

}  // namespace

std::vector<std::string> Manager::DriverEnv() const {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("CUA_DRIVER_EMBEDDED=") || kv.starts_with("CUA_DRIVER_HOST_BUNDLE_ID=")) continue;
    const std::string_view name = kv.substr(0, kv.find('='));
    if (!forTheDriver(name)) continue;
    if (name == "PATH") {
      out.push_back("PATH=" + driverSearchPath());
      continue;
    }
    out.emplace_back(kv);
  }
  out.push_back("CUA_DRIVER_EMBEDDED=1");
  out.push_back("CUA_DRIVER_HOST_BUNDLE_ID=" + opts_.HostBundleID);
  return out;
}

base::SpawnOptions Manager::command(const base::Context& ctx, const std::string& path, std::vector<std::string> args) const {
  std::vector<std::string> environment = DriverEnv();
  if (opts_.CommandFactory) return opts_.CommandFactory(ctx, path, args, environment);
  base::SpawnOptions o;
  o.argv.push_back(path);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.program = path;
  o.env = std::move(environment);
  return o;
}

base::Result<std::string> Manager::QueryVersion(const base::Context& ctx, std::string_view path) const {
  if (base::TrimSpace(path).empty()) return base::Unexpected(std::string("binary path is empty"));
  MOLVEK_RETURN_IF_ERROR(checkTrusted(std::string(path)));
  auto [vctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::SpawnOptions o = command(vctx, std::string(path), {"--version"});
  o.std_in = base::Stdio::Null();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::SameAsStdout();
  // Under a reaper in a namespace of its own, as the daemon and the proxy are: nothing the
  // probe starts outlives it.
  o.reap_descendants = true;
  o.own_pid_namespace = true;
  auto program = driverProgram(o);
  auto run = program ? base::LaunchAndWait(vctx, *program, base::Place::Host(base::HostReason::kOwnProgram),
                                           std::move(o), 64 * 1024)
                     : base::Result<base::RunResult>(base::Unexpected(program.error()));
  cancel();
  std::string out = run ? std::string(base::TrimSpace(run->out)) : std::string();
  base::Status st = run ? run->status.ToStatus() : base::Status(base::Unexpected(run.error()));
  if (!st) return base::Unexpected(base::Errorf("cua-driver --version failed: %w (%s)", st.error(), out));
  static const re2::RE2 kVersion(R"((\b\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?\b))");
  std::string match;
  if (RE2::PartialMatch(out, kVersion, &match)) return match;
  return out;
}

bool Manager::alive(const Generation* g) const {
  return g != nullptr && g->client && !g->client->Closed() && !g->daemon->Exited() && !g->mcp->Exited();
}

base::Result<Manager::Started> Manager::EnsureStarted(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (alive(active_.get())) return Started{active_->client, active_->number};
  if (active_) {
    active_->Stop();
    active_.reset();
  }
  MOLVEK_ASSIGN_OR_RETURN(std::unique_ptr<Generation> g, start(ctx));
  Started s{g->client, g->number};
  active_ = std::move(g);
  return s;
}

base::Result<std::unique_ptr<Manager::Generation>> Manager::start(const base::Context& ctx) {
  MOLVEK_ASSIGN_OR_RETURN(std::string path, DiscoverBinary());
  auto g = std::make_unique<Generation>();
  g->binaryPath = path;
  if (auto v = QueryVersion(ctx, path)) g->version = *v;
  g->number = ++generation_;
  g->endpoint = localipc::New(opts_.SocketDir, base::Sprintf("calvenor-cua-%d-%d", static_cast<long long>(::getpid()),
                                                              g->number));
  const std::string addr = g->endpoint.Addr();
  if (!addr.empty()) g->endpoint.Cleanup();
  if (g->number == 1 && !addr.empty()) sweepStaleSockets(base::Dir(addr));
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Generation>> {
    g->Stop();
    return base::Unexpected(std::move(err));
  };

  // Checked again at each start: the file may have changed since it was found.
  if (auto st = checkTrusted(path); !st) return fail(st.error());
  base::SpawnOptions d = command(base::Background(), path, {"serve", "--embedded", "--socket", addr});
  d.std_in = base::Stdio::Null();
  d.std_out = base::Stdio::Null();
  d.std_err = base::Stdio::Pipe();
  auto daemon = spawner().Spawn(std::move(d));
  if (!daemon) return base::Unexpected(base::Errorf("start cua-driver daemon: %v", daemon.error()));
  g->daemon = std::make_unique<watchedProcess>(std::move(*daemon));

  const auto deadline = std::chrono::steady_clock::now() + opts_.SocketReadyTimeout;
  for (;;) {
    const bool ready = opts_.CheckSocketReady ? opts_.CheckSocketReady(addr) : g->endpoint.Ready();
    if (ready) break;
    if (g->daemon->Exited()) {
      std::string why = g->daemon->Stderr();
      if (why.empty()) why = g->daemon->ExitText();
      return fail(base::Errorf("cua-driver daemon exited before socket ready: %s", why));
    }
    if (ctx.Cancelled()) {
      return fail(base::Errorf("waiting for cua-driver socket: %w", ctx.Err().value_or(base::ErrCanceled())));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(base::Errorf("timed out waiting for cua-driver socket %s", addr));
    }
    (void)g->daemon->exited.WaitFor(kSocketPoll);
  }
  // Another local user must not be able to plant the socket or swap it before we connect.
  if (!opts_.CheckSocketReady) {
    if (auto st = g->endpoint.Verify(); !st) return fail(base::Errorf("cua-driver socket refused: %v", st.error()));
  }

  if (auto st = checkTrusted(path); !st) return fail(st.error());
  int in_fds[2], out_fds[2];
  if (::pipe2(in_fds, O_CLOEXEC) != 0) {
    return fail(base::Errorf("cua-driver mcp stdin pipe: %w", base::Error(std::strerror(errno))));
  }
  if (::pipe2(out_fds, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in_fds[0]);
    ::close(in_fds[1]);
    return fail(base::Errorf("cua-driver mcp stdout pipe: %w", base::Error(std::strerror(e))));
  }
  base::SpawnOptions m = command(base::Background(), path, {"mcp", "--embedded", "--socket", addr});
  m.std_in = base::Stdio::Fd(in_fds[0]);
  m.std_out = base::Stdio::Fd(out_fds[1]);
  m.std_err = base::Stdio::Pipe();
  auto proxy = spawner().Spawn(std::move(m));
  ::close(in_fds[0]);
  ::close(out_fds[1]);
  if (!proxy) {
    ::close(in_fds[1]);
    ::close(out_fds[0]);
    return fail(base::Errorf("start cua-driver mcp proxy: %v", proxy.error()));
  }
  g->mcp = std::make_unique<watchedProcess>(std::move(*proxy));
  g->client = NewMCPClient(in_fds[1], out_fds[0]);
  auto [ictx, cancel] = base::WithTimeout(ctx, opts_.CallTimeout);
  auto init = g->client->Initialize(ictx);
  cancel();
  if (!init) {
    (void)g->client->Close();
    g->mcp->Terminate();
    return fail(base::Errorf("cua-driver mcp initialize failed: %v (%s)", init.error(), g->mcp->Stderr()));
  }
  return g;
}

namespace {

// The caller's context, or one ending after the call time-out when it has no deadline.
std::pair<base::Context, base::CancelFunc> callContext(const base::Context& ctx, std::chrono::milliseconds timeout) {
  if (ctx.Deadline()) return base::WithCancel(ctx);
  return base::WithTimeout(ctx, timeout);
}

}  // namespace

base::Result<std::vector<MCPToolSpec>> Manager::ListTools(const base::Context& ctx, const std::vector<std::string>& names) {
  MOLVEK_ASSIGN_OR_RETURN(Started s, EnsureStarted(ctx));
  auto [cctx, cancel] = callContext(ctx, opts_.CallTimeout);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<MCPToolSpec> tools, s.client->ListTools(cctx));
  std::vector<MCPToolSpec> out;
  if (!names.empty()) {
    std::set<std::string, std::less<>> wanted;
    for (const std::string& n : names) {
      if (wanted.size() >= 6) break;
      std::string key = base::ToLower(base::TrimSpace(n));
      if (!key.empty()) wanted.insert(std::move(key));
    }
    for (MCPToolSpec& t : tools) {
      if (wanted.contains(base::ToLower(base::TrimSpace(t.Name)))) out.push_back(std::move(t));
    }
    return out;
  }
  for (MCPToolSpec& t : tools) out.push_back(MCPToolSpec{.Name = std::move(t.Name), .Description = compactDescription(t.Description)});
  return out;
}

std::string compactDescription(std::string_view description) {
  std::string_view d = base::TrimSpace(description);
  d = base::TrimSpace(d.substr(0, d.find_first_of("\r\n")));
  std::string cut = truncateRunes(d, 120);
  if (cut.size() == d.size()) return cut;
  cut.resize(cut.size() - 3);
  return std::string(base::TrimSpace(cut)) + "...";
}

base::Result<MCPToolResult> Manager::CallTool(const base::Context& ctx, std::string_view name, const JSONMap* args) {
  MOLVEK_ASSIGN_OR_RETURN(Started s, EnsureStarted(ctx));
  auto [cctx, cancel] = callContext(ctx, opts_.CallTimeout);
  return s.client->CallTool(cctx, name, args);
}

base::Status Manager::EndSession(const base::Context& ctx, std::string_view session_id) {
  std::shared_ptr<MCPClient> client;
  {
    std::lock_guard lock(mu_);
    if (!alive(active_.get())) return base::OkStatus();
    client = active_->client;
  }
  auto [cctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  JSONMap args;
  if (std::string_view id = base::TrimSpace(session_id); !id.empty()) args["session"] = JSONValue(id);
  MOLVEK_RETURN_IF_ERROR(client->CallTool(cctx, "end_session", &args));
  return base::OkStatus();
}

DriverStatus Manager::Status(const base::Context& ctx, bool probe_permissions) {
  DriverStatus st;
#ifdef __APPLE__
  st.Platform = "darwin";
#else
  st.Platform = "linux";
#endif
  bool is_alive = false;
  {
    std::lock_guard lock(mu_);
    is_alive = alive(active_.get());
    if (is_alive) {
      st.Version = active_->version;
      st.BinaryPath = active_->binaryPath;
    }
    if (last_perms_) st.Permissions = *last_perms_;
  }
  if (is_alive) {
    st.Installed = true;
    st.Running = true;
  } else {
    auto path = DiscoverBinary();
    if (!path) {
      st.Error = path.error().Message();
      return st;
    }
    st.Installed = true;
    st.BinaryPath = *path;
    if (auto v = QueryVersion(ctx, *path)) {
      st.Version = *v;
    } else {
      st.Error = v.error().Message();
    }
  }
  if (is_alive || probe_permissions) {
    auto r = CallTool(ctx, "check_permissions", nullptr);
    if (r) {
      st.Running = true;
      st.Permissions = parsePermissionsFromMCP(*r);
      std::lock_guard lock(mu_);
      last_perms_ = st.Permissions;
    } else if (st.Error.empty()) {
      st.Error = r.error().Message();
    }
  }
  return st;
}

base::Result<std::vector<WindowInfo>> Manager::ListWindows(const base::Context& ctx) {
  MOLVEK_ASSIGN_OR_RETURN(MCPToolResult r, CallTool(ctx, "list_windows", nullptr));
  if (r.IsError) return base::Unexpected(extractMCPResultText(r));
  return parseWindowsFromMCP(r);
}

void Manager::Stop() {
  std::unique_ptr<Generation> g;
  {
    std::lock_guard lock(mu_);
    g = std::move(active_);
  }
  if (g) g->Stop();
}

std::string normalizePermString(std::string_view s) {
  const std::string v = base::ToLower(base::TrimSpace(s));
  for (std::string_view g : {"ok", "true", "allow", "allowed", "granted"}) {
    if (v == g) return "granted";
  }
  for (std::string_view d : {"deny", "false", "denied", "blocked"}) {
    if (v == d) return "denied";
  }
  return "unknown";
}

namespace {

std::optional<JSONMap> structuredOrText(const MCPToolResult& r) {
  if (r.StructuredContent) return r.StructuredContent;
  auto v = decodeExact(extractMCPResultText(r));
  if (v && v->IsMap()) return *v->AsMap();
  return std::nullopt;
}

std::optional<std::string> permission(const JSONValue* v) {
  if (v == nullptr) return std::nullopt;
  if (const bool* b = v->AsBool()) return std::string(*b ? "granted" : "denied");
  if (const std::string* s = v->AsString()) return normalizePermString(*s);
  return std::nullopt;
}

}  // namespace

PermissionsStatus parsePermissionsFromMCP(const MCPToolResult& r) {
  PermissionsStatus p;
  auto src = structuredOrText(r);
  if (!src) return p;
  if (auto a = permission(member(*src, "accessibility"))) p.Accessibility = *a;
  if (auto s = permission(member(*src, "screen_recording"))) {
    p.ScreenRecording = *s;
  } else if (const JSONValue* alt = member(*src, "screenRecording"); alt && alt->IsString()) {
    p.ScreenRecording = normalizePermString(*alt->AsString());
  }
  if (const JSONValue* u = member(*src, "uia_ready"); u && u->IsBool()) {
    p.UIAReady = *u->AsBool();
  } else if (const JSONValue* u2 = member(*src, "uiaReady"); u2 && u2->IsBool()) {
    p.UIAReady = *u2->AsBool();
  }
  return p;
}

std::vector<WindowInfo> parseWindowsFromMCP(const MCPToolResult& r) {
  std::vector<WindowInfo> out;
  JSONList list;
  const JSONValue* ws = r.StructuredContent ? member(*r.StructuredContent, "windows") : nullptr;
  if (ws && ws->IsList()) {
    list = *ws->AsList();
  } else {
    const std::string text = extractMCPResultText(r);
    base::JsonReader reader(text);
    auto first = reader.SkipValue();
    if (!first) return out;
    auto v = decodeExact(*first);
    if (!v) return out;
    if (const JSONMap* m = v->AsMap()) {
      const JSONValue* inner = member(*m, "windows");
      if (inner == nullptr || !inner->IsList()) return out;
      list = *inner->AsList();
    } else if (const JSONList* l = v->AsList()) {
      list = *l;
    } else {
      return out;
    }
  }
  for (const JSONValue& e : list) {
    const JSONMap* m = e.AsMap();
    if (m == nullptr) continue;
    auto first = [&](std::initializer_list<std::string_view> keys) {
      for (std::string_view k : keys) {
        if (std::string s = anyToString(member(*m, k)); !base::TrimSpace(s).empty()) return s;
      }
      return std::string();
    };
    WindowInfo w;
    w.PID = anyToInt(member(*m, "pid"));
    w.WindowID = first({"windowId", "window_id", "id"});
    w.AppName = first({"appName", "app_name", "app", "owner_name"});
    w.Title = first({"title", "name"});
    w.BundleID = first({"bundleId", "bundle_id"});
    for (std::string_view k : {"isFrontmost", "is_frontmost", "frontmost", "focused"}) {
      if (anyToBool(member(*m, k))) w.IsFrontmost = true;
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace molvek::cua
