/*
 * Keeps one bot connected to Slack over Socket Mode and reports its state. Connect checks the
 * tokens, opens the socket, waits for "hello" and then hands the link to runLoop, which reads
 * envelopes in the background and redials with growing waits until stopLoop cancels it. Each
 * envelope is acknowledged first and then, if it carries an event, passed to dispatchEventsAPI.
 * connectMu_ lets one Connect run at a time, mu_ covers configuration, identity and status, and
 * connMu_ covers the current socket and the handles that stop the loop. Status changes go through
 * setStatus, which calls the callback with no lock on mu_.
 */
#include "internal/channels/slack/adapter.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::channels::slack {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMissingTokens = "slack app_token and bot_token are required";

// Zero and negative both mean "not set", so an option left at zero gets the default.
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds fallback) {
  return d <= 0ns ? fallback : d;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Plain nanoseconds of the steady clock fit in an atomic integer, which lets the reader, the ping
// hook and the watchdog share a time without a lock. readLoop turns the value back into a time
// point.
std::int64_t SteadyNanos(const base::Clock& clock) { return clock.SteadyNow().time_since_epoch() / 1ns; }

}  // namespace

// Both tokens are needed, and one made only of blanks counts as missing.
bool Config::HasCredentials() const {
  return !base::TrimSpace(AppToken).empty() && !base::TrimSpace(BotToken).empty();
}

// updatedAt_ and dedup_ are built from clock_. Members are initialised in declaration order, so
// clock_ has to be declared before both.
Adapter::Adapter(std::string_view bot_id, Options opts, BotInboundHandler on_inbound, StatusCallback on_status)
    : botID_(Trimmed(bot_id)),
      connectTimeout_(OrDefault(opts.ConnectTimeout, kDefaultConnectTimeout)),
      baseReconnectDelay_(OrDefault(opts.BaseReconnectDelay, kDefaultBaseReconnectDelay)),
      maxReconnectDelay_(OrDefault(opts.MaxReconnectDelay, kDefaultMaxReconnectDelay)),
      idleTimeout_(OrDefault(opts.IdleTimeout, kDefaultIdleTimeout)),
      clock_(opts.Clock != nullptr ? *opts.Clock : base::SystemClock()),
      status_(kStatusDisconnected),
      updatedAt_(clock_.Now()),
      onInbound_(std::move(on_inbound)),
      onStatus_(std::move(on_status)),
      testHTTPClient_(opts.HTTPClient),
      testDialOpts_(std::move(opts.DialOptions)),
      testAPIBase_(Trimmed(opts.APIBaseURL)),
      dedup_(clock_) {}

Adapter::~Adapter() {
  (void)stopLoop(base::Background());
  // stopLoop waits only for the loop it finds registered. Closing and waiting for loops_ also
  // covers one that an earlier stop gave up on. It comes before events_ because a running loop can
  // still pass events to dispatchEventsAPI.
  loops_.Close();
  loops_.Wait();
  events_.Close();
  events_.Wait();
}

std::shared_ptr<Adapter> NewBotAdapter(std::string_view bot_id, Options opts, BotInboundHandler on_inbound,
                                       StatusCallback on_status) {
  return std::make_shared<Adapter>(bot_id, std::move(opts), std::move(on_inbound), std::move(on_status));
}

void Adapter::SetBotInboundHandler(BotInboundHandler handler) {
  std::unique_lock lock(mu_);
  onInbound_ = std::move(handler);
}

// After Connect this holds the resolved API address and the bot id, not just what the caller
// passed in.
slack::Config Adapter::Config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

// A client exists from the moment Connect stores one, even if the token check then fails.
// Disconnect leaves it in place and Logout removes it, after which this returns ErrNotConnected.
base::Result<std::shared_ptr<slack::APIClient>> Adapter::APIClient() const {
  std::shared_lock lock(mu_);
  if (!api_) return base::Unexpected(ErrNotConnected());
  return api_;
}

BotStatusSnapshot Adapter::BotStatus() const {
  std::shared_lock lock(mu_);
  return snapshotLocked();
}

// The caller must hold mu_, shared or exclusive.
BotStatusSnapshot Adapter::snapshotLocked() const {
  BotStatusSnapshot s;
  s.BotID = botID_;
  s.Status = status_;
  s.Connected = status_ == kStatusConnected;
  s.Configured = cfg_.HasCredentials();
  // Enabled means that the adapter is connected or still trying. In the error and disconnected
  // states it is false.
  s.Enabled = s.Connected || status_ == kStatusConnecting || status_ == kStatusReconnecting;
  s.TeamID = teamID_;
  s.TeamName = teamName_;
  s.BotUserID = botUserID_;
  s.BotName = botName_;
  s.OwnerUserID = Trimmed(cfg_.OwnerUserID);
  s.Error = lastErr_;
  s.UpdatedAt = base::FormatRFC3339Nano(updatedAt_);
  return s;
}

