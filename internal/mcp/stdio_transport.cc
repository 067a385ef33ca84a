// The standard input and output transport: the server is a child process in a process group
// (and under a reaper) of its own, one JSON message per line each way.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/launch.h"
#include "internal/base/model_reach.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/peer_text.h"
#include "internal/base/process.h"
#include "internal/base/program_places.h"
#include "internal/base/program_trust.h"
#include "internal/base/scope_exit.h"
#include "internal/base/secret_forms.h"
#include "internal/base/secret_mask.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"
#include "internal/mcp/client.h"
#include "internal/mcp/connect.h"
#include "internal/mcp/errors.h"

extern char** environ;

namespace molvek::mcp {
namespace {

// A server is someone else's program: it sees what a shell needs to find and run tools, never
// the host's keys and tokens. Anything else it needs comes from its own `env`.
bool defaultServerEnvName(std::string_view name) {
  return name == "PATH" || name == "HOME" || name == "USER" || name == "LOGNAME" || name == "SHELL" ||
         name == "TERM" || name == "LANG" || name == "TMPDIR" || name.starts_with("LC_");
}

constexpr std::size_t kReadChunk = 64 * 1024;
// How much of a server's standard error is kept, the newest bytes: enough for the message it
// printed as it failed, never more however much it writes.
constexpr std::size_t kStderrTail = 2048;

// One waiting call: the response lands here, and every event that ends the wait wakes it.
struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<rpcMessage> msg;
  bool woken = false;

  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

std::mutex& sandboxMu() {
  static std::mutex mu;
  return mu;
}

StdioServerSandbox& sandboxFactory() {
  static StdioServerSandbox* factory = new StdioServerSandbox();
  return *factory;
}

class stdioTransport final : public transport {
 public:
  // started: where and why it was started so, when that was not as configured (moved into the
  // sandbox, a copy passed over); said with how it ended.
  // hidden: on the host, the folders of the model's it was started without; server: its name.
  // on_host: started on the host without the reach, every name of which launched says it hides.
  stdioTransport(base::Launched launched, std::vector<std::string> secrets, std::string started = {},
                 std::vector<std::string> hidden = {}, std::string server = {}, bool on_host = false)
      : proc_(std::move(launched.process)),
        finish_(std::move(launched.cleanup)),
        secrets_(std::move(secrets)),
        started_(std::move(started)),
        hidden_(std::move(hidden)),
        server_(std::move(server)),
        on_host_(on_host),
        view_(std::move(launched.hidden)) {
    auto [life, stop] = base::WithCancel(base::Background());
    life_ = life;
    stop_ = stop;
    reader_ = std::thread([this] { readLoop(); });
    if (proc_.Stderr() != nullptr) err_reader_ = std::thread([this] { errLoop(); });
  }

  ~stdioTransport() override { close(); }

  base::Result<std::optional<rpcMessage>> call(const base::Context& ctx, std::string_view message,
                                               std::string_view wanted_id, const HeaderList&) override {
    std::shared_ptr<waiter> w;
    const std::string key(wanted_id);
    if (!key.empty()) {
      w = std::make_shared<waiter>();
      std::lock_guard lock(pending_mu_);
      pending_[key] = w;
    }
    base::ScopeExit unregister([this, &key] {
      if (key.empty()) return;
      std::lock_guard lock(pending_mu_);
      pending_.erase(key);
    });

    if (base::Status st = write(ctx, message); !st) {
      // A server that is gone takes its pipe with it: how it ended says more than the pipe.
      if (done_.WaitFor(std::chrono::milliseconds(1500)) && exited()) return base::Unexpected(base::Error(closedText()));
      return base::Unexpected(base::Errorf("transport closed: %v", st.error()));
    }
    if (key.empty()) return std::optional<rpcMessage>();

    base::Subscription on_cancel = ctx.OnCancel([w] { w->Wake(); });
    base::Subscription on_done = done_.OnClose([w] { w->Wake(); });
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->msg.has_value() || w->woken; });
    if (w->msg) return std::move(w->msg);
    if (ctx.Cancelled()) return base::Unexpected(*ctx.Err());
    return base::Unexpected(base::Error(closedText()));
  }

  bool ended() const override { return done_.IsClosed(); }

  bool viewOutdated() const override { return on_host_ && base::HostViewOutdated(view_); }

