/*
 * Holds one bot's WeCom WebSocket connection: it dials, subscribes with the bot's secret, hands
 * incoming callbacks to tasks, and reconnects after a loss with growing pauses. Connect stores the
 * settings and calls connectOnce, which publishes a new Link, starts the read loop and, once
 * subscribed, the heartbeat and sometimes the watchdog. Publishing a connection and tearing one
 * down both raise connGen_; a loop carries the number it was started with and has no say once the
 * numbers differ. mu_ guards settings, status, timer and connection, and status reports are made
 * after it is released.
 */
#include "internal/channels/wecom/adapter.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/redact.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::channels::wecom {
namespace json = boost::json;

// Shared by the read loop, the heartbeat and the frame writer, so the connection object stays
// valid for whichever of them is still running after a teardown.
struct Adapter::Link {
  explicit Link(std::unique_ptr<wsclient::Conn> c) : conn(std::move(c)) {}
  std::unique_ptr<wsclient::Conn> conn;
  std::atomic<std::uint64_t> received{0};  // messages read so far
};

namespace {

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds v, std::chrono::nanoseconds def) {
  return v > std::chrono::nanoseconds::zero() ? v : def;
}

// A uniform draw from [0, n) of the cryptographic source; nullopt when it fails.
std::optional<std::uint64_t> RandomBelow(std::uint64_t n) {
  // Draws at or above the largest multiple of n are thrown away, as they would favour small
  // results. With a maximum of 255 and n = 10 the limit is 250: keeping 250 to 255 would make 0 to
  // 5 likelier than 6 to 9. n must not be zero.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  for (;;) {
    auto bytes = base::RandomBytes(sizeof(std::uint64_t));
    if (!bytes) return std::nullopt;
    std::uint64_t r = 0;
    std::memcpy(&r, bytes->data(), sizeof r);
    if (r < limit) return r % n;
  }
}

}  // namespace

// A media_dir argument that is not blank wins over the one in the options, and timings of zero or
// less take their defaults. The fallback device id is drawn once, so it stays the same over the
// reconnects of this adapter.
Adapter::Adapter(std::string_view molvek_bot_id, std::string_view media_dir, Options o, BotInboundHandler on_inbound,
                 StatusObserver observer)
    : molvekBotID_(base::TrimSpace(molvek_bot_id)),
      mediaDir_(base::TrimSpace(media_dir).empty() ? base::TrimSpace(o.MediaDir) : base::TrimSpace(media_dir)),
      clock_(o.Clock != nullptr ? *o.Clock : base::SystemClock()),
      dedup_(kDedupTTL, clock_),
      httpClient_(std::move(o.HTTPClient)),
      dialOpts_(std::move(o.DialOptions)),
      heartbeatInterval_(OrDefault(o.HeartbeatInterval, kDefaultHeartbeatInterval)),
      watchdogInterval_(OrDefault(o.WatchdogInterval, kDefaultWatchdogInterval)),
      callbackStaleTimeout_(OrDefault(o.CallbackStaleTimeout, kDefaultCallbackStaleTimeout)),
      requestTimeout_(OrDefault(o.RequestTimeout, kDefaultRequestTimeout)),
      connectTimeout_(OrDefault(o.ConnectTimeout, kDefaultConnectTimeout)),
      baseReconnectDelay_(OrDefault(o.BaseReconnectDelay, kDefaultBaseReconnectDelay)),
      maxReconnectDelay_(OrDefault(o.MaxReconnectDelay, kDefaultMaxReconnectDelay)),
      defaultDeviceID_("molvek-wecom-" + randomID(6)),
      status_(kStatusDisconnected),
      updatedAt_(base::FormatRFC3339Nano(clock_.Now())),
      botHandler_(std::move(on_inbound)),
      statusObserver_(std::move(observer)),
      tracker_(requestTimeout_) {
  auto [life, end] = base::WithCancel(base::Background());
  life_ = life;
  endLife_ = end;
}