// Changes status, error and time together, so no reader sees a mix of old and new. An empty
// error_text clears the last error. also_locked runs inside the same lock for changes that belong
// with the status; it must not take mu_ or call setStatus, as the lock is not recursive.
void Adapter::setStatus(std::string_view status, std::string_view error_text,
                        const std::function<void()>& also_locked) {
  BotStatusSnapshot snap;
  StatusCallback cb;
  {
    std::unique_lock lock(mu_);
    if (also_locked) also_locked();
    status_ = std::string(status);
    lastErr_ = Trimmed(error_text);
    updatedAt_ = clock_.Now();
    snap = snapshotLocked();
    cb = onStatus_;
  }
  // Called from copies after the lock is released, so that the callback may itself ask for
  // BotStatus.
  if (cb) cb(botID_, snap);
}

base::Status Adapter::Connect(const base::Context& ctx, const slack::Config& config) {
  std::lock_guard serial(connectMu_);
  if (!config.HasCredentials()) {
    setStatus(kStatusError, kMissingTokens);
    return base::Unexpected(KindError(ErrInvalidInput(), kMissingTokens));
  }
  (void)stopLoop(ctx);

  slack::Config cfg = config;
  std::shared_ptr<slack::APIClient> client;
  setStatus(kStatusConnecting, "", [&] {
    // The address from the configuration wins, then the one from the options, then the built-in
    // default. The resolved value is stored, so Config shows the address in use.
    std::string root = Trimmed(cfg.APIBaseURL);
    if (root.empty()) root = testAPIBase_;
    if (root.empty()) root = std::string(kDefaultAPIBaseURL);
    cfg.APIBaseURL = root;
    cfg.BotID = botID_;
    client = NewAPIClient(cfg.AppToken, cfg.BotToken, root, testHTTPClient_, clock_);
    cfg_ = cfg;
    api_ = client;
  });

  // auth.test, the Socket Mode URL, the dial and "hello" share one bound.
  auto [attempt, cancel] = base::WithTimeout(ctx, connectTimeout_);
  auto auth = client->AuthTest(attempt, cfg.BotToken);
  if (!auth) {
    cancel();
    setStatus(kStatusError, auth.error().Message());
    return base::Unexpected(auth.error());
  }
  {
    std::unique_lock lock(mu_);
    teamID_ = Trimmed(auth->TeamID);
    teamName_ = Trimmed(auth->Team);
    botUserID_ = Trimmed(auth->UserID);
    botName_ = Trimmed(auth->User);
  }
  auto link = dialAndWaitHello(attempt, client, cfg.AppToken);
  cancel();
  if (!link) {
    setStatus(kStatusError, link.error().Message());
    return base::Unexpected(link.error());
  }

  // The loop's context hangs off Background and not ctx: the link has to live on when the caller's
  // context ends. From here only loop_cancel stops it.
  auto [loop_ctx, loop_cancel] = base::WithCancel(base::Background());
  base::Signal done;
  {
    // The socket and stop handles are registered before the loop starts, so a stop arriving right
    // after that finds all three.
    std::lock_guard lock(connMu_);
    wsConn_ = link->conn;
    loopCancel_ = loop_cancel;
    loopDone_ = done;
  }
  setStatus(kStatusConnected, "");
  const bool started = loops_.Go([this, loop_ctx, done, l = *link, client, app = cfg.AppToken]() mutable {
    runLoop(std::move(loop_ctx), std::move(done), std::move(l), std::move(client), std::move(app));
  });
  // No loop will run to close done, so it is closed here. Otherwise a stopLoop that picked it up
  // would wait for a signal that never comes.
  if (!started) {  // the adapter is being destroyed
    closeConn(link->conn);
    done.Close();
  }
  return base::OkStatus();
}

