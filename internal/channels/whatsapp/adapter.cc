#include "internal/channels/whatsapp/adapter.h"

#include <charconv>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/channels/channels.h"
#include "internal/channels/whatsapp/media.h"

namespace molvek::channels::whatsapp {

using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultBaseReconnectDelay = 3s;
constexpr auto kDefaultMaxReconnectDelay = 60s;
constexpr auto kDefaultConnectTimeout = 45s;
constexpr auto kDefaultSendTimeout = 60s;
constexpr auto kLogoutTimeout = 10s;

std::function<double()> DefaultRandom() {
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [rng, mu] {
    std::lock_guard lock(*mu);
    return static_cast<double>((*rng)() >> 11) * 0x1.0p-53;
  };
}

}  // namespace

base::Result<std::shared_ptr<Adapter>> Adapter::NewAdapter(AdapterOptions opts) {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<Store> store, Store::NewStore(opts.SessionRoot, opts.BotID));
  std::shared_ptr<Adapter> a(new Adapter());
  a->botID_ = store->botID();
  a->store_ = std::move(store);
  a->mediaDir_ = std::string(base::TrimSpace(opts.MediaDir));
  a->versionResolver_ = opts.VersionResolver ? opts.VersionResolver : VersionResolver::NewVersionResolver();
  a->clientFactory_ = opts.ClientFactory ? std::move(opts.ClientFactory) : ClientFactory(DefaultClientFactory);
  a->baseReconnectDelay_ = opts.BaseReconnectDelay > 0ns ? opts.BaseReconnectDelay : kDefaultBaseReconnectDelay;
  a->maxReconnectDelay_ = opts.MaxReconnectDelay > 0ns ? opts.MaxReconnectDelay : kDefaultMaxReconnectDelay;
  a->connectTimeout_ = opts.ConnectTimeout > 0ns
                           ? opts.ConnectTimeout
                           : resolveEnvDurationMs("MOLVEK_WHATSAPP_CONNECT_TIMEOUT_MS", kDefaultConnectTimeout);
  a->sendTimeout_ = opts.SendTimeout > 0ns ? opts.SendTimeout
                                           : resolveEnvDurationMs("MOLVEK_WHATSAPP_SEND_TIMEOUT_MS", kDefaultSendTimeout);
  a->maxMediaBytes_ = opts.MaxMediaBytes > 0 ? opts.MaxMediaBytes : kDefaultMaxMediaBytes;
  a->clock_ = opts.Clock != nullptr ? opts.Clock : &base::SystemClock();
  a->random_ = opts.Random ? std::move(opts.Random) : DefaultRandom();
  a->onStatus_ = std::move(opts.OnStatus);
  a->onQR_ = std::move(opts.OnQR);
  std::tie(a->life_, a->endLife_) = base::WithCancel(base::Background());
  a->cfg_ = opts.Config;
  a->onInbound_ = std::move(opts.OnInbound);
  a->state_ = std::string(kStateDisconnected);
  a->recoveryMode_ = std::string(kRecoveryNone);
  a->updatedAt_ = a->nowText();
  return a;
}

Adapter::~Adapter() {
  std::pair<std::uint32_t, std::shared_ptr<waClient>> detached;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stopRequested_ = true;
    stopTimerLocked(reconnectTimer_);
    stopTimerLocked(watchdogTimer_);
    if (client_) detached = detachClientLocked(client_.get());
  }
  cleanupClient(detached.second, detached.first);
  endLife_();
  tasks_.Close();
  tasks_.Wait();
}

void Adapter::go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

std::string Adapter::nowText() const { return base::FormatRFC3339Nano(clock_->Now()); }

void Adapter::SetConfig(const Config& cfg) {
  std::lock_guard lock(mu_);
  cfg_ = cfg;
}

void Adapter::SetInboundHandler(InboundHandler handler) {
  std::lock_guard lock(mu_);
  onInbound_ = std::move(handler);
}

