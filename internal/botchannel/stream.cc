// Partial replies: a reader follows the run's frames and accumulates the assistant's text; a
// flusher hands it to the platform at most once per interval (the first text at once). The
// two share the text under one mutex that is never held during a flush.
#include <mutex>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/strings.h"
#include "internal/botchannel/turn.h"

namespace molvek::botchannel {

namespace {

struct streamState {
  std::mutex mu;
  std::string text;
  bool dirty = false;
  bool first_delta = true;
};

// Returns true when the frame ends the stream.
bool handleFrame(const chat::FramePtr& frame, streamState& st, base::Chan<char>& wake) {
  if (!frame) return false;
  if (frame->Event == chat::kChatDoneEvent) return true;
  if (!frame->Normalized) return false;
  const chat::NormalizedEvent& ev = *frame->Normalized;
  if (ev.Type == "text_delta") {
    if (ev.Text.empty()) return false;
    bool notify = false;
    {
      std::lock_guard lock(st.mu);
      st.text += ev.Text;
      st.dirty = true;
      if (st.first_delta) {
        st.first_delta = false;
        notify = true;
      }
    }
    if (notify) (void)wake.TrySend(1);
  } else if (ev.Type == "retry_reset") {
    std::lock_guard lock(st.mu);
    st.text.clear();
    st.dirty = false;
    st.first_delta = true;
  }
  return false;
}

}  // namespace

void streamChannelUpdates(const base::Context& ctx, const chat::FrameReplay& replay,
                          const std::shared_ptr<chat::FrameQueue>& live, std::chrono::nanoseconds interval,
                          const FlushFunc& flush, const base::Clock& clock) {
  if (!flush) return;
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultStreamInterval;
  auto [fctx, cancel] = base::WithCancel(ctx);
  streamState st;
  // One slot: the first-delta notification and the ticks share it; a waiting wake-up absorbs
  // the next, and the flush it causes reads the text as it is then.
  base::Chan<char> wake(1);

  std::jthread ticker([&, fctx = fctx] {
    while (clock.Sleep(fctx, interval)) (void)wake.TrySend(1);
  });
  std::jthread flusher([&, fctx = fctx] {
    std::string shown;
    while (true) {
      auto woke = wake.Recv(fctx);
      if (!woke || fctx.Cancelled()) return;  // no last flush once the stream has ended
      std::string text;
      {
        std::lock_guard lock(st.mu);
        if (!st.dirty) continue;
        text = std::string(base::TrimSpace(st.text));
        st.dirty = false;
      }
      if (text.empty() || text == shown) continue;
      // On the turn's own context: an update cut off by the stream's end may already have been
      // posted, and the final reply would then post a second message instead of updating it.
      if (flush(ctx, text)) shown = std::move(text);
    }
  });

  bool ended = false;
  for (chat::FramePtr frame : replay) {
    if (ctx.Cancelled() || handleFrame(frame, st, wake)) {
      ended = true;
      break;
    }
  }
  while (!ended && live && !ctx.Cancelled()) {
    auto frame = live->Recv(ctx);
    if (!frame) break;
    ended = handleFrame(*frame, st, wake);
  }
  cancel();
  flusher.join();
  ticker.join();
}

}  // namespace molvek::botchannel
