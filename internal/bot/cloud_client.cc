/*
 * Calls the cloud bot-service over HTTP with JSON bodies and cleans local bot data meant for it.
 * Each endpoint method encodes its request, if it has one, passes it through doJSON and hands the
 * result to decodeReply, so tokens, the single retry after a 401 and error building sit in one
 * place. Service and transport failures carry a cloudAPIError or cloudNetworkError detail, which
 * the classifiers and mapCloudError read to choose a sentinel. The sanitizers at the end drop
 * doubtful values silently; the request methods send what they are given, so cleaning comes before
 * the call.
 */
#include "internal/bot/cloud_client.h"

#include <array>
#include <utility>

#include "internal/auth/scope.h"
#include "internal/base/format.h"
#include "internal/base/secret_forms.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/bot/errors.h"

namespace molvek::bot {

namespace {

// Cuts only a raw body that stands in for a missing error message; a message from the decoded
// envelope keeps its length.
constexpr std::size_t kMaxAPIMessageBytes = 240;
constexpr std::size_t kMaxCapabilityEntries = 256;
constexpr std::size_t kMaxCapabilityRunes = 256;
constexpr std::size_t kMaxShortIDBytes = 128;

// Cancellation and an expired deadline come from the caller. They are told apart so that they are
// not wrapped as network errors, which would count as transient.
bool isContextError(const base::Error& e) {
  return base::Is(e, base::ErrCanceled()) || base::Is(e, base::ErrDeadlineExceeded());
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Request paths begin with a slash, so "base/api//" has to become "base/api" before they are
// joined.
std::string normalizedBaseURL(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Takes the result of doJSON whole, so its error passes through unchanged. A blank body gives a
// default T instead of a failure; a body that does not decode is a network error and so counts as
// transient.
template <class T>
base::Result<T> decodeReply(const base::Result<std::string>& body) {
  if (!body) return base::Unexpected(body.error());
  T out{};
  if (base::TrimSpace(*body).empty()) return out;
  if (auto st = base::FromJSON(*body, out, base::MessageParseBound(body->size())); !st) {
    return base::Unexpected(makeCloudNetworkError(base::Errorf("decode cloud bot-service response: %w", st.error())));
  }
  return out;
}

template <class T>
base::Result<std::string> encode(const T& req) {
  auto text = base::ToJSON(req);
  // Only the sentinel is wrapped and the encoder's error is added as text, so a failed encoding
  // reads as invalid input. Nothing has been sent at that point.
  if (!text)
    return base::Unexpected(base::Errorf("%w: marshal cloud bot request: %v", ErrInvalidInput(), text.error()));
  return text;
}

}  // namespace

// ---- errors ----

base::Error makeCloudAPIError(int status, std::string code, std::string message, std::optional<cloudBotDTO> bot,
                              std::string path) {
  // The text is built before code and message are moved into the detail. Status 409 with code "X"
  // and message "busy" gives "cloud bot-service 409 (X): busy"; a code without a message shows
  // only in the detail.
  std::string text;
  if (!message.empty() && !code.empty()) {
    text = base::Sprintf("cloud bot-service %d (%s): %s", status, code, message);
  } else if (!message.empty()) {
    text = base::Sprintf("cloud bot-service %d: %s", status, message);
  } else {
    text = base::Sprintf("cloud bot-service HTTP %d", status);
  }
  auto d = std::make_shared<cloudAPIError>();
  d->Status = status;
  d->Code = std::move(code);
  d->Message = std::move(message);
  d->Bot = std::move(bot);
  d->Path = std::move(path);
  return base::Error(std::move(text)).WithDetail(std::move(d));
}

// The class lies in the detail, not in the text: a given cause keeps its own wording and stays
// attached as the cause.
base::Error makeCloudNetworkError(std::optional<base::Error> cause) {
  auto d = std::make_shared<cloudNetworkError>();
  if (!cause) return base::Error("cloud bot-service unreachable").WithDetail(std::move(d));
  return base::Error(cause->Message()).WithCause(*cause).WithDetail(std::move(d));
}

bool isCloudTransientError(const std::optional<base::Error>& err) {
  if (!err) return false;
  // This covers more than a lost connection: undecodable or oversized replies and a refused base
  // URL carry the same detail.
  if (base::As<cloudNetworkError>(*err) != nullptr) return true;
  const auto* api = base::As<cloudAPIError>(*err);
  // Of the statuses only 502, 503 and 504 count; a plain 500 does not.
  return api != nullptr && (api->Status == 502 || api->Status == 503 || api->Status == 504);
}

bool isCloudUnsupportedError(const std::optional<base::Error>& err) {
  if (!err) return false;
  const auto* api = base::As<cloudAPIError>(*err);
  if (api == nullptr) return false;
  if (api->Status == 501) return true;
  if (api->Status != 404) return false;
  // The two fixed paths name no bot, so a 404 there means the endpoint is absent, whatever the
  // code. On a path with an id, BOT_NOT_FOUND means that the bot is missing, and another or empty
  // code that the route is.
  return api->Path == "/v1/bots" || api->Path == "/v1/bots/migrate" || api->Code != "BOT_NOT_FOUND";
}

// The order decides the result. Context errors leave untouched, and transient ones are taken
// before the status switch. The cause goes into the new error as text, so isCloudTransientError
// and isCloudUnsupportedError have to see the error before it is mapped.
std::optional<base::Error> mapCloudError(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  if (isContextError(*err)) return err;
  if (base::Is(*err, ErrCloudUnauthenticated())) return ErrCloudUnauthenticated();
  if (isCloudTransientError(err)) return base::Errorf("%w: %v", ErrCloudUnavailable(), *err);
  if (const auto* api = base::As<cloudAPIError>(*err)) {
    std::string msg = trimmed(api->Message);
    if (msg.empty()) msg = err->Message();
    // The default for statuses without a case, such as 429 or 500.
    const base::Error* kind = &ErrCloudUnavailable();
    switch (api->Status) {
      case 400:
      case 413:
        kind = &ErrInvalidInput();
        break;
      case 401:
        kind = &ErrCloudUnauthenticated();
        break;
      case 403:
        kind = &ErrPermissionDenied();
        break;
      case 404:
        kind = &ErrNotFound();
        break;
      case 409:
        // One conflict has its own meaning: the code PRIMARY_BOT_PROTECTED marks the refused
        // deletion of the primary bot.
        kind = api->Code == "PRIMARY_BOT_PROTECTED" ? &ErrPrimaryDeleteProtected() : &ErrConflict();
        break;
      default:
        break;
    }
    return base::Errorf("%w: %s", *kind, msg);
  }
  return base::Errorf("%w: %v", ErrCloudUnavailable(), *err);
}

// ---- the client ----

cloudClient newCloudClient(std::shared_ptr<CloudAuthProvider> auth, base::HttpClient* http) {
  cloudClient c;
  c.auth = std::move(auth);
  // The pointer is stored without ownership, so the HTTP client must outlive this object. Null is
  // accepted here and answered by doJSON with ErrCloudUnauthenticated.
  c.httpClient = http;
  return c;
}

// Works byte by byte, so "a/b" becomes "a%2Fb" and cannot add a path segment, and a two-byte
// letter becomes two escapes.
std::string escapeCloudPathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  // The unsigned type matters: as a negative char, a byte above 127 would give a negative index
  // into kHex after the shift.
  for (unsigned char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Reduces the provider's failures to three kinds: not signed in, the caller's context, and network
// for the rest, which makes those transient.
base::Result<CloudAuthSnapshot> cloudClient::token(const base::Context& ctx, bool force) const {
  auto snap = auth->EnsureValidToken(ctx, force);
  if (!snap) {
    if (base::Is(snap.error(), ErrCloudUnauthenticated())) return base::Unexpected(ErrCloudUnauthenticated());
    if (isContextError(snap.error())) return base::Unexpected(snap.error());
    return base::Unexpected(makeCloudNetworkError(snap.error()));
  }
  // A snapshot can arrive without an error and still be unusable. Refusing blank fields here lets
  // execOnce count on a base URL and a token.
  if (!snap->Authenticated || base::TrimSpace(snap->BaseURL).empty() || base::TrimSpace(snap->AccessToken).empty()) {
    return base::Unexpected(ErrCloudUnauthenticated());
  }
  return snap;
}

// A named empty body: a temporary one trips a false maybe-uninitialized warning of GCC 12.
const std::optional<std::string> kNoBody;

base::Result<std::string> cloudClient::doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                              const std::optional<std::string>& body) const {
  // A client without its HTTP client or auth provider behaves as one that is not signed in.
  if (httpClient == nullptr || !auth) return base::Unexpected(ErrCloudUnauthenticated());
  if (auto e = ctx.Err()) return base::Unexpected(*e);
  MOLVEK_ASSIGN_OR_RETURN(CloudAuthSnapshot snap, token(ctx, false));
  MOLVEK_ASSIGN_OR_RETURN(exchange ex, execOnce(ctx, snap, method, path, body));
  // One forced refresh and one repeat with the same method and body. A second 401 is not retried;
  // it becomes an API error, which mapCloudError turns into ErrCloudUnauthenticated.
  if (ex.status == 401) {
    MOLVEK_ASSIGN_OR_RETURN(snap, token(ctx, true));
    MOLVEK_ASSIGN_OR_RETURN(ex, execOnce(ctx, snap, method, path, body));
  }
  if (ex.status >= 400) {
    cloudErrorEnvelope env;
    (void)base::FromJSON(ex.body, env, base::MessageParseBound(ex.body.size()));  // whatever decoded is used
    std::string msg = trimmed(env.error);
    // Without an envelope message the body itself serves, such as a proxy's plain text page, cut
    // to 240 bytes.
    if (msg.empty()) {
      msg = trimmed(ex.body);
      if (msg.size() > kMaxAPIMessageBytes) msg.resize(kMaxAPIMessageBytes);
    }
    // The path goes along because isCloudUnsupportedError needs it to read a 404.
    return base::Unexpected(
        makeCloudAPIError(ex.status, trimmed(env.code), std::move(msg), std::move(env.bot), std::string(path)));
  }
  return std::move(ex.body);
}

// Performs one exchange and reports an HTTP error status as a normal result, so that doJSON can
// decide about the retry.
base::Result<cloudClient::exchange> cloudClient::execOnce(const base::Context& ctx, const CloudAuthSnapshot& snap,
                                                          std::string_view method, std::string_view path,
                                                          const std::optional<std::string>& body) const {
  const std::string base_url = normalizedBaseURL(snap.BaseURL);
  // A bearer token never travels in the clear beyond this machine.
  if (!auth::IsSecureGatewayURL(base_url)) {
    return base::Unexpected(makeCloudNetworkError(base::Error("gateway base URL must use https")));
  }
  const std::string url = base_url + std::string(path);
  if (auto st = base::ParseRequestURL(url); !st) return base::Unexpected(makeCloudNetworkError(st.error()));
  base::HttpRequest req(std::string(method), url, body.value_or(std::string()));
  req.options.timeout = timeout;
  req.options.max_body_bytes = 0;  // bounded below, so the limit's own error is ours
  req.headers.Set("Authorization", "Bearer " + trimmed(snap.AccessToken));
  req.headers.Set("Accept", "application/json");
  if (auto tenant = trimmed(snap.TenantID); !tenant.empty()) req.headers.Set("X-Tenant-Id", tenant);
  // An absent body is sent as an empty one without a content type.
  if (body) req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "");
  auto stream = httpClient->Open(ctx, req);
  if (!stream) {
    // The context's error is returned only if this context has really ended. A timeout inside the
    // HTTP layer, with the context still live, is a network error instead.
    if (isContextError(stream.error()) && ctx.Err()) return base::Unexpected(*ctx.Err());
    return base::Unexpected(makeCloudNetworkError(stream.error()));
  }
  exchange ex;
  ex.status = (*stream)->status();
  // Reads one byte past the limit: a body of exactly the limit passes, while a longer one shows
  // itself by that extra byte instead of being cut unnoticed.
  auto st = (*stream)->ReadAtMost(kCloudMaxResponseBytes + 1, ex.body);
  (*stream)->Close();
  if (!st) {
    if (isContextError(st.error()) && ctx.Err()) return base::Unexpected(*ctx.Err());
    return base::Unexpected(makeCloudNetworkError(st.error()));
  }
  if (ex.body.size() > kCloudMaxResponseBytes) {
    return base::Unexpected(makeCloudNetworkError(base::Errorf("cloud bot-service response exceeds %d bytes",
                                                               static_cast<std::int64_t>(kCloudMaxResponseBytes))));
  }
  return ex;
}

base::Result<cloudListResponse> cloudClient::listBots(const base::Context& ctx) const {
  return decodeReply<cloudListResponse>(doJSON(ctx, "GET", "/v1/bots", kNoBody));
}

base::Result<cloudBotDTO> cloudClient::getBot(const base::Context& ctx, std::string_view id) const {
  auto r = decodeReply<cloudGetResponse>(doJSON(ctx, "GET", "/v1/bots/" + escapeCloudPathSegment(id), kNoBody));
  // Unwraps the reply envelope. A blank reply yields a default bot, not an error, because
  // decodeReply accepts it.
  if (!r) return base::Unexpected(r.error());
  return std::move(r->bot);
}

base::Result<cloudMutateResponse> cloudClient::createBot(const base::Context& ctx,
                                                         const cloudCreateBotRequest& req) const {
  // Encoding comes first, so a request that cannot be encoded fails before a token is asked for.
  MOLVEK_ASSIGN_OR_RETURN(std::string body, encode(req));
  return decodeReply<cloudMutateResponse>(doJSON(ctx, "POST", "/v1/bots", body));
}

base::Result<cloudMutateResponse> cloudClient::updateBot(const base::Context& ctx, std::string_view id,
                                                         const cloudUpdateBotRequest& req) const {
  MOLVEK_ASSIGN_OR_RETURN(std::string body, encode(req));
  return decodeReply<cloudMutateResponse>(doJSON(ctx, "PATCH", "/v1/bots/" + escapeCloudPathSegment(id), body));
}

base::Result<cloudDeleteResponse> cloudClient::deleteBot(const base::Context& ctx, std::string_view id) const {
  return decodeReply<cloudDeleteResponse>(
      doJSON(ctx, "DELETE", "/v1/bots/" + escapeCloudPathSegment(id), kNoBody));
}

base::Result<cloudBotMemoryDTO> cloudClient::getMemory(const base::Context& ctx, std::string_view id) const {
  return decodeReply<cloudBotMemoryDTO>(
      doJSON(ctx, "GET", "/v1/bots/" + escapeCloudPathSegment(id) + "/memory", kNoBody));
}

base::Result<cloudBotMemoryDTO> cloudClient::putMemory(const base::Context& ctx, std::string_view id,
                                                       const cloudUpdateMemoryRequest& req) const {
  MOLVEK_ASSIGN_OR_RETURN(std::string body, encode(req));
  return decodeReply<cloudBotMemoryDTO>(doJSON(ctx, "PUT", "/v1/bots/" + escapeCloudPathSegment(id) + "/memory", body));
}

base::Result<cloudMigrateResponse> cloudClient::migrateBots(const base::Context& ctx,
                                                            const std::vector<cloudCreateBotRequest>& items) const {
  // The items are copied into the request and go out in a single POST; an empty list is sent as
  // well.
  cloudMigrateRequest req{.bots = items};
  MOLVEK_ASSIGN_OR_RETURN(std::string body, encode(req));
  return decodeReply<cloudMigrateResponse>(doJSON(ctx, "POST", "/v1/bots/migrate", body));
}

// ---- cleaning what goes to the cloud ----

bool looksLikeLocalPathForCloud(std::string_view v) {
  if (v.starts_with('/') || v.starts_with("~/")) return true;
  // Either mark counts anywhere in the value, so "a..b" is refused, while a relative "a/b" passes.
  if (v.find("..") != std::string_view::npos || v.find('\\') != std::string_view::npos) return true;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A drive letter needs the separator behind it: "C:/x" is a path, "a:b" is not.
  return v.size() >= 3 && letter(v[0]) && v[1] == ':' && (v[2] == '/' || v[2] == '\\');
}

// A secret of the one table, or a name that begins as a token or key does, which a capability's
// name never does, even one too short to be a token.
bool looksLikeSecretForCloud(std::string_view v) {
  if (base::HoldsSecret(v)) return true;
  static constexpr std::array<std::string_view, 9> kPrefixes = {"sk-",  "xoxb-", "xapp-",       "xoxp-",  "ghp_",
                                                                "gho_", "cli_",  "-----begin ", "bearer "};
  // The prefixes are in lower case, so folding the value lets "Bearer x" and "SK-1" match too.
  const std::string lower = base::ToLower(v);
  for (auto p : kPrefixes) {
    if (std::string_view(lower).starts_with(p)) return true;
  }
  // Assignments are searched in the whole value, prefixes only at its start: "x api_key=1" is
  // caught here, while "my-sk-tool" matches neither list.
  for (std::string_view s : {"app_secret=", "bot_token=", "api_key="}) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> sanitizeCloudCapabilitySlice(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    // The limit counts kept entries, so refused and repeated ones use up no room.
    if (out.size() >= kMaxCapabilityEntries) break;
    std::string v = trimmed(raw);
    // A name that is too long is dropped, not cut, since a shortened one would name something
    // else. Length is in code points, so 256 multi-byte letters still fit.
    if (v.empty() || base::RuneCount(v) > kMaxCapabilityRunes) continue;
    if (looksLikeLocalPathForCloud(v) || looksLikeSecretForCloud(v)) continue;
    // Compares against the kept entries, at most 255 here, which preserves the order of first
    // appearance.
    bool seen = false;
    for (const auto& k : out) seen = seen || k == v;
    if (!seen) out.push_back(std::move(v));
  }
  return out;
}

cloudCapabilities sanitizeCapabilitiesForCloud(const Capabilities& caps) {
  return cloudCapabilities{
      .plugins = sanitizeCloudCapabilitySlice(caps.Plugins),
      .skills = sanitizeCloudCapabilitySlice(caps.Skills),
      .only_tools = sanitizeCloudCapabilitySlice(caps.OnlyTools),
      .disable_tools = sanitizeCloudCapabilitySlice(caps.DisableTools),
      .mcp = sanitizeCloudCapabilitySlice(caps.MCP),
  };
}

// An empty result means that the id cannot be sent, so callers have to treat it as absent.
std::string sanitizeShortIDForCloud(std::string_view id) {
  std::string v = trimmed(id);
  if (v.empty() || v.size() > kMaxShortIDBytes) return {};
  // The length 5 is needed because the set holds a NUL; without it the set would end after the
  // line feed and slashes would pass.
  if (v.find_first_of(std::string_view("\r\n\0/\\", 5)) != std::string::npos) return {};
  if (v.find("..") != std::string::npos) return {};
  return v;
}

std::optional<cloudAvatar> toCloudAvatar(const std::optional<BotAvatar>& avatar) {
  if (!avatar) return std::nullopt;
  cloudAvatar a{.shape = trimmed(avatar->Shape), .palette = trimmed(avatar->Palette)};
  // Two blank fields count as no avatar; if just one is set, the other goes out empty.
  if (a.shape.empty() && a.palette.empty()) return std::nullopt;
  return a;
}

}  // namespace molvek::bot