StatusSnapshot Adapter::Status() {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

StatusSnapshot Adapter::snapshotLocked() {
  StatusSnapshot s;
  s.BotID = botID_;
  s.State = state_;
  s.Connected = state_ == kStateConnected;
  s.QRCode = qrCode_;
  s.PhoneJID = phoneJID_;
  s.LID = lid_;
  s.LastError = lastError_;
  s.UpdatedAt = updatedAt_;
  Diagnostics& d = s.Diagnostics;
  d.Status = state_;
  d.RecoveryMode = recoveryMode_;
  d.LastDisconnectReason = lastDisconn_;
  d.LastFailure = lastFailure_;
  d.SessionDir = store_->dirPath();
  d.SessionFilesPresent = store_->SessionExists();
  d.LatestQRAvailable = !qrCode_.empty();
  std::tie(d.ProtocolVersion, d.ProtocolVersionSource) = versionResolver_->Current();
  d.RecoveryHistory = recoveryHistory_;
  return s;
}

void Adapter::emitStatus(const StatusSnapshot& snapshot) {
  if (!onStatus_) return;
  StatusSnapshot copy = snapshot;  // the observer gets its own copy
  onStatus_(copy);
}

void Adapter::cleanupClient(const std::shared_ptr<waClient>& client, std::uint32_t handler_id) {
  if (!client) return;
  if (handler_id != 0) client->RemoveEventHandler(handler_id);
  client->Disconnect();
}

std::pair<std::uint32_t, std::shared_ptr<waClient>> Adapter::detachClientLocked(const waClient* client) {
  if (qrCancel_) {
    (*qrCancel_)();
    qrCancel_.reset();
  }
  if (client == nullptr || client_.get() != client) return {0, nullptr};
  std::uint32_t id = handlerID_;
  handlerID_ = 0;
  std::shared_ptr<waClient> detached = std::move(client_);
  client_.reset();
  ++generation_;
  stopTimerLocked(watchdogTimer_);
  return {id, detached};
}

void Adapter::retireClient(const waClient* client, std::uint64_t gen) {
  std::pair<std::uint32_t, std::shared_ptr<waClient>> detached;
  {
    std::lock_guard lock(mu_);
    if (client_.get() == client && generation_ == gen) detached = detachClientLocked(client);
  }
  cleanupClient(detached.second, detached.first);
}

bool Adapter::currentLocked(const waClient* client, std::uint64_t gen) const {
  return client != nullptr && client_.get() == client && generation_ == gen;
}

void Adapter::stopTimerLocked(std::optional<Timer>& timer) {
  if (!timer) return;
  timer->cancel();
  timer.reset();
}

Adapter::Timer Adapter::armTimerLocked(std::chrono::nanoseconds d, std::function<void(std::uint64_t)> fire) {
  Timer t;
  t.id = ++nextTimerID_;
  auto [ctx, cancel] = base::WithCancel(life_);
  t.cancel = cancel;
  go([this, ctx = ctx, d, id = t.id, fire = std::move(fire)] {
    if (clock_->Sleep(ctx, d)) fire(id);
  });
  return t;
}

void Adapter::startConnectWatchdogLocked(const waClient* client, std::uint64_t gen) {
  stopTimerLocked(watchdogTimer_);
  watchdogTimer_ = armTimerLocked(connectTimeout_, [this, client, gen](std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (!watchdogTimer_ || watchdogTimer_->id != id) return;
    if (!currentLocked(client, gen) || stopRequested_ || closed_) return;
    failConnectionLocked(lock, client, "watchdog", "connectTimeout",
                         "Connection attempt timed out after " + base::FormatDuration(connectTimeout_), "",
                         kStateDisconnected);
  });
}

void Adapter::scheduleReconnectLocked(std::chrono::nanoseconds delay) {
  stopTimerLocked(reconnectTimer_);
  if (stopRequested_ || closed_) return;
  reconnectTimer_ = armTimerLocked(delay, [this](std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      if (!reconnectTimer_ || reconnectTimer_->id != id) return;
      reconnectTimer_.reset();
      if (stopRequested_ || closed_) return;
      ++reconnectCount_;
    }
    (void)Connect(base::Background());
  });
}

