// The WeCom bots of the host: one adapter per bot made on first use, statuses for bots with
// and without one, QR onboarding, and the group policy of group chats.
#pragma once

#include <chrono>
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
#include "internal/channels/wecom/adapter.h"
#include "internal/channels/wecom/onboard.h"

namespace molvek::channels::wecom {

using StatusCallback = std::function<void(const BotStatusSnapshot&)>;

struct PoolOptions {
  std::string MediaDir;
  BotInboundHandler OnInbound;
  StatusCallback OnStatus;
  std::string OnboardBaseURL;
  MediaHTTPClient HTTPClient;
  std::optional<wsclient::DialOptions> DialOptions;
  std::chrono::nanoseconds HeartbeatInterval{0};
  std::chrono::nanoseconds WatchdogInterval{0};
  std::chrono::nanoseconds CallbackStaleTimeout{0};
  std::chrono::nanoseconds RequestTimeout{0};
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds BaseReconnectDelay{0};
  std::chrono::nanoseconds MaxReconnectDelay{0};
  const base::Clock* Clock = nullptr;
};

class Pool {
 public:
  explicit Pool(PoolOptions opts);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The handler of every adapter's messages, and the test each asks before fetching a message's
  // media.
  void SetInboundHandler(BotInboundHandler handler, BotInboundTest answers = nullptr);
  // The bot's snapshot and the error of the connection (a failed adapter stays and retries).
  std::pair<BotStatusSnapshot, base::Status> Connect(const base::Context& ctx, std::string_view bot_id,
                                                     const ConnectConfig& cfg);
  BotStatusSnapshot Disconnect(const base::Context& ctx, std::string_view bot_id);
  BotStatusSnapshot Remove(const base::Context& ctx, std::string_view bot_id);
  std::shared_ptr<class Adapter> Adapter(std::string_view bot_id) const;
  BotStatusSnapshot Status(std::string_view bot_id, const ConnectConfig* configured, bool enabled) const;
  std::vector<BotStatusSnapshot> ListStatuses() const;
  // A base URL named in an onboarding request is a new destination for the onboarding's
  // secrets, chosen by whoever holds the token: unless it is the one the configuration names
  // (OnboardBaseURL, else MOLVEK_WECOM_ONBOARD_BASE_URL), it takes https and passes the outbound
  // guard (no loopback, private, link-local, unspecified or metadata host, no credentials), and
  // its requests go through a guarded client that checks every address the name resolves to and
  // connects only to those. Empty is fine.
  base::Status ValidateOnboardBaseURL(std::string_view base_url_override) const;
  base::Result<OnboardStartResult> StartOnboard(const base::Context& ctx, std::string_view base_url_override) const;
  base::Result<OnboardPollResult> PollOnboard(const base::Context& ctx, std::string_view scode,
                                              std::string_view base_url_override) const;
  // Disconnects every adapter in parallel and empties the pool, which stays usable.
  base::Status Close(const base::Context& ctx);

 private:
  std::shared_ptr<class Adapter> getOrCreateAdapter(const std::string& bot_id);
  OnboardClient resolveOnboardClient(std::string_view base_url_override) const;
  // The override is empty or the configured base URL itself.
  bool configuredOnboardBase(std::string_view base_url_override) const;

  const PoolOptions opts_;  // durations, dial options, HTTP client, onboarding base URL
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<class Adapter>> adapters_;
  BotInboundHandler onInbound_;
  BotInboundTest answers_;
};

std::unique_ptr<Pool> NewPool(PoolOptions opts);

// The empty snapshot of a bot without an adapter.
BotStatusSnapshot emptySnapshot(std::string_view bot_id, const base::Clock& clock);

using GroupPolicy = std::string;
GroupPolicy NormalizeGroupPolicy(std::string_view policy);
bool AllowGroupMessage(std::string_view policy, std::string_view sender_id, const std::vector<std::string>& allowed,
                       const std::vector<std::string>& blocked, const std::vector<std::string>& admins);

}  // namespace molvek::channels::wecom