// Opens one socket and returns only after "hello", or with an error when the peer disconnects, the
// read fails or ctx ends. Used both for the first connection and for redials.
base::Result<Adapter::Link> Adapter::dialAndWaitHello(const base::Context& ctx,
                                                      const std::shared_ptr<slack::APIClient>& client,
                                                      const std::string& app_token) {
  MOLVEK_ASSIGN_OR_RETURN(std::string url, client->AppsConnectionsOpen(ctx, app_token));
  // Starts at the present time, so the idle bound counts from the dial and not from zero. It is
  // shared because the ping hook keeps using it after this function returns.
  auto seen = std::make_shared<std::atomic<std::int64_t>>(SteadyNanos(clock_));
  wsclient::DialOptions opts = testDialOpts_.value_or(wsclient::DialOptions{});
  // The hook from the options is moved into the new one and still called, so installing the time
  // stamp does not replace it.
  opts.OnPing = [seen, clock = &clock_, also = std::move(opts.OnPing)](std::string_view payload) {
    seen->store(SteadyNanos(*clock));
    if (also) also(payload);
  };
  auto dialed = wsclient::Dial(ctx, url, &opts);
  if (!dialed) return base::Unexpected(base::Errorf("slack socket dial: %w", dialed.error()));
  std::shared_ptr<wsclient::Conn> conn = std::move(*dialed);
  for (;;) {
    auto msg = conn->ReadMessage(ctx);
    if (!msg) {
      (void)conn->CloseWithCode(1000, "");
      return base::Unexpected(base::Errorf("slack socket wait hello: %w", msg.error()));
    }
    seen->store(SteadyNanos(clock_));
    auto env = receive(conn.get(), *msg);
    if (!env) continue;
    if (env->Type == "hello") return Link{std::move(conn), std::move(seen), clock_.SteadyNow()};
    if (env->Type == "disconnect") {
      (void)conn->CloseWithCode(1000, "");
      return base::Unexpected(base::Errorf("slack socket disconnected during handshake: %s", env->Reason));
    }
    // Events may come before "hello". They have been acknowledged already, so they must be handled
    // here and not dropped.
    if (env->Type == "events_api") dispatchEventsAPI(env->Payload.view());
  }
}

// Returns nothing for frames that are not text or do not parse, and callers just read on. Any
// envelope that parses is acknowledged before its type is looked at, so unknown types are answered
// too.
std::optional<socketEnvelope> Adapter::receive(wsclient::Conn* conn, const wsclient::Message& msg) {
  if (msg.Op != wsclient::kOpText) return std::nullopt;
  auto env = base::FromMessageJSON<socketEnvelope>(msg.Payload);
  if (!env) return std::nullopt;
  sendEnvelopeACK(conn, env->EnvelopeID);
  return std::move(*env);
}

void Adapter::sendEnvelopeACK(wsclient::Conn* conn, std::string_view envelope_id) {
  // Envelopes without an id, such as "hello", expect no answer.
  if (conn == nullptr || base::TrimSpace(envelope_id).empty()) return;
  std::string ack = "{\"envelope_id\":";
  base::AppendJSONString(ack, envelope_id);
  ack += '}';
  (void)conn->WriteText(ack);
}

// Closes conn only while it is still the registered one, and closes it outside the lock so that a
// slow close does not block others.
void Adapter::closeConn(const std::shared_ptr<wsclient::Conn>& conn) {
  if (!conn) return;
  {
    std::lock_guard lock(connMu_);
    // One that stopLoop took is closed there, with its own reason: the loop it cancelled
    // would otherwise race it to say "shutdown".
    if (wsConn_ != conn) return;
    wsConn_.reset();
  }
  (void)conn->CloseWithCode(1000, "shutdown");
}

void Adapter::runLoop(base::Context loop_ctx, base::Signal done, Link link, std::shared_ptr<slack::APIClient> client,
                      std::string app_token) {
  // Signals done on every way out, including the returns inside the redial loop. It is declared
  // first and so runs last among the locals, once the loop is finished.
  base::ScopeExit close_last([s = std::move(done)] { s.Close(); });
  std::chrono::nanoseconds backoff = baseReconnectDelay_;
  while (!loop_ctx.Cancelled()) {
    std::string failure;
    const bool asked_to_redial = readLoop(loop_ctx, link, failure);
    if (loop_ctx.Cancelled()) break;
    setStatus(kStatusReconnecting, failure);
    closeConn(link.conn);
    // Only a link that held starts the series again; one that a peer ends soon after "hello",
    // however it ends, is redialled with the growing wait, so a broken peer is not asked for a
    // new socket URL every second for ever.
    const bool held = clock_.SteadyNow() - link.helloAt >= kStableLinkAfter;
    if (held) backoff = baseReconnectDelay_;
    // A server that asks a long-lived link to reconnect gets one immediate attempt. If that fails,
    // the usual waits apply.
    bool at_once = asked_to_redial && held;
    for (;;) {
      if (loop_ctx.Cancelled()) return;
      if (at_once) {
        at_once = false;
      } else {
        if (!clock_.Sleep(loop_ctx, backoff)) return;
        // Waits first, then doubles. With a base of 1 s and a cap of 30 s the waits are 1, 2, 4,
        // 8, 16, 30, 30. A successful redial does not reset the series; only a link that held
        // does.
        backoff = std::min(backoff * 2, maxReconnectDelay_);
      }
      auto [attempt, cancel] = base::WithTimeout(loop_ctx, connectTimeout_);
      auto next = dialAndWaitHello(attempt, client, app_token);
      cancel();
      if (!next) {
        if (loop_ctx.Cancelled()) return;
        setStatus(kStatusReconnecting, next.error().Message());
        continue;
      }
      {
        std::lock_guard lock(connMu_);
        wsConn_ = next->conn;
      }
      link = std::move(*next);
      setStatus(kStatusConnected, "");
      break;
    }
  }
  closeConn(link.conn);
}

