// One Slack bot's Socket Mode connection: the bot token checked with "auth.test", a Socket
// Mode URL asked with the app-level token, the WebSocket opened with the program's own client,
// every envelope acknowledged before anything else, Events API payloads handed to the inbound
// half, redials with back-off, and every status change reported. The adapter owns the bot's
// Web API client, which the runner borrows to reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/channels/channels.h"
#include "internal/channels/slack/api.h"
#include "internal/channels/slack/inbound.h"
#include "internal/wsclient/wsclient.h"

namespace molvek::channels::slack {

inline constexpr std::chrono::seconds kDefaultConnectTimeout{15};
inline constexpr std::chrono::seconds kDefaultBaseReconnectDelay{1};
inline constexpr std::chrono::seconds kDefaultMaxReconnectDelay{30};
// Slack pings a Socket Mode connection well within this; a link silent for longer is dead.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};
// How long a link must have lasted for its end to start the redial waits from the first again.
inline constexpr std::chrono::seconds kStableLinkAfter{10};
// Event tasks of one adapter that may run at once; the reading task waits for a free one.
inline constexpr std::ptrdiff_t kMaxEventTasks = 256;

// One bot's Slack settings. The tokens are secrets: never logged, never in a status or error.
struct Config {
  std::string BotID;
  std::string AppToken;
  std::string BotToken;
  std::string APIBaseURL;
  std::string OwnerUserID;
  std::string GroupPolicy;
  std::string ListenScope;
  std::vector<std::string> AllowedUsers;
  std::vector<std::string> BlockedUsers;
  std::vector<std::string> AllowedChannels;
  std::vector<std::string> Admins;

  // Both tokens present after trimming.
  bool HasCredentials() const;
};

struct Options {
  base::HttpClient* HTTPClient = nullptr;  // none: the Web API client's own
  std::optional<wsclient::DialOptions> DialOptions;
  std::string APIBaseURL;  // used when the config names none
  std::chrono::nanoseconds ConnectTimeout{0};      // 15 s when zero or less
  std::chrono::nanoseconds BaseReconnectDelay{0};  // 1 s when zero or less
  std::chrono::nanoseconds MaxReconnectDelay{0};   // 30 s when zero or less
  // A connection on which nothing arrives, no envelope and no server ping, for this long is
  // ended and redialled; 30 s when zero or less.
  std::chrono::nanoseconds IdleTimeout{0};
  // Back-off waits, the idle bound, status times, lookup caches and de-duplication; the
  // system clock when none.
  base::Clock* Clock = nullptr;
};

struct BotStatusSnapshot {
  std::string BotID;
  channels::Status Status;
  bool Connected = false;
  bool Configured = false;
  bool Enabled = false;
  std::string TeamID;
  std::string TeamName;
  std::string BotUserID;
  std::string BotName;
  std::string OwnerUserID;
  std::string Error;
  std::string UpdatedAt;
};

// Receives the bot id and the new snapshot, with no adapter lock held.
using StatusCallback = std::function<void(const std::string& bot_id, const BotStatusSnapshot& snapshot)>;

// A received Socket Mode envelope; only the id, type, reason and payload are used.
struct socketEnvelope {
  std::string EnvelopeID;
  std::string Type;
  std::string Reason;
  bool AcceptsResponsePayload = false;
  std::int64_t RetryAttempt = 0;
  std::string RetryReason;
  base::RawJSON Payload;
};

class Adapter {
 public:
  // Use NewBotAdapter.
  Adapter(std::string_view bot_id, Options opts, BotInboundHandler on_inbound, StatusCallback on_status);
  // Stops the loop and waits for it and for the event tasks still running.
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  void SetBotInboundHandler(BotInboundHandler handler);
  // A copy of the current config, tokens included.
  slack::Config Config() const;
  // The Web API client of the last connect; ErrNotConnected before the first and after Logout.
  base::Result<std::shared_ptr<slack::APIClient>> APIClient() const;
  BotStatusSnapshot BotStatus() const;

  // Checks the bot token, opens a Socket Mode connection and waits for "hello" within the
  // connect time-out; on success the run loop keeps the connection. One Connect at a time.
  base::Status Connect(const base::Context& ctx, const slack::Config& cfg);
  // Stops the loop and reports "disconnected"; the error of a ctx that ended first.
  base::Status Disconnect(const base::Context& ctx);
  // As Disconnect, and forgets config, client, identity and de-duplication.
  base::Status Logout(const base::Context& ctx);

  const std::string& BotID() const { return botID_; }

 private:
  friend struct AdapterTestPeer;

  // A live connection and the last moment anything arrived on it.
  struct Link {
    std::shared_ptr<wsclient::Conn> conn;
    std::shared_ptr<std::atomic<std::int64_t>> lastSeen;  // steady nanoseconds
    std::chrono::steady_clock::time_point helloAt;
  };

