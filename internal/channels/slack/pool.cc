/*
 * Keeps one shared Slack adapter per trimmed bot id and routes starts, stops, syncs, removals and
 * status reads to it. mu_ guards the map and the inbound handler, and is released before an
 * adapter connects, disconnects or logs out, so a slow bot does not hold up the others. SyncBot
 * chooses between Remove, StopBot and StartBot, and StartBot gets its adapter from
 * getOrCreateAdapter. State changes reach the owner through the observer handed to the adapter,
 * while StopBot and Remove can also report on the pool's own account.
 */
#include "internal/channels/slack/pool.h"

#include <algorithm>
#include <thread>

#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::channels::slack {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Status BotIDRequired() { return base::Unexpected(KindError(ErrInvalidInput(), "bot_id is required")); }

}  // namespace

Pool::Pool(PoolOptions opts)
    : connectTimeout_(opts.ConnectTimeout),
      baseReconnectDelay_(opts.BaseReconnectDelay),
      maxReconnectDelay_(opts.MaxReconnectDelay),
      onInbound_(std::move(opts.OnInbound)),
      onStatus_(std::move(opts.OnStatus)),
      testHTTPClient_(opts.HTTPClient),
      testDialOpts_(std::move(opts.DialOptions)),
      testAPIBase_(Trimmed(opts.APIBaseURL)) {}

std::unique_ptr<Pool> NewPool(PoolOptions opts) { return std::make_unique<Pool>(std::move(opts)); }

BotStatusSnapshot Pool::disconnectedSnapshot(const std::string& bot_id) const {
  BotStatusSnapshot s;
  s.Status = std::string(kStatusDisconnected);
  s.BotID = bot_id;
  s.UpdatedAt = base::FormatRFC3339Nano(std::chrono::system_clock::now());
  return s;
}

// A blank id yields a snapshot but no report, which is how StopBot and Remove can accept one. Runs
// without mu_ held, so the callback may call the pool again.
void Pool::report(const BotStatusSnapshot& snap) const {
  if (onStatus_ && !snap.BotID.empty()) onStatus_(snap);
}

// The exclusive lock covers both the stored handler and the loop, so an adapter made at the same
// moment is either in the map and updated here, or created with the new handler.
void Pool::SetInboundHandler(BotInboundHandler handler) {
  std::unique_lock lock(mu_);
  onInbound_ = std::move(handler);
  for (auto& [id, a] : adapters_) a->SetBotInboundHandler(onInbound_);
}

StatusCallback Pool::makeAdapterObserverLocked() const {
  if (!onStatus_) return nullptr;
  // Copies the callback instead of capturing the pool, because callers of Adapter() may hold an
  // adapter longer than the pool lives.
  return [cb = onStatus_](const std::string&, const BotStatusSnapshot& snap) { cb(snap); };
}

std::shared_ptr<slack::Adapter> Pool::getOrCreateAdapter(const std::string& bot_id) {
  // Lookup and insertion share one exclusive lock, so two concurrent starts of one bot get the
  // same adapter.
  std::unique_lock lock(mu_);
  if (auto it = adapters_.find(bot_id); it != adapters_.end()) return it->second;
  Options o;
  o.HTTPClient = testHTTPClient_;
  o.DialOptions = testDialOpts_;
  o.APIBaseURL = testAPIBase_;
  o.ConnectTimeout = connectTimeout_;
  o.BaseReconnectDelay = baseReconnectDelay_;
  o.MaxReconnectDelay = maxReconnectDelay_;
  auto a = NewBotAdapter(bot_id, std::move(o), onInbound_, makeAdapterObserverLocked());
  adapters_.emplace(bot_id, a);
  return a;
}

BotResult Pool::StartBot(const base::Context& ctx, std::string_view raw_bot_id, slack::Config cfg) {
  const std::string bot_id = Trimmed(raw_bot_id);
  if (bot_id.empty()) return {BotStatusSnapshot{}, BotIDRequired()};
  // Checked before an adapter is made, so an already ended context leaves the map as it was.
  if (auto err = ctx.Err()) return {BotStatusSnapshot{}, base::Unexpected(*err)};
  cfg.BotID = bot_id;
  auto a = getOrCreateAdapter(bot_id);
  auto st = a->Connect(ctx, cfg);
  if (auto err = ctx.Err()) {
    // The caller gave up during the connect: nothing of this start stays.
    {
      std::unique_lock lock(mu_);
      // While the connect ran, another call may have removed this adapter and put a new one under
      // the same id; the pointer comparison leaves that one alone.
      if (auto it = adapters_.find(bot_id); it != adapters_.end() && it->second == a) adapters_.erase(it);
    }
    (void)a->Disconnect(base::Background());
    // A connect that succeeded is turned into the context's error, while one that failed keeps its
    // own, more precise error. The disconnect before it ran on a background context because ctx
    // has already ended.
    return {a->BotStatus(), st ? base::Status(base::Unexpected(*err)) : st};
  }
  if (!st) return {a->BotStatus(), st};
  BotStatusSnapshot snap = a->BotStatus();
  snap.Enabled = true;
  return {snap, base::OkStatus()};
}

BotStatusSnapshot Pool::StopBot(const base::Context& ctx, std::string_view raw_bot_id) {
  const std::string bot_id = Trimmed(raw_bot_id);
  auto a = Adapter(bot_id);
  if (!a) {
    BotStatusSnapshot snap = disconnectedSnapshot(bot_id);
    report(snap);
    return snap;
  }
  (void)a->Disconnect(ctx);
  BotStatusSnapshot snap = a->BotStatus();
  snap.Enabled = false;
  return snap;
}

