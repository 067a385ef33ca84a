/*
 * Calls the Feishu/Lark open platform over HTTP and turns its JSON answers into the client's own
 * types. A JSON call that needs a tenant token runs through doAuthedJSON, which takes the cached
 * token, lets send make the request and judges HTTP status and platform code together;
 * DecodeAnswer then parses the same body again into a wire struct. Refusals become an APIError
 * carried as a detail of base::Error, which the predicates read back to steer caching and retries.
 * The token and the user names are the shared state, each under its own mutex: the token lock is
 * held through a fetch, the name lock is not held during a request.
 */
#include "internal/channels/feishu/api.h"

#include <charconv>
#include <cmath>

#include "internal/base/format.h"
#include "internal/base/http_common.h"
#include "internal/base/json_writer.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"

namespace molvek::channels::feishu {
namespace wire {

// The part of an answer that doAuthedJSON needs to tell success from refusal. A body without a
// code leaves 0, which counts as success, so the HTTP status is checked beside it.
struct Envelope {
  std::int64_t code = 0;
  std::string msg;
};
// Carries code and msg itself because the token request goes through send directly and not through
// doAuthedJSON. A missing expire stays 0 and leads to the fallback lifetime in TenantAccessToken.
struct TokenAnswer {
  std::int64_t code = 0;
  std::string msg;
  std::string tenant_access_token;
  std::int64_t expire = 0;
};
struct EndpointAnswer {
  std::int64_t code = 0;
  std::string msg;
  WSEndpointConfig data;
};
// Here the payload sits at the top level under "bot", while the chat, message, member and user
// answers nest theirs under "data".
struct BotAnswer {
  BotInfo bot;
};
struct ChatData {
  std::string name;
  std::string chat_mode;
};
struct ChatAnswer {
  ChatData data;
};
struct MessageData {
  std::string message_id;
};
struct MessageAnswer {
  MessageData data;
};
struct ChatItem {
  std::string chat_id, name, description, chat_mode, owner_id;
};
// The defaults end the paging: an answer without has_more or without page_token stops the loop in
// ListChats after the current page.
struct ChatPage {
  std::vector<ChatItem> items;
  bool has_more = false;
  std::string page_token;
};
struct ChatPageAnswer {
  ChatPage data;
};
struct MemberItem {
  std::string member_id, name, tenant_key;
};
struct MemberPage {
  std::vector<MemberItem> items;
  bool has_more = false;
  std::string page_token;
};
struct MemberPageAnswer {
  MemberPage data;
};
// GetUserName prefers name and falls back to en_name when name is blank.
struct User {
  std::string name, en_name;
};
struct UserData {
  User user;
};
struct UserAnswer {
  UserData data;
};

}  // namespace wire
}  // namespace molvek::channels::feishu

namespace fw = molvek::channels::feishu::wire;
// Specialises JsonFields at global scope, which is why the feishu namespace is closed around this
// block. The alias T lets each field list write &T::member without repeating the type. A
// specialisation has to be declared before the code that first instantiates it, so the mappings
// stand above the client's methods.
#define FEISHU_WIRE(Type, ...)                                       \
  template <>                                                        \
  struct molvek::base::JsonFields<fw::Type> {                        \
    using T = fw::Type;                                              \
    static constexpr std::string_view kName = #Type;                 \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__);    \
  }
FEISHU_WIRE(Envelope, JsonField("code", &T::code), JsonField("msg", &T::msg));
FEISHU_WIRE(TokenAnswer, JsonField("code", &T::code), JsonField("msg", &T::msg),
            JsonField("tenant_access_token", &T::tenant_access_token), JsonField("expire", &T::expire));
FEISHU_WIRE(EndpointAnswer, JsonField("code", &T::code), JsonField("msg", &T::msg), JsonField("data", &T::data));
FEISHU_WIRE(BotAnswer, JsonField("bot", &T::bot));
FEISHU_WIRE(ChatData, JsonField("name", &T::name), JsonField("chat_mode", &T::chat_mode));
FEISHU_WIRE(ChatAnswer, JsonField("data", &T::data));
FEISHU_WIRE(MessageData, JsonField("message_id", &T::message_id));
FEISHU_WIRE(MessageAnswer, JsonField("data", &T::data));
FEISHU_WIRE(ChatItem, JsonField("chat_id", &T::chat_id), JsonField("name", &T::name),
            JsonField("description", &T::description), JsonField("chat_mode", &T::chat_mode),
            JsonField("owner_id", &T::owner_id));