std::chrono::nanoseconds Adapter::nextReconnectDelayLocked(bool fast_restart) {
  if (fast_restart) return 1s;
  std::chrono::nanoseconds d = baseReconnectDelay_;
  for (int i = 0; i < reconnectCount_; ++i) {
    if (d >= maxReconnectDelay_) break;
    d *= 2;
    if (d > maxReconnectDelay_) {
      d = maxReconnectDelay_;
      break;
    }
  }
  double factor = 0.5 + random_() / 2;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * factor));
}

void Adapter::recordFailureLocked(std::string_view stage, std::optional<std::int64_t> code, std::string_view reason,
                                  std::string_view message, std::string_view location,
                                  std::optional<std::int64_t> attempt, std::chrono::nanoseconds delay,
                                  std::string_view recovery) {
  auto now = clock_->Now();
  FailureDiagnostic f;
  f.At = base::FormatRFC3339Nano(now);
  f.Stage = std::string(stage);
  f.StatusCode = code;
  f.Reason = std::string(reason);
  f.Message = std::string(message);
  f.Location = std::string(location);
  f.RetryAttempt = attempt;
  if (attempt && delay > 0ns) {
    f.RetryAt = base::FormatRFC3339Nano(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay));
  }
  recoveryMode_ = std::string(recovery);
  lastDisconn_ = std::string(reason);
  lastFailure_ = std::move(f);
}

void Adapter::appendRecoveryHistoryLocked(std::string_view mode, std::string_view reason) {
  recoveryHistory_.insert(recoveryHistory_.begin(), RecoveryEvent{nowText(), std::string(mode), std::string(reason)});
  if (recoveryHistory_.size() > kMaxRecoveryHistory) recoveryHistory_.resize(kMaxRecoveryHistory);
}

SnapshotResult Adapter::Connect(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) return {snapshotLocked(), base::Unexpected(ErrUnavailable())};
  stopTimerLocked(reconnectTimer_);
  if (state_ == kStateConnecting || state_ == kStateQR || state_ == kStateConnected) return {snapshotLocked(), {}};
  stopRequested_ = false;
  const std::uint64_t gen = ++generation_;
  state_ = std::string(kStateConnecting);
  lastError_.clear();
  updatedAt_ = nowText();
  StatusSnapshot snap = snapshotLocked();
  lock.unlock();
  emitStatus(snap);

  versionResolver_->resolve(ctx);

  std::unique_lock store_lock(storeOpMu_);
  lock.lock();
  if (closed_ || stopRequested_ || generation_ != gen) return {snapshotLocked(), {}};
  lock.unlock();
  auto device = store_->Device(ctx);
  store_lock.unlock();
  if (!device) return {failStartup(gen, "storeOpenFailed", device.error()), base::Unexpected(device.error())};

  auto made = clientFactory_(*device);
  if (!made) return {failStartup(gen, "clientCreateFailed", made.error()), base::Unexpected(made.error())};
  std::shared_ptr<waClient> client = *made;

  std::shared_ptr<QRChannel> queue;
  std::optional<base::CancelFunc> qr_cancel;
  base::Context qr_ctx;
  if (!client->HasDeviceID()) {
    auto [c, cancel] = base::WithCancel(life_);
    auto q = client->GetQRChannel(c);
    if (!q) {
      cancel();
      client->Disconnect();
      return {failStartup(gen, "qrChannelFailed", q.error()), base::Unexpected(q.error())};
    }
    queue = *q;
    qr_cancel = cancel;
    qr_ctx = c;
  }

  lock.lock();
  if (closed_ || stopRequested_ || generation_ != gen) {
    lock.unlock();
    if (qr_cancel) (*qr_cancel)();
    client->Disconnect();
    return {Status(), {}};
  }
  client_ = client;
  qrCancel_ = qr_cancel;
  if (std::string p = client->PhoneJID(); !p.empty()) phoneJID_ = p;
  if (std::string l = client->LID(); !l.empty()) lid_ = l;
  const waClient* raw = client.get();
  startConnectWatchdogLocked(raw, gen);
  lock.unlock();

  std::uint32_t hid = client->AddEventHandler([this, raw, gen](const Event& e) { handleEvent(raw, gen, e); });
  lock.lock();
  if (currentLocked(raw, gen) && !stopRequested_ && !closed_) {
    handlerID_ = hid;
    lock.unlock();
  } else {
    lock.unlock();
    cleanupClient(client, hid);
    return {Status(), {}};
  }

  if (queue) go([this, raw, gen, queue, qr_ctx] { consumeQRChannel(raw, gen, queue, qr_ctx); });

  if (auto st = client->Connect(); !st) {
    StatusSnapshot failed = failStartup(gen, "connectError", st.error());
    retireClient(raw, gen);
    return {failed, st};
  }
  return {Status(), {}};
}

