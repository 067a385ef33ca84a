/*
 * Obtains bot credentials by QR code from an HTTP service that answers in JSON. Start fetches a
 * code and the URL to open; Poll, called with that code, reports the state and, on success, the
 * bot's id and secret. Both go through fetchJSON, which applies the timeout, the size limit and
 * the status check. The client remembers nothing between calls, so the caller keeps the code and
 * decides when to poll again.
 */
#include "internal/channels/wecom/onboard.h"

#include <boost/json/parse.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/format.h"
#include "internal/base/http_common.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/channels/channels.h"
#include "internal/channels/wecom/frame.h"

namespace molvek::channels::wecom {
namespace json = boost::json;
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Gives null for a null parent, a missing key or a value of another type, so nested lookups can be
// chained without checks between them.
const json::object* ObjectAt(const json::object* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  const json::value* v = obj->if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

std::string TrimmedAt(const json::object* obj, std::string_view key) {
  return obj == nullptr ? std::string() : Trimmed(asString(obj->if_contains(key)));
}

}  // namespace

OnboardClient NewOnboardClient(std::string_view base_url, HTTPOpenFunc http, std::chrono::nanoseconds timeout) {
  std::string base(base::TrimSpace(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Tested after the slashes are stripped, so an input of just "/" also gets the default. The
  // paths appended later bring their own leading slash.
  if (base.empty()) base = std::string(kDefaultOnboardBaseURL);
  if (!http) {
    http = [](const base::Context& ctx, base::HttpRequest req) { return base::SharedHttpClient().Open(ctx, req); };
  }
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = defaultOnboardTimeout;
  return OnboardClient(std::move(base), std::move(http), timeout);
}

base::Result<json::object> OnboardClient::fetchJSON(const base::Context& ctx, const std::string& url) const {
  // The deadline covers both opening and reading, so cancel runs after the read, or at once when
  // opening fails.
  auto [req_ctx, cancel] = base::WithTimeout(ctx, timeout);
  base::HttpRequest req("GET", url);
  req.headers.Set("Accept", "application/json");
  req.options.max_body_bytes = 0;  // read up to the limit below; the rest is left unread
  auto resp = httpClient(req_ctx, std::move(req));
  if (!resp) {
    cancel();
    return base::Unexpected(resp.error());
  }
  std::string body;
  // One byte beyond the limit is asked for, so that an oversized body can be told from one that
  // just fits.
  auto read = (*resp)->ReadAtMost(maxOnboardResponseSize + 1, body);
  const int status = (*resp)->status();
  resp->reset();
  cancel();
  if (!read) return base::Unexpected(read.error());
  MOLVEK_RETURN_IF_ERROR(base::CheckBodyCap("wecom onboard response", body.size(), maxOnboardResponseSize));
  if (status < 200 || status > 299) {
    std::string text = Trimmed(body);
    if (text.empty()) text = std::string(base::StatusText(status));
    return base::Unexpected(base::Errorf("HTTP %d: %s", status, text));
  }
  base::Result<json::value> doc = base::ParseJSON(body);
  // A JSON null counts as an empty object: Start then reports missing fields and Poll reports
  // pending. Other non-objects share the wrapping of parse errors below.
  if (doc && doc->is_null()) return json::object();
  if (doc && !doc->is_object()) doc = base::Unexpected(base::Error("value is not an object"));
  if (!doc) return base::Unexpected(base::Errorf("invalid JSON response from WeCom onboard: %w", doc.error()));
  return std::move(doc->as_object());
}

base::Result<OnboardStartResult> OnboardClient::Start(const base::Context& ctx) const {
  MOLVEK_ASSIGN_OR_RETURN(json::object doc, fetchJSON(ctx, baseURL + "/ai/qc/generate?source=molvek"));
  const json::object* data = ObjectAt(&doc, "data");
  OnboardStartResult out{.SCode = TrimmedAt(data, "scode"), .AuthURL = TrimmedAt(data, "auth_url")};
  if (out.SCode.empty() || out.AuthURL.empty()) {
    return base::Unexpected("wecom QR response missing scode or auth_url");
  }
  // The code comes from the service's reply, so it is escaped before it enters the query.
  out.QRURL = baseURL + "/ai/qc/gen?source=molvek&scode=" + base::QueryEscape(out.SCode);
  out.Interval = defaultOnboardInterval;
  out.ExpireIn = defaultOnboardExpireIn;
  return out;
}

base::Result<OnboardPollResult> OnboardClient::Poll(const base::Context& ctx, std::string_view scode_raw) const {
  const std::string scode = Trimmed(scode_raw);
  if (scode.empty()) return base::Unexpected(base::Errorf("%w: scode is required", ErrInvalidInput()));
  MOLVEK_ASSIGN_OR_RETURN(json::object doc,
                          fetchJSON(ctx, baseURL + "/ai/qc/query_result?scode=" + base::QueryEscape(scode)));
  const json::object* data = ObjectAt(&doc, "data");
  std::string status = TrimmedAt(data, "status");
  // The status may sit in data or at the top level; with neither, the scan counts as pending.
  // Lowering the case lets SUCCESS match below.
  if (status.empty()) status = TrimmedAt(&doc, "status");
  status = status.empty() ? "pending" : base::ToLower(status);
  if (status != "success") return OnboardPollResult{.Status = status, .Message = TrimmedAt(data, "message")};
  const json::object* info = ObjectAt(data, "bot_info");
  std::string bot_id = TrimmedAt(info, "botid");
  if (bot_id.empty()) bot_id = TrimmedAt(info, "bot_id");
  std::string secret = TrimmedAt(info, "secret");
  // Success without both values becomes a status of its own, not an error, so a "success" result
  // always carries a non-empty id and secret.
  if (bot_id.empty() || secret.empty()) {
    return OnboardPollResult{.Status = "missing_credentials",
                             .Message = "QR scan succeeded but bot credentials were not returned"};
  }
  return OnboardPollResult{.Status = "success", .BotID = std::move(bot_id), .Secret = std::move(secret)};
}

}  // namespace molvek::channels::wecom
