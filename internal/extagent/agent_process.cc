#include "internal/extagent/agent_process.h"

#include <boost/json/value.hpp>

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/extagent/process_unix.h"

namespace molvek::extagent {
namespace {

constexpr auto kStopWait = std::chrono::seconds(1);
// Once the program has ended, how long standard error held open by what it left behind is
// still read.
constexpr auto kStderrLinger = std::chrono::milliseconds(500);

}  // namespace

base::Result<std::unique_ptr<agentProcess>> agentProcess::Start(std::vector<std::string> argv, std::string dir,
                                                                std::vector<std::string> env, LineSink sink,
                                                                std::function<void()> on_end) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.dir = std::move(dir);
  o.env = std::move(env);
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::Pipe();
  o.new_process_group = true;
  MOLVEK_ASSIGN_OR_RETURN(base::Process proc, base::Spawn(o));
  std::unique_ptr<agentProcess> p(new agentProcess(std::move(proc), std::move(sink)));
  p->onEnd_ = std::move(on_end);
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
  std::string pending;
  bool overlong = false;
  char buf[65536];
  for (;;) {
    auto n = proc_.Stdout()->Read(base::Background(), buf);
    if (!n) {
      recordError(n.error());
      break;
    }
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!overlong) {
        if (pending.size() + piece.size() > kMaxAgentLine) {
          overlong = true;
          pending.clear();
          pending.shrink_to_fit();
          recordError(base::Error(std::string(kAgentLineTooLong)));
          // The run fails now; the rest of the output is read and dropped until the end.
          forceKillProcessTree(&proc_);
        } else {
          pending.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!overlong) {
        const std::string_view line = base::TrimSpace(pending);
        if (!line.empty()) sink_(std::string(line));
      }
      pending.clear();
    }
  }
  if (!overlong) {
    const std::string_view line = base::TrimSpace(pending);
    if (!line.empty()) sink_(std::string(line));
  }
  auto st = proc_.Wait(base::Background());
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
    if (done_.WaitFor(kStopWait)) return;
    killProcessTree(&proc_);
    if (done_.WaitFor(kStopWait)) return;
    forceKillProcessTree(&proc_);
    done_.Wait();
  });
}

}  // namespace molvek::extagent
