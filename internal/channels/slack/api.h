// The small Slack Web API client of one bot: Socket Mode URLs, bot identity, posting and
// editing messages, thread history, reactions, and user and conversation lookups held in two
// short-lived caches. Safe for concurrent use; tokens never appear in an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"

namespace molvek::channels::slack {

inline constexpr std::string_view kDefaultAPIBaseURL = "https://slack.com/api";
inline constexpr std::size_t kMaxAPIResponseBytes = std::size_t{8} << 20;
inline constexpr std::size_t kLookupCacheEntries = 512;
inline constexpr std::chrono::seconds kLookupCacheTTL{600};

// The detail of a Web API call that Slack answered with "ok" false, or that failed with an
// HTTP status: base::As<APIError>(err).
struct APIError : base::ErrorDetail {
  std::string Method;
  std::string Code;  // Slack's "error", "ratelimited" for HTTP 429, empty for other statuses
  int HTTPStatus = 0;
  std::chrono::seconds RetryAfter{0};

  std::string Error() const;
};

struct AuthTestResult {
  std::string URL, Team, TeamID, User, UserID, BotID, EnterpriseID;
};

struct UserInfo {
  std::string ID, Name, RealName, DisplayName;
  bool IsBot = false;

  // The first of display name, real name, name and id that is not blank, trimmed.
  std::string BestName() const;
};

struct ConversationInfo {
  std::string ID, Name;
  bool IsIM = false, IsMPIM = false, IsChannel = false, IsGroup = false, IsPrivate = false;
};

struct SlackMessage {
  std::string Type, Subtype, User, BotID, Username, Text, TS, ThreadTS;
};

class APIClient {
 public:
  // Use NewAPIClient.
  APIClient(std::string app_token, std::string bot_token, std::string base_url, base::HttpClient* http,
            bool default_http, base::Clock& clock);

  const std::string& BaseURL() const { return baseURL_; }

  base::Result<std::string> AppsConnectionsOpen(const base::Context& ctx, std::string_view app_token = {}) const;
  base::Result<AuthTestResult> AuthTest(const base::Context& ctx, std::string_view bot_token = {}) const;
  base::Result<std::string> PostMessage(const base::Context& ctx, std::string_view channel, std::string_view thread_ts,
                                  std::string_view text) const;
  base::Status UpdateMessage(const base::Context& ctx, std::string_view channel, std::string_view ts,
                             std::string_view text) const;
  base::Result<std::vector<SlackMessage>> GetConversationReplies(const base::Context& ctx, std::string_view channel,
                                                           std::string_view thread_ts, int limit) const;
  base::Status AddReaction(const base::Context& ctx, std::string_view channel, std::string_view ts,
                           std::string_view name) const;
  base::Status RemoveReaction(const base::Context& ctx, std::string_view channel, std::string_view ts,
                              std::string_view name) const;
  base::Result<UserInfo> GetUserInfo(const base::Context& ctx, std::string_view user_id);
  base::Result<ConversationInfo> GetConversationInfo(const base::Context& ctx, std::string_view channel_id);

 private:
  base::Result<std::string> doJSON(const base::Context& ctx, std::string_view http_method, std::string_view api_method,
                             std::string_view token, const std::vector<std::pair<std::string, std::string>>& query,
                             const std::string* body) const;
  base::Status reaction(const base::Context& ctx, std::string_view api_method, std::string_view tolerated,
                        std::string_view channel, std::string_view ts, std::string_view name) const;

  template <typename Info>
  struct Cached {
    Info info;
    std::chrono::system_clock::time_point expiresAt;
  };
  template <typename Info, typename Read>
  base::Result<Info> lookup(const base::Context& ctx, std::unordered_map<std::string, Cached<Info>>& cache,
                            std::string_view api_method, std::string_view query_key, std::string_view raw_id,
                            Read read);

  std::string appToken_;
  std::string botToken_;
  std::string baseURL_;
  base::HttpClient* httpClient_;
  bool defaultHttp_;
  base::Clock& clock_;
  mutable std::shared_mutex cacheMu_;
  std::unordered_map<std::string, Cached<UserInfo>> userCache_;
  std::unordered_map<std::string, Cached<ConversationInfo>> convCache_;
};

// Trims both tokens and the base URL (and its trailing "/"); an empty base URL is the public
// Web API root, no HTTP client the shared one with a 15 s bound on each call.
std::shared_ptr<APIClient> NewAPIClient(std::string_view app_token, std::string_view bot_token,
                                        std::string_view base_url, base::HttpClient* http = nullptr,
                                        base::Clock& clock = base::SystemClock());

}  // namespace molvek::channels::slack