Adapter::~Adapter() {
  {
    std::lock_guard lock(mu_);
    statusObserver_ = nullptr;  // the owner is going away: no more reports
  }
  (void)Disconnect(base::Background());
  // Tasks hold a bare this pointer, so the destructor has to wait for them before the members go;
  // cancelling life_ first ends their sleeps.
  endLife_();
  tasks_.Close();
  tasks_.Wait();
}

std::shared_ptr<Adapter> newAdapterInternal(std::string_view molvek_bot_id, std::string_view media_dir, Options opts,
                                            BotInboundHandler on_inbound, StatusObserver observer) {
  return std::make_shared<Adapter>(molvek_bot_id, media_dir, std::move(opts), std::move(on_inbound),
                                   std::move(observer));
}

void Adapter::SetBotInboundHandler(BotInboundHandler handler, BotInboundTest answers) {
  std::lock_guard lock(mu_);
  botHandler_ = std::move(handler);
  botAnswers_ = std::move(answers);
}

ConnectConfig Adapter::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

BotStatusSnapshot Adapter::BotStatus() const {
  std::lock_guard lock(mu_);
  return botSnapshotLocked();
}

BotStatusSnapshot Adapter::botSnapshotLocked() const {
  return makeBotSnapshot(molvekBotID_, status_, cfg_, lastError_, updatedAt_);
}

// Needs mu_ held. The report is returned instead of made: the caller runs it after unlocking, so
// an observer can call back into the adapter. The closure holds copies, and an empty one stands in
// when there is nobody to tell, so callers need no null check.
std::function<void()> Adapter::setStatusLocked(std::string_view status, std::string_view error_text) {
  status_ = std::string(status);
  lastError_ = std::string(base::TrimSpace(error_text));
  updatedAt_ = base::FormatRFC3339Nano(clock_.Now());
  if (!statusObserver_ || molvekBotID_.empty()) return [] {};
  return [obs = statusObserver_, id = molvekBotID_, snap = botSnapshotLocked()] { obs(id, snap); };
}

void Adapter::setStatus(std::string_view status, std::string_view error_text) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    notify = setStatusLocked(status, error_text);
  }
  notify();
}

// Resetting the field matters as much as stopping the sleep: maybeScheduleReconnect does nothing
// while a timer is set.
void Adapter::clearReconnectTimerLocked() {
  if (reconnectTimer_) reconnectTimer_->stop();
  reconnectTimer_.reset();
}

base::Status Adapter::Connect(const base::Context& ctx, std::string_view raw) {
  MOLVEK_ASSIGN_OR_RETURN(ConnectConfig cfg, decodeConnectConfig(raw));
  int attempt = 0;
  {
    std::lock_guard lock(mu_);
    cfg.fillGapsFrom(cfg_);
    cfg.normalize();
    if (cfg.DeviceID.empty()) cfg.DeviceID = defaultDeviceID_;
    if (!cfg.configured()) {
      return base::Unexpected(base::Errorf("%w: bot_id and secret are required", ErrInvalidInput()));
    }
    // The secret goes in the first frame: a link that could carry it in clear across a network
    // is refused before it is kept or dialled.
    if (auto ok = wsclient::CheckDialURL(cfg.WebsocketURL); !ok) {
      return base::Unexpected(base::Errorf("%w: websocket_url: %v", ErrInvalidInput(), ok.error().Message()));
    }
    // Stored before the dial, so the reconnect timer has the settings even if this first attempt
    // fails.
    cfg_ = cfg;
    reconnectEnabled_ = true;
    clearReconnectTimerLocked();
    attempt = reconnectAttempt_;
  }
  // An attempt count above zero means that retries have been running since the last success, so
  // this call is treated as a reconnect, with its status and its watchdog.
  return connectOnce(ctx, std::move(cfg), attempt > 0);
}

