#include "internal/extagent/agent_process.h"

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/launch.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/file_confined.h"
#include "internal/base/path.h"
#include "internal/base/program_places.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"

namespace molvek::extagent {
namespace {

constexpr auto kStopWait = std::chrono::seconds(1);
constexpr auto kTermGrace = std::chrono::milliseconds(250);
// Once the program has ended, how long output held open by what it left behind is still
// read: once before what it left is swept, once after, then the pipes are closed.
constexpr auto kStderrLinger = std::chrono::milliseconds(500);
constexpr auto kOutputLinger = std::chrono::milliseconds(500);

}  // namespace

void lineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (!overlong_) {
      if (pending_.size() + piece.size() > maxLine_) {
        overlong_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
      } else {
        pending_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    chunk.remove_prefix(nl + 1);
    emit();
  }
}

void lineSplitter::finish() { emit(); }

void lineSplitter::emit() {
  if (!overlong_) {
    const std::string_view line = base::TrimSpace(pending_);
    if (!line.empty()) sink_(std::string(line));
  }
  pending_.clear();
}

namespace {

std::mutex& sandboxMu() {
  static std::mutex mu;
  return mu;
}
AgentSandbox& sandboxSlot() {
  static AgentSandbox* s = new AgentSandbox();
  return *s;
}

}  // namespace

void SetAgentSandbox(AgentSandbox sandbox) {
  std::lock_guard lock(sandboxMu());
  sandboxSlot() = std::move(sandbox);
}

std::vector<std::string> AgentProgramPlaces(const std::string& program, const std::vector<std::string>& env) {
  return base::ProgramPlaces(program, env);
}

std::vector<std::string> ProviderDestinations(const std::vector<std::string>& env,
                                              const std::function<bool(std::string_view)>& url_name,
                                              std::string_view main_name, const std::vector<std::string>& defaults) {
  std::vector<std::string> out;
  bool main_given = false;
  for (const std::string& kv : env) {
    const std::size_t eq = kv.find('=');
    if (eq == std::string::npos || !url_name(std::string_view(kv).substr(0, eq))) continue;
    boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(std::string_view(kv).substr(eq + 1));
    if (!u || !u->has_authority() || u->host().empty()) continue;
    const std::string scheme = base::ToLower(u->scheme());
    if (scheme != "https" && scheme != "http") continue;
    const std::string host = base::ToLower(u->host());  // an IPv6 address with its brackets
    const std::string d = host + ":" + (u->has_port() ? std::string(u->port()) : scheme == "https" ? "443" : "80");
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    if (std::string_view(kv).substr(0, eq) == main_name) main_given = true;
  }
  if (!main_given) {
    for (const std::string& d : defaults) {
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    }
  }
  return out;
}

base::Result<std::unique_ptr<agentProcess>> agentProcess::Start(std::vector<std::string> argv, std::string dir,
                                                                std::vector<std::string> env, LineSink sink,
                                                                std::function<void()> on_end,
                                                                std::vector<std::string> own,
                                                                std::vector<std::string> destinations) {
  if (argv.empty()) return base::Unexpected(base::Error("exec: no command"));
  // The user's own agent, judged again as it starts on the PATH it gets.
  MOLVEK_ASSIGN_OR_RETURN(base::Program program, base::Program::Find(argv[0], base::SearchPathOf(env), dir));
  AgentSandbox factory;
  {
    std::lock_guard lock(sandboxMu());
    factory = sandboxSlot();
  }
  const std::string name = base::Base(program.Path());
  if (!factory) {
    return base::Unexpected(base::Error(name + " was not started: an agent runs only inside the command sandbox, "
                                               "and no command sandbox is at hand"));
  }
  std::vector<std::string> shown;
  for (const std::string& p : own) {
    struct stat st {};
    if (!p.empty() && ::lstat(p.c_str(), &st) == 0) shown.push_back(p);
  }
  for (std::string& p : AgentProgramPlaces(program.Path(), env)) {
    if (std::find(shown.begin(), shown.end(), p) == shown.end()) shown.push_back(std::move(p));
  }
  base::Result<std::shared_ptr<const base::Confinement>> sandbox =
      factory(dir, std::move(shown), std::move(destinations));
  if (!sandbox) {
    return base::Unexpected(
        base::Errorf("%s was not started: it runs only inside the command sandbox, which cannot hold it: %w", name,
                     sandbox.error()));
  }
  if (!*sandbox) {
    return base::Unexpected(base::Error(name + " was not started: it runs only inside the command sandbox, and the "
                                               "policy runs commands unconfined"));
  }
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.dir = std::move(dir);
  o.env = std::move(env);
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::Pipe();
  o.new_process_group = true;
  // Under a reaper of its own: what the program starts, even in a session of its own, is
  // swept with it, and all of it ends when this process dies. The reaper leads a PID
  // namespace of the program's own where one can be made: then nothing in it can stop or
  // kill the reaper or see this process, and the reaper's end ends all of it.
  o.reap_descendants = true;
  o.own_pid_namespace = true;
  MOLVEK_ASSIGN_OR_RETURN(base::Launched launched,
                          base::Launch(program, base::Place::Sandbox(std::move(*sandbox)), std::move(o)));
  std::unique_ptr<agentProcess> p(new agentProcess(std::move(launched.process), std::move(sink)));
  p->onEnd_ = std::move(on_end);
  p->cleanup_ = std::move(launched.cleanup);
  p->note_ = std::move(launched.note);
  p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
  return p;
}

agentProcess::agentProcess(base::Process proc, LineSink sink) : proc_(std::move(proc)), sink_(std::move(sink)) {}

agentProcess::~agentProcess() {
  Stop();
  if (reader_.joinable()) reader_.join();
}

base::Status agentProcess::WriteJSON(const boost::json::value& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string line, base::MarshalJSONValue(v));
  return WriteLine(std::move(line));
}

