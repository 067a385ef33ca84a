// One Feishu/Lark adapter per bot, made on first use; status changes of every adapter go to
// one callback, and statuses are reported also for bots without an adapter.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/channels/feishu/adapter.h"
#include "internal/channels/feishu/onboard.h"

namespace molvek::channels::feishu {

struct PoolOptions {
  std::string MediaDir;
  BotInboundHandler OnInbound;
  // Receives the adapters' reports and the pool's own for bots without one. Close disconnects on
  // several threads, so it must cope with concurrent calls.
  std::function<void(const BotStatusSnapshot&)> OnStatus;
  // Not owned; it must outlive the pool. Null leaves the adapters' client alone.
  base::HttpClient* HTTPClient = nullptr;
  std::optional<wsclient::TLSConfig> TLSConfig;
  std::string APIBaseURL;
  std::string AccountsBaseURL;
  // The clock every adapter waits on.
  const base::Clock* Clock = nullptr;
};

// Methods may be called from several threads. Ids are trimmed on entry, so " bot-a " and "bot-a"
// name the same bot.
class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The handler of every adapter's messages, and the test each asks before fetching a message's
  // media.
  void SetInboundHandler(BotInboundHandler handler, BotInboundTest answers = nullptr);
  // The snapshot is filled in on failure too, except for a blank id or a context that was already
  // done, where it is default.
  std::pair<BotStatusSnapshot, std::optional<base::Error>> Connect(const base::Context& ctx, std::string_view bot_id,
                                                                   feishu::Config config);
  // Keeps the adapter, so Adapter still finds it afterwards.
  BotStatusSnapshot Disconnect(const base::Context& ctx, std::string_view bot_id);
  // Logs the adapter out and forgets it.
  BotStatusSnapshot Remove(const base::Context& ctx, std::string_view bot_id);
  // Null when the bot has no adapter. Inside the class this name hides the type, hence
  // feishu::Adapter in the declarations.
  std::shared_ptr<feishu::Adapter> Adapter(std::string_view bot_id) const;
  // configured may be null; enabled is then used only for a bot without an adapter.
  BotStatusSnapshot Status(std::string_view bot_id, const feishu::Config* configured, bool enabled) const;
  // Covers only bots with an adapter, ordered by id.
  std::vector<BotStatusSnapshot> ListStatuses() const;
  base::Result<OnboardBeginResult> BeginOnboard(const base::Context& ctx, std::string_view domain,
                                                std::string_view accounts_base);
  base::Result<OnboardPollResult> PollOnboardOnce(const base::Context& ctx, std::string_view device_code,
                                                  std::string_view domain, std::string_view accounts_base);
  void Close(const base::Context& ctx);

 private:
  std::shared_ptr<feishu::Adapter> findOrCreate(const std::string& bot_id);
  BotStatusSnapshot emptySnapshot(std::string_view bot_id) const;
  OnboardOptions onboardOptions(std::string_view domain, std::string_view accounts_base) const;

  const std::string mediaDir_;
  const base::Clock& clock_;
  // Guards adapters_, onInbound_ and answers_.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<feishu::Adapter>> adapters_;
  BotInboundHandler onInbound_;
  BotInboundTest answers_;
  std::function<void(const BotStatusSnapshot&)> onStatus_;
  base::HttpClient* httpClient_;
  std::optional<wsclient::TLSConfig> tlsConfig_;
  std::string apiBaseURL_;
  std::string accountsBaseURL_;
};

std::shared_ptr<Pool> NewPool(PoolOptions options);

}  // namespace molvek::channels::feishu
