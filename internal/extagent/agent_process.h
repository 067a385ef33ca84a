// One agent program run over line-delimited JSON on its standard input and output, as both
// runners drive it: started in a process group of its own under a reaper that sweeps what it
// leaves, a reader that hands each line on and reads to the end (or, once the program has
// ended, for a short linger), the last part of standard error, one write lock for whole
// lines, and the stop sequence (close input, wait, terminate the group, kill it, sweep).
//
//   auto p = agentProcess::Start(argv, cwd, EnvFor(argv[0]), [&](std::string line) { ... });
//   p->WriteJSON(obj);
//   p->Stop();   // once; waits for the program's end
#pragma once

#include <boost/json/fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/launch.h"
#include "internal/base/process.h"
#include "internal/base/signal.h"

namespace molvek::extagent {

// A line longer than this ends the program: memory stays bounded under a peer that never
// sends a line feed.
inline constexpr std::size_t kMaxAgentLine = std::size_t{64} << 20;
inline constexpr std::string_view kAgentLineTooLong = "agent output line exceeds 64 MiB";
// Only the end of standard error is kept for the exit error's text.
inline constexpr std::size_t kMaxAgentStderr = std::size_t{1} << 20;
// A program that reads none of its input for this long while a line waits fails that write,
// so a run can always be stopped.
inline constexpr std::chrono::seconds kAgentWriteTimeout{30};

// What the reader hands to a run's loop: at most `capacity` items and, past one item, at most
// max_bytes; the reader waits while it is full. Once the loop has taken its last item the rest
// is dropped, so the reader still reaches the end of the output.
template <class T>
class runMailbox {
 public:
  runMailbox(std::size_t capacity, std::size_t max_bytes) : capacity_(capacity), maxBytes_(max_bytes) {}

  void push(T item, std::size_t size) {
    std::unique_lock lock(mu);
    space_.wait(lock, [&] { return discard_ || items_.empty() || (items_.size() < capacity_ && bytes_ < maxBytes_); });
    if (discard_) return;
    bytes_ += size;
    items_.emplace_back(std::move(item), size);
    ready.notify_all();
  }
  // Under mu: the next item, if any.
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    auto [item, size] = std::move(items_.front());
    items_.pop_front();
    bytes_ -= size;
    space_.notify_all();
    return std::move(item);
  }
  bool emptyLocked() const { return items_.empty(); }
  void stopTaking() {
    std::lock_guard lock(mu);
    discard_ = true;
    items_.clear();
    bytes_ = 0;
    space_.notify_all();
  }
  // Wakes the loop (an end, a cancellation, a violation).
  void wake() {
    std::lock_guard lock(mu);
    ready.notify_all();
  }

  std::mutex mu;
  std::condition_variable ready;

 private:
  std::condition_variable space_;
  std::deque<std::pair<T, std::size_t>> items_;
  std::size_t bytes_ = 0;
  std::size_t capacity_, maxBytes_;
  bool discard_ = false;
};

