// One bot's connection to the Feishu/Lark open platform: the REST client, the long
// connection with its pings, acknowledgements and fragment reassembly, reconnects with
// growing delays, the status reported to an observer, and the inbound side: events turned
// into BotInboundEvent records, media saved under the media folder, and the caches of chat
// information, chat members and contacts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"
#include "internal/channels/channels.h"
#include "internal/channels/feishu/api.h"
#include "internal/channels/feishu/content.h"
#include "internal/channels/feishu/frame.h"
#include "internal/wsclient/wsclient.h"

namespace molvek::channels::feishu {

inline constexpr std::int64_t kInboundMediaLimit = std::int64_t{20} << 20;
inline constexpr std::chrono::seconds kDedupTTL{300};
inline constexpr std::chrono::seconds kMembersTTL{300};
inline constexpr std::chrono::seconds kFragmentTTL{30};
inline constexpr std::chrono::seconds kDefaultPingInterval{120};
// The platform's PingInterval is held within these, so no number it sends overflows the
// silence check or makes the link ping and redial in a loop.
inline constexpr std::chrono::seconds kMinPingInterval{1};
inline constexpr std::chrono::seconds kMaxPingInterval{3600};
inline constexpr std::chrono::seconds kMaxReconnectDelay{60};
// A connection on which nothing arrived for this many ping intervals is ended.
inline constexpr int kSilentPingIntervals = 3;

struct Config {
  std::string BotID;
  std::string AppID;
  std::string AppSecret;
  feishu::Domain Domain;
  std::string OwnerOpenID;
  std::string DefaultAgentID;
  std::string DefaultSendChatID;
  feishu::GroupPolicy GroupPolicy;
  std::vector<std::string> AllowedUsers;
  std::vector<std::string> BlockedUsers;
  std::vector<std::string> Admins;
  std::string APIBaseURL;
  std::string AccountsBaseURL;
  // Not in the JSON form.
  std::chrono::nanoseconds PatchInitialBackoff{0};
  std::optional<wsclient::TLSConfig> TLSConfig;
  base::HttpClient* HTTPClient = nullptr;
};

struct BotStatusSnapshot {
  std::string BotID;
  channels::Status Status;
  bool Connected = false;
  bool Configured = false;
  bool Enabled = false;
  std::string Domain;
  std::string AppID;
  std::string OwnerOpenID;
  std::string BotOpenID;
  std::string BotName;
  std::string Error;
  std::string UpdatedAt;
};

struct BotInboundEvent {
  std::string BotID;
  feishu::Domain Domain;
  std::string ChatID;
  std::string ChatType;
  std::string ChatName;
  std::string MessageID;
  std::string RootID;
  std::string ParentID;
  std::string ThreadID;
  std::string MessageType;
  SenderIdentity SenderID;
  std::string SenderOpenID;
  std::string SenderName;
  std::string BotOpenID;
  std::string BotName;
  bool BotMentioned = false;
  std::vector<Mention> Mentions;
  std::string Text;
  std::vector<MediaAttachment> Media;
  std::chrono::system_clock::time_point ReceivedAt;
};

struct ContactEntry {
  std::string OpenID;
  std::string Name;
  std::string P2PChatID;
  std::vector<std::string> ChatIDs;
  std::chrono::system_clock::time_point UpdatedAt;
};

using BotInboundHandler = std::function<void(const base::Context&, const BotInboundEvent&)>;
// Whether the bot answers a message, asked with the event complete but for its media before any
// of them is fetched: a message it does not answer fetches and saves nothing. None answers all.
using BotInboundTest = std::function<bool(const base::Context&, const BotInboundEvent&)>;
using BotStatusObserver = std::function<void(const std::string& bot_id, const BotStatusSnapshot&)>;

class Adapter : public std::enable_shared_from_this<Adapter> {
 public:
  // Use NewBotAdapter.
  Adapter(std::string_view bot_id, std::string_view media_dir, BotInboundHandler handler, BotStatusObserver observer,
          const base::Clock& clock);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  void SetBotInboundHandler(BotInboundHandler handler, BotInboundTest answers = nullptr);
  void SetTestOverrides(base::HttpClient* http, std::optional<wsclient::TLSConfig> tls, std::string_view accounts);
  void SetTestAPIBaseURL(std::string_view url);
  // The first reconnect delay (2 s).
  void SetReconnectBase(std::chrono::nanoseconds d);

  const std::string& BotID() const { return botID_; }
  feishu::Config Config() const;
  base::Result<std::shared_ptr<feishu::APIClient>> APIClient() const;
  BotStatusSnapshot BotStatus() const;

  // Connect calls on one adapter, and Disconnect and Logout, run one at a time.
  base::Status Connect(const base::Context& ctx, std::string_view raw_config);
  void Disconnect(const base::Context& ctx);
  void Logout(const base::Context& ctx);

  base::Result<std::vector<ChatMember>> GetChatMembersCached(const base::Context& ctx, std::string_view chat_id,
                                                            bool refresh);
  void RecordContact(std::string_view open_id, std::string_view name, std::string_view chat_id,
                     std::string_view chat_type);
  std::vector<ContactEntry> LookupContacts() const;
  std::string LookupContactName(std::string_view open_id) const;

  // Inside the package, and for tests.
  void handleEventJSON(const base::Context& ctx, const feishu::Config& cfg,
                       const std::shared_ptr<feishu::APIClient>& api, std::string_view payload);
  std::optional<std::string> assembleFragment(const Frame& frame);

 private:
  struct cachedMembersEntry {
    std::vector<ChatMember> members;
    std::chrono::steady_clock::time_point expiresAt;
  };
  struct fragmentBuffer {
    int sum = 0;
    std::map<int, std::string> parts;
    std::chrono::steady_clock::time_point createdAt;
  };

