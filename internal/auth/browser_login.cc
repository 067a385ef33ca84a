// The browser sign-in: a random state, the website's login address, a loopback callback
// server that takes the hand-off code once, and the redemption of that code at the gateway.
#include <openssl/crypto.h>

#include <boost/url/parse.hpp>

#include <atomic>
#include <mutex>

#include "internal/auth/manager.h"
#include "internal/base/file.h"
#include "internal/base/http_common.h"
#include "internal/base/http_server.h"
#include "internal/base/ids.h"
#include "internal/base/loopback_callback.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/vault/seal.h"
#include "internal/vault/write.h"

namespace molvek::auth {
namespace {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// 900000 ms is 15 minutes. A record exactly that old still counts; one millisecond more and
// readPendingState drops it.
constexpr std::int64_t kPendingMaxAgeMs = 900000;
constexpr auto kRedeemDeadline = std::chrono::seconds(15);

struct pendingBrowserLoginRecord {
  std::string state;
  std::int64_t createdAt = 0;
};

}  // namespace
}  // namespace molvek::auth

template <>
struct molvek::base::JsonFields<molvek::auth::pendingBrowserLoginRecord> {
  using T = molvek::auth::pendingBrowserLoginRecord;
  static constexpr std::string_view kName = "pendingBrowserLoginRecord";
  static constexpr auto kFields = std::make_tuple(JsonField("state", &T::state), JsonField("createdAt", &T::createdAt));
};

namespace molvek::auth {

// One start's callback server. Closed at most once; takes at most one accepted callback, so a
// replayed or second redirect cannot redeem again.
class loopbackLoginServer {
 public:
  // login_epoch_ as it stood when this server's start began. The handler compares the two, so a
  // later start or a cancel turns its callbacks away even before the listener is down.
  std::uint64_t epoch = 0;
  std::string callbackURL;
  std::uint16_t port = 0;
  std::unique_ptr<base::HttpServer> server;
  // Set by the first callback whose state matches, before the code is redeemed, and not reset, so
  // a failed redemption needs a new start.
  std::atomic<bool> consumed{false};

  void close() {
    // Several paths may close the same server. call_once makes later callers wait for the first
    // and then do nothing. The two seconds are the deadline given to the shutdown.
    std::call_once(close_once_, [&] {
      if (!server) return;
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
      (void)server->Shutdown(ctx);
      cancel();
    });
  }