// The threads a run starts for the program's questions, each on its own; finished ones are
// joined as new ones start, and at most `max` run at once. Used by one thread only.
class taskSet {
 public:
  ~taskSet() { joinAll(); }
  // False, starting nothing, when max tasks are still running.
  bool tryStart(std::size_t max, std::function<void()> fn) {
    std::erase_if(tasks_, [](task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    if (tasks_.size() >= max) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
    return true;
  }
  void joinAll() {
    for (task& t : tasks_) t.thread.join();
    tasks_.clear();
  }

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<task> tasks_;
};

// Cuts a program's output into lines: each trimmed non-empty line goes to the sink, in order.
// A line past max_line makes it overlong for good: from then on everything is dropped.
class lineSplitter {
 public:
  lineSplitter(std::size_t max_line, std::function<void(std::string line)> sink)
      : maxLine_(max_line), sink_(std::move(sink)) {}
  void feed(std::string_view chunk);
  // The last line, which had no line feed.
  void finish();
  bool overlong() const { return overlong_; }

 private:
  void emit();
  std::size_t maxLine_;
  std::function<void(std::string)> sink_;
  std::string pending_;
  bool overlong_ = false;
};

// The sandbox an agent runs in, over workspace (its start folder): the workspace writable,
// shown read-only, the rest of the home hidden, its network through the sandbox's proxy to
// destinations ("host:port", its provider's) alone. Set
// by the engine, which holds the command sandbox; until then, or where it gives none, no agent
// starts, and the start says why: an agent acts on what the model wrote (a project's settings,
// their `env` and hooks, its `.mcp.json`, the user-level settings a run in the home wrote), so
// it never runs with the host's power.
using AgentSandbox = std::function<base::Result<std::shared_ptr<const base::Confinement>>(
    const std::string& workspace, std::vector<std::string> shown, std::vector<std::string> destinations)>;
void SetAgentSandbox(AgentSandbox sandbox);

// The provider an agent talks to, as "host:port"s: those of the http(s) URLs of env whose names
// url_name takes, else (no URL under main_name) the defaults.
std::vector<std::string> ProviderDestinations(const std::vector<std::string>& env,
                                              const std::function<bool(std::string_view)>& url_name,
                                              std::string_view main_name, const std::vector<std::string>& defaults);

// What of the host an agent's program needs to run, for the sandbox to show read-only: its own
// install (the package folder an npm link leads into, the prefix of a bin folder that is not
// the home) and the interpreter its first line names, found on the PATH of env.
std::vector<std::string> AgentProgramPlaces(const std::string& program, const std::vector<std::string>& env);

class agentProcess {
 public:
  // Called on the reader's thread with each trimmed non-empty line, in order.
  using LineSink = std::function<void(std::string line)>;

  // on_end runs on the reader's thread once the program's end is recorded, before Done. The
  // program runs in the agent sandbox over dir, shown its own settings and sign-in (own, those
  // that exist) and its program's places (AgentProgramPlaces) read-only, its network going to
  // destinations alone (ProviderDestinations).
  static base::Result<std::unique_ptr<agentProcess>> Start(std::vector<std::string> argv, std::string dir,
                                                           std::vector<std::string> env, LineSink sink,
                                                           std::function<void()> on_end = {},
                                                           std::vector<std::string> own = {},
                                                           std::vector<std::string> destinations = {});
  ~agentProcess();
  agentProcess(const agentProcess&) = delete;
  agentProcess& operator=(const agentProcess&) = delete;

  // One compact JSON line under the write lock.
  base::Status WriteJSON(const boost::json::value& v);
  // One line as given (a line feed is added) under the write lock.
  base::Status WriteLine(std::string line);
  // Set once the output has ended and the program's end is recorded.
  const base::Signal& Done() const { return done_; }
  // The first read error, overlong line or exit error ("%w: %s" with standard error).
  std::optional<base::Error> ProcessError() const;
  // The stop sequence, run once; returns after the program has ended.
  void Stop();
  // After the stop sequence (run first when it has not been): what of the program's tree it
  // could not end, each named once; nothing when all of it ended.
  base::Remains Remaining();
  // After the stop sequence: what merged from its write layer, what was held and why ("" when
  // nothing of it was worth saying).
  std::string LayerNote();
  int Pid() const { return proc_.Pid(); }

 private:
  agentProcess(base::Process proc, LineSink sink);
  void readLoop();
  void readStderr(const base::Context& ctx);
  void recordError(base::Error err);

  base::Process proc_;
  LineSink sink_;
  std::function<void()> onEnd_;
  // The sandbox's end step and its note: what it set up for the program (its write layer, its
  // network bridge) lives as long as the program and is undone once it has ended.
  std::function<void()> cleanup_;
  std::function<std::string()> note_;
  std::string layerNote_;  // set by the reader before Done
  std::mutex writeMu_;
  bool stdinClosed_ = false;  // under writeMu_
  // Cancelled when the stop sequence begins: a write waiting for room gives up.
  std::pair<base::Context, base::CancelFunc> writes_ = base::WithCancel(base::Background());
  mutable std::mutex errMu_;
  std::optional<base::Error> procErr_;
  std::mutex stderrMu_;
  std::string stderr_;
  base::Signal done_;
  std::once_flag stopOnce_;
  base::Remains remaining_;  // set by the stop sequence
  std::thread reader_;
};

}  // namespace molvek::extagent
