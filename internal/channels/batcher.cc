/*
 * Gathers the messages of a chat into one pending batch and hands it to the flush callback once
 * the chat falls quiet. Enqueue merges a message into pending_ and sets a deadline in timers_; the
 * timer thread takes due batches out and passes them to DispatchLocked, which puts them on the
 * chat's queue for a worker running Work. mu_ guards the maps, the timers and the closed flag,
 * while a queue's items have their own mutex. Where both are held, mu_ is taken first. The slash
 * command parser and the JSON codec for times stand apart from this.
 */
#include "internal/channels/batcher.h"

#include "internal/base/strings.h"

namespace molvek::base {

void JsonCodec<SysTime>::Write(JsonWriter& w, const SysTime& v) { w.String(FormatRFC3339Nano(v)); }

Status JsonCodec<SysTime>::Read(JsonDecoder& d, SysTime& v) {
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, d.reader().Peek());
  // A null leaves v at the value it already had.
  if (t == JsonType::kNull) return d.reader().ReadNull();
  if (t != JsonType::kString) return d.Mismatch(t, "a time as text");
  std::string text;
  MOLVEK_RETURN_IF_ERROR(d.reader().ReadString(text));
  auto parsed = ParseRFC3339(text);
  if (!parsed) return Unexpected(parsed.error());
  v = *parsed;
  return OkStatus();
}

}  // namespace molvek::base

namespace molvek::channels {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kQueueRoom = 64;
// A chat that never falls quiet would grow its batch without end: at this many messages the
// batch leaves at once.
constexpr std::size_t kMaxBatchMessages = 256;

// The NUL keeps kind and ref apart, so "ab" with "c" and "a" with "bc" get different keys.
// Spellings that differ in outer blanks of the ref still meet in one batch.
std::string BatchKey(std::string_view kind, std::string_view ref) {
  std::string key = normalizeKind(kind);
  key.push_back('\0');
  key.append(base::TrimSpace(ref));
  return key;
}

// Zero means "use the default", so a batcher cannot be configured to flush with no delay.
BatcherConfig WithDefaults(BatcherConfig c) {
  if (c.TextDelay <= 0ns) c.TextDelay = 600ms;
  if (c.MediaDelay <= 0ns) c.MediaDelay = 1500ms;
  if (c.MediaOnlyHold <= 0ns) c.MediaOnlyHold = 60s;
  return c;
}

}  // namespace

SlashCommand ParseSlashCommand(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (!text.starts_with('/')) return {};
  auto fields = base::Fields(text);
  if (fields.empty()) return {};
  std::string_view word = fields.front();
  word.remove_prefix(1);
  // Without an '@' find returns npos and the whole word stays. "/help@somebot" becomes "help", and
  // "/@bot" becomes empty and is no command.
  word = word.substr(0, word.find('@'));
  const std::string cmd = base::ToLower(word);
  if (cmd.empty() || cmd.find('/') != std::string::npos) return {};
  if (cmd == "new" || cmd == "reset" || cmd == "help") return cmd;
  return {};
}

MessageBatcher::MessageBatcher(BatcherConfig cfg, FlushFunc on_flush, const base::Clock& clock)
    : cfg_(WithDefaults(cfg)), on_flush_(std::move(on_flush)), clock_(clock) {
  std::tie(base_ctx_, cancel_base_) = base::WithCancel(base::Background());
}

// Unlike Close, this does not hand on pending batches. The timer thread is joined before the
// workers are closed, because it can still be dispatching to them.
MessageBatcher::~MessageBatcher() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, q] : queues_) {
      std::lock_guard ql(q->mu);
      q->room.notify_all();
    }
  }
  cancel_base_();
  timer_thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    wake_();
  }
  timers_changed_.notify_all();
  timer_thread_ = {};
  workers_.Close();
  workers_.Wait();
}