StatusSnapshot Adapter::failStartup(std::uint64_t gen, std::string_view reason, const base::Error& err) {
  std::unique_lock lock(mu_);
  if (closed_ || stopRequested_ || generation_ != gen) return snapshotLocked();
  stopTimerLocked(watchdogTimer_);
  auto delay = nextReconnectDelayLocked(false);
  std::int64_t attempt = reconnectCount_ + 1;
  recordFailureLocked("startup", std::nullopt, reason, err.Message(), "", attempt, delay, kRecoveryNone);
  state_ = std::string(kStateError);
  lastError_ = err.Message();
  updatedAt_ = nowText();
  scheduleReconnectLocked(delay);
  StatusSnapshot snap = snapshotLocked();
  lock.unlock();
  emitStatus(snap);
  return snap;
}

void Adapter::consumeQRChannel(const waClient* client, std::uint64_t gen, std::shared_ptr<QRChannel> queue,
                               base::Context qr_ctx) {
  for (;;) {
    auto item = queue->Recv(qr_ctx);
    if (!item) return;
    std::unique_lock lock(mu_);
    if (!currentLocked(client, gen) || stopRequested_ || closed_) return;
    const std::string& word = item->Event;
    if (word == "code") {
      stopTimerLocked(watchdogTimer_);
      recoveryTried_.clear();
      recoveryMode_ = std::string(kRecoveryNone);
      lastDisconn_.clear();
      lastFailure_.reset();
      qrCode_ = item->Code;
      state_ = std::string(kStateQR);
      lastError_.clear();
      updatedAt_ = nowText();
      StatusSnapshot snap = snapshotLocked();
      lock.unlock();
      if (onQR_ && !item->Code.empty()) onQR_(QREvent{botID_, item->Code});
      emitStatus(snap);
      continue;
    }
    if (word == "success") {
      qrCode_.clear();
      return;
    }
    if (word == "timeout" || word == "error") {
      const bool timeout = word == "timeout";
      qrCode_.clear();
      std::string message = timeout                                         ? "QR pairing timed out before scan"
                            : item->Error && !item->Error->Message().empty() ? item->Error->Message()
                                                                             : "QR pairing error";
      failConnectionLocked(lock, client, timeout ? "watchdog" : "connection", timeout ? "qrTimeout" : "qrError",
                           message, timeout ? "QR pairing timed out" : "", timeout ? kStateDisconnected : kStateError);
      return;
    }
  }
}