base::Status Adapter::connectOnce(const base::Context& ctx, ConnectConfig cfg, bool reconnect) {
  teardownConnection("WeCom websocket replaced");
  setStatus(reconnect ? kStatusReconnecting : kStatusConnecting, "");

  wsclient::DialOptions dial_opts = dialOpts_.value_or(wsclient::DialOptions{});
  dial_opts.DialTimeout = connectTimeout_;
  base::Result<std::unique_ptr<wsclient::Conn>> dialed = [&] {
    auto [dial_ctx, cancel] = base::WithTimeout(ctx, connectTimeout_);
    auto r = wsclient::Dial(dial_ctx, cfg.WebsocketURL, &dial_opts);
    cancel();
    return r;
  }();
  if (!dialed) {
    setStatus(kStatusError, dialed.error().Message());
    // Passing ctx on means that a caller who cancelled gets no retry in the background.
    maybeScheduleReconnect(&ctx);
    // The link may carry a password (a loopback relay's); the status and logs never show it.
    return base::Unexpected(base::Errorf("wecom dial %s: %w", base::RedactURLSecrets(cfg.WebsocketURL, "***"), dialed.error()));
  }
  auto link = std::make_shared<Link>(std::move(*dialed));
  // Derived from life_ and not from ctx, since the loops must go on after the caller's context
  // ends.
  auto [task_ctx, task_cancel] = base::WithCancel(life_);
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    // Disconnect may have run during the dial; the new socket is then closed without ever being
    // published.
    if (!reconnectEnabled_) {
      lock.unlock();
      task_cancel();
      (void)link->conn->Close();
      return base::Unexpected(ErrNotConnected());
    }
    gen = ++connGen_;
    conn_ = link;
    loopCancel_ = task_cancel;
    auto writer = std::make_shared<const FrameWriter>([link](std::string_view t) { return link->conn->WriteText(t); });
    tracker_.attach(std::move(writer), "WeCom websocket replaced");
  }
  // Has to run before the subscribe request: its answer arrives through readLoop and handleFrame,
  // and without them the request would only time out.
  tasks_.Go([this, task_ctx, link, gen] { readLoop(task_ctx, link, gen); });

  json::object body{{"bot_id", cfg.BotID}, {"secret", cfg.Secret}, {"device_id", cfg.DeviceID}};
  base::Result<Frame> resp = [&] {
    auto [sub_ctx, cancel] = base::WithTimeout(ctx, requestTimeout_);
    auto r = tracker_.sendRequest(sub_ctx, kCmdSubscribe, std::move(body));
    cancel();
    return r;
  }();
  std::optional<base::Error> failed;
  if (!resp) {
    failed = base::Errorf("wecom subscribe: %w", resp.error());
  } else if (auto ok = assertFrameSuccess(*resp, "subscribe"); !ok) {
    failed = ok.error();
  }
  if (failed) {
    const std::string text = resp ? failed->Message() : resp.error().Message();
    teardownConnectionIfGen(gen, text);
    setStatus(kStatusError, text);
    maybeScheduleReconnect(&ctx);
    return base::Unexpected(*failed);
  }

  bool watch = false;
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // Between the answer and this lock the connection may have been replaced or dropped; reporting
    // "connected" would then overwrite newer state.
    if (gen != connGen_ || !reconnectEnabled_) return base::Unexpected(ErrNotConnected());
    watch = reconnect || awaitingCallbackRecovery_;
    // Reset here and not after the dial, so a server that accepts sockets but refuses the bot
    // still sees growing pauses.
    reconnectAttempt_ = 0;
    awaitingCallbackRecovery_ = watch;
    callbackRecoveryStarted_ = watch ? clock_.SteadyNow() : std::chrono::steady_clock::time_point{};
    notify = setStatusLocked(kStatusConnected, "");
  }
  notify();
  tasks_.Go([this, task_ctx, link, gen] { heartbeatLoop(task_ctx, link, gen); });
  if (watch) tasks_.Go([this, task_ctx, gen] { watchdogLoop(task_ctx, gen); });
  return base::OkStatus();
}

void Adapter::readLoop(const base::Context& ctx, std::shared_ptr<Link> link, std::uint64_t gen) {
  for (;;) {
    auto msg = link->conn->ReadMessage(ctx);
    if (!msg) {
      handleSocketClosed(gen, msg.error());
      return;
    }
    // Counted before decoding, so even a frame that cannot be read proves the link alive.
    link->received.fetch_add(1, std::memory_order_relaxed);
    auto frame = DecodeFrame(msg->Payload);
    if (frame) handleFrame(ctx, std::move(*frame));
  }
}