std::unique_ptr<MessageBatcher> NewMessageBatcher(BatcherConfig cfg, FlushFunc on_flush, const base::Clock& clock) {
  return std::make_unique<MessageBatcher>(cfg, std::move(on_flush), clock);
}

bool MessageBatcher::Enqueue(const InboundMessage& msg, const ConversationBinding* binding) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const std::string key = BatchKey(msg.ChannelKind, msg.ChannelRef);
  auto [it, inserted] = pending_.try_emplace(key);
  Pending& p = it->second;
  if (inserted) {
    p.batch.ChannelKind = msg.ChannelKind;
    p.batch.ChannelRef = msg.ChannelRef;
    // timers_.end() marks a batch without a timer; the erase calls test for it first.
    p.timer = timers_.end();
  }
  // A null binding keeps the one an earlier message brought; otherwise the latest wins.
  if (binding != nullptr) p.batch.Binding = *binding;
  if (const std::string_view text = base::TrimSpace(msg.Text); !text.empty()) {
    if (!p.batch.Text.empty()) p.batch.Text.push_back('\n');
    p.batch.Text.append(text);
  }
  p.batch.Media.insert(p.batch.Media.end(), msg.Media.begin(), msg.Media.end());
  if (const std::string_view id = base::TrimSpace(msg.MessageID); !id.empty()) p.batch.MessageIDs.emplace_back(id);
  for (const auto& member : msg.Meta) p.batch.Meta[member.key()] = member.value();
  // Dropping the old deadline is what restarts the quiet period. It also comes before the size
  // check, so a full batch leaves no timer behind.
  if (p.timer != timers_.end()) timers_.erase(p.timer);
  p.timer = timers_.end();
  if (++p.messages >= kMaxBatchMessages) {
    InboundBatch full = std::move(p.batch);
    pending_.erase(it);
    DispatchLocked(key, std::move(full));
    return true;
  }

  const bool has_text = !base::TrimSpace(p.batch.Text).empty();
  const bool has_media = !p.batch.Media.empty();
  std::chrono::nanoseconds delay = cfg_.TextDelay;
  p.expire = false;
  // Judged on the whole batch, not on this message: a picture alone waits 60 s and is then
  // discarded, but a caption arriving meanwhile cuts the wait to 1.5 s and clears expire. A batch
  // with neither text nor media keeps the text delay.
  if (has_media && (has_text || cfg_.FlushMediaOnly)) {
    delay = cfg_.MediaDelay;
  } else if (has_media) {
    delay = cfg_.MediaOnlyHold;
    p.expire = true;
  }
  const Time deadline = clock_.SteadyNow() + delay;
  // The timer thread starts with the first batch: a channel that never receives keeps none.
  if (!timer_thread_.joinable()) timer_thread_ = std::jthread([this](std::stop_token st) { TimerLoop(st); });
  p.timer = timers_.emplace(deadline, key);
  if (!sleeping_until_ || deadline < *sleeping_until_) wake_();
  timers_changed_.notify_all();
  return true;
}

void MessageBatcher::Clear(std::string_view kind, std::string_view channel_ref) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(BatchKey(kind, channel_ref));
  if (it == pending_.end()) return;
  // A timer left behind would fire under the same key and cut short the quiet period of the chat's
  // next batch.
  if (it->second.timer != timers_.end()) timers_.erase(it->second.timer);
  pending_.erase(it);
}

void MessageBatcher::TimerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      timers_changed_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    const Time deadline = timers_.begin()->first;
    const Time now = clock_.SteadyNow();
    if (deadline <= now) {
      // Copied because erasing the timer destroys the string it holds.
      const std::string key = timers_.begin()->second;
      timers_.erase(timers_.begin());
      auto it = pending_.find(key);
      if (it == pending_.end()) continue;
      Pending p = std::move(it->second);
      pending_.erase(it);
      if (!p.expire) DispatchLocked(key, std::move(p.batch));
      continue;
    }
    // Sleep on the clock until the earliest deadline; an earlier timer or a stop wakes it.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Set before the lock is released, so an Enqueue arriving between the unlock and the Sleep
    // already finds the cancel function and the deadline to compare with.
    wake_ = cancel;
    sleeping_until_ = deadline;
    ++sleeps_;
    slept_.notify_all();
    lock.unlock();
    clock_.Sleep(ctx, deadline - now);
    lock.lock();
    sleeping_until_.reset();
    wake_ = {};
  }
}