  void close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    // Killed first: a write blocked on a server that stopped reading then fails at once and
    // gives the write lock back.
    (void)proc_.KillGroup();
    proc_.SweepDescendants();
    stop_();
    {
      std::lock_guard wlock(write_mu_);
      if (auto* in = proc_.Stdin()) in->Close();
    }
    if (reader_.joinable()) reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    // A server started in the sandbox leaves its sandbox's folder and sweep to this end.
    if (finish_) std::exchange(finish_, nullptr)();
    done_.Close();
  }

 private:
  base::Status write(const base::Context& ctx, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message).push_back('\n');
    std::lock_guard lock(write_mu_);
    base::PipeWriter* in = proc_.Stdin();
    if (in == nullptr) return base::Unexpected(base::Error("write |1: file already closed"));
    return in->Write(ctx, line);
  }

  void readLoop() {
    base::PipeReader* out = proc_.Stdout();
    std::string buf;
    std::size_t scanned = 0;  // bytes of buf already searched for a line feed
    std::unique_ptr<char[]> chunk(new char[kReadChunk]);
    while (out != nullptr) {
      base::Result<std::size_t> n = out->Read(life_, std::span<char>(chunk.get(), kReadChunk));
      if (!n || *n == 0) break;
      buf.append(chunk.get(), *n);
      std::size_t start = 0;
      for (;;) {
        const void* nl = std::memchr(buf.data() + scanned, '\n', buf.size() - scanned);
        if (nl == nullptr) {
          scanned = buf.size();
          break;
        }
        const std::size_t end = static_cast<const char*>(nl) - buf.data();
        handleLine(std::string_view(buf).substr(start, end - start));
        start = scanned = end + 1;
      }
      if (start > 0) {
        buf.erase(0, start);
        scanned -= start;
        if (buf.capacity() > 4 * kReadChunk && buf.size() < kReadChunk) buf.shrink_to_fit();
      }
      if (buf.size() > kMaxLineBytes) {  // a line past the bound ends the stream
        std::lock_guard lock(err_mu_);
        over_bound_ = true;
        break;
      }
    }
    // The end of the server's output is most often its exit: how it ended is part of what a
    // call that was waiting is told.
    if (!life_.Cancelled()) {
      auto [wctx, release] = base::WithTimeout(life_, std::chrono::seconds(1));
      if (base::Result<base::ExitStatus> st = proc_.Wait(wctx); st) {
        std::lock_guard lock(err_mu_);
        exit_text_ = st->String();
      }
      // Whatever it printed as it went is read to its end before anyone is told.
      if (proc_.Stderr() != nullptr) (void)err_done_.Wait(wctx);
      release();
    }
    done_.Close();
  }

  void errLoop() {
    base::PipeReader* err = proc_.Stderr();
    std::array<char, 4096> chunk;
    for (;;) {
      base::Result<std::size_t> n = err->Read(life_, chunk);
      if (!n || *n == 0) break;
      std::lock_guard lock(err_mu_);
      err_tail_.append(chunk.data(), *n);
      if (err_tail_.size() > 2 * kStderrTail) {
        err_tail_.erase(0, err_tail_.size() - kStderrTail);
        err_cut_ = true;
      }
    }
    err_done_.Close();
  }

  bool exited() {
    std::lock_guard lock(err_mu_);
    return !exit_text_.empty();
  }

  // "transport closed", with how the server ended and the end of what it wrote to its
  // standard error when they are known.
  std::string closedText() {
    std::lock_guard lock(err_mu_);
    std::string text = "transport closed";
    if (over_bound_) {
      text += ": the server sent a message larger than " + std::to_string(kMaxLineBytes >> 20) + " MiB";
    }
    if (!exit_text_.empty()) text += ": the server exited (" + exit_text_ + ")";
    // A server may echo what it was given (argparse quotes an argument it refuses, a debug
    // line its environment): the values of its environment and its secret arguments are masked,
    // and a tail cut in a word starts after it, since the word may be the end of a secret.
    const std::string masked = base::MaskKnownSecrets(err_tail_, secrets_);
    std::string_view tail = masked;
    bool cut = err_cut_;
    if (tail.size() > kStderrTail) {
      tail.remove_prefix(tail.size() - kStderrTail);
      cut = true;
    }
    if (cut) {
      const std::size_t blank = tail.find_first_of(" \t\r\n");
      tail = blank == std::string_view::npos ? std::string_view() : tail.substr(blank);
    }
    tail = base::TrimSpace(tail);
    if (!tail.empty()) text += "; its standard error ended: " + base::EscapeControl(tail);
    if (!started_.empty()) text += " (" + started_ + ")";
    if (std::string named = namedHidden(masked); !named.empty()) text += " (" + named + ")";
    return text;
  }

  // A server on the host that ended after naming a folder of the model's was not given it: the
  // folder it named, and why.
  std::string namedHidden(std::string_view said) const {
    for (const std::string& f : hidden_) {
      if (said.find(f) == std::string_view::npos) continue;
      return "`" + server_ + "` names " + f + ", which the model can write: it was started without it, as every "
             "start on the host is; give it a cwd there to start it in the command sandbox";
    }
    return {};
  }

  void handleLine(std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty()) return;
    std::optional<rpcMessage> m = decodeMessage(line);
    if (!m) return;
    if (!m->method.empty()) {
      if (!m->id.empty()) answerServerRequest(*m);
      return;
    }
    std::shared_ptr<waiter> w;
    {
      std::lock_guard lock(pending_mu_);
      auto it = pending_.find(std::string(m->idKey()));
      if (it == pending_.end()) return;
      w = std::move(it->second);
      pending_.erase(it);
    }
    {
      std::lock_guard lock(w->mu);
      w->msg = std::move(*m);
    }
    w->cv.notify_all();
  }

  void answerServerRequest(const rpcMessage& m) {
    std::string reply = R"({"jsonrpc":"2.0","id":)" + m.id;
    if (m.method == "ping") {
      reply += R"(,"result":{}})";
    } else if (m.method == "roots/list") {
      reply += R"(,"result":{"roots":[]}})";
    } else {
      reply += R"(,"error":{"code":-32601,"message":"Method not found"}})";
    }
    (void)write(life_, reply);
  }

  base::Process proc_;
  std::function<void()> finish_;
  base::Context life_;
  base::CancelFunc stop_;
  std::mutex write_mu_;
  std::mutex pending_mu_;
  std::map<std::string, std::shared_ptr<waiter>> pending_;
  base::Signal done_;
  std::mutex close_mu_;
  bool closed_ = false;
  std::thread reader_;
  std::thread err_reader_;
  base::Signal err_done_;
  std::mutex err_mu_;
  std::string err_tail_;   // the newest bytes of the server's standard error
  bool err_cut_ = false;   // its oldest bytes were let go
  const std::vector<std::string> secrets_;  // what the server was given that it may echo
  std::string exit_text_;  // how the server ended, once its output ended and it was seen gone
  bool over_bound_ = false;  // its output ended because a message passed the line bound
  const std::string started_;
  const std::vector<std::string> hidden_;
  const std::string server_;
  const bool on_host_;
  const std::vector<std::string> view_;  // on the host: every name of the reach it was started without
};

}  // namespace

