/*
 * Keeps a map from trimmed bot id to adapter and turns calls about a bot into calls on its
 * adapter. Connect makes the adapter when needed, Disconnect stops it but leaves it in the map,
 * and Remove and Close take it out. One shared mutex guards the map; the methods copy shared
 * pointers out under it and connect, disconnect or query an adapter after releasing it. Bots
 * without an adapter get a status built from an empty snapshot and, in Status, the given config.
 */
#include "internal/channels/feishu/pool.h"

#include <thread>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::channels::feishu {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// The clock is kept by reference, so one passed in the options must outlive the pool. Trimming
// makes a blank URL count as unset in findOrCreate.
Pool::Pool(PoolOptions o)
    : mediaDir_(Trimmed(o.MediaDir)),
      clock_(o.Clock != nullptr ? *o.Clock : base::SystemClock()),
      onInbound_(std::move(o.OnInbound)),
      onStatus_(std::move(o.OnStatus)),
      httpClient_(o.HTTPClient),
      tlsConfig_(std::move(o.TLSConfig)),
      apiBaseURL_(Trimmed(o.APIBaseURL)),
      accountsBaseURL_(Trimmed(o.AccountsBaseURL)) {}

// Waits until the Disconnect of each remaining adapter has returned.
Pool::~Pool() { Close(base::Background()); }

std::shared_ptr<Pool> NewPool(PoolOptions options) { return std::make_shared<Pool>(std::move(options)); }

// Stores the pair for later adapters and hands it to the existing ones under one exclusive lock.
// findOrCreate takes the same lock, so an adapter made concurrently ends up with the new handler
// in either order.
void Pool::SetInboundHandler(BotInboundHandler handler, BotInboundTest answers) {
  std::unique_lock lock(mu_);
  onInbound_ = handler;
  answers_ = answers;
  for (auto& [id, a] : adapters_) a->SetBotInboundHandler(handler, answers);
}

// Lookup and insertion share one exclusive lock, so two concurrent connects for a bot get the same
// adapter. bot_id must already be trimmed, as it becomes the map key.
std::shared_ptr<Adapter> Pool::findOrCreate(const std::string& bot_id) {
  std::unique_lock lock(mu_);
  if (auto it = adapters_.find(bot_id); it != adapters_.end()) return it->second;
  BotStatusObserver observer;
  if (onStatus_) {
    // Captures a copy of the callback and not the pool, so a late report from an adapter someone
    // still holds does not touch a destroyed pool.
    observer = [cb = onStatus_](const std::string&, const BotStatusSnapshot& s) { cb(s); };
  }
  auto a = NewBotAdapter(bot_id, mediaDir_, nullptr, std::move(observer), clock_);
  a->SetBotInboundHandler(onInbound_, answers_);
  if (httpClient_ != nullptr || tlsConfig_ || !accountsBaseURL_.empty()) {
    a->SetTestOverrides(httpClient_, tlsConfig_, accountsBaseURL_);
  }
  if (!apiBaseURL_.empty()) a->SetTestAPIBaseURL(apiBaseURL_);
  adapters_[bot_id] = a;
  return a;
}

BotStatusSnapshot Pool::emptySnapshot(std::string_view bot_id) const {
  BotStatusSnapshot s;
  s.BotID = Trimmed(bot_id);
  s.Status = kStatusDisconnected;
  s.Domain = kDomainFeishu;
  s.UpdatedAt = base::FormatRFC3339Nano(clock_.Now());
  return s;
}

// A failed connect leaves the adapter in the map, where its status can still be read; a cancelled
// one takes it out again.
std::pair<BotStatusSnapshot, std::optional<base::Error>> Pool::Connect(const base::Context& ctx,
                                                                       std::string_view raw_bot_id,
                                                                       feishu::Config config) {
  const std::string bot_id = Trimmed(raw_bot_id);
  if (bot_id.empty()) return {{}, base::Errorf("%w: bot_id is required", channels::ErrInvalidInput())};
  if (auto err = ctx.Err()) return {{}, *err};
  // The id argument wins over whatever BotID the config carries.
  config.BotID = bot_id;
  auto adapter = findOrCreate(bot_id);
  auto json = base::ToJSON(config);
  std::optional<base::Error> connect_err;
  if (!json) {
    connect_err = json.error();
  } else if (auto st = adapter->Connect(ctx, *json); !st) {
    connect_err = st.error();
  }
  // Checked even after a successful connect, so a caller that has given up leaves no running
  // adapter behind.
  if (auto err = ctx.Err()) {
    {
      std::unique_lock lock(mu_);
      // Another call may have removed or replaced the entry while the connect ran, so it is erased
      // only if it is still this adapter.
      if (auto it = adapters_.find(bot_id); it != adapters_.end() && it->second == adapter) adapters_.erase(it);
    }
    // ctx is already done here, so the teardown runs on a background context.
    adapter->Disconnect(base::Background());
    return {adapter->BotStatus(), connect_err ? *connect_err : *err};
  }
  BotStatusSnapshot s = adapter->BotStatus();
  if (connect_err) return {s, connect_err};
  s.Enabled = true;
  return {s, std::nullopt};
}

