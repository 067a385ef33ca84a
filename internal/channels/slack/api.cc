#include "internal/channels/slack/api.h"

#include <boost/json.hpp>

#include <charconv>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/http_common.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/channels/slack/expiring_map.h"

namespace molvek::channels::slack {
namespace {

namespace json = boost::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::chrono::seconds kDefaultHttpTimeout{15};

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Reads the typed fields of one answer object; the first field of the wrong JSON type is the
// decode error, as a typed decoder gives it.
class Fields {
 public:
  explicit Fields(const json::object* obj) : obj_(obj) {}

  std::string Str(std::string_view key) {
    const json::value* v = Typed(key, &json::value::is_string, "a string");
    return v == nullptr ? std::string() : std::string(v->get_string());
  }
  bool Bool(std::string_view key) {
    const json::value* v = Typed(key, &json::value::is_bool, "a boolean");
    return v != nullptr && v->get_bool();
  }
  // A nested object or array; none for a missing or null member.
  const json::object* Obj(std::string_view key) {
    const json::value* v = Typed(key, &json::value::is_object, "an object");
    return v == nullptr ? nullptr : &v->get_object();
  }
  const json::array* Arr(std::string_view key) {
    const json::value* v = Typed(key, &json::value::is_array, "an array");
    return v == nullptr ? nullptr : &v->get_array();
  }
  void Take(const Fields& inner) {
    if (!error_ && inner.error_) error_ = inner.error_;
  }
  const std::optional<base::Error>& error() const { return error_; }