void Adapter::handleFrame(const base::Context& ctx, Frame frame) {
  if (tracker_.deliverResponse(frame)) return;
  if (frame.Cmd != kCmdMsgCallback && frame.Cmd != kCmdCallback) return;
  bool has_handler = false;
  {
    std::lock_guard lock(mu_);
    has_handler = static_cast<bool>(botHandler_);
  }
  // Duplicates are tracked only while a handler is set, so a message that found none is not marked
  // as seen. The key is msgid, else the request id; with neither, the frame passes unchecked.
  if (has_handler && frame.Body) {
    std::string key(base::TrimSpace(asString(frame.Body->if_contains("msgid"))));
    if (key.empty()) key = frame.ReqID();
    if (!key.empty() && dedup_.SeenOrAdd(molvekBotID_ + ":" + key)) return;
  }
  // Runs as a task so a slow handler does not stop the reading, on which pending requests and the
  // heartbeat depend.
  tasks_.Go([this, ctx, frame = std::move(frame)] { handleCallbackFrame(ctx, frame); });
}

void Adapter::heartbeatLoop(const base::Context& ctx, std::shared_ptr<Link> link, std::uint64_t gen) {
  std::uint64_t seen = link->received.load(std::memory_order_relaxed);
  int silent = 0;
  while (clock_.Sleep(ctx, heartbeatInterval_)) {
    {
      std::lock_guard lock(mu_);
      if (gen != connGen_ || conn_ != link) return;
    }
    const std::uint64_t now = link->received.load(std::memory_order_relaxed);
    // Counts intervals in a row without traffic: starting from seen = 5, readings of 5, 5 and 6
    // give 1, 2 and 0.
    silent = now == seen ? silent + 1 : 0;
    seen = now;
    if (silent >= kSilentHeartbeats) {
      // Not even the answers to our pings arrive: the link is dead though the socket is open.
      handleSocketClosed(gen, base::Error(base::Sprintf("WeCom websocket silent: nothing received for %s",
                                                        base::FormatDuration(heartbeatInterval_ * kSilentHeartbeats))));
      return;
    }
    Frame ping{.Cmd = std::string(kCmdPing), .Headers = FrameHeaders{"ping-" + randomID(8)}};
    auto text = EncodeFrame(ping);
    if (!text) continue;
    if (auto st = link->conn->WriteText(*text); !st) {
      handleSocketClosed(gen, st.error());
      return;
    }
  }
}

void Adapter::watchdogLoop(const base::Context& ctx, std::uint64_t gen) {
  while (clock_.Sleep(ctx, watchdogInterval_)) {
    {
      std::lock_guard lock(mu_);
      if (gen != connGen_ || !reconnectEnabled_ || !awaitingCallbackRecovery_) return;
      // Checked once per interval, so the timeout is in effect rounded up: with an interval of 10
      // s and a timeout of 25 s it is the third check, at 30 s, that acts.
      if (clock_.SteadyNow() - callbackRecoveryStarted_ < callbackStaleTimeout_) continue;
      awaitingCallbackRecovery_ = false;
      callbackRecoveryStarted_ = {};
    }
    setStatus(kStatusDegraded, "no callback messages after reconnect");
    teardownConnectionIfGen(gen, "callback stale after reconnect");
    maybeScheduleReconnect(nullptr);
    return;
  }
}

void Adapter::handleSocketClosed(std::uint64_t gen, const std::optional<base::Error>& reason) {
  bool on = false;
  {
    std::lock_guard lock(mu_);
    // The read loop and the heartbeat can both notice one dead link; the first teardown raises
    // connGen_, so a later call ends here.
    if (gen != connGen_) return;
    on = reconnectEnabled_;
    // Makes the next successful connect start the watchdog even if it comes from a caller's
    // Connect.
    if (on) awaitingCallbackRecovery_ = true;
  }
  const std::string text = reason ? reason->Message() : std::string("WeCom websocket closed");
  teardownConnectionIfGen(gen, text);
  if (!on) {
    setStatus(kStatusDisconnected, "");
    return;
  }
  setStatus(kStatusReconnecting, text);
  maybeScheduleReconnect(nullptr);
}