 private:
  std::once_flag close_once_;
};

namespace {

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a state was right. It needs equal lengths, hence the size test first.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One fixed answer page. The views must point at literals, and writePage inserts the text
// unescaped, so nothing from a request may go in here.
struct page {
  int status;
  std::string_view title;
  std::string_view message;
};
constexpr page kPageMethod{405, "Unsupported request", "Return to the desktop app and try login again."};
constexpr page kPageForbidden{403, "Unsupported request", "Return to the desktop app and try login again."};
constexpr page kPagePath{404, "Unknown path", "Return to the desktop app and try login again."};
constexpr page kPageNoCode{400, "Missing login code", "Return to the desktop app and start login again."};
constexpr page kPageCancelled{409, "Login cancelled",
                              "This sign-in attempt is no longer active. Return to the desktop app to start again."};
constexpr page kPageAccepted{200, "Returning to Calvenor",
                             "You can close this tab once the desktop app finishes signing in."};
constexpr page kPageBadState{400, "Invalid login state", "Return to the desktop app and try login again."};
constexpr page kPageFailed{400, "Sign-in failed",
                           "The sign-in could not be completed. Return to the desktop app and start login again."};

void writePage(base::ResponseWriter& w, const page& p) {
  // Headers must be set before WriteHeader. The page's address carries the hand-off code, so the
  // answer is kept out of caches and sends no referrer.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.WriteHeader(p.status);
  std::string html;
  html.reserve(1024);
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  html += p.title;
  html += "</title>\n<style>\n"
          "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
          "background:#111418;color:#e6e8eb;font-family:system-ui,-apple-system,sans-serif}\n"
          ".card{max-width:28rem;padding:2rem 2.5rem;border-radius:12px;background:#1c2128;"
          "box-shadow:0 8px 24px rgba(0,0,0,.4);text-align:center}\n"
          "h1{font-size:1.4rem;margin:0 0 .75rem}p{margin:0;line-height:1.5;color:#b4bac2}\n"
          "</style>\n</head>\n<body>\n<div class=\"card\">\n<h1>";
  html += p.title;
  html += "</h1>\n<p>";
  html += p.message;
  html += "</p>\n</div>\n</body>\n</html>\n";
  (void)w.Write(html);
}

// A browser reaches the callback by a top-level navigation; a script or a sub-resource of some
// web page (fetch, image, frame), or a request under another host name, is not the sign-in.
bool isForeignRequest(const base::ServerRequest& r, std::uint16_t port) {
  return base::IsForeignCallbackRequest(r.Headers(), r.Host(), port);
}

// Gives URL-safe Base64 without padding, so the state needs no escaping in a query. 32 random
// bytes encode to 44 characters ending in one '=', so 43 remain.
std::string base64URLNoPad(std::string_view bytes) {
  std::string s = vault::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

constexpr std::string_view kLocales[] = {"en", "zh-CN", "zh-HK", "pt", "es"};

// Tries an exact, case-sensitive match, then the language before the first hyphen. "zh-HK" matches
// itself, "zh-TW" becomes "zh-CN", "pt-BR" becomes "pt", and "fr" or blank input becomes "en".
std::string pageLocale(std::string_view raw) {
  const std::string_view l = base::TrimSpace(raw);
  if (l.empty()) return "en";
  for (auto s : kLocales) {
    if (l == s) return std::string(s);
  }
  const std::string_view lang = l.substr(0, l.find('-'));
  if (lang == "zh") return "zh-CN";
  for (auto s : kLocales) {
    if (lang == s) return std::string(s);
  }
  return "en";
}

std::string stripQuotes(std::string_view raw) {
  std::string_view s = base::TrimSpace(raw);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(base::TrimSpace(s));
}

}  // namespace

// Accepts a full URL, a relative reference with a query, or a bare query string containing code=.
// Anything else, such as a plain code, leaves ok false, and RedeemBrowserLogin then uses the text
// itself as the code. ok says only that the form was recognised: /cb?state=s gives ok with an
// empty code.
ParsedBrowserCallback ParseBrowserLoginCallback(std::string_view raw) {
  const std::string text = stripQuotes(raw);
  ParsedBrowserCallback out;
  if (text.empty()) return out;
  base::QueryValues q;
  if (text.find("://") != std::string::npos) {
    auto u = boost::urls::parse_uri(text);
    if (!u) return out;
    q = base::ParseQuery(u->encoded_query()).first;
  } else if (text.find('?') != std::string::npos) {
    auto u = boost::urls::parse_uri_reference(text);
    if (!u) return out;
    q = base::ParseQuery(u->encoded_query()).first;
  } else if (text.find("code=") != std::string::npos) {
    auto [values, err] = base::ParseQuery(text);
    if (err) return out;
    q = std::move(values);
  } else {
    return out;
  }
  out.ok = true;
  out.code = std::string(base::TrimSpace(q.Get("code")));
  out.state = std::string(base::TrimSpace(q.Get("state")));
  out.base_url = std::string(base::TrimSpace(q.Get("baseUrl")));
  if (out.base_url.empty()) out.base_url = std::string(base::TrimSpace(q.Get("base_url")));
  return out;
}

std::string Manager::pendingPath() const { return base::Join(user_data_dir_, "auth-browser-login-pending.json"); }

// A blank state removes the file. Otherwise the new record replaces the old one, so one login at
// most is pending per data directory.
Status Manager::writePendingState(std::string_view state) {
  if (base::TrimSpace(state).empty()) {
    return base::RemoveOwnFile(pendingPath());
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string json,
                          base::ToJSON(pendingBrowserLoginRecord{.state = std::string(state), .createdAt = NowMs()}));
  return vault::WriteFileAtomic0600(pendingPath(), json);
}

// Missing, malformed and expired records all read as no pending login; only an expired one is also
// deleted.
std::optional<std::string> Manager::readPendingState() {
  auto text = base::ReadOwnFile(pendingPath(), 1 << 16);
  if (!text) return std::nullopt;
  pendingBrowserLoginRecord r;
  if (!base::FromJSON(*text, r) || base::TrimSpace(r.state).empty() || r.createdAt <= 0) return std::nullopt;
  if (NowMs() - r.createdAt <= kPendingMaxAgeMs) return r.state;
  (void)writePendingState("");
  return std::nullopt;
}

// The outcome is in ok, since an Error object is returned on success too; callers must test the
// flag and not the error.
Error Manager::pendingCheck(std::string_view state, bool* ok) {
  *ok = false;
  auto pending = readPendingState();
  if (!pending) {
    return MakeError("AUTH_EXTERNAL_SESSION_NO_PENDING_REQUEST", "no pending browser login request", 400);
  }
  if (!constantTimeEqual(*pending, state)) {
    return MakeError("AUTH_EXTERNAL_SESSION_INVALID_STATE", "browser login state mismatch", 400);
  }
  *ok = true;
  return Error("");
}

// Moves the server out under the lock, so one caller alone gets it and must close it. Closing has
// to wait until the lock is released: shutdown waits for the handler, and the handler takes
// login_mu_ itself. With bump, callbacks of earlier starts no longer match the epoch.
std::shared_ptr<loopbackLoginServer> Manager::takeServer(std::uint64_t* epoch_out, bool bump) {
  std::lock_guard lock(login_mu_);
  if (bump) ++login_epoch_;
  if (epoch_out) *epoch_out = login_epoch_;
  return std::exchange(loopback_srv_, nullptr);
}

void Manager::Close() {
  if (auto srv = takeServer(nullptr, false)) srv->close();
}

Manager::~Manager() {
  // The listener goes first, because its handler uses this manager. The tasks are then closed and
  // awaited before the members are destroyed.
  Close();
  tasks_.Close();
  tasks_.Wait();
}

// Reports a failure that otherwise only the browser page would show. Errors without an
// ErrorDetail, or with an empty code, go out as AUTH_BROWSER_LOGIN_REDEEM_FAILED.
void Manager::publishBrowserLoginFailed(const Error& err) {
  if (!publish_event_) return;
  const auto* d = AsError(err);
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("code");
  w.String(d && !d->Code.empty() ? d->Code : std::string("AUTH_BROWSER_LOGIN_REDEEM_FAILED"));
  w.Key("error");
  w.String(err.Message());
  w.EndObject();
  (void)publish_event_(kBrowserLoginFailedEvent, base::RawJSON(std::move(out)));
}

bool Manager::redeemFromCallback(std::string code, std::string state, std::string base_url) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRedeemDeadline);
  auto r = RedeemBrowserLogin(ctx, {.code = std::move(code), .state = std::move(state), .base_url = std::move(base_url)});
  cancel();
  if (r) return true;
  publishBrowserLoginFailed(r.error());
  return false;
}