 private:
  const json::value* Find(std::string_view key) const {
    if (obj_ == nullptr) return nullptr;
    const json::value* v = obj_->if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // The member when it has the wanted type; a member of another type is the decode error.
  const json::value* Typed(std::string_view key, bool (json::value::*is)() const noexcept, std::string_view noun) {
    const json::value* v = Find(key);
    if (v == nullptr || (v->*is)()) return v;
    if (!error_) error_ = base::Errorf("field %q is not %s", key, noun);
    return nullptr;
  }

  const json::object* obj_;
  std::optional<base::Error> error_;
};

struct Answer {
  json::object root;
  bool ok = false;
  std::string error;
};

base::Result<Answer> Decode(std::string_view api_method, std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return base::Unexpected(base::Errorf("slack decode %s: %w", api_method, parsed.error()));
  if (!parsed->is_object()) {
    return base::Unexpected(
        base::Errorf("slack decode %s: %w", api_method, base::Error("answer is not a JSON object")));
  }
  Answer a;
  a.root = std::move(parsed->get_object());
  Fields f(&a.root);
  a.ok = f.Bool("ok");
  a.error = f.Str("error");
  if (f.error()) return base::Unexpected(base::Errorf("slack decode %s: %w", api_method, *f.error()));
  return a;
}

base::Error NewAPIError(std::string method, std::string code, int status, std::chrono::seconds retry_after) {
  auto detail = std::make_shared<APIError>();
  detail->Method = std::move(method);
  detail->Code = std::move(code);
  detail->HTTPStatus = status;
  detail->RetryAfter = retry_after;
  std::string message = detail->Error();
  return base::Error(std::move(message)).WithDetail(std::move(detail));
}

// A positive whole number of seconds; anything else is none.
std::chrono::seconds ParseRetryAfter(std::string_view header) {
  const std::string_view v = base::TrimSpace(header);
  long long n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::chrono::seconds(0);
  return base::PeerSeconds(n, std::chrono::seconds(1), std::chrono::seconds(3600));
}

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  out += out.size() > 1 ? "," : "";
  base::AppendJSONString(out, key);
  out += ':';
  base::AppendJSONString(out, value);
}

base::Status CheckOK(std::string_view api_method, const Answer& a) {
  if (a.ok) return base::OkStatus();
  return base::Unexpected(NewAPIError(std::string(api_method), a.error, 200, std::chrono::seconds(0)));
}

std::string ReactionName(std::string_view raw) {
  std::string_view n = base::TrimSpace(raw);
  while (!n.empty() && n.front() == ':') n.remove_prefix(1);
  while (!n.empty() && n.back() == ':') n.remove_suffix(1);
  return std::string(n);
}

}  // namespace

std::string APIError::Error() const {
  if (!Code.empty()) return base::Sprintf("slack api %s failed: %s (http %d)", Method, Code, HTTPStatus);
  return base::Sprintf("slack api %s failed: http %d", Method, HTTPStatus);
}

std::string UserInfo::BestName() const {
  for (const std::string* s : {&DisplayName, &RealName, &Name, &ID}) {
    const std::string_view t = base::TrimSpace(*s);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

APIClient::APIClient(std::string app_token, std::string bot_token, std::string base_url, base::HttpClient* http,
                     bool default_http, base::Clock& clock)
    : appToken_(std::move(app_token)),
      botToken_(std::move(bot_token)),
      baseURL_(std::move(base_url)),
      httpClient_(http),
      defaultHttp_(default_http),
      clock_(clock) {}

std::shared_ptr<APIClient> NewAPIClient(std::string_view app_token, std::string_view bot_token,
                                        std::string_view base_url, base::HttpClient* http, base::Clock& clock) {
  std::string_view root = base::TrimSpace(base_url);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  const bool default_http = http == nullptr;
  return std::make_shared<APIClient>(Trimmed(app_token), Trimmed(bot_token),
                                     std::string(root.empty() ? kDefaultAPIBaseURL : root),
                                     default_http ? &base::SharedHttpClient() : http, default_http, clock);
}

base::Result<std::string> APIClient::doJSON(const base::Context& ctx, std::string_view http_method,
                                            std::string_view api_method, std::string_view token, const Pairs& query,
                                            const std::string* body) const {
  std::string_view path = api_method;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = baseURL_ + "/" + std::string(path);
  if (!query.empty()) {
    base::QueryValues q;
    for (const auto& [k, v] : query) q.Add(k, v);
    url += "?" + q.Encode();
  }
  if (auto st = base::ParseRequestURL(url); !st) {
    return base::Unexpected(base::Errorf("slack build request %s: %w", api_method, st.error()));
  }
  base::HttpRequest req(std::string(http_method), std::move(url));
  if (body != nullptr) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json; charset=utf-8");
  } else if (http_method == "POST") {
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  if (defaultHttp_) req.options.timeout = kDefaultHttpTimeout;
  auto stream = httpClient_->Open(ctx, req);
  if (!stream) return base::Unexpected(base::Errorf("slack request %s: %w", api_method, stream.error()));
  std::string data;
  if (auto st = (*stream)->ReadAtMost(kMaxAPIResponseBytes + 1, data); !st) {
    return base::Unexpected(base::Errorf("slack read response %s: %w", api_method, st.error()));
  }
  if (auto st = base::CheckBodyCap("response", data.size(), kMaxAPIResponseBytes); !st) {
    return base::Unexpected(base::Errorf("slack read response %s: %w", api_method, st.error()));
  }
  const int status = (*stream)->status();
  if (status == 429) {
    return base::Unexpected(NewAPIError(std::string(api_method), "ratelimited", 429,
                                        ParseRetryAfter((*stream)->headers().Get("Retry-After"))));
  }
  if (status < 200 || status > 299) {
    return base::Unexpected(NewAPIError(std::string(api_method), "", status, std::chrono::seconds(0)));
  }
  return data;
}

base::Result<std::string> APIClient::AppsConnectionsOpen(const base::Context& ctx, std::string_view app_token) const {
  std::string token = Trimmed(app_token);
  if (token.empty()) token = appToken_;
  if (token.empty()) return base::Unexpected("slack app_token is required for apps.connections.open");
  constexpr std::string_view m = "apps.connections.open";
  MOLVEK_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, "POST", m, token, {}, nullptr));
  MOLVEK_ASSIGN_OR_RETURN(Answer a, Decode(m, body));
  Fields f(&a.root);
  std::string url = Trimmed(f.Str("url"));
  if (f.error()) return base::Unexpected(base::Errorf("slack decode %s: %w", m, *f.error()));
  MOLVEK_RETURN_IF_ERROR(CheckOK(m, a));
  if (url.empty()) return base::Unexpected("slack apps.connections.open returned empty url");
  return url;
}

base::Result<AuthTestResult> APIClient::AuthTest(const base::Context& ctx, std::string_view bot_token) const {
  std::string token = Trimmed(bot_token);
  if (token.empty()) token = botToken_;
  if (token.empty()) return base::Unexpected("slack bot_token is required for auth.test");
  constexpr std::string_view m = "auth.test";
  MOLVEK_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, "POST", m, token, {}, nullptr));
  MOLVEK_ASSIGN_OR_RETURN(Answer a, Decode(m, body));
  Fields f(&a.root);
  AuthTestResult r{f.Str("url"),     f.Str("team"),   f.Str("team_id"),      f.Str("user"),
                   f.Str("user_id"), f.Str("bot_id"), f.Str("enterprise_id")};
  if (f.error()) return base::Unexpected(base::Errorf("slack decode %s: %w", m, *f.error()));
  MOLVEK_RETURN_IF_ERROR(CheckOK(m, a));
  return r;
}