void Adapter::maybeScheduleReconnect(const base::Context* ctx) {
  if (ctx != nullptr && ctx->Cancelled()) return;
  std::lock_guard lock(mu_);
  if (!reconnectEnabled_ || reconnectTimer_) return;
  std::chrono::nanoseconds pause = baseReconnectDelay_;
  // Doubles once per attempt up to the maximum: from 1 s with a cap of 30 s, attempt 3 gives 8 s
  // and attempt 5 gives 30 s instead of 32 s.
  for (int i = 0; i < reconnectAttempt_; ++i) {
    if (pause >= maxReconnectDelay_) break;
    pause = std::min(pause * 2, maxReconnectDelay_);
  }
  // Picks at random from the upper half, so 8 s becomes 4 s up to just under 8 s and many bots do
  // not return together. A half of zero is skipped because RandomBelow cannot take it; if the draw
  // fails, the full pause is used.
  if (const std::chrono::nanoseconds half = pause / 2; half > std::chrono::nanoseconds::zero()) {
    if (auto draw = RandomBelow(static_cast<std::uint64_t>(half.count()))) {
      pause = half + std::chrono::nanoseconds(static_cast<std::int64_t>(*draw));
    }
  }
  const ConnectConfig copy = cfg_;
  const std::uint64_t id = ++timerSeq_;
  auto [timer_ctx, stop] = base::WithCancel(life_);
  reconnectTimer_ = Timer{id, stop};
  tasks_.Go([this, timer_ctx, pause, id, copy] {
    if (!clock_.Sleep(timer_ctx, pause)) return;
    ConnectConfig settings;
    {
      std::lock_guard l(mu_);
      if (!reconnectTimer_ || reconnectTimer_->id != id) return;  // stopped meanwhile
      // Freed before connectOnce, whose failure has to be able to set the next timer.
      reconnectTimer_.reset();
      if (!reconnectEnabled_) return;
      ++reconnectAttempt_;
      settings = cfg_.BotID.empty() ? copy : cfg_;
    }
    (void)connectOnce(life_, std::move(settings), true);
  });
}

void Adapter::teardown(std::optional<std::uint64_t> gen, std::string_view reason) {
  std::shared_ptr<Link> link;
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    if (gen && *gen != connGen_) return;
    link = std::move(conn_);
    conn_.reset();
    cancel = std::move(loopCancel_);
    // A moved-from optional still holds a value, so it is reset by hand; otherwise the next
    // teardown would call a moved-from function.
    loopCancel_.reset();
    ++connGen_;
    // Under the adapter's lock, so a newer connection's writer is never detached by an older
    // teardown; failing the waiters only offers each queue one result, without blocking.
    tracker_.detach(reason);
  }
  if (cancel) (*cancel)();
  if (link) (void)link->conn->Close();
}

base::Status Adapter::Disconnect(const base::Context&) {
  {
    std::lock_guard lock(mu_);
    // Cleared before the teardown, so a loss noticed at the same moment schedules no reconnect and
    // a dial still under way finds the flag off and closes its socket.
    reconnectEnabled_ = false;
    reconnectAttempt_ = 0;
    awaitingCallbackRecovery_ = false;
    callbackRecoveryStarted_ = {};
    clearReconnectTimerLocked();
  }
  teardownConnection("WeCom disconnected");
  setStatus(kStatusDisconnected, "");
  return base::OkStatus();
}

base::Status Adapter::Logout(const base::Context& ctx) {
  // Disconnect takes mu_ itself, so it has to finish before the lock below. It leaves cfg_ in
  // place for a later Connect; Logout is what forgets it.
  auto st = Disconnect(ctx);
  std::lock_guard lock(mu_);
  cfg_ = ConnectConfig{};
  replies_.Clear();
  return st;
}

}  // namespace molvek::channels::wecom