base::Status agentProcess::WriteLine(std::string line) {
  line.push_back('\n');
  auto [ctx, cancel] = base::WithTimeout(writes_.first, kAgentWriteTimeout);
  std::lock_guard lock(writeMu_);
  base::Status st = stdinClosed_ ? base::Unexpected("write |1: file already closed") : proc_.Stdin()->Write(ctx, line);
  cancel();
  return st;
}

std::optional<base::Error> agentProcess::ProcessError() const {
  std::lock_guard lock(errMu_);
  return procErr_;
}

void agentProcess::recordError(base::Error err) {
  std::lock_guard lock(errMu_);
  if (!procErr_) procErr_ = std::move(err);
}

void agentProcess::readStderr(const base::Context& ctx) {
  char buf[16384];
  for (;;) {
    auto n = proc_.Stderr()->Read(ctx, buf);
    if (!n || *n == 0) return;
    std::lock_guard lock(stderrMu_);
    stderr_.append(buf, *n);
    // Trimmed in steps, so keeping the end stays linear in what was read.
    if (stderr_.size() > 2 * kMaxAgentStderr) stderr_.erase(0, stderr_.size() - kMaxAgentStderr);
  }
}

void agentProcess::readLoop() {
  auto [errCtx, stopErr] = base::WithCancel(base::Background());
  base::Signal errDone;
  std::thread errReader([this, c = errCtx, errDone] {
    readStderr(c);
    errDone.Close();
  });
  // The program's end bounds how long its output is read: a descendant that keeps the pipe
  // open (one that left the group, say) gets a short linger, is swept, and the read ends.
  auto [outCtx, stopOut] = base::WithCancel(base::Background());
  base::Signal outEnded;
  std::optional<base::Result<base::ExitStatus>> status;
  std::thread waiter([&, stop = stopOut] {
    status = proc_.Wait(base::Background());
    if (outEnded.WaitFor(kOutputLinger)) return;
    (void)proc_.SweepDescendants();
    if (!outEnded.WaitFor(kOutputLinger)) stop();
  });
  lineSplitter lines(kMaxAgentLine, sink_);
  char buf[65536];
  for (;;) {
    auto n = proc_.Stdout()->Read(outCtx, buf);
    if (!n) {
      if (!outCtx.Cancelled()) recordError(n.error());
      break;
    }
    if (*n == 0) break;
    const bool was_overlong = lines.overlong();
    lines.feed(std::string_view(buf, *n));
    if (lines.overlong() && !was_overlong) {
      recordError(base::Error(std::string(kAgentLineTooLong)));
      // The run fails now; the rest of the output is read and dropped until the end.
      (void)proc_.KillGroup();
    }
  }
  lines.finish();
  outEnded.Close();
  waiter.join();
  // The program and its tree have ended: what it wrote over its layer merges now.
  if (cleanup_) std::exchange(cleanup_, nullptr)();
  // What merged, what was held and why a root ran without a layer is told to the run and the log.
  if (note_) {
    layerNote_ = std::exchange(note_, nullptr)();
    if (!layerNote_.empty()) {
      logging::Default().Info("extagent.process.layer", "component", "extagent", "pid", proc_.Pid(), "note",
                              layerNote_);
    }
  }
  proc_.Stdout()->Close();
  const base::Result<base::ExitStatus>& st = *status;
  if (st && !st->Success()) errDone.WaitFor(kStderrLinger);
  stopErr();
  errReader.join();
  if (!st) {
    recordError(st.error());
  } else if (!st->Success()) {
    std::string tail;
    {
      std::lock_guard lock(stderrMu_);
      std::string_view all = stderr_;
      if (all.size() > kMaxAgentStderr) all.remove_prefix(all.size() - kMaxAgentStderr);
      tail = std::string(base::TrimSpace(all));
    }
    base::Error exitErr(st->String());
    if (!tail.empty()) exitErr = base::Errorf("%w: %s", exitErr, tail);
    recordError(std::move(exitErr));
  }
  if (onEnd_) onEnd_();
  done_.Close();
}

void agentProcess::Stop() {
  std::call_once(stopOnce_, [this] {
    writes_.second();
    {
      std::lock_guard lock(writeMu_);
      stdinClosed_ = true;
      if (proc_.Stdin() != nullptr) proc_.Stdin()->Close();
    }
    if (!done_.WaitFor(kStopWait)) {
      (void)proc_.SignalGroup(SIGTERM);
      if (!done_.WaitFor(kTermGrace)) {
        // Everything it started, wherever it went, and the program itself by pid should it
        // have left its group; the reader's own linger then ends the wait.
        (void)proc_.KillGroup();
        (void)proc_.SweepDescendants();
        done_.Wait();
      }
    }
    // Once stopped nothing of its tree is left running, whatever the program left behind.
    (void)proc_.SweepDescendants();
    remaining_ = proc_.Remaining();
    for (const std::string& what : remaining_.lines) {
      logging::Default().Warn("extagent.process.remaining", "component", "extagent", "pid", proc_.Pid(), "remaining", what);
    }
  });
}

base::Remains agentProcess::Remaining() {
  Stop();
  return remaining_;
}

std::string agentProcess::LayerNote() {
  Stop();
  return layerNote_;
}

}  // namespace molvek::extagent