base::Result<std::string> APIClient::PostMessage(const base::Context& ctx, std::string_view channel,
                                                 std::string_view thread_ts, std::string_view text) const {
  constexpr std::string_view m = "chat.postMessage";
  if (botToken_.empty()) return base::Unexpected("slack bot_token is required for chat.postMessage");
  const std::string_view ch = base::TrimSpace(channel);
  const std::string_view thread = base::TrimSpace(thread_ts);
  if (ch.empty()) return base::Unexpected("slack channel is required for chat.postMessage");
  std::string req = "{";
  AppendMember(req, "channel", ch);
  req += ",\"mrkdwn\":true";
  AppendMember(req, "text", text);
  if (!thread.empty()) AppendMember(req, "thread_ts", thread);
  req += '}';
  MOLVEK_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, "POST", m, botToken_, {}, &req));
  MOLVEK_ASSIGN_OR_RETURN(Answer a, Decode(m, body));
  Fields f(&a.root);
  std::string ts = Trimmed(f.Str("ts"));
  if (f.error()) return base::Unexpected(base::Errorf("slack decode %s: %w", m, *f.error()));
  MOLVEK_RETURN_IF_ERROR(CheckOK(m, a));
  return ts;
}

base::Status APIClient::UpdateMessage(const base::Context& ctx, std::string_view channel, std::string_view ts,
                                      std::string_view text) const {
  constexpr std::string_view m = "chat.update";
  if (botToken_.empty()) return base::Unexpected("slack bot_token is required for chat.update");
  const std::string_view ch = base::TrimSpace(channel);
  const std::string_view t = base::TrimSpace(ts);
  if (ch.empty() || t.empty()) return base::Unexpected("slack channel and ts are required for chat.update");
  std::string req = "{";
  AppendMember(req, "channel", ch);
  AppendMember(req, "text", text);
  AppendMember(req, "ts", t);
  req += '}';
  MOLVEK_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, "POST", m, botToken_, {}, &req));
  MOLVEK_ASSIGN_OR_RETURN(Answer a, Decode(m, body));
  return CheckOK(m, a);
}

base::Result<std::vector<SlackMessage>> APIClient::GetConversationReplies(const base::Context& ctx,
                                                                          std::string_view channel,
                                                                          std::string_view thread_ts,
                                                                          int limit) const {
  constexpr std::string_view m = "conversations.replies";
  if (botToken_.empty()) return base::Unexpected("slack bot_token is required for conversations.replies");
  const std::string_view ch = base::TrimSpace(channel);
  const std::string_view t = base::TrimSpace(thread_ts);
  if (ch.empty() || t.empty()) {
    return base::Unexpected("slack channel and thread_ts are required for conversations.replies");
  }
  if (limit <= 0) limit = 20;
  const Pairs query = {{"channel", std::string(ch)}, {"limit", std::to_string(limit)}, {"ts", std::string(t)}};
  MOLVEK_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, "GET", m, botToken_, query, nullptr));
  MOLVEK_ASSIGN_OR_RETURN(Answer a, Decode(m, body));
  Fields f(&a.root);
  std::vector<SlackMessage> out;
  if (const json::array* msgs = f.Arr("messages")) {
    out.reserve(msgs->size());
    for (const json::value& v : *msgs) {
      if (!v.is_object() && !v.is_null()) {
        return base::Unexpected(
            base::Errorf("slack decode %s: %w", m, base::Error("a message is not a JSON object")));
      }
      Fields mf(v.is_object() ? &v.get_object() : nullptr);
      out.push_back({mf.Str("type"), mf.Str("subtype"), mf.Str("user"), mf.Str("bot_id"), mf.Str("username"),
                     mf.Str("text"), mf.Str("ts"), mf.Str("thread_ts")});
      f.Take(mf);
    }
  }
  if (f.error()) return base::Unexpected(base::Errorf("slack decode %s: %w", m, *f.error()));
  MOLVEK_RETURN_IF_ERROR(CheckOK(m, a));
  return out;
}