FEISHU_WIRE(ChatPage, JsonField("items", &T::items), JsonField("has_more", &T::has_more),
            JsonField("page_token", &T::page_token));
FEISHU_WIRE(ChatPageAnswer, JsonField("data", &T::data));
FEISHU_WIRE(MemberItem, JsonField("member_id", &T::member_id), JsonField("name", &T::name),
            JsonField("tenant_key", &T::tenant_key));
FEISHU_WIRE(MemberPage, JsonField("items", &T::items), JsonField("has_more", &T::has_more),
            JsonField("page_token", &T::page_token));
FEISHU_WIRE(MemberPageAnswer, JsonField("data", &T::data));
FEISHU_WIRE(User, JsonField("name", &T::name), JsonField("en_name", &T::en_name));
FEISHU_WIRE(UserData, JsonField("user", &T::user));
FEISHU_WIRE(UserAnswer, JsonField("data", &T::data));
#undef FEISHU_WIRE

namespace molvek::channels::feishu {
namespace {

using namespace std::chrono_literals;
// Applied just to requests through the shared HTTP client; a client supplied in the options gets
// no timeout from here.
constexpr std::chrono::seconds kDefaultHttpTimeout{30};
constexpr std::string_view kJSONType = "application/json; charset=utf-8";
// Page limits bound the work of one listing call: with the largest page size of 100, five pages
// request at most 500 chats and ten pages at most 1000 members. What lies beyond is left out
// without an error.
constexpr int kMaxChatPages = 5;
constexpr int kMaxMemberPages = 10;
// Bounds of what the platform says about time: a token's life and a rate limit's wait.
constexpr std::chrono::seconds kMaxTokenLifetime{24 * 3600};
constexpr std::chrono::seconds kMaxRetryAfter{60};

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Collapses inner runs of whitespace as well as trimming, so "  Team   A " becomes "Team A".
std::string Words(std::string_view s) { return base::JoinStrings(base::Fields(s), " "); }

// One escaped path segment. "." and ".." are written as escapes too, so an id from a model or
// a peer never turns the request into another endpoint once the path is normalised.
std::string PathSegment(std::string_view id) {
  // Trimming comes before the dot comparisons, so " .. " is escaped just like "..".
  const std::string_view t = base::TrimSpace(id);
  if (t == ".") return "%2E";
  if (t == "..") return "%2E%2E";
  return base::PathEscape(t);
}

// An out-of-range size gets the default and not the nearest bound: 100 stays 100, but 0 and 500
// both become 50.
int ClampPageSize(int n) { return n >= 1 && n <= 100 ? n : 50; }

// A JSON object of string members in the given order.
std::string ObjectOf(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // Values are always written as JSON strings. Message content that is itself JSON therefore
  // arrives as an escaped string inside the object, not as a nested object.
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // A size of 1 means that only the opening brace has been written, so the first member gets no
    // comma.
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, k);
    out += ':';
    base::AppendJSONString(out, v);
  }
  out += '}';
  return out;
}

// True when the platform turned the token down, by HTTP status or by its own code. An error
// without an APIError detail, such as a failed connection, gives false and leaves the cached token
// alone.
bool IsTokenRefusal(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e != nullptr && (e->HTTPStatus == 401 || e->Code == 99991663);
}

// The "filename" parameter of a Content-Disposition value; empty when it does not parse.
std::string DispositionFileName(std::string_view value) {
  auto is_token = [](std::string_view s) { return base::IsHttpToken(s); };
  std::string_view rest = value;
  // Without a semicolon find gives npos, and substr(0, npos) takes the whole value as the
  // disposition type. A value of just "attachment" is thus well formed and yields an empty name.
  const std::size_t semi = rest.find(';');
  if (!is_token(base::TrimSpace(rest.substr(0, semi)))) return {};
  std::string found;
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  // Each turn consumes one key=value pair and the semicolon after it. For attachment; size=3;
  // filename="a b.pdf" the first turn reads size, the second sets found to a b.pdf. A trailing
  // semicolon is accepted because nothing but blank text is left.
  while (!base::TrimSpace(rest).empty()) {
    rest = base::TrimSpace(rest);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return {};
    const std::string key = base::ToLower(base::TrimSpace(rest.substr(0, eq)));
    if (!is_token(key)) return {};
    rest = base::TrimSpace(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      // Reads a quoted value from after the opening quote. A backslash is dropped and the
      // character after it taken literally, so an escaped quote does not end the value.
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val += rest[i];
      }
      // The closing quote was never found, so the whole header counts as malformed.
      if (i >= rest.size()) return {};
      rest = rest.substr(i + 1);
    } else {
      // An unquoted value has to be a single token, so filename=my file.txt fails on its space.
      // The semicolon stays in rest because the separator check below expects to find it there.
      const std::size_t end = rest.find(';');
      val = std::string(base::TrimSpace(rest.substr(0, end)));
      if (!is_token(val)) return {};
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // A repeated filename overwrites the earlier one. The extended form "filename*" is a different
    // key, so it is parsed and passed over.
    if (key == "filename") found = val;
    rest = base::TrimSpace(rest);
    if (!rest.empty()) {
      // Text straight after a value that is not a semicolon, as in filename="a"b, rejects the
      // header.
      if (rest.front() != ';') return {};
      rest.remove_prefix(1);
    }
  }
  return Trimmed(found);
}

}  // namespace

