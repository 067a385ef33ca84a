// One bot's WeCom AI-bot connection: dial, subscribe, pings, the callback watch after a
// reconnect, reconnects with growing pauses, message callbacks to the inbound handler, and
// replies and sends over the same connection.
//
//   auto a = newAdapterInternal("bot-1", media_dir, {}, on_inbound, observer);
//   a->Connect(ctx, R"({"bot_id":"...","secret":"..."})");
//   a->Reply(ctx, {.ChatID = ev.ChatID, .ChatType = ev.ChatType, .ReqID = ev.ReqID, .Text = "hi"});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/channels/channels.h"
#include "internal/channels/wecom/config.h"
#include "internal/channels/wecom/frame.h"
#include "internal/channels/wecom/media.h"
#include "internal/channels/wecom/requests.h"
#include "internal/wsclient/wsclient.h"

namespace molvek::channels::wecom {

inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{30};
inline constexpr std::chrono::seconds kDefaultWatchdogInterval{30};
inline constexpr std::chrono::seconds kDefaultCallbackStaleTimeout{300};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{20};
inline constexpr std::chrono::seconds kDefaultBaseReconnectDelay{2};
inline constexpr std::chrono::seconds kDefaultMaxReconnectDelay{60};
inline constexpr std::chrono::minutes kDedupTTL{5};
// Heartbeat intervals without a single message after which a link counts as dead.
inline constexpr int kSilentHeartbeats = 3;
// Media downloads of one adapter at once (each may hold 20 MiB); further ones wait on their
// callback's task, never on the read task, which must go on delivering responses.
inline constexpr std::size_t kMaxMediaFetchesInFlight = 8;

struct Options {
  std::string MediaDir;
  MediaHTTPClient HTTPClient;
  std::optional<wsclient::DialOptions> DialOptions;
  std::chrono::nanoseconds HeartbeatInterval{0};
  std::chrono::nanoseconds WatchdogInterval{0};
  std::chrono::nanoseconds CallbackStaleTimeout{0};
  std::chrono::nanoseconds RequestTimeout{0};
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds BaseReconnectDelay{0};
  std::chrono::nanoseconds MaxReconnectDelay{0};
  const base::Clock* Clock = nullptr;  // none: the system clock
};

struct BotInboundEvent {
  std::string BotID;
  std::string WeComBotID;
  std::string ChatID;
  std::string ChatType;
  std::string ChatName;
  std::string ConversationKey;
  std::string ChannelRef;
  std::string MessageID;
  std::string ReqID;
  std::string SenderID;
  std::string SenderName;
  std::string Text;
  std::vector<MediaAttachment> Media;
  std::chrono::system_clock::time_point ReceivedAt;
};

using BotInboundHandler = std::function<void(const base::Context&, const BotInboundEvent&)>;
// Whether the bot answers a message, asked with the event complete but for its media before any
// of them is fetched: a message it does not answer fetches and saves nothing. None answers all.
using BotInboundTest = std::function<bool(const base::Context&, const BotInboundEvent&)>;
using StatusObserver = std::function<void(const std::string& bot_id, const BotStatusSnapshot&)>;

struct ReplyRequest {
  std::string ChatID;
  std::string ChannelRef;
  std::string ChatType;
  std::string MessageID;
  std::string ReqID;
  std::string Text;
};

class Adapter {
 public:
  Adapter(std::string_view molvek_bot_id, std::string_view media_dir, Options opts, BotInboundHandler on_inbound,
          StatusObserver observer);
  // Disconnects and waits for every task of the adapter (handlers included) to end.
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  void SetBotInboundHandler(BotInboundHandler handler, BotInboundTest answers = nullptr);
  ConnectConfig Config() const;
  BotStatusSnapshot BotStatus() const;