// Reads until the link ends and puts the reason in failure. Returns true only if the server sent
// "disconnect", and false for read errors and idle timeouts.
bool Adapter::readLoop(const base::Context& loop_ctx, const Link& link, std::string& failure) {
  // The watchdog ends the read when nothing, not even a ping, arrived for the idle bound.
  auto [read_ctx, cancel_read] = base::WithCancel(loop_ctx);
  auto [watch_ctx, stop_watch] = base::WithCancel(loop_ctx);
  std::atomic<bool> idle{false};
  std::jthread watchdog([&, cancel_read = cancel_read, watch_ctx = watch_ctx] {
    for (;;) {
      // Sleeps until the last sign of life would become too old, then looks again. With a bound of
      // 60 s and a frame at 10 s it wakes at 70 s; if another frame came at 50 s, it sleeps 40 s
      // more.
      const auto last = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(link.lastSeen->load()));
      const auto now = clock_.SteadyNow();
      if (now >= last + idleTimeout_) {
        // Set before the cancel, so that the reader, woken by it, can tell an idle link from other
        // read errors.
        idle = true;
        cancel_read();
        return;
      }
      if (!clock_.Sleep(watch_ctx, last + idleTimeout_ - now)) return;
    }
  });
  bool asked_to_redial = false;
  for (;;) {
    auto msg = link.conn->ReadMessage(read_ctx);
    if (!msg) {
      // Stopping comes before joining, or join could last up to the idle bound. After the join
      // idle no longer changes, so it can be read to choose the message.
      stop_watch();
      watchdog.join();
      failure = idle ? base::Sprintf("slack socket read: nothing received for %s", base::FormatDuration(idleTimeout_))
                     : msg.error().Message();
      break;
    }
    link.lastSeen->store(SteadyNanos(clock_));
    auto env = receive(link.conn.get(), *msg);
    if (!env) continue;
    if (env->Type == "hello") {
      setStatus(kStatusConnected, "");
    } else if (env->Type == "disconnect") {
      stop_watch();
      watchdog.join();
      failure = "disconnect: " + Trimmed(env->Reason);
      asked_to_redial = true;
      break;
    } else if (env->Type == "events_api") {
      dispatchEventsAPI(env->Payload.view());
    }
  }
  return asked_to_redial;
}

// Takes the handles out under the lock, so a second call finds none and returns at once. It must
// not run on the loop's own thread, for instance from a status callback, since done closes only
// when runLoop returns.
base::Status Adapter::stopLoop(const base::Context& ctx) {
  std::optional<base::CancelFunc> cancel;
  std::optional<base::Signal> done;
  std::shared_ptr<wsclient::Conn> conn;
  {
    std::lock_guard lock(connMu_);
    cancel = std::exchange(loopCancel_, std::nullopt);
    done = std::exchange(loopDone_, std::nullopt);
    conn = std::exchange(wsConn_, nullptr);
  }
  // Cancel comes before the close. The loop then sees the cancellation when its read fails and
  // leaves instead of redialling.
  if (cancel) (*cancel)();
  if (conn) (void)conn->CloseWithCode(1000, "disconnect");
  if (!done) return base::OkStatus();
  // If ctx ends first the loop may still be winding down. Its handles are already taken, so only
  // the destructor's wait on loops_ covers it from then on.
  if (!done->Wait(ctx)) return base::Unexpected(ctx.Err().value_or(base::ErrCanceled()));
  return base::OkStatus();
}

// Keeps configuration, client and team identity. The status becomes disconnected even if the wait
// was cut short, and that error is still returned.
base::Status Adapter::Disconnect(const base::Context& ctx) {
  auto st = stopLoop(ctx);
  setStatus(kStatusDisconnected, "");
  return st;
}

// Also forgets the tokens, the client, the identity and the deduplication memory; only the bot id
// stays. The fields are cleared in the same lock as the status change, so no snapshot shows a
// disconnected bot that is still configured.
base::Status Adapter::Logout(const base::Context& ctx) {
  auto st = stopLoop(ctx);
  dedup_.Clear();
  setStatus(kStatusDisconnected, "", [&] {
    cfg_ = slack::Config{};
    cfg_.BotID = botID_;
    api_.reset();
    teamID_.clear();
    teamName_.clear();
    botUserID_.clear();
    botName_.clear();
  });
  return st;
}

}  // namespace molvek::channels::slack
