/*
 * Connects a bot to the Feishu platform and keeps the link up from one background thread per
 * adapter. Connect merges the given config with stored values, fetches a WebSocket endpoint, dials
 * it and hands the connection to that thread, which reads frames, acknowledges them, passes on
 * events and redials when a read fails. Stopping works by cancelling the thread's context and
 * closing the live connection, so a blocked read ends too. connectMu_ orders Connect, Disconnect
 * and Logout; mu_ guards config, status and the thread handle, connMu_ the live connection, and
 * fragMu_ the partial messages. Observers run without mu_ held, because they may call back into
 * the adapter.
 */
#include "internal/channels/feishu/adapter.h"

#include <charconv>

#include "internal/base/format.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::channels::feishu {
namespace {

using namespace std::chrono_literals;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The whole value must be a number: "2" gives 2, while "2x", " 2", an empty value or one too large
// for int gives 0. For "sum", 0 therefore means an unfragmented frame.
int HeaderInt(const Frame& f, std::string_view key) {
  const std::string_view v = f.HeaderValue(key);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

bool Configured(const Config& c) {
  return !base::TrimSpace(c.AppID).empty() && !base::TrimSpace(c.AppSecret).empty();
}

// Set on a connection loop's own thread, for the callouts it makes.
struct LoopThread {
  // Compared with this rather than tested for null, so a loop that calls into a different adapter
  // counts as an ordinary thread there.
  const Adapter* owner = nullptr;
  const base::Context* ctx = nullptr;
  // Points at a local of the thread function in Connect. A reference stored through it is released
  // only after runWSLoop has returned.
  std::shared_ptr<Adapter>* keep = nullptr;
};
thread_local LoopThread tlsLoop;

}  // namespace

void Adapter::callOut(const std::function<void()>& f) {
  std::shared_ptr<Adapter> self = weak_from_this().lock();  // not destroyed inside the callout
  f();
  // Off this adapter's own loop nothing more is needed. The checks below handle a callout that has
  // cancelled the loop or released the other references, leaving self as the only one.
  if (!self || tlsLoop.owner != this) return;
  // Every owner let go without stopping the loop: stop it, or it would run on with nobody to end it.
  if (!tlsLoop.ctx->Cancelled() && self.use_count() == 1) stopLoop();
  // A stopped loop was detached from its own thread; the adapter must outlive what is left of it.
  if (tlsLoop.ctx->Cancelled()) *tlsLoop.keep = std::move(self);
}

// The returned lock may be unowned, but only on the adapter's own loop. Connect then refuses to go
// on, while Disconnect and Logout still stop the loop.
std::unique_lock<std::mutex> Adapter::lockSerial() {
  // A callout on the loop may stop the adapter while a Connect elsewhere holds the lock and waits
  // for this very loop to end: waiting here would never end.
  if (tlsLoop.owner == this) return std::unique_lock(connectMu_, std::try_to_lock);
  return std::unique_lock(connectMu_);
}

// The clock is held by reference and must outlive the adapter. The bot id is trimmed once here and
// is const afterwards, which is why it can be read without a lock.
Adapter::Adapter(std::string_view bot_id, std::string_view media_dir, BotInboundHandler handler,
                 BotStatusObserver observer, const base::Clock& clock)
    : botID_(Trimmed(bot_id)),
      mediaDir_(Trimmed(media_dir)),
      clock_(clock),
      dedup_(kDedupTTL, clock),
      status_(kStatusDisconnected),
      updatedAt_(base::FormatRFC3339Nano(clock.Now())),
      botHandler_(std::move(handler)),
      statusObserver_(std::move(observer)) {}

Adapter::~Adapter() { stopLoop(); }

std::shared_ptr<Adapter> NewBotAdapter(std::string_view bot_id, std::string_view media_dir, BotInboundHandler handler,
                                       BotStatusObserver observer, const base::Clock& clock) {
  // The adapter must be owned by a shared_ptr: callOut uses weak_from_this to keep it alive while
  // a handler or observer runs.
  return std::make_shared<Adapter>(bot_id, media_dir, std::move(handler), std::move(observer), clock);
}

// Both are replaced under one lock, so the new handler is never stored beside the old test.
// Leaving out the second argument clears any earlier test.
void Adapter::SetBotInboundHandler(BotInboundHandler handler, BotInboundTest answers) {
  std::unique_lock lock(mu_);
  botHandler_ = std::move(handler);
  botAnswers_ = std::move(answers);
}

// These are defaults that Connect uses for fields its config leaves unset, so they take effect at
// the next Connect. The HTTP client is kept as a raw pointer and is not owned.
void Adapter::SetTestOverrides(base::HttpClient* http, std::optional<wsclient::TLSConfig> tls,
                               std::string_view accounts) {
  std::unique_lock lock(mu_);
  defaultHTTPClient_ = http;
  defaultTLSConfig_ = std::move(tls);
  defaultAccounts_ = Trimmed(accounts);
}

void Adapter::SetTestAPIBaseURL(std::string_view url) {
  std::unique_lock lock(mu_);
  defaultAPIBase_ = Trimmed(url);
}

// runWSLoop reads this once as it starts, so a loop already running keeps its old base delay.
void Adapter::SetReconnectBase(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  reconnectBase_ = d;
}

Config Adapter::Config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

// Gives an error until a Connect has succeeded. Disconnect leaves the client in place and Logout
// removes it; a caller that already holds the shared pointer keeps its client either way.
base::Result<std::shared_ptr<APIClient>> Adapter::APIClient() const {
  std::shared_lock lock(mu_);
  if (!api_) return base::Unexpected(channels::ErrNotConnected());
  return api_;
}

// Everything is copied under one shared lock, so the fields agree with each other. The secret only
// feeds the Configured flag and is not copied.
BotStatusSnapshot Adapter::BotStatus() const {
  std::shared_lock lock(mu_);
  BotStatusSnapshot s;
  s.BotID = botID_.empty() ? cfg_.BotID : botID_;
  s.Status = status_;
  s.Connected = status_ == kStatusConnected;
  s.Configured = Configured(cfg_);
  // Stays true while connecting, reconnecting or in error: only missing credentials or a
  // disconnected status turn it off.
  s.Enabled = s.Configured && status_ != kStatusDisconnected;
  s.Domain = NormalizeDomain(cfg_.Domain);
  s.AppID = Trimmed(cfg_.AppID);
  s.OwnerOpenID = Trimmed(cfg_.OwnerOpenID);
  s.BotOpenID = Trimmed(botInfo_.OpenID);
  s.BotName = Trimmed(botInfo_.AppName);
  s.Error = lastErr_;
  s.UpdatedAt = updatedAt_;
  return s;
}

void Adapter::setStatus(std::string_view status, std::string_view err) {
  BotStatusObserver observer;
  {
    std::unique_lock lock(mu_);
    status_ = std::string(status);
    lastErr_ = Trimmed(err);
    updatedAt_ = base::FormatRFC3339Nano(clock_.Now());
    // Copied so that it can be called after mu_ is released. BotStatus locks mu_ again, which
    // would deadlock if the lock were still held here.
    observer = statusObserver_;
  }
  if (observer && !botID_.empty()) callOut([&] { observer(botID_, BotStatus()); });
}

void Adapter::setActiveWS(std::shared_ptr<wsclient::Conn> conn) {
  std::lock_guard lock(connMu_);
  activeWS_ = std::move(conn);
}

void Adapter::clearActiveWS(const std::shared_ptr<wsclient::Conn>& conn) {
  std::lock_guard lock(connMu_);
  // Clears only the connection the caller means. A detached loop may still be winding down when a
  // later Connect has stored its own connection, and that one must stay.
  if (activeWS_ == conn) activeWS_.reset();
}

// Takes the handles out under the lock, so of two concurrent callers just one gets to cancel and
// join. With no loop running it does nothing, which lets the destructor call it at any time.
void Adapter::stopLoop() {
  std::optional<base::CancelFunc> cancel;
  std::thread loop;
  {
    std::unique_lock lock(mu_);
    cancel.swap(runCancel_);
    loop.swap(loop_);
  }
  // Cancelling comes before closing: when the close makes the read fail, runWSLoop must already
  // see the cancelled context, or it would start to reconnect.
  if (cancel) (*cancel)();
  std::shared_ptr<wsclient::Conn> conn;
  {
    std::lock_guard lock(connMu_);
    conn.swap(activeWS_);
  }
  if (conn) (void)conn->CloseWithCode(1000, "");
  if (!loop.joinable()) return;
  // A callout that stops its own adapter runs on the loop: the loop ends once it returns, and
  // callOut keeps the adapter alive until then.
  if (loop.get_id() == std::this_thread::get_id()) {
    loop.detach();
    return;
  }
  loop.join();
}

wsclient::DialOptions Adapter::dialOptions(const feishu::Config& cfg) const {
  wsclient::DialOptions o;
  o.TLSConfig = cfg.TLSConfig;
  return o;
}

base::Status Adapter::Connect(const base::Context& ctx, std::string_view raw_config) {
  feishu::Config cfg;
  // Blank input is allowed and reconnects with the stored app id and secret. Malformed JSON
  // returns before the lock is taken and leaves status and running loop untouched.
  if (!base::TrimSpace(raw_config).empty()) {
    if (auto st = base::FromJSON(raw_config, cfg); !st) {
      return base::Unexpected(base::Errorf("%w: invalid feishu config: %v", channels::ErrInvalidInput(),
                                           st.error().Message()));
    }
  }
  const std::unique_lock serial = lockSerial();
  if (!serial.owns_lock()) {
    return base::Unexpected(base::Errorf("%w: feishu adapter is already connecting or disconnecting",
                                         channels::ErrInvalidInput()));
  }
  {
    std::shared_lock lock(mu_);
    if (cfg.AppID.empty()) cfg.AppID = cfg_.AppID;
    if (cfg.AppSecret.empty()) cfg.AppSecret = cfg_.AppSecret;
    if (cfg.HTTPClient == nullptr) cfg.HTTPClient = defaultHTTPClient_;
    if (!cfg.TLSConfig) cfg.TLSConfig = defaultTLSConfig_;
    if (cfg.AccountsBaseURL.empty()) cfg.AccountsBaseURL = defaultAccounts_;
    if (cfg.APIBaseURL.empty()) cfg.APIBaseURL = defaultAPIBase_;
    if (cfg.BotID.empty()) cfg.BotID = botID_;
  }
  cfg.AppID = Trimmed(cfg.AppID);
  cfg.AppSecret = Trimmed(cfg.AppSecret);
  cfg.Domain = NormalizeDomain(cfg.Domain);
  cfg.GroupPolicy = NormalizeGroupPolicy(cfg.GroupPolicy);
  if (cfg.AppID.empty() || cfg.AppSecret.empty()) {
    setStatus(kStatusError, "App ID or App Secret is empty");
    return base::Unexpected(base::Errorf("%w: app_id and app_secret are required", channels::ErrInvalidInput()));
  }
  // The old loop ends before anything new is dialed, so at most one loop serves the adapter. If a
  // later step fails, the adapter has no loop, but cfg_ and api_ keep their earlier values.
  stopLoop();
  setStatus(kStatusConnecting, "");
  auto api = NewAPIClient({.AppID = cfg.AppID,
                           .AppSecret = cfg.AppSecret,
                           .Domain = cfg.Domain,
                           .BaseURL = cfg.APIBaseURL,
                           .HTTPClient = cfg.HTTPClient,
                           .PatchInitialBackoff = cfg.PatchInitialBackoff,
                           .Clock = &clock_});
  BotInfo info;
  {
    // The bot's own details are optional: on failure or after ten seconds info stays empty and the
    // connect goes on.
    auto [info_ctx, cancel] = base::WithTimeout(ctx, 10s);
    if (auto got = api->GetBotInfo(info_ctx)) info = std::move(*got);
    cancel();
  }
  auto endpoint = api->FetchWSEndpoint(ctx);
  if (!endpoint) {
    setStatus(kStatusError, endpoint.error().Message());
    return base::Unexpected(endpoint.error());
  }
  const wsclient::DialOptions opts = dialOptions(cfg);
  auto dialed = wsclient::Dial(ctx, endpoint->URL, &opts);
  if (!dialed) {
    setStatus(kStatusError, dialed.error().Message());
    return base::Unexpected(dialed.error());
  }
  std::shared_ptr<wsclient::Conn> conn = std::move(*dialed);
  // Built on the background context, not on ctx: the loop has to outlive this call and ends
  // through runCancel_ instead.
  auto [loop_ctx, cancel] = base::WithCancel(base::Background());
  {
    // Reached only once the dial has succeeded. Chat and member caches start afresh with each
    // connection made here, while contacts are kept until Logout.
    std::unique_lock lock(mu_);
    cfg_ = cfg;
    api_ = api;
    botInfo_ = info;
    chatInfoCache_.clear();
    chatMembersCache_.clear();
    runCancel_ = cancel;
  }
  setActiveWS(conn);
  setStatus(kStatusConnected, "");
  std::thread loop([this, loop_ctx, cfg, api, conn, client_cfg = endpoint->ClientConfig]() mutable {
    std::shared_ptr<Adapter> keep;
    // These pointers refer to locals of this thread function, so they are reset below before those
    // locals go away.
    tlsLoop = {.owner = this, .ctx = &loop_ctx, .keep = &keep};
    runWSLoop(loop_ctx, std::move(cfg), std::move(api), std::move(conn), client_cfg);
    tlsLoop = {};
    // keep may hold the adapter's last reference: nothing after this may touch it.
  });
  std::unique_lock lock(mu_);
  loop_ = std::move(loop);
  return base::OkStatus();
}

void Adapter::Disconnect(const base::Context&) {
  // The lock may be unowned when this is called from the loop while a Connect is in progress.
  // Stopping goes ahead regardless, since that Connect may be waiting for this loop to end.
  const std::unique_lock serial = lockSerial();
  stopLoop();
  setStatus(kStatusDisconnected, "");
}

void Adapter::Logout(const base::Context&) {
  const std::unique_lock serial = lockSerial();
  stopLoop();
  {
    std::unique_lock lock(mu_);
    cfg_ = feishu::Config{};
    api_.reset();
    botInfo_ = BotInfo{};
    chatInfoCache_.clear();
    chatMembersCache_.clear();
    contactCache_.clear();
  }
  setStatus(kStatusDisconnected, "");
}

void Adapter::runWSLoop(const base::Context& ctx, feishu::Config cfg, std::shared_ptr<feishu::APIClient> api,
                        std::shared_ptr<wsclient::Conn> conn, WSClientConfig client_cfg) {
  std::chrono::nanoseconds base_delay;
  {
    std::shared_lock lock(mu_);
    base_delay = reconnectBase_;
  }
  // attempt counts failed redials since the last served connection. With the 2 s base the waits
  // are 2, 4, 8, 16 and 32 s, then 60 s, because 64 s is over the cap. Limiting the exponent to 5
  // also keeps the shift from overflowing.
  for (int attempt = 0;; ++attempt) {
    if (conn) {
      serveSingleWS(ctx, cfg, api, conn, client_cfg);
      clearActiveWS(conn);
      (void)conn->CloseWithCode(1000, "");
      conn.reset();
      attempt = 0;
    }
    if (ctx.Cancelled()) return;
    setStatus(kStatusReconnecting, "");
    const std::chrono::nanoseconds delay =
        std::min<std::chrono::nanoseconds>(base_delay * (std::int64_t{1} << std::min(attempt, 5)), kMaxReconnectDelay);
    if (!clock_.Sleep(ctx, delay)) return;
    auto endpoint = api->FetchWSEndpoint(ctx);
    if (!endpoint) {
      // A failure that follows a stop is a result of that stop, so it is not reported as an error.
      if (ctx.Cancelled()) return;
      setStatus(kStatusError, endpoint.error().Message());
      continue;
    }
    const wsclient::DialOptions opts = dialOptions(cfg);
    auto dialed = wsclient::Dial(ctx, endpoint->URL, &opts);
    if (!dialed) {
      if (ctx.Cancelled()) return;
      setStatus(kStatusError, dialed.error().Message());
      continue;
    }
    client_cfg = endpoint->ClientConfig;
    conn = std::move(*dialed);
    setActiveWS(conn);
    setStatus(kStatusConnected, "");
    // A stop that came while dialing must also end the connection just made.
    if (ctx.Cancelled()) {
      clearActiveWS(conn);
      (void)conn->CloseWithCode(1000, "");
      return;
    }
  }
}

void Adapter::serveSingleWS(const base::Context& ctx, const feishu::Config& cfg,
                            const std::shared_ptr<feishu::APIClient>& api, const std::shared_ptr<wsclient::Conn>& conn,
                            WSClientConfig& client_cfg) {
  // An interval of zero or below means the default; anything else is held between one second and
  // one hour.
  const std::chrono::nanoseconds interval =
      client_cfg.PingInterval > 0
          ? std::chrono::nanoseconds(base::PeerSeconds(client_cfg.PingInterval, kMinPingInterval, kMaxPingInterval))
          : std::chrono::nanoseconds(kDefaultPingInterval);
  // Starts at the current time, so a link that never delivers anything is also measured from when
  // serving began. The ping thread reads it while this thread writes it, hence the atomic.
  std::atomic<std::int64_t> last_seen{clock_.SteadyNow().time_since_epoch().count()};
  auto [ping_ctx, ping_cancel] = base::WithCancel(ctx);
  std::thread ping([&, ping_ctx = ping_ctx] {
    // Wake-ups are set at fixed steps from the start, so time spent writing does not push later
    // pings back. With a 30 s interval and a silent peer, pings go out at 30 s and 60 s, and the
    // link is closed at 90 s.
    for (auto next = clock_.SteadyNow() + interval;; next += interval) {
      if (!clock_.SleepUntil(ping_ctx, next)) return;
      // A link on which nothing came back for several intervals is dead: ending the
      // connection makes the read fail, so the loop reconnects.
      const auto seen = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_seen.load()));
      if (clock_.SteadyNow() - seen >= interval * kSilentPingIntervals) {
        (void)conn->CloseWithCode(1000, "");
        return;
      }
      Frame f;
      // The counter belongs to the adapter, so numbering starts at 1 and carries on across
      // reconnects.
      f.SeqID = seqID_.fetch_add(1) + 1;
      f.Headers.push_back({"type", "ping"});
      if (!conn->WriteBinary(MarshalFrame(f))) return;
    }
  });
  for (;;) {
    auto msg = conn->ReadMessage(ctx);
    if (!msg) break;
    // Recorded before decoding: even a frame that cannot be parsed shows the link is alive.
    last_seen.store(clock_.SteadyNow().time_since_epoch().count());
    auto frame = UnmarshalFrame(msg->Payload);
    if (!frame) continue;
    if (frame->Method == 0) {
      handleControlFrame(*conn, *frame, client_cfg);
    } else if (frame->Method == 1) {
      handleDataFrame(ctx, cfg, api, *conn, *frame);
    }
  }
  // The ping thread uses this function's locals by reference, so it must be woken and joined
  // before returning.
  ping_cancel();
  ping.join();
}