void Adapter::handleEvent(const waClient* client, std::uint64_t gen, const Event& event) {
  if (const auto* m = std::get_if<MessageEvent>(&event)) {
    onMessageEvent(client, gen, *m);
  } else if (std::holds_alternative<ConnectedEvent>(event)) {
    onConnectedEvent(client, gen);
  } else if (const auto* ban = std::get_if<TemporaryBanEvent>(&event)) {
    onDisconnectEvent(client, gen, 402, "tempBanned", ban->Description, "");
  } else if (std::holds_alternative<ClientOutdatedEvent>(event)) {
    go([this] { versionResolver_->resolve(base::Background()); });
    onDisconnectEvent(client, gen, 405, "clientOutdated", "client outdated", "");
  } else if (const auto* out = std::get_if<LoggedOutEvent>(&event)) {
    std::int64_t code = out->OnConnect && out->Reason != 0 ? out->Reason : 401;
    onDisconnectEvent(client, gen, code, "loggedOut", out->ReasonText, "");
  } else if (const auto* se = std::get_if<StreamErrorEvent>(&event)) {
    std::string_view code_text = base::TrimSpace(se->Code);
    std::int64_t code = 0;
    auto [p, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    if (ec != std::errc() || p != code_text.data() + code_text.size()) code = 0;
    std::string reason = code_text.empty() ? "streamError" : std::string(code_text);
    onDisconnectEvent(client, gen, code, reason, "WhatsApp stream error: " + reason, "");
  } else if (std::holds_alternative<StreamReplacedEvent>(event)) {
    onDisconnectEvent(client, gen, 440, "connectionReplaced", "stream replaced", "");
  } else if (std::holds_alternative<DisconnectedEvent>(event)) {
    onDisconnectEvent(client, gen, 0, "disconnected", "WhatsApp connection closed", "");
  } else if (const auto* cf = std::get_if<ConnectFailureEvent>(&event)) {
    std::string reason = cf->ReasonText.empty() ? "connectFailure" : cf->ReasonText;
    std::string_view msg = base::TrimSpace(cf->Message);
    onDisconnectEvent(client, gen, cf->Reason, reason, msg.empty() ? cf->Description : std::string(msg), "");
  }
}

void Adapter::onConnectedEvent(const waClient* client, std::uint64_t gen) {
  std::unique_lock lock(mu_);
  if (!currentLocked(client, gen) || stopRequested_ || closed_) return;
  stopTimerLocked(watchdogTimer_);
  reconnectCount_ = 0;
  recoveryTried_.clear();
  recoveryMode_ = std::string(kRecoveryNone);
  lastDisconn_.clear();
  lastFailure_.reset();
  qrCode_.clear();
  phoneJID_ = client_->PhoneJID();
  lid_ = client_->LID();
  state_ = std::string(kStateConnected);
  lastError_.clear();
  updatedAt_ = nowText();
  StatusSnapshot snap = snapshotLocked();
  lock.unlock();
  emitStatus(snap);
}

void Adapter::handleSendTimeout(const waClient* client, std::uint64_t gen, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (!currentLocked(client, gen)) return;
  failConnectionLocked(lock, client, "send", "sendTimeout",
                       "Message send timed out after " + base::FormatDuration(timeout), "", kStateDisconnected);
}

void Adapter::failConnectionLocked(std::unique_lock<std::mutex>& lock, const waClient* client, std::string_view stage,
                                   std::string_view reason, const std::string& message, std::string_view last_error,
                                   std::string_view state) {
  auto [hid, detached] = detachClientLocked(client);
  std::chrono::nanoseconds delay{0};
  std::optional<std::int64_t> attempt;
  if (!stopRequested_ && !closed_) {
    delay = nextReconnectDelayLocked(false);
    attempt = reconnectCount_ + 1;
  }
  recordFailureLocked(stage, std::nullopt, reason, message, "", attempt, delay, kRecoveryNone);
  state_ = std::string(state);
  lastError_ = last_error.empty() ? message : std::string(last_error);
  updatedAt_ = nowText();
  scheduleReconnectLocked(delay);  // nothing once stopped
  StatusSnapshot snap = snapshotLocked();
  lock.unlock();
  cleanupClient(detached, hid);
  emitStatus(snap);
}

std::pair<std::uint32_t, std::shared_ptr<waClient>> Adapter::manualStopLocked() {
  stopRequested_ = true;
  stopTimerLocked(reconnectTimer_);
  stopTimerLocked(watchdogTimer_);
  reconnectCount_ = 0;
  qrCode_.clear();
  if (client_) return detachClientLocked(client_.get());
  detachClientLocked(nullptr);  // still ends a pending QR queue
  ++generation_;
  return {0, nullptr};
}

StatusSnapshot Adapter::Disconnect(const base::Context&) {
  std::unique_lock lock(mu_);
  recoveryTried_.clear();
  recoveryMode_ = std::string(kRecoveryNone);
  lastDisconn_.clear();
  lastFailure_.reset();
  auto [hid, client] = manualStopLocked();
  state_ = std::string(kStateDisconnected);
  lastError_.clear();
  updatedAt_ = nowText();
  StatusSnapshot snap = snapshotLocked();
  lock.unlock();
  cleanupClient(client, hid);
  emitStatus(snap);
  return snap;
}

SnapshotResult Adapter::Logout(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  recoveryTried_.clear();
  recoveryMode_ = std::string(kRecoveryNone);
  lastDisconn_.clear();
  lastFailure_.reset();
  auto [hid, client] = manualStopLocked();
  lock.unlock();
  if (client) {
    if (hid != 0) client->RemoveEventHandler(hid);
    auto [logout_ctx, cancel] = base::WithTimeout(ctx, kLogoutTimeout);
    (void)client->Logout(logout_ctx);  // the wipe below is what counts
    cancel();
    client->Disconnect();
  }
  base::Status reset;
  {
    std::lock_guard store_lock(storeOpMu_);
    reset = store_->FullReset(ctx);
  }
  lock.lock();
  phoneJID_.clear();
  lid_.clear();
  qrCode_.clear();
  state_ = std::string(kStateDisconnected);
  lastError_ = reset ? std::string() : reset.error().Message();
  updatedAt_ = nowText();
  StatusSnapshot snap = snapshotLocked();
  lock.unlock();
  emitStatus(snap);
  return {snap, reset};
}

SnapshotResult Adapter::Reset(const base::Context& ctx, std::string_view mode) {
  std::string normalized = base::ToLower(base::TrimSpace(mode));
  if (normalized != "soft" && normalized != "full") {
    return {Status(),
            base::Unexpected(base::Errorf("%w: invalid reset mode %q (expected soft or full)", ErrInvalidInput(), mode))};
  }
  std::unique_lock lock(mu_);
  if (closed_) return {snapshotLocked(), base::Unexpected(ErrUnavailable())};
  auto [hid, client] = manualStopLocked();
  lock.unlock();
  cleanupClient(client, hid);

  std::unique_lock store_lock(storeOpMu_);
  lock.lock();
  bool closed = closed_;
  lock.unlock();
  if (closed) {
    store_lock.unlock();
    return {Status(), base::Unexpected(ErrUnavailable())};
  }
  const bool full = normalized == "full";
  base::Status reset = full ? store_->FullReset(ctx) : store_->SoftReset(ctx);
  store_lock.unlock();

  lock.lock();
  if (full) {
    phoneJID_.clear();
    lid_.clear();
  }
  recoveryMode_ = std::string(full ? kRecoveryFullReset : kRecoverySoftReset);
  appendRecoveryHistoryLocked(recoveryMode_, "manual_reset");
  if (reset) {
    state_ = std::string(kStateDisconnected);
    lastError_.clear();
  } else {
    state_ = std::string(kStateError);
    lastError_ = reset.error().Message();
  }
  updatedAt_ = nowText();
  StatusSnapshot snap = snapshotLocked();
  lock.unlock();
  emitStatus(snap);
  return {snap, reset};
}

base::Status Adapter::Close(const base::Context&) {
  std::unique_lock lock(mu_);
  closed_ = true;
  auto [hid, client] = manualStopLocked();
  state_ = std::string(kStateDisconnected);
  updatedAt_ = nowText();
  lock.unlock();
  cleanupClient(client, hid);
  std::lock_guard store_lock(storeOpMu_);
  return store_->Close();
}

}  // namespace molvek::channels::whatsapp