  // Takes new settings (gaps filled from the current ones) and connects; reconnecting stays
  // on until Disconnect, also after a failure.
  base::Status Connect(const base::Context& ctx, std::string_view raw_settings);
  base::Status Disconnect(const base::Context& ctx);
  // Disconnect, then forget the settings and the reply tables.
  base::Status Logout(const base::Context& ctx);

  base::Result<SendResult> SendText(const base::Context& ctx, std::string_view destination, std::string_view text);
  base::Result<SendResult> Reply(const base::Context& ctx, const ReplyRequest& req);

  const std::string& defaultDeviceID() const { return defaultDeviceID_; }

 private:
  struct Link;  // one connection's socket and what its tasks share

  base::Status connectOnce(const base::Context& ctx, ConnectConfig cfg, bool reconnect);
  void readLoop(const base::Context& ctx, std::shared_ptr<Link> link, std::uint64_t gen);
  void handleFrame(const base::Context& ctx, Frame frame);
  void heartbeatLoop(const base::Context& ctx, std::shared_ptr<Link> link, std::uint64_t gen);
  void watchdogLoop(const base::Context& ctx, std::uint64_t gen);
  void handleSocketClosed(std::uint64_t gen, const std::optional<base::Error>& reason);
  void maybeScheduleReconnect(const base::Context* ctx);
  void teardownConnection(std::string_view reason) { teardown(std::nullopt, reason); }
  void teardownConnectionIfGen(std::uint64_t gen, std::string_view reason) { teardown(gen, reason); }
  void teardown(std::optional<std::uint64_t> gen, std::string_view reason);
  void setStatus(std::string_view status, std::string_view error_text);
  // Stores the status; the returned call tells the observer once the lock is released.
  std::function<void()> setStatusLocked(std::string_view status, std::string_view error_text);
  BotStatusSnapshot botSnapshotLocked() const;
  void clearReconnectTimerLocked();

  void handleCallbackFrame(const base::Context& ctx, const Frame& frame);
  base::Result<std::pair<std::string, std::string>> resolveSendDestination(std::string_view destination) const;

  const std::string molvekBotID_;
  const std::string mediaDir_;
  const base::Clock& clock_;
  DedupCache dedup_;
  const MediaHTTPClient httpClient_;
  const std::optional<wsclient::DialOptions> dialOpts_;
  const std::chrono::nanoseconds heartbeatInterval_, watchdogInterval_, callbackStaleTimeout_, requestTimeout_,
      connectTimeout_, baseReconnectDelay_, maxReconnectDelay_;
  const std::string defaultDeviceID_;
  // Ends every task at destruction; connections and timers derive from it.
  base::Context life_;
  base::CancelFunc endLife_;

  mutable std::mutex mu_;
  std::shared_ptr<Link> conn_;
  std::uint64_t connGen_ = 0;
  std::optional<base::CancelFunc> loopCancel_;
  std::string status_;
  std::string lastError_;
  std::string updatedAt_;
  ConnectConfig cfg_;
  bool reconnectEnabled_ = false;
  int reconnectAttempt_ = 0;
  struct Timer {
    std::uint64_t id;
    base::CancelFunc stop;
  };
  std::optional<Timer> reconnectTimer_;
  std::uint64_t timerSeq_ = 0;
  bool awaitingCallbackRecovery_ = false;
  std::chrono::steady_clock::time_point callbackRecoveryStarted_{};
  replyTables replies_;
  BotInboundHandler botHandler_;
  BotInboundTest botAnswers_;
  StatusObserver statusObserver_;

  requestTracker tracker_;  // its lock is taken after mu_, never before
  base::Chan<bool> mediaSlots_{kMaxMediaFetchesInFlight};
  base::TaskGroup tasks_;   // last: destroyed (joined) first
};

std::shared_ptr<Adapter> newAdapterInternal(std::string_view molvek_bot_id, std::string_view media_dir, Options opts,
                                            BotInboundHandler on_inbound, StatusObserver observer);

}  // namespace molvek::channels::wecom