BotStatusSnapshot Pool::Disconnect(const base::Context& ctx, std::string_view raw_bot_id) {
  const std::string bot_id = Trimmed(raw_bot_id);
  std::shared_ptr<feishu::Adapter> adapter;
  std::function<void(const BotStatusSnapshot&)> cb;
  {
    std::shared_lock lock(mu_);
    if (auto it = adapters_.find(bot_id); it != adapters_.end()) adapter = it->second;
    cb = onStatus_;
  }
  if (adapter) {
    adapter->Disconnect(ctx);
    BotStatusSnapshot s = adapter->BotStatus();
    s.Enabled = false;
    return s;
  }
  BotStatusSnapshot s = emptySnapshot(bot_id);
  // No adapter exists to report the change, so the pool calls the callback itself. In the branch
  // above that is left to the adapter's observer.
  if (cb && !bot_id.empty()) cb(s);
  return s;
}

// The entry leaves the map before Logout runs, so a Connect arriving meanwhile builds a new
// adapter.
BotStatusSnapshot Pool::Remove(const base::Context& ctx, std::string_view raw_bot_id) {
  const std::string bot_id = Trimmed(raw_bot_id);
  std::shared_ptr<feishu::Adapter> adapter;
  std::function<void(const BotStatusSnapshot&)> cb;
  {
    std::unique_lock lock(mu_);
    if (auto it = adapters_.find(bot_id); it != adapters_.end()) {
      adapter = it->second;
      adapters_.erase(it);
    }
    cb = onStatus_;
  }
  if (adapter) adapter->Logout(ctx);
  BotStatusSnapshot s = emptySnapshot(bot_id);
  if (cb && !bot_id.empty()) cb(s);
  return s;
}

std::shared_ptr<Adapter> Pool::Adapter(std::string_view bot_id) const {
  std::shared_lock lock(mu_);
  auto it = adapters_.find(Trimmed(bot_id));
  return it == adapters_.end() ? nullptr : it->second;
}

// Live values win for AppID and OwnerOpenID, with the config filling blanks, whereas a domain
// named in the config replaces the live one. Nothing is reported to the callback.
BotStatusSnapshot Pool::Status(std::string_view raw_bot_id, const feishu::Config* configured, bool enabled) const {
  const std::string bot_id = Trimmed(raw_bot_id);
  auto adapter = this->Adapter(bot_id);
  BotStatusSnapshot s;
  if (adapter) {
    s = adapter->BotStatus();
    if (configured == nullptr) return s;
    s.Enabled = enabled;
  } else {
    s = emptySnapshot(bot_id);
    s.Enabled = enabled;
    if (configured == nullptr) return s;
    s.Domain = NormalizeDomain(configured->Domain);
  }
  s.Configured = !base::TrimSpace(configured->AppID).empty() && !base::TrimSpace(configured->AppSecret).empty();
  if (s.AppID.empty()) s.AppID = Trimmed(configured->AppID);
  if (s.OwnerOpenID.empty()) s.OwnerOpenID = Trimmed(configured->OwnerOpenID);
  if (adapter && !base::TrimSpace(configured->Domain).empty()) s.Domain = NormalizeDomain(configured->Domain);
  return s;
}

std::vector<BotStatusSnapshot> Pool::ListStatuses() const {
  std::vector<std::shared_ptr<feishu::Adapter>> list;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, a] : adapters_) list.push_back(a);  // the map keeps byte order
  }
  std::vector<BotStatusSnapshot> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(a->BotStatus());
  return out;
}

// A blank accounts_base falls back to the pool's own URL.
OnboardOptions Pool::onboardOptions(std::string_view domain, std::string_view accounts_base) const {
  std::shared_lock lock(mu_);
  return OnboardOptions{.Domain = std::string(domain),
                        .AccountsBaseURL = base::TrimSpace(accounts_base).empty() ? accountsBaseURL_
                                                                                   : std::string(accounts_base),
                        .HTTPClient = httpClient_};
}

base::Result<OnboardBeginResult> Pool::BeginOnboard(const base::Context& ctx, std::string_view domain,
                                                    std::string_view accounts_base) {
  return feishu::BeginOnboard(ctx, onboardOptions(domain, accounts_base));
}

base::Result<OnboardPollResult> Pool::PollOnboardOnce(const base::Context& ctx, std::string_view device_code,
                                                      std::string_view domain, std::string_view accounts_base) {
  return feishu::PollOnboardOnce(ctx, device_code, onboardOptions(domain, accounts_base));
}

// Empties the map first, then disconnects in parallel, so one slow adapter does not delay the
// start of the others. The pool stays usable: a later Connect makes a new adapter.
void Pool::Close(const base::Context& ctx) {
  std::vector<std::shared_ptr<feishu::Adapter>> list;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, a] : adapters_) list.push_back(std::move(a));
    adapters_.clear();
  }
  std::vector<std::thread> tasks;
  tasks.reserve(list.size());
  // The threads refer to ctx, which stays valid because they are joined before the return.
  for (auto& a : list) tasks.emplace_back([&ctx, a] { a->Disconnect(ctx); });
  for (auto& t : tasks) t.join();
}

}  // namespace molvek::channels::feishu
