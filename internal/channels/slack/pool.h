// The Slack adapters of all bots, one per bot id: the only way the rest of the system starts,
// stops, syncs and inspects them, tests a bot's tokens, and finds a bot's Web API client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/channels/slack/adapter.h"

namespace molvek::channels::slack {

struct PoolOptions {
  BotInboundHandler OnInbound;
  std::function<void(const BotStatusSnapshot&)> OnStatus;
  base::HttpClient* HTTPClient = nullptr;
  std::optional<wsclient::DialOptions> DialOptions;
  std::string APIBaseURL;
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds BaseReconnectDelay{0};
  std::chrono::nanoseconds MaxReconnectDelay{0};
};

// A snapshot with the error of the operation that produced it.
struct BotResult {
  BotStatusSnapshot Snapshot;
  base::Status Err;
};

struct CredentialsResult {
  AuthTestResult Auth;
  bool SocketMode = false;  // the app token opened a Socket Mode URL
  base::Status Err;
};

class Pool {
 public:
  explicit Pool(PoolOptions opts);

  void SetInboundHandler(BotInboundHandler handler);
  // Connects the bot's adapter, made on first use; a start whose ctx ends during the connect
  // is rolled back and leaves no adapter.
  BotResult StartBot(const base::Context& ctx, std::string_view bot_id, slack::Config cfg);
  // Disconnects the bot's adapter and keeps it.
  BotStatusSnapshot StopBot(const base::Context& ctx, std::string_view bot_id);
  // Brings the adapter in line with the bot's saved settings: no config removes it, a
  // disabled bot or one without both tokens is stopped, a connected adapter with the same
  // tokens and API root is kept, anything else (re)connects.
  BotResult SyncBot(const base::Context& ctx, std::string_view bot_id, const slack::Config* cfg, bool enabled);
  // Logs the adapter out and drops it; "disconnected" is reported by the pool as well.
  BotStatusSnapshot Remove(const base::Context& ctx, std::string_view bot_id);
  // The bot's adapter; none when the pool holds none.
  std::shared_ptr<slack::Adapter> Adapter(std::string_view bot_id) const;
  BotStatusSnapshot Status(std::string_view bot_id, const slack::Config* configured, bool enabled) const;
  // Sorted by bot id.
  std::vector<BotStatusSnapshot> ListStatuses() const;
  // auth.test with the bot token, then, with an app token, apps.connections.open; no
  // WebSocket is opened.
  CredentialsResult TestCredentials(const base::Context& ctx, std::string_view bot_token,
                                    std::string_view app_token, std::string_view api_root) const;
  // Logs every adapter out at once and drops them all; always succeeds.
  base::Status Reset(const base::Context& ctx);

 private:
  std::shared_ptr<slack::Adapter> getOrCreateAdapter(const std::string& bot_id);
  StatusCallback makeAdapterObserverLocked() const;
  BotStatusSnapshot disconnectedSnapshot(const std::string& bot_id) const;
  void report(const BotStatusSnapshot& snap) const;

  const std::chrono::nanoseconds connectTimeout_, baseReconnectDelay_, maxReconnectDelay_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<slack::Adapter>> adapters_;
  BotInboundHandler onInbound_;
  const std::function<void(const BotStatusSnapshot&)> onStatus_;
  base::HttpClient* const testHTTPClient_;
  const std::optional<wsclient::DialOptions> testDialOpts_;
  const std::string testAPIBase_;
};

std::unique_ptr<Pool> NewPool(PoolOptions opts);

}  // namespace molvek::channels::slack