  void runWSLoop(const base::Context& ctx, feishu::Config cfg, std::shared_ptr<feishu::APIClient> api,
                 std::shared_ptr<wsclient::Conn> conn, WSClientConfig client_cfg);
  void serveSingleWS(const base::Context& ctx, const feishu::Config& cfg,
                     const std::shared_ptr<feishu::APIClient>& api, const std::shared_ptr<wsclient::Conn>& conn,
                     WSClientConfig& client_cfg);
  void handleControlFrame(wsclient::Conn& conn, const Frame& frame, WSClientConfig& client_cfg);
  void handleDataFrame(const base::Context& ctx, const feishu::Config& cfg,
                       const std::shared_ptr<feishu::APIClient>& api, wsclient::Conn& conn, const Frame& frame);
  void setStatus(std::string_view status, std::string_view err);
  void setActiveWS(std::shared_ptr<wsclient::Conn> conn);
  void clearActiveWS(const std::shared_ptr<wsclient::Conn>& conn);
  void stopLoop();
  // Runs a handler or observer. One on the adapter's own loop may stop the adapter or drop its
  // last owner; the loop then keeps the adapter alive until it has returned.
  void callOut(const std::function<void()>& f);
  std::unique_lock<std::mutex> lockSerial();
  wsclient::DialOptions dialOptions(const feishu::Config& cfg) const;

  std::optional<ChatInfo> getCachedChatInfo(const base::Context& ctx, const std::shared_ptr<feishu::APIClient>& api,
                                            std::string_view chat_id);
  void recordContactLocked(std::string_view open_id, std::string_view name, std::string_view chat_id,
                           std::string_view chat_type);
  std::string resolveSenderName(const base::Context& ctx, const std::shared_ptr<feishu::APIClient>& api,
                                std::string_view chat_id, std::string_view chat_type, std::string_view sender_open_id);

  const std::string botID_;
  const std::string mediaDir_;
  const base::Clock& clock_;
  channels::DedupCache dedup_;

  std::mutex connectMu_;  // serialises Connect, Disconnect and Logout
  mutable std::shared_mutex mu_;
  feishu::Config cfg_;
  std::shared_ptr<feishu::APIClient> api_;
  BotInfo botInfo_;
  std::string status_;
  std::string lastErr_;
  std::string updatedAt_;
  std::unordered_map<std::string, ChatInfo> chatInfoCache_;
  std::unordered_map<std::string, cachedMembersEntry> chatMembersCache_;
  std::unordered_map<std::string, ContactEntry> contactCache_;
  BotInboundHandler botHandler_;
  BotInboundTest botAnswers_;
  BotStatusObserver statusObserver_;
  std::optional<base::CancelFunc> runCancel_;
  std::thread loop_;  // the running connection loop; joined by stopLoop
  base::HttpClient* defaultHTTPClient_ = nullptr;
  std::optional<wsclient::TLSConfig> defaultTLSConfig_;
  std::string defaultAccounts_;
  std::string defaultAPIBase_;
  std::chrono::nanoseconds reconnectBase_{std::chrono::seconds(2)};

  std::mutex connMu_;
  std::shared_ptr<wsclient::Conn> activeWS_;

  std::atomic<std::uint64_t> seqID_{0};

  std::mutex fragMu_;
  std::unordered_map<std::string, fragmentBuffer> fragments_;
};

std::shared_ptr<Adapter> NewBotAdapter(std::string_view bot_id, std::string_view media_dir,
                                       BotInboundHandler handler = nullptr, BotStatusObserver observer = nullptr,
                                       const base::Clock& clock = base::SystemClock());

}  // namespace molvek::channels::feishu

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::Config> {
  using T = molvek::channels::feishu::Config;
  static constexpr std::string_view kName = "Config";
  static constexpr auto kFields = std::make_tuple(
      JsonField("bot_id", &T::BotID, kOmitEmpty), JsonField("app_id", &T::AppID),
      JsonField("app_secret", &T::AppSecret), JsonField("domain", &T::Domain, kOmitEmpty),
      JsonField("owner_open_id", &T::OwnerOpenID, kOmitEmpty),
      JsonField("default_agent_id", &T::DefaultAgentID, kOmitEmpty),
      JsonField("default_send_chat_id", &T::DefaultSendChatID, kOmitEmpty),
      JsonField("group_policy", &T::GroupPolicy, kOmitEmpty), JsonField("allowed_users", &T::AllowedUsers, kOmitEmpty),
      JsonField("blocked_users", &T::BlockedUsers, kOmitEmpty), JsonField("admins", &T::Admins, kOmitEmpty),
      JsonField("api_base_url", &T::APIBaseURL, kOmitEmpty),
      JsonField("accounts_base_url", &T::AccountsBaseURL, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::BotStatusSnapshot> {
  using T = molvek::channels::feishu::BotStatusSnapshot;
  static constexpr std::string_view kName = "BotStatusSnapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("bot_id", &T::BotID), JsonField("status", &T::Status), JsonField("connected", &T::Connected),
      JsonField("configured", &T::Configured), JsonField("enabled", &T::Enabled), JsonField("domain", &T::Domain),
      JsonField("app_id", &T::AppID, kOmitEmpty), JsonField("owner_open_id", &T::OwnerOpenID, kOmitEmpty),
      JsonField("bot_open_id", &T::BotOpenID, kOmitEmpty), JsonField("bot_name", &T::BotName, kOmitEmpty),
      JsonField("error", &T::Error, kOmitEmpty), JsonField("updated_at", &T::UpdatedAt));
};
