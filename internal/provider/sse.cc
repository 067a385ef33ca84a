#include "internal/provider/sse.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/scope_exit.h"
#include "internal/provider/request_error.h"
#include "internal/base/strings.h"

namespace molvek::provider {
namespace {

// Keeps one frame and fills it in place, so a stream of small events reuses its buffers
// rather than allocating per event.
class EventAssembler {
 public:
  explicit EventAssembler(const sseFrameFunc& on_frame) : on_frame_(on_frame) {}

  bool Pending() const { return !frame_.Event.empty() || data_lines_ > 0; }
  std::size_t PendingBytes() const { return data_lines_ > 0 ? frame_.Data.size() + 1 : 0; }

  // One line, its line feed included; `whole`, when set, is a buffer that holds just the line,
  // which the frame may take rather than copy. Returns a result when the stream ends here: the
  // callback's error, or true for its stop.
  std::optional<base::Status> Line(std::string_view line, std::string* whole = nullptr) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (!Pending()) return std::nullopt;
      base::Result<bool> r = Dispatch();
      if (!r) return base::Unexpected(r.error());
      if (*r) return base::OkStatus();
      return std::nullopt;
    }
    if (line.front() == ':') return std::nullopt;
    if (line.starts_with("event:")) {
      frame_.Event.assign(base::TrimSpace(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      if (data_lines_ == 0 && whole != nullptr && rest.size() > kSSEBufferSize) {
        // A long event came in over many reads: its line becomes the data in place, so that it
        // is not held twice while it is read.
        const std::size_t from = static_cast<std::size_t>(rest.data() - whole->data());
        const std::size_t n = rest.size();
        frame_.Data.swap(*whole);
        frame_.Data.erase(0, from);
        frame_.Data.resize(n);
      } else {
        if (data_lines_ > 0) frame_.Data += '\n';
        frame_.Data.append(rest);
      }
      ++data_lines_;
    }
    return std::nullopt;
  }

  base::Result<bool> Dispatch() {
    base::Result<bool> r = on_frame_(frame_);
    frame_.Event.clear();
    frame_.Data.clear();
    data_lines_ = 0;
    // A rare huge event would otherwise pin its buffers for the rest of the stream.
    if (frame_.Data.capacity() > kSSEBufferSize) std::string().swap(frame_.Data);
    if (frame_.Event.capacity() > kSSEBufferSize) std::string().swap(frame_.Event);
    return r;
  }

 private:
  const sseFrameFunc& on_frame_;
  sseFrame frame_;
  std::size_t data_lines_ = 0;
};

// Appends to the line that spans reads. A string regrown to twice its room copies its text
// while the old buffer is still resident, so a line of tens of megabytes would briefly cost
// twice its size: here a long line's old pages are let go as they are copied.
void appendCarried(std::string& carry, std::string_view more) {
  constexpr std::size_t kLongLine = std::size_t{1} << 20;
  constexpr std::size_t kStep = std::size_t{1} << 20;
  if (carry.size() + more.size() <= carry.capacity() || carry.size() < kLongLine) {
    carry.append(more);
    return;
  }
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::string grown;
  grown.reserve(std::max(2 * carry.capacity(), carry.size() + more.size()));
  for (std::size_t at = 0; at < carry.size(); at += kStep) {
    const std::size_t n = std::min(kStep, carry.size() - at);
    grown.append(carry, at, n);
    // Only whole pages inside the text copied: the allocator's own words around it stay.
    const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(carry.data() + at) + page - 1) & ~(page - 1);
    const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(carry.data() + at + n) & ~(page - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
  }
  grown.append(more);
  carry.swap(grown);
}

base::Status tooLarge(std::size_t max_event_bytes) {
  return base::Unexpected(NewSSEReadError(base::Errorf("server-sent event larger than %d bytes", max_event_bytes)));
}

}  // namespace

base::Status readSSEStream(const base::Context& ctx, SSEBody& body, const sseFrameFunc& on_frame,
                           std::size_t max_event_bytes) {
  base::Subscription watcher = ctx.OnCancel([&body] { body.Close(); });
  base::ScopeExit close_on_exit([&watcher, &body] {
    watcher.Cancel();  // waits for a close already running on the context's thread
    body.Close();
  });

  const std::unique_ptr<char[]> buf(new char[kSSEBufferSize]);
  std::size_t start = 0, end = 0;
  std::string carry;  // a line that spans buffer refills
  EventAssembler events(on_frame);

  while (!ctx.Cancelled()) {
    const char* nl = static_cast<const char*>(std::memchr(buf.get() + start, '\n', end - start));
    if (nl != nullptr) {
      const std::size_t stop = static_cast<std::size_t>(nl - buf.get()) + 1;
      std::string_view line(buf.get() + start, stop - start);
      const bool carried = !carry.empty();
      if (carried) {
        appendCarried(carry, line);
        line = carry;
      }
      if (line.size() - 1 + events.PendingBytes() > max_event_bytes) return tooLarge(max_event_bytes);
      start = stop;
      std::optional<base::Status> done = events.Line(line, carried ? &carry : nullptr);
      carry.clear();
      if (carry.capacity() > kSSEBufferSize) std::string().swap(carry);
      if (done) return *done;
      continue;
    }
    appendCarried(carry, std::string_view(buf.get() + start, end - start));
    start = end = 0;
    if (carry.size() + events.PendingBytes() > max_event_bytes) return tooLarge(max_event_bytes);
    base::Result<std::size_t> n = body.Read(std::span<char>(buf.get(), kSSEBufferSize));
    if (n && *n > 0) {
      end = *n;
      continue;
    }
    // The input ended or broke: what came before the end is the last line.
    const bool cut = !carry.empty();
    if (cut) {
      std::optional<base::Status> done = events.Line(carry, &carry);
      carry.clear();
      if (done) return *done;
    }
    if (ctx.Cancelled()) return base::Unexpected(*ctx.Err());
    if (!n) return base::Unexpected(NewSSEReadError(n.error()));
    if (!events.Pending()) return base::OkStatus();
    base::Result<bool> r = events.Dispatch();
    // An event the end of input cut inside its last line that its reader refuses failed as the
    // stream did, so that the error names the stream it was read from.
    if (!r) return base::Unexpected(cut ? NewSSEReadError(r.error()) : r.error());
    return base::OkStatus();
  }
  return base::Unexpected(*ctx.Err());
}

}  // namespace molvek::provider