std::vector<std::string> serverEnvironment(const StringMap& own) {
  std::vector<std::string> env;
  const char* own_path = std::getenv("PATH");
  std::string path = own_path == nullptr ? std::string() : std::string(own_path);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || entry.substr(0, eq) == "PATH") continue;
    if (defaultServerEnvName(entry.substr(0, eq))) env.emplace_back(entry);
  }
  for (const auto& [k, v] : own) {
    if (k == "PATH") {
      path = v;
    } else {
      env.push_back(k + "=" + v);
    }
  }
  env.push_back("PATH=" + serverSearchPath(path));
  return env;
}

std::string serverSearchPath(std::string_view list, std::string_view caller_cwd) {
  auto dropped = [](const std::string& folder, const std::string& why) {
    logging::Default().Warn("mcp.path.folder_dropped", "component", "mcp", "folder", folder, "reason", why);
  };
  // The caller's folder is the model's as much as the durable reach: its `node_modules/.bin`
  // is never where a server is found by name.
  std::string kept;
  for (std::string_view f : base::SplitList(list)) {
    if (!caller_cwd.empty() && base::IsAbs(f) && base::FolderWithin(f, caller_cwd)) {
      dropped(std::string(f), base::InModelReachText("it", caller_cwd));
      continue;
    }
    if (!kept.empty()) kept += ':';
    kept += f;
  }
  return base::TrustedSearchPath(kept, dropped);
}