// Falls back to Feishu for everything that is not the Lark name in some letter case, including an
// empty string. A mistyped domain therefore gives no error.
Domain NormalizeDomain(std::string_view raw) {
  return base::EqualFold(base::TrimSpace(raw), kDomainLark) ? Domain(kDomainLark) : Domain(kDomainFeishu);
}

// Returns an empty string for a mode outside the three known ones, so callers can compare against
// exact lower-case names.
std::string normalizeChatMode(std::string_view raw) {
  std::string m = base::ToLower(base::TrimSpace(raw));
  return m == "p2p" || m == "group" || m == "topic" ? m : std::string();
}

std::string APIError::Error() const {
  if (Code != 0) return base::Sprintf("feishu %s failed (http=%d code=%d): %s", Operation, HTTPStatus, Code, Msg);
  return base::Sprintf("feishu %s failed (http=%d): %s", Operation, HTTPStatus, Msg);
}

// Builds the error in two forms at once: readable text, and the structured APIError attached as a
// detail for base::As to find. Code 0 stands for no platform code and is left out of the text.
base::Error NewAPIError(std::string operation, int status, std::int64_t code, std::string msg,
                        std::chrono::nanoseconds retry_after) {
  auto d = std::make_shared<APIError>();
  d->Operation = std::move(operation);
  d->HTTPStatus = status;
  d->Code = code;
  d->Msg = std::move(msg);
  d->RetryAfter = retry_after;
  // The text is rendered first because d is moved into the detail on the next line.
  std::string text = d->Error();
  return base::Error(std::move(text)).WithDetail(std::move(d));
}

// GetUserName relies on this to decide which failures to cache, so adding a code here also makes
// that failure stick for the lifetime of a cache entry.
bool IsPermissionDenied(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e != nullptr && (e->HTTPStatus == 403 || e->Code == 99991663 || e->Code == 99991668 || e->Code == 99991672);
}

// A true result guarantees that the error holds an APIError; PatchMessageWithBackoff dereferences
// it on that ground.
bool IsRateLimited(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e != nullptr && (e->HTTPStatus == 429 || e->Code == 230020 || e->Code == 230027 || e->Code == 99991400);
}

// Accepts a whole or a fractional number of seconds and gives zero for everything else, including
// the HTTP-date form. Zero tells PatchMessageWithBackoff to use its own delay. A value of "1.5"
// gives 1500 ms, and "90.5" is cut to the 60 s bound.
std::chrono::nanoseconds parseRetryAfter(std::string_view header) {
  const std::string_view v = base::TrimSpace(header);
  if (v.empty()) return {};
  long long n = 0;
  if (auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n); ec == std::errc() && end == v.data() + v.size()) {
    return n > 0 ? std::chrono::nanoseconds(base::PeerSeconds(n, 1s, kMaxRetryAfter)) : std::chrono::nanoseconds(0);
  }
  // Reached when the integer parse did not consume the whole text. The limit of 1e9 seconds keeps
  // f * 1e9 below 1e18, which fits in 64 bits; without it the cast could overflow before the cap
  // applies.
  double f = 0;
  if (auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f, std::chars_format::fixed);
      ec == std::errc() && end == v.data() + v.size() && std::isfinite(f) && f > 0 && f < 1e9) {
    return std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(static_cast<std::int64_t>(f * 1e9)),
                                              kMaxRetryAfter);
  }
  return {};
}