BotResult Pool::SyncBot(const base::Context& ctx, std::string_view raw_bot_id, const slack::Config* cfg,
                        bool enabled) {
  const std::string bot_id = Trimmed(raw_bot_id);
  if (bot_id.empty()) return {BotStatusSnapshot{}, BotIDRequired()};
  if (cfg == nullptr) return {Remove(ctx, bot_id), base::OkStatus()};
  if (!enabled || !cfg->HasCredentials()) return {StopBot(ctx, bot_id), base::OkStatus()};
  if (auto a = Adapter(bot_id)) {
    const slack::Config cur = a->Config();
    const std::string_view root = base::TrimSpace(cfg->APIBaseURL);
    // A blank saved root matches whatever root the adapter runs with, since a start without one
    // takes the pool's. The comparison is textual: an added trailing slash makes a new root.
    const bool same = base::TrimSpace(cur.AppToken) == base::TrimSpace(cfg->AppToken) &&
                      base::TrimSpace(cur.BotToken) == base::TrimSpace(cfg->BotToken) &&
                      (root.empty() || root == base::TrimSpace(cur.APIBaseURL));
    if (same) {
      BotStatusSnapshot snap = a->BotStatus();
      // The same settings on an adapter that is not connected fall through to StartBot, which
      // connects that same adapter again.
      if (snap.Connected) return {snap, base::OkStatus()};
    }
  }
  return StartBot(ctx, bot_id, *cfg);
}

BotStatusSnapshot Pool::Remove(const base::Context& ctx, std::string_view raw_bot_id) {
  const std::string bot_id = Trimmed(raw_bot_id);
  std::shared_ptr<slack::Adapter> a;
  {
    std::unique_lock lock(mu_);
    if (auto it = adapters_.find(bot_id); it != adapters_.end()) {
      // Taken out of the map first, so from here on a lookup finds nothing and a concurrent start
      // builds a fresh adapter while this one logs out.
      a = std::move(it->second);
      adapters_.erase(it);
    }
  }
  if (a) (void)a->Logout(ctx);
  BotStatusSnapshot snap = disconnectedSnapshot(bot_id);
  report(snap);
  return snap;
}

std::shared_ptr<slack::Adapter> Pool::Adapter(std::string_view bot_id) const {
  std::shared_lock lock(mu_);
  auto it = adapters_.find(Trimmed(bot_id));
  return it == adapters_.end() ? nullptr : it->second;
}

BotStatusSnapshot Pool::Status(std::string_view raw_bot_id, const slack::Config* configured, bool enabled) const {
  const std::string bot_id = Trimmed(raw_bot_id);
  if (auto a = Adapter(bot_id)) {
    BotStatusSnapshot snap = a->BotStatus();
    // Without saved settings the adapter's own Configured and Enabled stand and the enabled
    // argument has no effect; when there is no adapter, the argument is applied either way.
    if (configured != nullptr) {
      snap.Configured = configured->HasCredentials();
      snap.Enabled = enabled;
      if (snap.OwnerUserID.empty()) snap.OwnerUserID = Trimmed(configured->OwnerUserID);
    }
    return snap;
  }
  BotStatusSnapshot snap = disconnectedSnapshot(bot_id);
  snap.Enabled = enabled;
  if (configured != nullptr) {
    snap.Configured = configured->HasCredentials();
    snap.OwnerUserID = Trimmed(configured->OwnerUserID);
  }
  return snap;
}

std::vector<BotStatusSnapshot> Pool::ListStatuses() const {
  std::vector<std::shared_ptr<slack::Adapter>> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, a] : adapters_) all.push_back(a);
  }
  std::vector<BotStatusSnapshot> out;
  out.reserve(all.size());
  for (const auto& a : all) out.push_back(a->BotStatus());
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.BotID < y.BotID; });
  return out;
}

CredentialsResult Pool::TestCredentials(const base::Context& ctx, std::string_view bot_token,
                                        std::string_view app_token, std::string_view api_root) const {
  std::string root = Trimmed(api_root);
  if (root.empty()) root = testAPIBase_;
  auto client = NewAPIClient(app_token, bot_token, root, testHTTPClient_);
  CredentialsResult out;
  auto auth = client->AuthTest(ctx, bot_token);
  if (!auth) {
    out.Err = base::Unexpected(auth.error());
    return out;
  }
  out.Auth = std::move(*auth);
  // A bot token alone is a success with SocketMode false. If the app token fails below, Auth stays
  // filled next to Err.
  if (base::TrimSpace(app_token).empty()) return out;
  if (auto url = client->AppsConnectionsOpen(ctx, app_token); !url) {
    out.Err = base::Unexpected(url.error());
    return out;
  }
  out.SocketMode = true;
  return out;
}

base::Status Pool::Reset(const base::Context& ctx) {
  std::map<std::string, std::shared_ptr<slack::Adapter>> all;
  {
    std::unique_lock lock(mu_);
    all.swap(adapters_);
  }
  std::vector<std::jthread> logouts;
  logouts.reserve(all.size());
  // ctx is captured by reference, which holds because the threads are joined before Reset returns;
  // each thread has its own pointer to its adapter.
  for (auto& [id, a] : all) logouts.emplace_back([&ctx, a] { (void)a->Logout(ctx); });
  logouts.clear();  // joins every one
  return base::OkStatus();
}

}  // namespace molvek::channels::slack