// Replaces any login in progress and returns the address to open. Packaged builds get the code
// back through a custom URL scheme, others through a loopback server. The pending record is
// written before the listener exists, so even a quick callback finds its state.
Result<StartBrowserLoginResult> Manager::StartBrowserLogin(const Context&, StartBrowserLoginInput input) {
  const bool packaged = input.IsPackaged.value_or(is_packaged_);
  std::string channel = NormalizeReleaseChannel(input.Channel);
  if (channel.empty()) channel = channel_;
  MOLVEK_ASSIGN_OR_RETURN(std::string random, base::RandomBytes(32));
  const std::string state = base64URLNoPad(random);
  std::uint64_t epoch = 0;
  if (auto old = takeServer(&epoch, true)) old->close();
  MOLVEK_RETURN_IF_ERROR(writePendingState(state));

  std::string scheme;
  std::string callback_url;
  if (packaged) {
    scheme = channel == kChannelPreview ? "molvek-dev" : "molvek";
  } else {
    auto srv = std::make_shared<loopbackLoginServer>();
    srv->epoch = epoch;
    auto fail = [&](const Error& e) {
      (void)writePendingState("");
      return base::Unexpected(MakeError("AUTH_BROWSER_LOGIN_CALLBACK_UNAVAILABLE", e.Message(), 500, e));
    };
    // Port 0 lets the system pick a free port. The socket is bound before the server is built, so
    // the real port is known for the callback address and the handler's host check.
    auto listener = base::ListenTCP("127.0.0.1:0");
    if (!listener) return fail(listener.error());
    srv->port = (*listener)->Port();
    srv->callbackURL = "http://127.0.0.1:" + std::to_string(srv->port);
    // srv owns the server, which holds the handler, so a shared pointer captured there would keep
    // both alive for good. The lock() in the handler keeps the object alive while one request
    // runs.
    std::weak_ptr<loopbackLoginServer> weak = srv;
    auto handler = [this, weak](base::ResponseWriter& w, base::ServerRequest& r) {
      auto self = weak.lock();
      if (!self) return writePage(w, kPageCancelled);
      if (r.Method() != "GET") return writePage(w, kPageMethod);
      if (r.Path() != "/auth/callback") return writePage(w, kPagePath);
      if (isForeignRequest(r, self->port)) return writePage(w, kPageForbidden);
      std::string code(base::TrimSpace(r.Query().Get("code")));
      if (code.empty()) return writePage(w, kPageNoCode);
      std::string state(base::TrimSpace(r.Query().Get("state")));
      std::string base_url(base::TrimSpace(r.Query().Get("baseUrl")));
      std::uint64_t current;
      {
        std::lock_guard lock(login_mu_);
        current = login_epoch_;
      }
      auto pending = readPendingState();
      // The epoch is needed besides the record: an old server's request gets the cancelled page
      // even when a newer login has its own record pending.
      if (current != self->epoch || !pending) return writePage(w, kPageCancelled);
      if (!constantTimeEqual(state, *pending)) return writePage(w, kPageBadState);
      // Comes after the state check, so a request with a wrong state cannot use up the one
      // accepted callback.
      if (self->consumed.exchange(true)) return writePage(w, kPageCancelled);
      // The page tells what came of the hand-off, so the code is redeemed before it answers;
      // the server closes once this answer is out (its shutdown waits for the handler).
      const bool ok = redeemFromCallback(std::move(code), std::move(state), std::move(base_url));
      writePage(w, ok ? kPageAccepted : kPageFailed);
      tasks_.Go([self] { self->close(); });
    };
    auto server = base::NewHttpServer(
        {.addr = "127.0.0.1:0", .max_header_bytes = 64 << 10, .max_body_bytes = 1 << 10,
         .read_header_timeout = std::chrono::seconds(5), .idle_timeout = std::chrono::seconds(30),
         .io_threads = 1, .max_handlers = 8, .max_queued = 32},
        std::move(*listener), handler);
    if (!server) return fail(server.error());
    srv->server = std::move(*server);
    bool superseded = false;
    {
      std::lock_guard lock(login_mu_);
      // Another start or a cancel may have run while the listener was being set up. Testing the
      // epoch and publishing the server under one lock ensures that whoever bumps the epoch next
      // also finds this server to close.
      if (login_epoch_ != epoch) {
        superseded = true;
      } else {
        loopback_srv_ = srv;
      }
    }
    if (superseded) {
      // The pending record is left alone, since the start that took over may have written its own.
      srv->close();
      return base::Unexpected(MakeError("AUTH_BROWSER_LOGIN_CANCELLED", "browser login superseded", 409));
    }
    callback_url = srv->callbackURL;
  }

  const std::string web = ResolveWebBaseURL(input.BaseURL, channel);
  base::QueryValues q;
  q.Set("from", "desktop");
  q.Set("state", state);
  q.Set("desktopAuthProtocol", "handoff-code-v1");
  if (!scheme.empty() && scheme != "molvek") q.Set("desktopCallbackScheme", scheme);
  if (!callback_url.empty()) q.Set("desktopCallbackUrl", callback_url);
  const std::string login_path = "/" + pageLocale(input.Locale) + "/login?" + q.Encode();
  std::string login_url = web + login_path;
  // A fresh login passes through the website's logout first. The login path is escaped into next,
  // because its own & would otherwise split the logout query. If the logout address does not
  // parse, the plain login address stays.
  if (input.Fresh) {
    const std::string logout = web + "/api/auth/logout";
    if (boost::urls::parse_uri(logout)) login_url = logout + "?next=" + base::QueryEscape(login_path);
  }
  return StartBrowserLoginResult{.login_url = login_url, .state = state, .callback_url = callback_url};
}

