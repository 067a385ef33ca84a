// The stdio front end: the desktop host drives one engine over standard input and output. One
// JSON request per input line, any number in flight at once, every reply and event written as
// one whole line, and the engine's process events forwarded as lines of their own.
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
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/engine/engine.h"

namespace molvek::transport::stdio {

inline constexpr std::chrono::seconds kDefaultRequestDrainTimeout{15};
inline constexpr std::chrono::seconds kDefaultCancellationGraceTimeout{5};
inline constexpr std::size_t kIOBufferSize = 64 * 1024;
// A longer line is answered as invalid without being kept in memory.
inline constexpr std::size_t kDefaultMaxLineBytes = 64 * 1024 * 1024;
inline constexpr int kEventQueueSize = 256;
inline constexpr std::size_t kReadQueueSize = 16;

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

// Writes whole lines to a descriptor: one lock, one flush per line.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) { buf_.reserve(kIOBufferSize); }
  // Cuts trailing CR and LF bytes, writes the line and one LF.
  base::Status WriteLine(std::string_view line);

 private:
  std::mutex mu_;
  int fd_;
  std::string buf_;
};

// The trimmed variable as a positive base-10 count of milliseconds, else fallback.
std::chrono::nanoseconds DurationFromEnvMs(const char* name, std::chrono::nanoseconds fallback);

// Events the stdio loop leaves out: bot.changed, bot.wecom.status, bot.feishu.status and
// whatsapp.status.changed.
bool IsHTTPOnlyBotEvent(std::string_view line);

}  // namespace molvek::transport::stdio