base::Status APIClient::reaction(const base::Context& ctx, std::string_view api_method, std::string_view tolerated,
                                 std::string_view channel, std::string_view ts, std::string_view name) const {
  if (botToken_.empty()) {
    return base::Unexpected(base::Sprintf("slack bot_token is required for %s", api_method));
  }
  const std::string_view ch = base::TrimSpace(channel);
  const std::string_view t = base::TrimSpace(ts);
  const std::string n = ReactionName(name);
  if (ch.empty() || t.empty() || n.empty()) {
    return base::Unexpected("slack channel, ts, and reaction name are required");
  }
  std::string req = "{";
  AppendMember(req, "channel", ch);
  AppendMember(req, "name", n);
  AppendMember(req, "timestamp", t);
  req += '}';
  MOLVEK_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, "POST", api_method, botToken_, {}, &req));
  MOLVEK_ASSIGN_OR_RETURN(Answer a, Decode(api_method, body));
  if (!a.ok && a.error == tolerated) return base::OkStatus();
  return CheckOK(api_method, a);
}

base::Status APIClient::AddReaction(const base::Context& ctx, std::string_view channel, std::string_view ts,
                                    std::string_view name) const {
  return reaction(ctx, "reactions.add", "already_reacted", channel, ts, name);
}

base::Status APIClient::RemoveReaction(const base::Context& ctx, std::string_view channel, std::string_view ts,
                                       std::string_view name) const {
  return reaction(ctx, "reactions.remove", "no_reaction", channel, ts, name);
}

// One cached lookup: a live entry is a copy with no call; otherwise the method is asked
// without the lock held, and only a good answer is stored.
template <typename Info, typename Read>
base::Result<Info> APIClient::lookup(const base::Context& ctx, std::unordered_map<std::string, Cached<Info>>& cache,
                                     std::string_view api_method, std::string_view query_key, std::string_view raw_id,
                                     Read read) {
  if (botToken_.empty()) return base::Unexpected(base::Sprintf("slack bot_token is required for %s", api_method));
  const std::string id = Trimmed(raw_id);
  if (id.empty()) {
    return base::Unexpected(base::Sprintf("slack %s_id is required for %s", query_key == "user" ? "user" : "channel",
                                          api_method));
  }
  const auto began = clock_.Now();
  {
    std::shared_lock lock(cacheMu_);
    if (auto it = cache.find(id); it != cache.end() && it->second.expiresAt > began) return it->second.info;
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, "GET", api_method, botToken_, {{std::string(query_key), id}},
                                                   nullptr));
  MOLVEK_ASSIGN_OR_RETURN(Answer a, Decode(api_method, body));
  Fields f(&a.root);
  Info info = read(f, id);
  if (f.error()) return base::Unexpected(base::Errorf("slack decode %s: %w", api_method, *f.error()));
  MOLVEK_RETURN_IF_ERROR(CheckOK(api_method, a));
  std::unique_lock lock(cacheMu_);
  MakeRoom(cache, kLookupCacheEntries, clock_.Now(), [](const Cached<Info>& c) { return c.expiresAt; });
  cache.insert_or_assign(id, Cached<Info>{info, began + kLookupCacheTTL});
  return info;
}

base::Result<UserInfo> APIClient::GetUserInfo(const base::Context& ctx, std::string_view user_id) {
  return lookup(ctx, userCache_, "users.info", "user", user_id, [](Fields& f, const std::string& id) {
    Fields u(f.Obj("user"));
    Fields p(u.Obj("profile"));
    UserInfo info;
    info.ID = Trimmed(u.Str("id"));
    if (info.ID.empty()) info.ID = id;
    info.Name = Trimmed(u.Str("name"));
    info.RealName = Trimmed(u.Str("real_name"));
    if (info.RealName.empty()) info.RealName = Trimmed(p.Str("real_name"));
    info.DisplayName = Trimmed(p.Str("display_name"));
    info.IsBot = u.Bool("is_bot");
    f.Take(u);
    f.Take(p);
    return info;
  });
}

base::Result<ConversationInfo> APIClient::GetConversationInfo(const base::Context& ctx, std::string_view channel_id) {
  return lookup(ctx, convCache_, "conversations.info", "channel", channel_id, [](Fields& f, const std::string& id) {
    Fields c(f.Obj("channel"));
    ConversationInfo info;
    info.ID = Trimmed(c.Str("id"));
    if (info.ID.empty()) info.ID = id;
    info.Name = Trimmed(c.Str("name"));
    info.IsIM = c.Bool("is_im");
    info.IsMPIM = c.Bool("is_mpim");
    info.IsChannel = c.Bool("is_channel");
    info.IsGroup = c.Bool("is_group");
    info.IsPrivate = c.Bool("is_private");
    f.Take(c);
    return info;
  });
}

}  // namespace molvek::channels::slack
