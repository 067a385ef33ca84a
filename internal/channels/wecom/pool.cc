/*
 * Keeps one adapter per trimmed bot id in a map and runs connection, status and onboarding calls
 * over it. The map and the inbound handler are guarded by mu_; connecting, disconnecting, logging
 * out and reading a status happen after the lock is released, on a shared_ptr that keeps the
 * adapter alive if another thread removes it meanwhile. Onboarding does not touch the map: it
 * validates the base URL first, then builds a client for that one call. The group policy functions
 * at the end depend on no pool state.
 */
#include "internal/channels/wecom/pool.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/tools/web/outbound_url.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::channels::wecom {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

const base::Clock& ClockOf(const PoolOptions& o) { return o.Clock != nullptr ? *o.Clock : base::SystemClock(); }

// Done once, before the options become const, so a blank OnboardBaseURL is empty in every later
// check.
PoolOptions Normalized(PoolOptions o) {
  o.MediaDir = Trimmed(o.MediaDir);
  o.OnboardBaseURL = Trimmed(o.OnboardBaseURL);
  return o;
}

// Only the list entries are trimmed here, so the caller must pass a trimmed target. The comparison
// is case-sensitive, and an empty target never matches, not even a blank entry.
bool containsTrimmed(const std::vector<std::string>& list, std::string_view target) {
  if (target.empty() || list.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return base::TrimSpace(s) == target; });
}

// The ids in the snapshot win and the configuration only fills gaps, but a non-blank configured
// WebsocketURL replaces the snapshot's.
void Overlay(BotStatusSnapshot& s, const ConnectConfig& cfg) {
  s.Configured = cfg.configured();
  if (s.WeComBotID.empty()) s.WeComBotID = Trimmed(cfg.BotID);
  if (s.OwnerUserID.empty()) s.OwnerUserID = Trimmed(cfg.OwnerUserID);
  if (std::string url = Trimmed(cfg.WebsocketURL); !url.empty()) s.WebsocketURL = std::move(url);
}

}  // namespace

BotStatusSnapshot emptySnapshot(std::string_view bot_id, const base::Clock& clock) {
  return BotStatusSnapshot{.BotID = Trimmed(bot_id),
                           .Status = std::string(kStatusDisconnected),
                           .WebsocketURL = std::string(kDefaultWebsocketURL),
                           .UpdatedAt = base::FormatRFC3339Nano(clock.Now())};
}

// The handler is read from opts_, not from the moved-from parameter; this works because opts_ is
// declared, and so initialised, before onInbound_.
Pool::Pool(PoolOptions opts) : opts_(Normalized(std::move(opts))), onInbound_(opts_.OnInbound) {}

std::unique_ptr<Pool> NewPool(PoolOptions opts) { return std::make_unique<Pool>(std::move(opts)); }

// Storing the handler and updating the adapters under one exclusive lock leaves no gap: an adapter
// being made at the same time is either in the map already or picks up the new handler when it is
// created.
void Pool::SetInboundHandler(BotInboundHandler handler, BotInboundTest answers) {
  std::unique_lock lock(mu_);
  onInbound_ = std::move(handler);
  answers_ = std::move(answers);
  for (auto& [id, a] : adapters_) a->SetBotInboundHandler(onInbound_, answers_);
}

// The exclusive lock covers both lookup and insertion, so two simultaneous connects for one bot
// share one adapter. The id must already be trimmed.
std::shared_ptr<class Adapter> Pool::getOrCreateAdapter(const std::string& bot_id) {
  std::unique_lock lock(mu_);
  if (auto it = adapters_.find(bot_id); it != adapters_.end()) return it->second;
  StatusObserver observer;
  // The observer holds its own copy of the callback and does not refer to the pool.
  if (opts_.OnStatus) observer = [cb = opts_.OnStatus](const std::string&, const BotStatusSnapshot& s) { cb(s); };
  auto a = newAdapterInternal(bot_id, opts_.MediaDir,
                              Options{.MediaDir = opts_.MediaDir,
                                      .HTTPClient = opts_.HTTPClient,
                                      .DialOptions = opts_.DialOptions,
                                      .HeartbeatInterval = opts_.HeartbeatInterval,
                                      .WatchdogInterval = opts_.WatchdogInterval,
                                      .CallbackStaleTimeout = opts_.CallbackStaleTimeout,
                                      .RequestTimeout = opts_.RequestTimeout,
                                      .ConnectTimeout = opts_.ConnectTimeout,
                                      .BaseReconnectDelay = opts_.BaseReconnectDelay,
                                      .MaxReconnectDelay = opts_.MaxReconnectDelay,
                                      .Clock = opts_.Clock},
                              nullptr, std::move(observer));
  a->SetBotInboundHandler(onInbound_, answers_);
  adapters_.emplace(bot_id, a);
  return a;
}