void Adapter::handleControlFrame(wsclient::Conn& conn, const Frame& frame, WSClientConfig& client_cfg) {
  const std::string_view type = frame.HeaderValue("type");
  if (type == "ping") {
    Frame pong;
    // The ids and service are copied from the ping so that the pong can be matched to it.
    pong.SeqID = frame.SeqID;
    pong.LogID = frame.LogID;
    pong.Service = frame.Service;
    pong.Headers.push_back({"type", "pong"});
    (void)conn.WriteBinary(MarshalFrame(pong));
  } else if (type == "pong" && !frame.Payload.empty()) {
    auto next = base::FromMessageJSON<WSClientConfig>(frame.Payload);
    if (next && next->PingInterval > 0) client_cfg = *next;
  }
}

void Adapter::handleDataFrame(const base::Context& ctx, const feishu::Config& cfg,
                              const std::shared_ptr<feishu::APIClient>& api, wsclient::Conn& conn, const Frame& frame) {
  // A fragment that does not complete its message yields nothing and is not acknowledged. The one
  // ack is sent for the frame that completes the set.
  auto event = assembleFragment(frame);
  if (!event) return;
  const auto start = clock_.SteadyNow();
  const std::string type(frame.HeaderValue("type"));
  Frame ack;
  ack.SeqID = frame.SeqID;
  ack.LogID = frame.LogID;
  ack.Service = frame.Service;
  ack.Method = frame.Method;
  ack.PayloadEncoding = frame.PayloadEncoding;
  ack.PayloadType = frame.PayloadType;
  ack.LogIDNew = frame.LogIDNew;
  ack.Headers = frame.Headers;
  const std::string biz_rt =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - start).count());
  bool replaced = false;
  // An existing biz_rt header is overwritten in place, otherwise one is appended, so the ack keeps
  // the order of the received headers.
  for (Header& h : ack.Headers) {
    if (h.Key == "biz_rt") {
      h.Value = biz_rt;
      replaced = true;
      break;
    }
  }
  if (!replaced) ack.Headers.push_back({"biz_rt", biz_rt});
  ack.Payload = R"({"code":200})";
  (void)conn.WriteBinary(MarshalFrame(ack));
  // Runs after the ack is written, so a slow handler does not delay it. Other types are
  // acknowledged and then dropped.
  if (type == "event") handleEventJSON(ctx, cfg, api, *event);
}