// The caller holds mu_. Without a flush callback the batch is dropped.
void MessageBatcher::DispatchLocked(const std::string& key, InboundBatch batch) {
  if (!on_flush_) return;
  auto [it, inserted] = queues_.try_emplace(key);
  if (inserted) it->second = std::make_shared<Queue>();
  std::shared_ptr<Queue> q = it->second;
  {
    std::unique_lock ql(q->mu);
    // The batcher's lock stays held while the chat's queue is full, so its batches keep order.
    q->room.wait(ql, [&] { return q->items.size() < kQueueRoom || base_ctx_.Cancelled(); });
    // Still full here means the base context was cancelled, and the batch is dropped.
    if (q->items.size() >= kQueueRoom) return;
    q->items.push_back(std::move(batch));
  }
  // A queue found in the map already has a worker, so a chat has one at a time and its batches run
  // in order. If the group takes no more work, the new queue goes again with its batch.
  if (inserted && !workers_.Go([this, key, q] { Work(key, q); })) queues_.erase(key);
}

void MessageBatcher::Work(std::string key, std::shared_ptr<Queue> q) {
  for (;;) {
    std::optional<InboundBatch> next;
    {
      std::lock_guard ql(q->mu);
      if (!q->items.empty()) {
        next = std::move(q->items.front());
        q->items.pop_front();
        q->room.notify_all();
      }
    }
    if (next) {
      // Runs with no lock held, so a slow callback does not stop other chats from enqueueing.
      on_flush_(base_ctx_, *next);
      continue;
    }
    // Nothing queued: the worker leaves, so idle chats hold no thread. A batch queued
    // meanwhile is seen under the batcher's lock and taken before leaving.
    std::lock_guard lock(mu_);
    std::lock_guard ql(q->mu);
    if (!q->items.empty()) continue;
    // Both locks are held, so no batch can slip in between the empty check and the removal. The q
    // parameter keeps the queue alive until its mutex is released.
    queues_.erase(key);
    return;
  }
}

std::uint64_t MessageBatcher::TimerSleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void MessageBatcher::WaitTimerSlept(std::uint64_t after) const {
  std::unique_lock lock(mu_);
  slept_.wait(lock, [&] { return sleeps_ > after; });
}

std::size_t MessageBatcher::Workers() const {
  std::lock_guard lock(mu_);
  return queues_.size();
}

base::Status MessageBatcher::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::OkStatus();
    closed_ = true;
    for (auto& [key, p] : pending_) {
      if (p.timer != timers_.end()) timers_.erase(p.timer);
      // Stricter than the timer: a batch holding just message IDs or metadata is dropped here,
      // though the text delay would have sent it.
      const bool ready = !base::TrimSpace(p.batch.Text).empty() || (!p.batch.Media.empty() && cfg_.FlushMediaOnly);
      if (ready) DispatchLocked(key, std::move(p.batch));
    }
    pending_.clear();
    wake_();
  }
  timer_thread_.request_stop();
  timers_changed_.notify_all();
  // Comes after the dispatches above, which may still need to start workers.
  workers_.Close();
  const bool done = workers_.Wait(ctx);
  // Cancelled after the wait, so callbacks that finish within ctx are not interrupted; those still
  // running then see their context cancelled.
  cancel_base_();
  if (!done) return base::Unexpected(ctx.Err().value_or(base::ErrCanceled()));
  return base::OkStatus();
}

}  // namespace molvek::channels