void Manager::CancelBrowserLogin(const Context&) {
  // The epoch moves before the record is removed, so a callback arriving in between is already
  // refused. A redemption still waiting on the gateway finds the record gone at its second check
  // and stores nothing.
  auto srv = takeServer(nullptr, true);
  (void)writePendingState("");
  if (srv) srv->close();
}

// Takes a callback URL, or a code that may itself be a pasted callback. The session is saved to
// the vault before it is put in memory, so a failed write leaves the previous session in use and
// the pending record in place.
Result<PublicAuthSession> Manager::RedeemBrowserLogin(const Context& ctx, RedeemBrowserLoginInput in) {
  std::string code(base::TrimSpace(in.code));
  std::string state(base::TrimSpace(in.state));
  std::string base_url(base::TrimSpace(in.base_url));
  const std::string callback(base::TrimSpace(in.callback_url));
  auto mismatch = [] {
    return base::Unexpected(MakeError("AUTH_EXTERNAL_SESSION_INVALID_STATE", "callback_url state mismatch", 400));
  };
  if (!callback.empty()) {
    auto p = ParseBrowserLoginCallback(callback);
    if (!p.ok) return base::Unexpected(MakeError("AUTH_EXTERNAL_SESSION_INVALID_PAYLOAD", "invalid callback_url", 400));
    if (!p.state.empty()) {
      if (!state.empty() && !constantTimeEqual(state, p.state)) return mismatch();
      state = p.state;
    }
    if (code.empty()) code = p.code;
    if (base_url.empty()) base_url = p.base_url;
  } else if (auto p = ParseBrowserLoginCallback(code); p.ok) {
    if (!p.state.empty()) {
      if (!state.empty() && !constantTimeEqual(state, p.state)) return mismatch();
      state = p.state;
    }
    // Here the code field held a whole callback, so the parsed code replaces it, even if empty,
    // which the check below rejects.
    code = p.code;
    if (base_url.empty()) base_url = p.base_url;
  }
  if (code.empty()) return base::Unexpected(MakeError("AUTH_EXTERNAL_SESSION_INVALID_PAYLOAD", "missing code", 400));
  if (state.empty()) return base::Unexpected(MakeError("AUTH_EXTERNAL_SESSION_INVALID_STATE", "missing state", 400));
  bool ok = false;
  if (auto e = pendingCheck(state, &ok); !ok) return base::Unexpected(e);
  base_url = base_url.empty() ? DefaultGatewayBaseURL(channel_) : NormalizeBaseURL(base_url);
  // The base URL can come from the callback query, so it must pass both checks before the code is
  // sent there.
  if (!IsAuthBaseURLAllowedForChannel(base_url, channel_, is_packaged_)) {
    return base::Unexpected(MakeError("AUTH_EXTERNAL_SESSION_INVALID_BASE_URL",
                                      "gateway baseUrl not allowed for current release channel", 400));
  }
  if (!IsSecureGatewayURL(base_url)) {
    return base::Unexpected(MakeError("AUTH_EXTERNAL_SESSION_INVALID_BASE_URL", "gateway baseUrl must use https", 400));
  }
  std::string body;
  {
    base::JsonWriter w(body);
    w.BeginObject();
    w.Key("code");
    w.String(code);
    w.Key("targetClientPlatform");
    w.String("desktop");
    w.EndObject();
  }
  gatewayAuthPayload p;
  auto st = gatewayRequestJSON(ctx, "POST", base_url, "/api/auth/handoffs/redeem", "", body, &p);
  // Checked again because the login may have been cancelled or replaced during the request. This
  // comes before looking at st, so a cancelled login reports the state problem and not the
  // gateway's error.
  if (auto e = pendingCheck(state, &ok); !ok) return base::Unexpected(e);
  if (!st) return base::Unexpected(mapGatewayError(st.error()));
  if (auto v = p.validate(); !v) {
    return base::Unexpected(MakeError("AUTH_INVALID_PAYLOAD", v.error().Message(), 502, v.error()));
  }
  Session s = sessionFromPayload(p, base_url);
  {
    // persist_mu_ is taken before mu_, as everywhere the manager holds both, and keeps vault and
    // memory in step. The new epoch makes a refresh still in flight discard its result.
    std::lock_guard persist(persist_mu_);
    MOLVEK_RETURN_IF_ERROR(saveSession(ctx, s));
    if (!base::TrimSpace(s.User.email).empty()) writeLoginHint(base_url, s.User.email);
    std::unique_lock wl(mu_);
    setSessionLocked(s);
    ++session_epoch_;
  }
  (void)writePendingState("");
  // Closed by a task: this may run in the listener's own handler, which its shutdown awaits.
  if (auto srv = takeServer(nullptr, false); srv && !tasks_.Go([srv] { srv->close(); })) srv->close();
  notifyChange(s, "login");
  return *publicOf(s);
}

}  // namespace molvek::auth