void SetStdioServerSandbox(StdioServerSandbox sandbox) {
  std::lock_guard lock(sandboxMu());
  sandboxFactory() = std::move(sandbox);
}

std::string serverFolder(std::string_view caller_cwd) {
  // The user's home, where the user's own settings are, unless the model can write it (the
  // caller works in it or above it): then an empty folder of this process's own that nobody
  // else writes.
  if (auto home = base::HomeDir(); home && base::IsAbs(*home) && !base::ModelReach::Now(caller_cwd).Holds(*home)) {
    struct stat st {};
    if (::stat(home->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *home;
    // A HOME that is no folder is no place to start in; said once.
    static std::once_flag said;
    std::call_once(said, [&] {
      logging::Default().Warn("mcp.server.home_missing", "component", "mcp", "home", *home, "reason",
                              "HOME is not a folder: servers without a cwd start in a folder of molvek's own");
    });
  }
  // Made on first use and removed at the process's normal exit while still empty (what a
  // server wrote there is left); a child forked from this process never removes it.
  struct ownFolder {
    std::string path;
    pid_t maker = ::getpid();
    ownFolder() {
      const char* tmp = std::getenv("TMPDIR");
      path = base::Join(tmp != nullptr && base::IsAbs(tmp) ? tmp : "/tmp", "molvek-mcp-XXXXXX");
      if (::mkdtemp(path.data()) == nullptr) path.clear();
    }
    ~ownFolder() {
      if (!path.empty() && ::getpid() == maker) (void)::rmdir(path.c_str());
    }
    ownFolder(const ownFolder&) = delete;
    ownFolder& operator=(const ownFolder&) = delete;
  };
  static const ownFolder own;
  return own.path.empty() ? std::string("/") : own.path;
}

namespace {

std::unexpected<base::Error> spawnFailed(const ServerSpec& spec, const base::Error& err) {
  return base::Unexpected(
      newConnectError(kindOther, base::Sprintf("failed to spawn %s: %s", spec.Command, spawnErrorText(err)), err));
}

// The program a server names and the two search paths it may be found on.
struct serverProgram {
  base::Program program;
  std::string host_path;     // the host's PATH without the model's reach
  std::string command_path;  // the PATH the run's own commands get
  std::string passed_over;   // a copy in the reach that came first on the way
};

// A command that is nowhere to be found reads as such, with where it was looked for: the PATH
// folders searched (both searches, each folder once), or the file a name with a slash names.
// Any other refusal (a program another user could change, one nobody may run) keeps its words.
std::optional<base::Error> commandNotFound(const ServerSpec& spec, const std::string& dir,
                                           std::initializer_list<const base::Error*> errs,
                                           std::initializer_list<std::string_view> paths) {
  const bool has_slash = spec.Command.find('/') != std::string::npos;
  for (const base::Error* err : errs) {
    if (has_slash ? !base::IsNotExist(*err) : !base::Is(*err, base::ErrExecNotFound())) return std::nullopt;
  }
  std::string looked;
  if (has_slash) {
    looked = "looked at " + (base::IsAbs(spec.Command) || dir.empty() ? spec.Command : base::Join(dir, spec.Command));
  } else {
    // A PATH a request sent may be long: the text names the first folders and counts the rest.
    constexpr std::size_t kNamed = 32;
    std::vector<std::string> named;
    std::set<std::string> seen;
    std::size_t more = 0;
    for (std::string_view path : paths) {
      for (std::string& f : base::SplitList(path)) {
        if (f.empty()) f = ".";
        if (!seen.insert(f).second) continue;
        if (named.size() < kNamed) {
          named.push_back(std::move(f));
        } else {
          ++more;
        }
      }
    }
    looked = named.empty() ? "its PATH names no folder" : "looked in " + base::JoinStrings(named, ", ");
    if (more > 0) looked += base::Sprintf(" and %d more folders", more);
  }
  return newConnectError(kindOther,
                         base::Sprintf("MCP server %q: command %q not found (%s)", spec.ID, spec.Command,
                                       redactSensitiveText(looked)),
                         **errs.begin());
}

// Found on the host's own PATH, where no folder of the model's reach is looked in, so that a
// copy the model put earlier on the way (a `node_modules/.bin` of direnv's) is passed over and
// named; else as the server's own shell would find it, the reach kept, so that a venv's command
// is seen and judged after. Never a program another user could have put first on the way.
base::Result<serverProgram> findServerProgram(const ServerSpec& spec, const std::string& dir) {
  std::string own_path;
  if (auto it = spec.Env.find("PATH"); it != spec.Env.end()) {
    own_path = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    own_path = p;
  }
  const std::string host_path = serverSearchPath(own_path, spec.CallerCWD);
  const std::string command_path = base::CommandSearchPath(own_path);
  base::Result<base::Program> program = base::Program::Find(spec.Command, host_path, dir);
  std::string passed_over;
  if (base::Result<base::Program> kept = base::Program::Find(spec.Command, command_path, dir); !program) {
    if (!kept) {
      if (auto missing = commandNotFound(spec, dir, {&program.error(), &kept.error()}, {host_path, command_path})) {
        return base::Unexpected(std::move(*missing));
      }
      return base::Unexpected(program.error());
    }
    program = std::move(kept);
  } else if (kept && kept->Path() != program->Path()) {
    passed_over = kept->Path();
    logging::Default().Warn("mcp.path.passed_over", "component", "mcp", "server", spec.ID, "program",
                            program->Path(), "passed_over", passed_over, "reason",
                            "it lies where the model can write, earlier on the server's PATH");
  }
  return serverProgram{std::move(*program), host_path, command_path, std::move(passed_over)};
}

// Where a server runs and why it runs there when that is not as configured.
struct serverPlace {
  base::Place where = base::Place::Host(base::HostReason::kConfiguredServer);
  std::string moved;                 // why it runs in the sandbox
  std::vector<std::string> hidden;   // on the host: the folders it does not see
};

// In the sandbox npm reads the user's cache beneath its own: what is there serves without asking
// the registry again, which the sandbox may reach slowly or not at all. The server's own `env`
// decides otherwise. The PATH stays last.
void preferCachedPackages(const ServerSpec& spec, std::vector<std::string>& env) {
  for (const auto& [k, v] : spec.Env) {
    for (std::string_view own : {"npm_config_prefer_offline", "npm_config_prefer_online", "npm_config_offline"}) {
      if (base::EqualFold(k, own)) return;
    }
  }
  env.insert(env.end() - 1, "npm_config_prefer_offline=true");
}

// The first folder the server's line names (an argument, an option's value) that holds a folder
// of the reach within it, and that folder: (served, held).
std::optional<std::pair<std::string, std::string>> servedFolderHoldingReach(const base::SpawnOptions& o,
                                                                           const base::ModelReach& reach) {
  const std::vector<std::string> held = base::FoldersHiddenFromHost(reach);
  if (held.empty()) return std::nullopt;
  for (std::size_t i = 1; i < o.argv.size(); ++i) {
    std::string_view word = o.argv[i];
    if (const std::size_t eq = word.find('='); word.starts_with('-') && eq != std::string_view::npos) {
      word = word.substr(eq + 1);
    }
    if (word.empty() || word.starts_with('-')) continue;
    std::string path = base::IsAbs(word) ? std::string(word) : base::Join(o.dir, word);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    path = base::RealPath(path).value_or(path);
    for (const std::string& f : held) {
      if (f != path && base::PathWithin(path, f)) return std::pair{path, f};
    }
  }
  return std::nullopt;
}

// What the model's code could hand on has no secret of the server's configuration in it: each
// `env` variable the secret rule calls secret, by its name (a literal value under a secret's
// name) or by its value, is left out unless the configuration names it in sandbox_secrets, and
// a secret inside an argument is cut out of it. Answers what was withheld, by name.
std::vector<std::string> withholdSecrets(const ServerSpec& spec, base::SpawnOptions& o) {
  std::vector<std::string> withheld;
  for (const auto& [k, v] : spec.Env) {
    if (spec.SandboxSecrets.contains(k) || k == "PATH") continue;
    const bool secret = (base::SecretAssignmentName(k) && base::LiteralSecretValue(v, false)) ||
                        base::HoldsSecret(v) || base::HoldsSecret(k + "=" + v);
    if (!secret) continue;
    const std::string prefix = k + "=";
    std::erase_if(*o.env, [&prefix](const std::string& e) { return e.starts_with(prefix); });
    withheld.push_back(k);
  }
  for (std::size_t i = 1; i < o.argv.size(); ++i) {
    std::string& a = o.argv[i];
    const std::vector<base::SecretFinding> found = base::FindSecrets(a);
    if (found.empty()) continue;
    for (auto it = found.rbegin(); it != found.rend(); ++it) a.erase(it->offset, it->length);
    withheld.push_back(base::Sprintf("a secret in its argument %d", i));
  }
  return withheld;
}

// What the server's own program needs to run, to be shown read-only in the sandbox: the install
// of the program it names and of its interpreter (a global or cached install under a hidden
// place of the home, ~/.nvm's node), and of the script it runs (`node .../dist/index.js`). What
// npx fetched is in the npm cache the sandbox shows beneath its own.
std::vector<std::string> serverProgramPlaces(const serverProgram& found, const base::SpawnOptions& o) {
  std::vector<std::string> out = base::ProgramPlaces(found.program.Path(), *o.env, /*packages_only=*/true);
  auto add = [&out](const std::string& file) {
    for (const std::string& f : {file, base::RealPath(file).value_or(file)}) {
      std::string in = base::InstallOf(f, /*packages_only=*/true);
      if (!in.empty() && std::find(out.begin(), out.end(), in) == out.end()) out.push_back(std::move(in));
    }
  };
  for (std::size_t i = 1; i < o.argv.size(); ++i) {
    const std::string& a = o.argv[i];
    if (a.empty() || a.starts_with('-')) continue;
    const std::string path = base::IsAbs(a) ? a : base::Join(o.dir, a);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) add(path);
    break;
  }
  return out;
}

// What names something the model could have written (the folder it starts in, its program, its
// interpreter and its venv's import roots, a path or module its line names, a path its
// environment names) runs as the run's own commands do, in the command sandbox, and is refused
// by name where none can be had. Anything else runs on the host, where the reach is absent
// whatever it names: the judgement only chooses the place.
base::Result<serverPlace> placeServer(const ServerSpec& spec, const serverProgram& found_program,
                                      base::SpawnOptions& o) {
  const base::ModelReach reach = base::ModelReach::Now(spec.CallerCWD);
  std::optional<base::ReachFinding> found;
  if (!spec.CWD.empty()) {
    if (auto root = reach.RootOf(spec.CWD)) found = base::ReachFinding{.what = "its cwd " + spec.CWD, .root = *root};
  }
  if (!found) {
    // Judged by what it was given to run with: its own environment, never the HOME, TMPDIR or
    // SHELL of molvek's it gets as well (a variable on its line still expands to them).
    base::SpawnOptions judged = o;
    judged.env.reset();
    judged.extra_env.clear();
    for (const auto& [k, v] : spec.Env) judged.extra_env.push_back(k + "=" + v);
    found = base::StartInModelReach(found_program.program, judged, reach, base::StartNames::kAll);
  }
  // A server over a folder that holds one of the model's (a filesystem server over ~/projects)
  // would see it empty on the host: it serves from the sandbox, where the folder is there to read.
  std::string serves;
  if (!found) {
    if (std::optional<std::pair<std::string, std::string>> over = servedFolderHoldingReach(o, reach)) {
      serves = over->first;
      found = base::ReachFinding{.what = "it serves " + over->first + ", which holds " + over->second, .root = ""};
    }
  }
  if (!found) {
    // On the host it looks up nothing in the model's reach either.
    o.env->back() = "PATH=" + found_program.host_path;
    serverPlace out{.where = base::Place::Host(base::HostReason::kConfiguredServer).Hiding(spec.CallerCWD)};
    out.hidden = base::FoldersHiddenFromHost(reach);
    return out;
  }
  StdioServerSandbox factory;
  {
    std::lock_guard lock(sandboxMu());
    factory = sandboxFactory();
  }
  if (!factory) return base::Unexpected(base::Error(found->Text() + ", and no command sandbox is at hand to start it in"));
  // Without a cwd of its own it starts in the folder of the model's that holds its code, or in
  // the folder it serves.
  if (spec.CWD.empty() && !found->root.empty()) o.dir = found->root;
  if (spec.CWD.empty() && !serves.empty()) o.dir = serves;
  o.env->back() = "PATH=" + found_program.command_path;
  preferCachedPackages(spec, *o.env);
  const std::vector<std::string> withheld = withholdSecrets(spec, o);
  // A start folder above the code (`python3 -m proj.srv` from the folder holding proj) is the
  // sandbox's folder then: the server reads it there, and writes nothing in either.
  const std::string sandbox_root = !serves.empty() ? serves
                                   : !found->root.empty() && base::FolderWithin(o.dir, found->root) ? found->root
                                                                                                    : o.dir;
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const base::Confinement> sandbox,
                          factory(o.dir, sandbox_root, serverProgramPlaces(found_program, o)));
  serverPlace out{.where = base::Place::Sandbox(std::move(sandbox)), .moved = found->Text()};
  if (!withheld.empty()) {
    out.moved += "; it was given none of " + base::JoinStrings(withheld, ", ") +
                 ", which its configuration holds as secrets (name an `env` variable in its sandbox_secrets to give it)";
  }
  logging::Default().Info("mcp.server.sandboxed", "component", "mcp", "server", spec.ID, "reason", out.moved);
  return out;
}

// Why each server's newest start was moved, by its cache key; bounded by the servers
// configured, and let go past the bound.
std::mutex& movedMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::string>& movedStarts() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}
constexpr std::size_t kMaxMovedStarts = 1024;