std::optional<std::string> Adapter::assembleFragment(const Frame& frame) {
  const int sum = HeaderInt(frame, "sum");
  const int seq = HeaderInt(frame, "seq");
  const std::string id = Trimmed(frame.HeaderValue("message_id"));
  // A frame with fewer than two parts or no message id is complete by itself. Without a payload
  // there is nothing to deliver.
  if (sum < 2 || id.empty()) {
    if (!frame.HasPayload) return std::nullopt;
    return frame.Payload;
  }
  std::lock_guard lock(fragMu_);
  const auto now = clock_.SteadyNow();
  // Expired sets are removed only when another fragment arrives, and before the lookup: a second
  // part coming 31 s after the first opens a new set instead of completing the old one.
  std::erase_if(fragments_, [&](const auto& kv) { return now - kv.second.createdAt > kFragmentTTL; });
  auto [it, created] = fragments_.try_emplace(id);
  if (created) {
    it->second.sum = sum;
    it->second.createdAt = now;
  }
  fragmentBuffer& buf = it->second;
  // Parts are keyed by their zero-based number, so order of arrival does not matter and a repeated
  // part replaces its earlier copy without raising the count. With sum 2, part 1 alone gives a
  // size of 1 and waits; part 0 then makes 2, and the text is joined as 0, 1.
  buf.parts[seq] = frame.Payload;
  if (static_cast<int>(buf.parts.size()) < buf.sum) return std::nullopt;
  std::string out;
  for (int i = 0; i < buf.sum; ++i) {
    auto p = buf.parts.find(i);
    if (p != buf.parts.end()) out += p->second;
  }
  fragments_.erase(it);
  return out;
}

}  // namespace molvek::channels::feishu
