// The open-platform REST client of one Feishu or Lark app: the tenant token held in a cache,
// the long-connection endpoint, bot identity, chats, members and user names, sending,
// replying, patching with back-off, and bounded downloads of message resources. Every
// answer is read through a fixed limit; secrets and tokens never reach an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"

namespace molvek::channels::feishu {

// "feishu" (the default) or "lark".
using Domain = std::string;
inline constexpr std::string_view kDomainFeishu = "feishu";
inline constexpr std::string_view kDomainLark = "lark";

// The platform's own default origins.
inline constexpr std::string_view kFeishuOpenBaseURL = "https://open.feishu.cn";
inline constexpr std::string_view kLarkOpenBaseURL = "https://open.larksuite.com";

inline constexpr std::size_t kMaxTokenResponseBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxJSONResponseBytes = std::size_t{4} << 20;
inline constexpr std::int64_t kDefaultResourceLimit = std::int64_t{20} << 20;
inline constexpr std::chrono::minutes kUserNameTTL{30};

inline constexpr std::string_view kContactPermissionMessage =
    "missing Feishu contact permission (contact:user.base:readonly); enable im:chat:readonly to resolve names "
    "from group members";

Domain NormalizeDomain(std::string_view raw);

struct APIClientOptions {
  std::string AppID;
  std::string AppSecret;
  feishu::Domain Domain;
  std::string BaseURL;
  // Used unchanged when given; otherwise the shared client with 30 s per request.
  base::HttpClient* HTTPClient = nullptr;
  std::chrono::nanoseconds PatchInitialBackoff{0};
  int PatchMaxRetries = 0;
  // The clock the token and name caches read and the back-off waits on.
  const base::Clock* Clock = nullptr;
};

// The detail of every failed platform call: base::As<APIError>(err).
struct APIError : base::ErrorDetail {
  std::string Operation;
  int HTTPStatus = 0;
  std::int64_t Code = 0;
  std::string Msg;
  std::chrono::nanoseconds RetryAfter{0};

  std::string Error() const;
};
base::Error NewAPIError(std::string operation, int status, std::int64_t code, std::string msg,
                        std::chrono::nanoseconds retry_after = {});

// HTTP status 403 or one of the platform's permission codes.
bool IsPermissionDenied(const base::Error& err);
// HTTP status 429 or one of the platform's rate-limit codes.
bool IsRateLimited(const base::Error& err);

struct BotInfo {
  std::string OpenID;
  std::string AppName;
};

struct ChatInfo {
  std::string DisplayName;
  std::string ChatMode;
};

struct ChatSummary {
  std::string ChatID;
  std::string Name;
  std::string Description;
  std::string ChatMode;
  std::string OwnerID;
};

struct ChatMember {
  std::string OpenID;
  std::string Name;
  std::string TenantKey;
};

struct ResourceDownload {
  std::string Bytes;
  std::string FileName;
  std::string ContentType;
};

struct WSClientConfig {
  std::int64_t ReconnectCount = 0;
  std::int64_t ReconnectInterval = 0;
  std::int64_t ReconnectNonce = 0;
  std::int64_t PingInterval = 0;
};

struct WSEndpointConfig {
  std::string URL;
  WSClientConfig ClientConfig;
};

// "p2p", "group" or "topic" (trimmed, lower-cased); anything else is empty.
std::string normalizeChatMode(std::string_view raw);
// Seconds, whole or with fractions, when positive; otherwise 0.
std::chrono::nanoseconds parseRetryAfter(std::string_view header);
// Waits d on the clock: no error when it passed (or d <= 0), the context's error when it
// ended first.
base::Status sleepWithContext(const base::Context& ctx, const base::Clock& clock, std::chrono::nanoseconds d);

class APIClient {
 public:
  using SleepFunc = std::function<base::Status(const base::Context&, std::chrono::nanoseconds)>;

  explicit APIClient(const APIClientOptions& options);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const std::string& BaseURL() const { return baseURL_; }
  // Replaces the wait of the patch back-off.
  void SetSleepTimer(SleepFunc f) { sleepTimer_ = std::move(f); }

