// The server-sent event reader of the wire drivers.
//
//   HttpStreamBody body(std::move(stream));
//   Status st = readSSEStream(ctx, body, [&](const sseFrame& f) -> Result<bool> {
//     if (f.Data == "[DONE]") return true;     // stop, successfully
//     ...                                      // or an error to end with it
//     return false;
//   });
//
// Cancelling ctx closes the body, so a read blocked on the network returns at once and the
// reader reports the context's error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"

namespace molvek::provider {

// One assembled event: its name ("" without an event field) and its data lines joined by
// line feeds.
struct sseFrame {
  std::string Event;
  std::string Data;

  friend bool operator==(const sseFrame&, const sseFrame&) = default;
};

// A readable, closable byte stream. Close may be called from another thread while Read
// blocks and must make that Read return.
class SSEBody {
 public:
  virtual ~SSEBody() = default;
  // The next bytes: a count, 0 at the end of input, or the error that ended it.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual void Close() = 0;
};

// The body of a streamed HTTP response.
class HttpStreamBody final : public SSEBody {
 public:
  explicit HttpStreamBody(std::unique_ptr<base::HttpStream> stream) : stream_(std::move(stream)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override { return stream_->Read(buf); }
  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<base::HttpStream> stream_;
};

// Returns the stop flag (true ends the stream successfully) or an error to end it with. The
// frame is the reader's, and the callback may let go of its text once it has decoded it.
using sseFrameFunc = std::function<base::Result<bool>(sseFrame&)>;

// The buffer of one stream.
inline constexpr std::size_t kSSEBufferSize = 64 * 1024;

// Lets go of a large frame's text once it is decoded, before what it carries is relayed and
// kept: an event of a long call id would otherwise be held once more meanwhile. A small
// frame keeps its buffer for the next.
inline void releaseDecodedFrame(sseFrame& frame) {
  if (frame.Data.capacity() > kSSEBufferSize) std::string().swap(frame.Data);
}
// The largest event (its pending line and data lines together) a model's stream may send;
// past it the stream fails with a read error, so a peer cannot grow memory without bound.
inline constexpr std::size_t kMaxSSEEventBytes = std::size_t{32} << 20;

// Reads events until the body ends, the callback stops or fails, or ctx ends; always closes
// the body. Errors: the context's error, the callback's error unchanged, or a read failure
// wrapped as a stream read error (IsSSEReadError), which an event past max_event_bytes is.
base::Status readSSEStream(const base::Context& ctx, SSEBody& body, const sseFrameFunc& on_frame,
                           std::size_t max_event_bytes = kMaxSSEEventBytes);

}  // namespace molvek::provider