  BotStatusSnapshot snapshotLocked() const;
  // Sets the status (after also_locked ran under the same lock) and reports the snapshot.
  void setStatus(std::string_view status, std::string_view error_text,
                 const std::function<void()>& also_locked = nullptr);
  base::Result<Link> dialAndWaitHello(const base::Context& ctx, const std::shared_ptr<slack::APIClient>& client,
                                      const std::string& app_token);
  void runLoop(base::Context loop_ctx, base::Signal done, Link link, std::shared_ptr<slack::APIClient> client,
               std::string app_token);
  // Reads envelopes until the link fails, ends or asks to be redialled; true for "disconnect".
  bool readLoop(const base::Context& loop_ctx, const Link& link, std::string& failure);
  void sendEnvelopeACK(wsclient::Conn* conn, std::string_view envelope_id);
  void closeConn(const std::shared_ptr<wsclient::Conn>& conn);
  base::Status stopLoop(const base::Context& ctx);
  // Handles one text message of the connection; the decoded envelope when it is one.
  std::optional<socketEnvelope> receive(wsclient::Conn* conn, const wsclient::Message& msg);
  void dispatchEventsAPI(std::string_view payload);

  const std::string botID_;
  const std::chrono::nanoseconds connectTimeout_, baseReconnectDelay_, maxReconnectDelay_, idleTimeout_;
  base::Clock& clock_;

  mutable std::shared_mutex mu_;
  slack::Config cfg_;
  std::shared_ptr<slack::APIClient> api_;
  channels::Status status_;
  std::string lastErr_;
  base::SysTime updatedAt_;
  std::string teamID_, teamName_, botUserID_, botName_;
  BotInboundHandler onInbound_;
  StatusCallback onStatus_;

  base::HttpClient* const testHTTPClient_;
  const std::optional<wsclient::DialOptions> testDialOpts_;
  const std::string testAPIBase_;

  std::mutex connMu_;
  std::shared_ptr<wsclient::Conn> wsConn_;
  std::optional<base::CancelFunc> loopCancel_;
  std::optional<base::Signal> loopDone_;

  dedupCache dedup_;

  std::mutex connectMu_;  // one Connect at a time
  std::counting_semaphore<kMaxEventTasks> eventSlots_{kMaxEventTasks};
  base::TaskGroup loops_;
  base::TaskGroup events_;
};

std::shared_ptr<Adapter> NewBotAdapter(std::string_view bot_id, Options opts, BotInboundHandler on_inbound,
                                       StatusCallback on_status);

}  // namespace molvek::channels::slack

template <>
struct molvek::base::JsonFields<molvek::channels::slack::Config> {
  using T = molvek::channels::slack::Config;
  static constexpr std::string_view kName = "Config";
  static constexpr auto kFields = std::make_tuple(
      JsonField("bot_id", &T::BotID, kOmitEmpty), JsonField("app_token", &T::AppToken, kOmitEmpty),
      JsonField("bot_token", &T::BotToken, kOmitEmpty), JsonField("api_base_url", &T::APIBaseURL, kOmitEmpty),
      JsonField("owner_user_id", &T::OwnerUserID, kOmitEmpty),
      JsonField("group_policy", &T::GroupPolicy, kOmitEmpty),
      JsonField("listen_scope", &T::ListenScope, kOmitEmpty),
      JsonField("allowed_users", &T::AllowedUsers, kOmitEmpty),
      JsonField("blocked_users", &T::BlockedUsers, kOmitEmpty),
      JsonField("allowed_channels", &T::AllowedChannels, kOmitEmpty), JsonField("admins", &T::Admins, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::slack::BotStatusSnapshot> {
  using T = molvek::channels::slack::BotStatusSnapshot;
  static constexpr std::string_view kName = "BotStatusSnapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("bot_id", &T::BotID), JsonField("status", &T::Status), JsonField("connected", &T::Connected),
      JsonField("configured", &T::Configured), JsonField("enabled", &T::Enabled),
      JsonField("team_id", &T::TeamID, kOmitEmpty), JsonField("team_name", &T::TeamName, kOmitEmpty),
      JsonField("bot_user_id", &T::BotUserID, kOmitEmpty), JsonField("bot_name", &T::BotName, kOmitEmpty),
      JsonField("owner_user_id", &T::OwnerUserID, kOmitEmpty), JsonField("error", &T::Error, kOmitEmpty),
      JsonField("updated_at", &T::UpdatedAt));
};

template <>
struct molvek::base::JsonFields<molvek::channels::slack::socketEnvelope> {
  using T = molvek::channels::slack::socketEnvelope;
  static constexpr std::string_view kName = "socketEnvelope";
  static constexpr auto kFields = std::make_tuple(
      JsonField("envelope_id", &T::EnvelopeID), JsonField("type", &T::Type), JsonField("reason", &T::Reason),
      JsonField("accepts_response_payload", &T::AcceptsResponsePayload),
      JsonField("retry_attempt", &T::RetryAttempt), JsonField("retry_reason", &T::RetryReason),
      JsonField("payload", &T::Payload));
};