// A zero or negative wait returns success at once without looking at the context. Otherwise an
// interrupted sleep returns the context's error, with a generic one when the context holds none.
base::Status sleepWithContext(const base::Context& ctx, const base::Clock& clock, std::chrono::nanoseconds d) {
  if (d <= 0ns) return base::OkStatus();
  if (clock.Sleep(ctx, d)) return base::OkStatus();
  return base::Unexpected(ctx.Err().value_or(base::Error("context canceled")));
}

// Replaces unset options with defaults. Zero or a negative number of patch retries means 3, so
// retries cannot be switched off with 0. A supplied HTTP client is borrowed as a raw pointer and
// has to outlive this object.
APIClient::APIClient(const APIClientOptions& o)
    : appID_(Trimmed(o.AppID)),
      appSecret_(Trimmed(o.AppSecret)),
      http_(o.HTTPClient != nullptr ? o.HTTPClient : &base::SharedHttpClient()),
      defaultHttp_(o.HTTPClient == nullptr),
      patchInitialBackoff_(o.PatchInitialBackoff > 0ns ? o.PatchInitialBackoff : std::chrono::nanoseconds(1500ms)),
      patchMaxRetries_(o.PatchMaxRetries > 0 ? o.PatchMaxRetries : 3),
      clock_(o.Clock != nullptr ? *o.Clock : base::SystemClock()) {
  // Trailing slashes go because each request path starts with one. The domain setting matters only
  // when no base URL remains after this.
  std::string base = Trimmed(o.BaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = NormalizeDomain(o.Domain) == kDomainLark ? kLarkOpenBaseURL : kFeishuOpenBaseURL;
  baseURL_ = std::move(base);
  // The callback captures this, so the object has to stay at its address for as long as the
  // callback is used.
  sleepTimer_ = [this](const base::Context& ctx, std::chrono::nanoseconds d) { return sleepWithContext(ctx, clock_, d); };
}

std::shared_ptr<APIClient> NewAPIClient(const APIClientOptions& options) { return std::make_shared<APIClient>(options); }

// Makes one request and reports only transport and size failures; a 4xx or 5xx answer comes back
// as a normal Raw for the caller to judge. A null body sends no Content-Type, and an empty token
// sends no Authorization header.
base::Result<APIClient::Raw> APIClient::send(const base::Context& ctx, std::string_view method,
                                             const std::string& path_query, const std::string* body,
                                             std::string_view token, std::size_t limit,
                                             const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  base::HttpRequest req(std::string(method), baseURL_ + path_query, body != nullptr ? *body : std::string());
  if (body != nullptr) req.headers.Set("Content-Type", kJSONType);
  for (const auto& [k, v] : extra_headers) req.headers.Set(k, v);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
  if (defaultHttp_) req.options.timeout = kDefaultHttpTimeout;
  req.options.max_body_bytes = 0;
  auto stream = http_->Open(ctx, req);
  if (!stream) return base::Unexpected(stream.error());
  Raw raw;
  raw.status = (*stream)->status();
  raw.status_text = (*stream)->status_text();
  const base::HttpHeaders& h = (*stream)->headers();
  raw.retry_after = h.Get("Retry-After");
  raw.content_length = h.Get("Content-Length");
  raw.content_type = h.Get("Content-Type");
  raw.content_disposition = h.Get("Content-Disposition");
  if (limit > 0) {
    // Asks for one byte more than allowed, so a body of exactly the limit can be told from one
    // that is too long. With a limit of 0 the body is not read.
    MOLVEK_RETURN_IF_ERROR((*stream)->ReadAtMost(static_cast<std::size_t>(limit) + 1, raw.body));
    MOLVEK_RETURN_IF_ERROR(base::CheckBodyCap("feishu response", raw.body.size(), static_cast<std::size_t>(limit)));
  }
  return raw;
}

// Clears the cache only while it still holds the refused token. If another thread has already
// fetched a new one, a late refusal of the old token must not throw that away.
void APIClient::forgetToken(std::string_view token) {
  std::lock_guard lock(tokenMu_);
  if (!token.empty() && token_ == token) token_.clear();
}

base::Result<std::string> APIClient::TenantAccessToken(const base::Context& ctx) {
  // Held through the request as well, so callers that arrive during a refresh wait and then share
  // its token instead of each asking for one. A failed refresh stores nothing, and the next caller
  // tries again.
  std::lock_guard lock(tokenMu_);
  if (!token_.empty() && clock_.SteadyNow() < tokenExpiry_) return token_;
  const std::string body = ObjectOf({{"app_id", appID_}, {"app_secret", appSecret_}});
  MOLVEK_ASSIGN_OR_RETURN(Raw raw, send(ctx, "POST", "/open-apis/auth/v3/tenant_access_token/internal", &body, {},
                                        kMaxTokenResponseBytes));
  auto answer = base::FromMessageJSON<wire::TokenAnswer>(raw.body);
  if (!answer) return base::Unexpected(base::Errorf("feishu tenant_access_token decode: %w", answer.error()));
  std::string token = Trimmed(answer->tenant_access_token);
  // An answer with good status and code but a blank token is a failure too; otherwise an empty
  // string would be cached and returned as a token.
  if (raw.status >= 400 || answer->code != 0 || token.empty()) {
    return base::Unexpected(NewAPIError("tenant_access_token", raw.status, answer->code, answer->msg));
  }
  // A lifetime past a day is the platform's error or a hostile one: the token is asked again
  // after a day at most.
  std::chrono::seconds ttl(1800);
  // Takes 120 seconds off the stated life so the token is renewed before it expires: 7200 gives
  // 7080. A life of 1 to 120 seconds is used whole, since the subtraction would leave nothing, and
  // zero or a negative value gives the 1800 seconds set above.
  if (answer->expire > 120) {
    ttl = base::PeerSeconds(answer->expire - 120, 1s, kMaxTokenLifetime);
  } else if (answer->expire >= 1) {
    ttl = std::chrono::seconds(answer->expire);
  }
  token_ = token;
  tokenExpiry_ = clock_.SteadyNow() + ttl;
  return token;
}

// Authenticates with the app id and secret in the body, so it needs no tenant token. A blank URL
// counts as a failure even when code is 0, because the caller could not connect with it.
base::Result<WSEndpointConfig> APIClient::FetchWSEndpoint(const base::Context& ctx) {
  const std::string body = ObjectOf({{"AppID", appID_}, {"AppSecret", appSecret_}});
  MOLVEK_ASSIGN_OR_RETURN(Raw raw, send(ctx, "POST", "/callback/ws/endpoint", &body, {}, kMaxTokenResponseBytes,
                                        {{"locale", "zh"}}));
  auto answer = base::FromMessageJSON<wire::EndpointAnswer>(raw.body);
  if (!answer) return base::Unexpected(base::Errorf("feishu ws endpoint decode: %w", answer.error()));
  if (raw.status >= 400 || answer->code != 0 || base::TrimSpace(answer->data.URL).empty()) {
    return base::Unexpected(NewAPIError("ws_endpoint", raw.status, answer->code, answer->msg));
  }
  return answer->data;
}

// Returns the whole body, envelope included, once status and code both report success. A refused
// token is dropped but the request is not repeated: this call still fails, and the next one
// fetches a new token.
base::Result<std::string> APIClient::doAuthedJSON(const base::Context& ctx, std::string_view operation,
                                                  std::string_view method, const std::string& path_query,
                                                  const std::string* body) {
  MOLVEK_ASSIGN_OR_RETURN(std::string token, TenantAccessToken(ctx));
  MOLVEK_ASSIGN_OR_RETURN(Raw raw, send(ctx, method, path_query, body, token, kMaxJSONResponseBytes));
  const auto retry_after = parseRetryAfter(raw.retry_after);
  // The parse result is ignored on purpose here. An error page that is not JSON still fails
  // through its HTTP status, and an unreadable body with a good status is reported later by
  // DecodeAnswer.
  wire::Envelope env;
  (void)base::FromJSON(raw.body, env, base::MessageParseBound(raw.body.size()));
  if (raw.status >= 400 || env.code != 0) {
    base::Error err = NewAPIError(std::string(operation), raw.status, env.code, env.msg, retry_after);
    if (IsTokenRefusal(err)) forgetToken(token);
    return base::Unexpected(std::move(err));
  }
  return std::move(raw.body);
}

namespace {
template <class T>
base::Result<T> DecodeAnswer(std::string_view operation, const std::string& body) {
  // A blank body yields a value with all defaults and no error, so callers that need a field have
  // to check it themselves, as GetBotInfo does with the open id.
  T v{};
  if (base::TrimSpace(body).empty()) return v;
  if (auto st = base::FromJSON(body, v, base::MessageParseBound(body.size())); !st) {
    return base::Unexpected(base::Errorf("feishu %s decode: %w", operation, st.error()));
  }
  return v;
}
}  // namespace

base::Result<BotInfo> APIClient::GetBotInfo(const base::Context& ctx) {
  MOLVEK_ASSIGN_OR_RETURN(std::string body, doAuthedJSON(ctx, "get_bot_info", "GET", "/open-apis/bot/v3/info", nullptr));
  MOLVEK_ASSIGN_OR_RETURN(auto answer, DecodeAnswer<wire::BotAnswer>("get_bot_info", body));
  if (base::TrimSpace(answer.bot.OpenID).empty()) return base::Unexpected("feishu bot info missing bot.open_id");
  return answer.bot;
}

base::Result<ChatInfo> APIClient::GetChatInfo(const base::Context& ctx, std::string_view chat_id) {
  MOLVEK_ASSIGN_OR_RETURN(std::string body, doAuthedJSON(ctx, "get_chat_info", "GET",
                                                         "/open-apis/im/v1/chats/" + PathSegment(chat_id), nullptr));
  MOLVEK_ASSIGN_OR_RETURN(auto answer, DecodeAnswer<wire::ChatAnswer>("get_chat_info", body));
  return ChatInfo{.DisplayName = Words(answer.data.name), .ChatMode = normalizeChatMode(answer.data.chat_mode)};
}

// Validates the id type before anything is sent; blank means chat_id and letter case is ignored.
// The returned message id is passed on as decoded and is empty when the answer has none.
base::Result<std::string> APIClient::SendMessageWithReceiveIDType(const base::Context& ctx,
                                                                  std::string_view receive_id_type,
                                                                  std::string_view receive_id,
                                                                  std::string_view msg_type, std::string_view content) {
  std::string type = base::ToLower(base::TrimSpace(receive_id_type));
  if (type.empty()) type = "chat_id";
  if (type != "chat_id" && type != "open_id" && type != "user_id" && type != "union_id") {
    return base::Unexpected(base::Errorf("unsupported feishu receive_id_type: %q", receive_id_type));
  }
  const std::string body = ObjectOf({{"receive_id", base::TrimSpace(receive_id)},
                                     {"msg_type", base::TrimSpace(msg_type)},
                                     {"content", content}});
  MOLVEK_ASSIGN_OR_RETURN(std::string answer_body,
                          doAuthedJSON(ctx, "send_message", "POST",
                                       "/open-apis/im/v1/messages?receive_id_type=" + base::QueryEscape(type), &body));
  MOLVEK_ASSIGN_OR_RETURN(auto answer, DecodeAnswer<wire::MessageAnswer>("send_message", answer_body));
  return answer.data.message_id;
}

// Collects pages until the platform reports no more or the page limit is reached. An error on a
// later page fails the whole call and drops the chats already gathered.
base::Result<std::vector<ChatSummary>> APIClient::ListChats(const base::Context& ctx, int page_size) {
  std::vector<ChatSummary> out;
  std::string page_token;
  for (int page = 0; page < kMaxChatPages; ++page) {
    base::QueryValues q;
    q.Set("page_size", std::to_string(ClampPageSize(page_size)));
    // The token cannot be empty here: a second turn is reached only when the previous page gave a
    // non-blank one.
    if (page > 0) q.Set("page_token", page_token);
    q.Set("user_id_type", "open_id");
    MOLVEK_ASSIGN_OR_RETURN(std::string body,
                            doAuthedJSON(ctx, "list_chats", "GET", "/open-apis/im/v1/chats?" + q.Encode(), nullptr));
    MOLVEK_ASSIGN_OR_RETURN(auto answer, DecodeAnswer<wire::ChatPageAnswer>("list_chats", body));
    for (const auto& item : answer.data.items) {
      std::string id = Trimmed(item.chat_id);
      // An entry without an id could not be addressed later, so it is skipped.
      if (id.empty()) continue;
      out.push_back({.ChatID = std::move(id),
                     .Name = Words(item.name),
                     .Description = Trimmed(item.description),
                     .ChatMode = normalizeChatMode(item.chat_mode),
                     .OwnerID = Trimmed(item.owner_id)});
    }
    page_token = Trimmed(answer.data.page_token);
    if (!answer.data.has_more || page_token.empty()) break;
  }
  return out;
}

// Pages like ListChats, with its own page limit. The blank check comes first because an empty id
// would leave an empty segment in the path.
base::Result<std::vector<ChatMember>> APIClient::ListChatMembers(const base::Context& ctx, std::string_view chat_id,
                                                                 int page_size) {
  if (base::TrimSpace(chat_id).empty()) return base::Unexpected("chat_id is required");
  std::vector<ChatMember> out;
  std::string page_token;
  for (int page = 0; page < kMaxMemberPages; ++page) {
    base::QueryValues q;
    q.Set("member_id_type", "open_id");
    q.Set("page_size", std::to_string(ClampPageSize(page_size)));
    if (page > 0) q.Set("page_token", page_token);
    MOLVEK_ASSIGN_OR_RETURN(
        std::string body,
        doAuthedJSON(ctx, "list_chat_members", "GET",
                     "/open-apis/im/v1/chats/" + PathSegment(chat_id) + "/members?" + q.Encode(), nullptr));
    MOLVEK_ASSIGN_OR_RETURN(auto answer, DecodeAnswer<wire::MemberPageAnswer>("list_chat_members", body));
    for (const auto& item : answer.data.items) {
      std::string id = Trimmed(item.member_id);
      if (id.empty()) continue;
      out.push_back({.OpenID = std::move(id), .Name = Trimmed(item.name), .TenantKey = Trimmed(item.tenant_key)});
    }
    page_token = Trimmed(answer.data.page_token);
    if (!answer.data.has_more || page_token.empty()) break;
  }
  return out;
}

// Answers from the cache while an entry is fresh, and caches permission denials as well as names
// so that a missing permission does not cost a request per lookup. Other failures are not cached.
// Two threads that miss together both ask the platform, and the later answer replaces the earlier.
base::Result<std::string> APIClient::GetUserName(const base::Context& ctx, std::string_view raw_open_id) {
  const std::string open_id = Trimmed(raw_open_id);
  if (open_id.empty()) return base::Unexpected("open_id is required");
  {
    // A shared lock lets readers proceed together; its scope ends before the request, so a slow
    // answer does not block other lookups.
    std::shared_lock lock(userMu_);
    auto it = userNameCache_.find(open_id);
    if (it != userNameCache_.end() && clock_.SteadyNow() < it->second.expiresAt) {
      // Rebuilds the denial with a fixed status and code, which need not match the ones first
      // received. IsPermissionDenied still holds for it.
      if (it->second.denied) return base::Unexpected(NewAPIError("get_user_name", 403, 99991672, it->second.errMsg));
      return it->second.name;
    }
  }
  auto body = doAuthedJSON(ctx, "get_user_name", "GET",
                           "/open-apis/contact/v3/users/" + PathSegment(open_id) + "?user_id_type=open_id", nullptr);
  if (!body) {
    if (IsPermissionDenied(body.error())) {
      // Not null, because IsPermissionDenied has just found the same detail. The pointer refers
      // into body's error, which lives until the return below has used it.
      const APIError* e = base::As<APIError>(body.error());
      std::unique_lock lock(userMu_);
      userNameCache_[open_id] = {.denied = true,
                                 .errMsg = std::string(kContactPermissionMessage),
                                 .expiresAt = clock_.SteadyNow() + kUserNameTTL};
      return base::Unexpected(
          NewAPIError("get_user_name", e->HTTPStatus, e->Code, std::string(kContactPermissionMessage)));
    }
    return base::Unexpected(body.error());
  }
  MOLVEK_ASSIGN_OR_RETURN(auto answer, DecodeAnswer<wire::UserAnswer>("get_user_name", *body));
  // If both names are blank the empty result is cached and returned as a success, so callers have
  // to handle an empty name.
  std::string name = Trimmed(answer.data.user.name);
  if (name.empty()) name = Trimmed(answer.data.user.en_name);
  std::unique_lock lock(userMu_);
  userNameCache_[open_id] = {.name = name, .expiresAt = clock_.SteadyNow() + kUserNameTTL};
  return name;
}

base::Result<std::string> APIClient::ReplyMessage(const base::Context& ctx, std::string_view message_id,
                                                  std::string_view msg_type, std::string_view content) {
  const std::string body = ObjectOf({{"msg_type", base::TrimSpace(msg_type)}, {"content", content}});
  MOLVEK_ASSIGN_OR_RETURN(std::string answer_body,
                          doAuthedJSON(ctx, "reply_message", "POST",
                                       "/open-apis/im/v1/messages/" + PathSegment(message_id) + "/reply", &body));
  MOLVEK_ASSIGN_OR_RETURN(auto answer, DecodeAnswer<wire::MessageAnswer>("reply_message", answer_body));
  return answer.data.message_id;
}

// The answer carries nothing the caller needs: doAuthedJSON has already judged status and code, so
// its body is dropped undecoded.
base::Status APIClient::PatchMessage(const base::Context& ctx, std::string_view message_id, std::string_view content) {
  const std::string body = ObjectOf({{"content", content}});
  MOLVEK_ASSIGN_OR_RETURN(std::string answer_body,
                          doAuthedJSON(ctx, "patch_message", "PATCH",
                                       "/open-apis/im/v1/messages/" + PathSegment(message_id), &body));
  (void)answer_body;
  return base::OkStatus();
}

base::Status APIClient::PatchMessageWithBackoff(const base::Context& ctx, std::string_view message_id,
                                                std::string_view content) {
  // k counts the retries already made, so a limit of 3 allows four attempts. Errors other than a
  // rate limit return at once, and the last rate-limit error is returned when the retries run out.
  for (int k = 0;; ++k) {
    auto st = PatchMessage(ctx, message_id, content);
    if (st) return st;
    if (!IsRateLimited(st.error()) || k >= patchMaxRetries_) return st;
    // The platform's own wait takes precedence. Without one the delay doubles: from 1500 ms the
    // waits are 1.5 s, 3 s and 6 s. If the context ends during a wait, its error is returned in
    // place of the rate-limit error.
    std::chrono::nanoseconds wait = base::As<APIError>(st.error())->RetryAfter;
    if (wait <= 0ns) wait = patchInitialBackoff_ * (std::int64_t{1} << k);
    MOLVEK_RETURN_IF_ERROR(sleepTimer_(ctx, wait));
  }
}

// Opens the stream itself instead of using send, so that the status and the declared length are
// judged before any of the body is read. A limit of zero or less means the default limit.
base::Result<ResourceDownload> APIClient::GetMessageResource(const base::Context& ctx, std::string_view message_id,
                                                             std::string_view file_key, std::string_view resource_type,
                                                             std::int64_t limit) {
  MOLVEK_ASSIGN_OR_RETURN(std::string token, TenantAccessToken(ctx));
  if (limit <= 0) limit = kDefaultResourceLimit;
  base::QueryValues q;
  q.Set("type", base::TrimSpace(resource_type));
  const std::string path = "/open-apis/im/v1/messages/" + PathSegment(message_id) + "/resources/" +
                           PathSegment(file_key) + "?" + q.Encode();
  base::HttpRequest req("GET", baseURL_ + path);
  req.headers.Set("Authorization", "Bearer " + token);
  if (defaultHttp_) req.options.timeout = kDefaultHttpTimeout;
  req.options.max_body_bytes = 0;
  auto stream = http_->Open(ctx, req);
  if (!stream) return base::Unexpected(stream.error());
  const int status = (*stream)->status();
  if (status < 200 || status > 299) {
    // The error body is not read on this path, so the platform code is 0 and the HTTP status text
    // serves as the message. That leaves status 401 as the one sign of a refused token.
    base::Error err = NewAPIError("get_message_resource", status, 0, (*stream)->status_text());
    if (status == 401) forgetToken(token);
    return base::Unexpected(std::move(err));
  }
  const base::HttpHeaders& h = (*stream)->headers();
  const std::string_view declared = base::TrimSpace(h.Get("Content-Length"));
  long long n = 0;
  // Refuses an oversized download early when the declared length is a plain number above the
  // limit. A missing or unreadable length is no error, since the bounded read below enforces the
  // limit anyway.
  if (auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
      !declared.empty() && ec == std::errc() && end == declared.data() + declared.size() && n > limit) {
    return base::Unexpected(base::Errorf("feishu resource exceeds limit: %d > %d bytes", n, limit));
  }
  ResourceDownload out;
  // One extra byte shows whether the body goes past the limit: with a limit of 10, reading 11
  // bytes means too long, and the download is refused instead of being returned cut short.
  MOLVEK_RETURN_IF_ERROR((*stream)->ReadAtMost(static_cast<std::size_t>(limit) + 1, out.Bytes));
  if (static_cast<std::int64_t>(out.Bytes.size()) > limit) {
    return base::Unexpected(base::Errorf("feishu resource exceeds limit: > %d bytes", limit));
  }
  out.FileName = DispositionFileName(h.Get("Content-Disposition"));
  const std::string_view type = h.Get("Content-Type");
  // Drops parameters after the first semicolon, so "text/plain; charset=utf-8" becomes
  // "text/plain". A missing header leaves the type empty.
  out.ContentType = Trimmed(type.substr(0, type.find(';')));
  return out;
}

}  // namespace molvek::channels::feishu
