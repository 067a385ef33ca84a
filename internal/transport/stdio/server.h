// The stdio front end: the desktop host drives one engine over standard input and output. One
// JSON request per input line, many in flight at once on a bounded pool of threads, every reply
// and event written as one whole line, and the engine's process events forwarded as lines of
// their own.
//
//   Status st = stdio::Serve(signal_ctx, {.Engine = eng.get()});   // closes the engine
//
// At end of input Serve waits for the requests in flight up to the drain time-out (15 s),
// cancels the rest and waits the grace time-out (5 s), then closes the engine; when ctx ends (a
// signal) it cancels every request, closes the engine and then waits up to the grace time-out.
// Requests still running then are abandoned: Serve returns, and the lines they still write
// before the process ends are written whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/event_line.h"

namespace molvek::transport::stdio {

inline constexpr std::chrono::seconds kDefaultRequestDrainTimeout{15};
inline constexpr std::chrono::seconds kDefaultCancellationGraceTimeout{5};
inline constexpr std::size_t kIOBufferSize = 64 * 1024;
// A longer line is answered as invalid without being kept in memory.
inline constexpr std::size_t kDefaultMaxLineBytes = 64 * 1024 * 1024;
inline constexpr int kEventQueueSize = 256;
inline constexpr std::size_t kReadQueueSize = 16;
// Requests run on at most this many threads; more wait in a queue of at most kRequestQueueSize
// requests and kRequestQueueBytes of request lines, and input is not read while it is full.
// Cancellations and answers (request.cancel, agent.cancel, tool.update, *.respond) have a
// pool of their own beside it, so a request waiting for an answer never blocks that answer.
inline constexpr std::size_t kMaxRequestWorkers = 64;
inline constexpr std::size_t kMaxControlWorkers = 8;
inline constexpr std::size_t kRequestQueueSize = 1024;
inline constexpr std::size_t kRequestQueueBytes = std::size_t{64} << 20;

struct Options {
  engine::Engine* Engine = nullptr;  // required; Serve closes it
  int Stdin = -1;                    // a descriptor; -1 means standard input
  int Stdout = -1;                   // a descriptor; -1 means standard output
  // 0 or less: MOLVEK_STDIO_REQUEST_DRAIN_TIMEOUT_MS, else 15 s.
  std::chrono::nanoseconds RequestDrainTimeout{0};
  // 0 or less: MOLVEK_STDIO_CANCELLATION_GRACE_TIMEOUT_MS, else 5 s.
  std::chrono::nanoseconds CancellationGraceTimeout{0};
  std::size_t MaxLineBytes = 0;  // 0: kDefaultMaxLineBytes
};

// "stdio server requires non-nil Engine" without an engine; success otherwise, once the input
// or ctx has ended and the shutdown is complete.
base::Status Serve(const base::Context& ctx, Options options);

// True while a request that a Serve abandoned is still running: it may still use the engine,
// so the caller keeps the engine until the process ends instead of destroying it.
bool RequestsAbandoned();
// Waits for the abandoned requests to end and joins their threads; false when ctx ends first.
bool JoinAbandonedRequests(const base::Context& ctx);

// Writes whole lines to a descriptor. Lines are queued and written by the writer's own thread,
// so that lines that are ready together (the deltas of a fast stream) go out in one write: a
// queue shorter than kBatchBytes waits up to kLinger for the lines that follow it, unless a
// caller waits for its line to be written or asked for it to go out promptly. A line longer than kIOBufferSize is written by its
// caller straight from its pieces, after what was queued before it. Memory stays bounded: a
// caller waits while kMaxQueuedBytes are queued.
class LineWriter {
 public:
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;
  static constexpr std::size_t kBatchBytes = 32 * 1024;
  static constexpr std::chrono::microseconds kLinger{1000};

  explicit LineWriter(int fd);
  // Writes what is queued, then stops the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Cuts trailing CR and LF bytes, writes the line and one LF; returns once it is written.
  base::Status WriteLine(std::string_view line);
  // The line is queued (or, when long, written); with wait, returns once it is written; with
  // prompt, the queue goes out without waiting for more lines. A failed write fails every
  // later call with its error.
  base::Status Write(const protocol::LinePieces& line, bool wait, bool prompt = false);
  base::Status Write(const protocol::EncodedLine& line, bool wait, bool prompt = false) {
    return Write(protocol::PiecesOf(line), wait, prompt);
  }
  // Waits until every queued line is written.
  base::Status Flush();

 private:
  void Run();
  base::Status Failure() const;
  base::Status writeLong(std::string_view before, const protocol::LinePieces& line);

  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string queued_;
  std::string spare_;
  std::uint64_t queued_end_ = 0;   // bytes ever queued or written
  std::uint64_t written_end_ = 0;  // of those, bytes written
  bool busy_ = false;              // someone is writing to the descriptor
  bool stopping_ = false;
  bool prompt_ = false;            // a queued line is not to wait for the lines that follow it
  int waiting_ = 0;                // callers waiting for their lines (or all) to be written
  std::optional<base::Error> failed_;
  std::jthread thread_;  // last: started once the members above exist
};

// The trimmed variable as a positive base-10 count of milliseconds, else fallback.
std::chrono::nanoseconds DurationFromEnvMs(const char* name, std::chrono::nanoseconds fallback);

// Events the stdio loop leaves out: bot.changed, bot.wecom.status, bot.feishu.status and
// whatsapp.status.changed.
bool IsHTTPOnlyBotEvent(std::string_view line);

}  // namespace molvek::transport::stdio