  base::Result<std::string> TenantAccessToken(const base::Context& ctx);
  base::Result<WSEndpointConfig> FetchWSEndpoint(const base::Context& ctx);
  base::Result<BotInfo> GetBotInfo(const base::Context& ctx);
  base::Result<ChatInfo> GetChatInfo(const base::Context& ctx, std::string_view chat_id);
  base::Result<std::string> SendMessageWithReceiveIDType(const base::Context& ctx, std::string_view receive_id_type,
                                                         std::string_view receive_id, std::string_view msg_type,
                                                         std::string_view content);
  base::Result<std::vector<ChatSummary>> ListChats(const base::Context& ctx, int page_size);
  base::Result<std::vector<ChatMember>> ListChatMembers(const base::Context& ctx, std::string_view chat_id,
                                                        int page_size);
  base::Result<std::string> GetUserName(const base::Context& ctx, std::string_view open_id);
  base::Result<std::string> ReplyMessage(const base::Context& ctx, std::string_view message_id,
                                         std::string_view msg_type, std::string_view content);
  base::Status PatchMessage(const base::Context& ctx, std::string_view message_id, std::string_view content);
  base::Status PatchMessageWithBackoff(const base::Context& ctx, std::string_view message_id,
                                       std::string_view content);
  base::Result<ResourceDownload> GetMessageResource(const base::Context& ctx, std::string_view message_id,
                                                    std::string_view file_key, std::string_view resource_type,
                                                    std::int64_t limit);

 private:
  struct Raw {
    int status = 0;
    std::string status_text;
    std::string retry_after;
    std::string content_length, content_type, content_disposition;
    std::string body;
    bool over_limit = false;
  };
  struct cachedUserNameEntry {
    std::string name;
    bool denied = false;
    std::string errMsg;
    std::chrono::steady_clock::time_point expiresAt;
  };

  base::Result<Raw> send(const base::Context& ctx, std::string_view method, const std::string& path_query,
                         const std::string* body, std::string_view token, std::size_t limit,
                         const std::vector<std::pair<std::string, std::string>>& extra_headers = {});
  // Returns the whole answer body after the envelope check.
  base::Result<std::string> doAuthedJSON(const base::Context& ctx, std::string_view operation, std::string_view method,
                                         const std::string& path_query, const std::string* body);
  // Drops the cached token when the platform refused it, so the next call fetches another.
  void forgetToken(std::string_view token);

  std::string appID_;
  std::string appSecret_;
  std::string baseURL_;
  base::HttpClient* http_;
  bool defaultHttp_;
  std::chrono::nanoseconds patchInitialBackoff_;
  int patchMaxRetries_;
  const base::Clock& clock_;
  SleepFunc sleepTimer_;

  std::mutex tokenMu_;
  std::string token_;
  std::chrono::steady_clock::time_point tokenExpiry_;

  std::shared_mutex userMu_;
  std::unordered_map<std::string, cachedUserNameEntry> userNameCache_;
};

std::shared_ptr<APIClient> NewAPIClient(const APIClientOptions& options);

}  // namespace molvek::channels::feishu

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::BotInfo> {
  using T = molvek::channels::feishu::BotInfo;
  static constexpr std::string_view kName = "BotInfo";
  static constexpr auto kFields =
      std::make_tuple(JsonField("open_id", &T::OpenID), JsonField("app_name", &T::AppName, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::ChatInfo> {
  using T = molvek::channels::feishu::ChatInfo;
  static constexpr std::string_view kName = "ChatInfo";
  static constexpr auto kFields = std::make_tuple(JsonField("display_name", &T::DisplayName, kOmitEmpty),
                                                  JsonField("chat_mode", &T::ChatMode, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::ChatSummary> {
  using T = molvek::channels::feishu::ChatSummary;
  static constexpr std::string_view kName = "ChatSummary";
  static constexpr auto kFields = std::make_tuple(
      JsonField("chat_id", &T::ChatID), JsonField("name", &T::Name), JsonField("description", &T::Description, kOmitEmpty),
      JsonField("chat_mode", &T::ChatMode, kOmitEmpty), JsonField("owner_id", &T::OwnerID, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::ChatMember> {
  using T = molvek::channels::feishu::ChatMember;
  static constexpr std::string_view kName = "ChatMember";
  static constexpr auto kFields = std::make_tuple(JsonField("open_id", &T::OpenID), JsonField("name", &T::Name),
                                                  JsonField("tenant_key", &T::TenantKey, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::WSClientConfig> {
  using T = molvek::channels::feishu::WSClientConfig;
  static constexpr std::string_view kName = "WSClientConfig";
  static constexpr auto kFields = std::make_tuple(
      JsonField("ReconnectCount", &T::ReconnectCount), JsonField("ReconnectInterval", &T::ReconnectInterval),
      JsonField("ReconnectNonce", &T::ReconnectNonce), JsonField("PingInterval", &T::PingInterval));
};

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::WSEndpointConfig> {
  using T = molvek::channels::feishu::WSEndpointConfig;
  static constexpr std::string_view kName = "WSEndpointConfig";
  static constexpr auto kFields =
      std::make_tuple(JsonField("URL", &T::URL), JsonField("ClientConfig", &T::ClientConfig));
};