std::pair<BotStatusSnapshot, base::Status> Pool::Connect(const base::Context& ctx, std::string_view bot_id_raw,
                                                         const ConnectConfig& cfg) {
  const std::string bot_id = Trimmed(bot_id_raw);
  if (bot_id.empty()) return {{}, base::Unexpected(base::Errorf("%w: bot_id is required", ErrInvalidInput()))};
  // Tested before the adapter is made, so a context that is already cancelled leaves nothing in
  // the map.
  if (auto err = ctx.Err()) return {{}, base::Unexpected(*err)};
  std::shared_ptr<class Adapter> a = getOrCreateAdapter(bot_id);
  auto raw = base::ToJSON(cfg);
  if (!raw) return {{}, base::Unexpected(raw.error())};
  base::Status st = a->Connect(ctx, *raw);
  // A context that ended during the connect undoes it, even if the connect succeeded. The
  // disconnect runs on a background context, since ctx is already done.
  if (auto err = ctx.Err()) {
    {
      std::unique_lock lock(mu_);
      // Another thread may have removed this adapter and made a new one under the same id; the
      // comparison keeps that newer entry.
      if (auto it = adapters_.find(bot_id); it != adapters_.end() && it->second == a) adapters_.erase(it);
    }
    (void)a->Disconnect(base::Background());
    // The connect's own error is kept if there is one; a success is turned into the context's
    // error.
    return {a->BotStatus(), st ? base::Status(base::Unexpected(*err)) : st};
  }
  BotStatusSnapshot snap = a->BotStatus();
  if (st) snap.Enabled = true;
  return {snap, st};
}

// An existing adapter stays in the map for a later connect. For an unknown bot there is no adapter
// to report, so OnStatus is called here, unless the id is blank.
BotStatusSnapshot Pool::Disconnect(const base::Context& ctx, std::string_view bot_id) {
  std::shared_ptr<class Adapter> a = Adapter(bot_id);
  if (a) {
    (void)a->Disconnect(ctx);
    BotStatusSnapshot snap = a->BotStatus();
    snap.Enabled = false;
    return snap;
  }
  BotStatusSnapshot snap = emptySnapshot(bot_id, ClockOf(opts_));
  if (opts_.OnStatus && !snap.BotID.empty()) opts_.OnStatus(snap);
  return snap;
}

// The adapter leaves the map under the lock but logs out after it, so a slow logout holds up no
// other bot. The empty snapshot is reported whether or not an adapter existed.
BotStatusSnapshot Pool::Remove(const base::Context& ctx, std::string_view bot_id) {
  std::shared_ptr<class Adapter> a;
  {
    std::unique_lock lock(mu_);
    if (auto it = adapters_.find(Trimmed(bot_id)); it != adapters_.end()) {
      a = std::move(it->second);
      adapters_.erase(it);
    }
  }
  if (a) (void)a->Logout(ctx);
  BotStatusSnapshot snap = emptySnapshot(bot_id, ClockOf(opts_));
  if (opts_.OnStatus && !snap.BotID.empty()) opts_.OnStatus(snap);
  return snap;
}

// The method has the same name as the type and hides it inside Pool, which is why the type is
// written "class Adapter" there.
std::shared_ptr<class Adapter> Pool::Adapter(std::string_view bot_id) const {
  std::shared_lock lock(mu_);
  auto it = adapters_.find(Trimmed(bot_id));
  return it == adapters_.end() ? nullptr : it->second;
}

// With a configuration given, the enabled argument overrides even a live adapter's flag; without
// one it counts only for a bot that has no adapter.
BotStatusSnapshot Pool::Status(std::string_view bot_id, const ConnectConfig* configured, bool enabled) const {
  std::shared_ptr<class Adapter> a = Adapter(bot_id);
  BotStatusSnapshot snap = a ? a->BotStatus() : emptySnapshot(bot_id, ClockOf(opts_));
  if (!a) snap.Enabled = enabled;
  if (configured != nullptr) {
    Overlay(snap, *configured);
    snap.Enabled = enabled;
  }
  return snap;
}

std::vector<BotStatusSnapshot> Pool::ListStatuses() const {
  std::vector<std::shared_ptr<class Adapter>> list;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, a] : adapters_) list.push_back(a);
  }
  std::vector<BotStatusSnapshot> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(a->BotStatus());
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.BotID < y.BotID; });
  return out;
}