void noteMoved(const ServerSpec& spec, const std::string& why) {
  std::lock_guard lock(movedMu());
  std::map<std::string, std::string>& m = movedStarts();
  if (why.empty()) {
    m.erase(spec.cacheKey());
    return;
  }
  if (m.size() >= kMaxMovedStarts) m.clear();
  m[spec.cacheKey()] = why;
}

}  // namespace

std::string sandboxedBecause(const ServerSpec& spec) {
  std::lock_guard lock(movedMu());
  auto it = movedStarts().find(spec.cacheKey());
  return it == movedStarts().end() ? std::string() : it->second;
}

base::Result<std::unique_ptr<client>> connectStdio(const base::Context& ctx, const ServerSpec& spec,
                                                   ClientOptions options) {
  base::SpawnOptions o;
  o.argv.push_back(spec.Command);
  o.argv.insert(o.argv.end(), spec.Args.begin(), spec.Args.end());
  o.env = serverEnvironment(spec.Env);
  o.dir = spec.CWD.empty() ? serverFolder(spec.CallerCWD) : spec.CWD;
  base::Result<serverProgram> program = findServerProgram(spec, o.dir);
  if (!program) {
    if (asConnectError(program.error()) != nullptr) return base::Unexpected(program.error());
    return spawnFailed(spec, program.error());
  }
  base::Result<serverPlace> placed = placeServer(spec, *program, o);
  if (!placed) return spawnFailed(spec, placed.error());
  noteMoved(spec, placed->moved);
  const bool in_home = spec.CWD.empty() && !placed->where.InSandbox();
  const std::string started_in = o.dir;
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::Pipe();
  // No descendant of the server outlives the connection, whatever group it moved to.
  o.reap_descendants = true;
  base::Result<base::Launched> proc = base::Launch(program->program, placed->where, std::move(o));
  if (!proc) {
    // The sandbox refused what it was moved there to run: why it was moved is half the answer.
    if (!placed->moved.empty()) {
      return spawnFailed(spec, base::Errorf("%w (it was started in the command sandbox, read-only: %s)", proc.error(),
                                            placed->moved));
    }
    return spawnFailed(spec, proc.error());
  }
  // A moved start says why it was moved, and a copy passed over is named, so that a server
  // that cannot serve from there is not a mystery.
  std::string started;
  if (!placed->moved.empty()) {
    started = "it was started in the command sandbox, read-only: " + placed->moved;
  } else if (!program->passed_over.empty()) {
    started = program->program.Path() + " was started; " + program->passed_over +
              " was passed over: it lies where the model can write";
  }
  auto c = std::make_unique<client>(std::make_unique<stdioTransport>(std::move(*proc), serverSecrets(spec),
                                                                     std::move(started), std::move(placed->hidden),
                                                                     spec.Command, !placed->where.InSandbox()),
                                    options);
  base::Status st = c->startup(ctx);
  if (!st) {
    c->close();
    // A server without a cwd that ended as it started may have looked for a relative script
    // in the folder it was moved to: say which.
    if (in_home && !ctx.Cancelled() && st.error().Message().find("transport closed") != std::string::npos) {
      return base::Unexpected(base::Errorf(
          "%w (it was started in %s: a server without a cwd starts there, never in the workspace the model writes; "
          "give it a cwd)",
          st.error(), started_in));
    }
    return base::Unexpected(st.error());
  }
  return c;
}

}  // namespace molvek::mcp