namespace {

// The configuration's onboarding base URL: the pool's, else the environment's.
std::string configuredOnboardBaseURL(const PoolOptions& o) {
  // The environment is read on each call, so a change to it takes effect without a new pool.
  if (!o.OnboardBaseURL.empty()) return o.OnboardBaseURL;
  const char* env = std::getenv("MOLVEK_WECOM_ONBOARD_BASE_URL");
  return Trimmed(env == nullptr ? "" : env);
}

// A base URL as the onboarding client uses it: trimmed, without trailing "/".
std::string onboardBaseKey(std::string_view url) {
  std::string out = Trimmed(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Compares text only, so a different letter case in the host is a different base. With nothing
// configured, no non-empty key matches, and even the built-in default counts as named by the
// request when written out.
bool Pool::configuredOnboardBase(std::string_view override_url) const {
  const std::string key = onboardBaseKey(override_url);
  return key.empty() || key == onboardBaseKey(configuredOnboardBaseURL(opts_));
}

OnboardClient Pool::resolveOnboardClient(std::string_view override_url) const {
  std::string base = Trimmed(override_url);
  const bool named_by_request = !base.empty() && !configuredOnboardBase(base);
  if (base.empty()) base = configuredOnboardBaseURL(opts_);
  HTTPOpenFunc http;
  if (opts_.HTTPClient) {
    http = [c = opts_.HTTPClient](const base::Context& ctx, base::HttpRequest req) {
      return c->Open(ctx, std::move(req));
    };
  } else if (named_by_request) {
    http = [](const base::Context& ctx, base::HttpRequest req) {
      return tools::SharedSSRFSafeHTTPClient().Open(ctx, std::move(req));
    };
  }
  // An empty http selects the shared client, and a zero RequestTimeout the default time-out.
  return NewOnboardClient(base, std::move(http), opts_.RequestTimeout);
}

base::Status Pool::ValidateOnboardBaseURL(std::string_view override_url) const {
  // Must come first: the configured base may be plain http on loopback, which the checks below
  // refuse.
  if (configuredOnboardBase(override_url)) return base::OkStatus();
  // Not quoted: the URL may carry a password.
  if (tools::IsLoopbackBaseURL(override_url)) {
    return base::Unexpected(base::Error(
        "onboard_base_url names this machine; only the configuration (MOLVEK_WECOM_ONBOARD_BASE_URL) may name such a "
        "base URL"));
  }
  return tools::ValidateSecretBaseURL("onboard_base_url", override_url);
}

base::Result<OnboardStartResult> Pool::StartOnboard(const base::Context& ctx, std::string_view override_url) const {
  MOLVEK_RETURN_IF_ERROR(ValidateOnboardBaseURL(override_url));
  return resolveOnboardClient(override_url).Start(ctx);
}

// Each poll brings its own override, so it is validated again and not tied to the base used by
// StartOnboard.
base::Result<OnboardPollResult> Pool::PollOnboard(const base::Context& ctx, std::string_view scode,
                                                  std::string_view override_url) const {
  MOLVEK_RETURN_IF_ERROR(ValidateOnboardBaseURL(override_url));
  return resolveOnboardClient(override_url).Poll(ctx, scode);
}

base::Status Pool::Close(const base::Context& ctx) {
  std::map<std::string, std::shared_ptr<class Adapter>> taken;
  {
    std::unique_lock lock(mu_);
    taken.swap(adapters_);
  }
  std::vector<std::jthread> running;
  running.reserve(taken.size());
  // Capturing ctx by reference is sound because the threads are joined before this function
  // returns.
  for (auto& [id, a] : taken) running.emplace_back([&ctx, a] { (void)a->Disconnect(ctx); });
  running.clear();  // joins
  return base::OkStatus();
}

// Any unknown value, the empty string included, becomes "open"; "whitelist" is such a value.
GroupPolicy NormalizeGroupPolicy(std::string_view policy) {
  std::string p = base::ToLower(base::TrimSpace(policy));
  if (p == "allowlist" || p == "blacklist" || p == "admin_only" || p == "disabled") return p;
  return "open";
}

// The order decides: "disabled" refuses admins too, and "open" accepts even an empty sender. After
// that an admin passes before the lists are read, so an admin who is also blocked gets through,
// and a sender without an id is refused.
bool AllowGroupMessage(std::string_view policy, std::string_view sender_raw, const std::vector<std::string>& allowed,
                       const std::vector<std::string>& blocked, const std::vector<std::string>& admins) {
  const GroupPolicy p = NormalizeGroupPolicy(policy);
  if (p == "disabled") return false;
  if (p == "open") return true;
  const std::string_view sender = base::TrimSpace(sender_raw);
  if (!sender.empty() && containsTrimmed(admins, sender)) return true;
  if (p == "admin_only" || sender.empty()) return false;
  if (p == "allowlist") return containsTrimmed(allowed, sender);
  return !containsTrimmed(blocked, sender);
}

}  // namespace molvek::channels::wecom
