/*
 * Routes browser calls to the Chrome extension and keeps the process-wide state they depend on:
 * session placements, the installed bridge and the screenshot folder, each behind its own mutex. A
 * call goes to the HTTP endpoint when the environment names one, otherwise to the in-process
 * bridge, and both paths leave one JSON value that is shaped into a tool result. Screenshot
 * answers take a detour first: the image is decoded, written to disk and replaced in the answer by
 * its path and size. Shutdown empties the registry of Chrome sessions, closes them with a single
 * extension call, then runs the agent-browser close and merges both outcomes into one summary.
 */
#include "internal/tools/browser/browser_extension.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::tools {

namespace {

// Hold this lock for as long as the map or an iterator into it is in use. The map is allocated
// once and never freed, so it stays valid for code that runs during process exit. The transparent
// comparator lets find take a string_view without building a string.
std::mutex abPlacementsMu;
std::map<std::string, std::string, std::less<>>& abPlacements() {
  static auto* m = new std::map<std::string, std::string, std::less<>>();
  return *m;
}

// Readers share this lock and only copy the pointer under it; no request runs while it is held.
std::shared_mutex globalBrowserBridgeMu;
std::shared_ptr<BrowserBridgeCaller>& globalBrowserBridge() {
  static auto* b = new std::shared_ptr<BrowserBridgeCaller>();
  return *b;
}

std::mutex screenshotDirMu;
std::string& screenshotDir() {
  static auto* d = new std::string();
  return *d;
}

// Extension replies carry screenshots as data URLs; anything larger is refused.
constexpr std::size_t kExtensionReplyLimit = std::size_t{48} << 20;

// An unset variable and one holding only whitespace both come back empty, so callers need a single
// emptiness test.
std::string TrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

// Strict standard base64 with padding; the error names the first bad byte.
base::Result<std::string> DecodeStdBase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](std::size_t at) {
    return base::Unexpected(base::Error(base::Sprintf("illegal base64 data at input byte %d", static_cast<long long>(at))));
  };
  // Names the start of the incomplete group: a 10-byte input reports byte 8.
  if (in.size() % 4 != 0) return bad(in.size() - in.size() % 4);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      const bool last_group = i + 4 == in.size();
      // Padding is accepted only in the last two places of the final group; elsewhere '=' falls
      // through to val and is rejected as an illegal byte.
      if (c == '=' && last_group && k >= 2) {
        // A '=' in the third place must be followed by another, so "QQ=x" fails at byte 3.
        if (k == 2 && in[i + 3] != '=') return bad(i + 3);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad(i + k);
      v[k] = val(c);
      if (v[k] < 0) return bad(i + k);
    }
    // Four 6-bit values form one 24-bit number: "iVBO" gives 34, 21, 1, 14, which is 0x89504E,
    // written out as the bytes 89 50 4E.
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    // Each '=' drops one output byte: "Ggo=" yields two bytes and "QQ==" yields one.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// The shortest accepted name is one character plus ".png". No slash is in the allowed set and a
// leading dot is refused, so an accepted name can neither leave the folder it is joined to nor be
// a hidden file.
bool PlainPNGName(std::string_view name) {
  if (name.size() < 5 || name.size() > 128 || name.front() == '.') return false;
  if (name.substr(name.size() - 4) != ".png") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The channel's replies are read as the extension's JSON numbers are: double-precision values.
void NumbersToDoubles(JSONValue& v) {
  // Walks lists and maps in place. A number whose text does not parse keeps its original text;
  // 12345678901234567890 becomes a double and later prints as 12345678901234567000.
  if (const JSONNumber* n = v.AsNumberText()) {
    if (auto d = ParseNumberText(n->text)) v = JSONValue(*d);
  } else if (JSONList* l = v.AsList()) {
    for (JSONValue& item : *l) NumbersToDoubles(item);
  } else if (JSONMap* m = v.AsMap()) {
    for (auto& [k, item] : *m) NumbersToDoubles(item);
  }
}

// The answer as the model reads it: whatever method it answers, the extension's answer carries
// the page's text (a title, a dialog's message, an element's label), so it is cut and marked.
ToolResult ValueResult(const JSONValue& value) {
  // A string answer is passed on bare, without JSON quotes or escapes; every other kind is
  // serialized.
  const std::string* s = value.AsString();
  return TextResult(abUntrusted(s != nullptr ? *s : LegacyJSON(value)));
}

}  // namespace

// An empty string means the session has no recorded placement.
std::string abPlacement(std::string_view session) {
  std::lock_guard lock(abPlacementsMu);
  auto it = abPlacements().find(session);
  return it == abPlacements().end() ? std::string() : it->second;
}

void abSetPlacement(std::string_view session, std::string_view placement) {
  std::lock_guard lock(abPlacementsMu);
  abPlacements()[std::string(session)] = std::string(placement);
}

void abRemovePlacement(std::string_view session) {
  std::lock_guard lock(abPlacementsMu);
  if (auto it = abPlacements().find(session); it != abPlacements().end()) abPlacements().erase(it);
}

// Collecting and erasing under the same lock means two concurrent callers cannot both receive a
// session. Entries with other placements stay where they are.
std::vector<std::string> abTakeChromeSessions() {
  std::lock_guard lock(abPlacementsMu);
  std::vector<std::string> out;
  for (auto it = abPlacements().begin(); it != abPlacements().end();) {
    if (it->second == kPlacementChromeBackgroundTab) {
      out.push_back(it->first);
      it = abPlacements().erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// The environment is read on every call, so a change to either variable takes effect with the next
// request.
abExtensionEndpoint abExtensionConfig() {
  abExtensionEndpoint e{.url = TrimmedEnv("MOLVEK_BROWSER_EXTENSION_RPC_URL"),
                        .token = TrimmedEnv("MOLVEK_BROWSER_EXTENSION_TOKEN")};
  e.ok = !e.url.empty() && !e.token.empty();
  return e;
}

void SetGlobalBrowserBridge(std::shared_ptr<BrowserBridgeCaller> bridge) {
  std::unique_lock lock(globalBrowserBridgeMu);
  globalBrowserBridge() = std::move(bridge);
}

// Returns a copy of the shared pointer, which keeps the bridge alive through a request even if
// another thread replaces it meanwhile.
std::shared_ptr<BrowserBridgeCaller> getGlobalBrowserBridge() {
  std::shared_lock lock(globalBrowserBridgeMu);
  return globalBrowserBridge();
}

void SetBrowserScreenshotDir(std::string dir) {
  std::lock_guard lock(screenshotDirMu);
  screenshotDir() = std::move(dir);
}

// A configured folder wins. The lock covers only that check, since the fallback is computed from
// the environment and touches no shared state.
std::string BrowserScreenshotDir() {
  {
    std::lock_guard lock(screenshotDirMu);
    if (!screenshotDir().empty()) return screenshotDir();
  }
  std::string tmp = TrimmedEnv("TMPDIR");
  // A relative TMPDIR is ignored, because the result would otherwise depend on the working
  // directory.
  if (tmp.empty() || !base::IsAbs(tmp)) tmp = "/tmp";
  // The effective user id in the name gives users who share a temporary folder separate
  // directories.
  return base::Join(tmp, base::Sprintf("molvek-screenshots-%d", static_cast<int>(::geteuid())));
}

base::Result<std::string> abScreenshotTarget(std::string_view requested) {
  const std::string dir = BrowserScreenshotDir();
  if (auto st = abEnsurePrivateDir(dir); !st) {
    return base::Unexpected(base::Error(base::Sprintf("failed to create screenshot directory: %s", st.error().Message())));
  }
  // Only the last path component counts: "/etc/evil.png" becomes "evil.png" inside the screenshot
  // folder, while "a b.png" fails the name check because of its space and gets a random name.
  std::string name = base::Base(base::TrimSpace(requested));
  if (!PlainPNGName(name)) name = "molvek-browser-screenshot-" + NewUUIDv4() + ".png";
  return base::Join(dir, name);
}

// Rewrites the answer in place. A value that is not an object, or has no string under "dataUrl",
// passes through unchanged and counts as success.
base::Status abPersistScreenshot(JSONValue& value, const JSONMap& params) {
  JSONMap* obj = value.AsMap();
  if (obj == nullptr) return {};
  auto data_it = obj->find("dataUrl");
  if (data_it == obj->end() || !data_it->second.IsString()) return {};
  // This refers to the string inside the map, so it must not be used once the entry is erased
  // below.
  const std::string& url = *data_it->second.AsString();
  const std::size_t comma = url.find(',');
  // Checked before the prefix, so "data:image/png;base64" without a comma is reported as invalid
  // rather than as non-PNG.
  if (comma == std::string::npos) {
    return base::Unexpected(base::Error("browser extension screenshot returned an invalid data URL"));
  }
  if (!url.starts_with("data:image/png;base64")) {
    return base::Unexpected(base::Error("browser extension screenshot returned a non-PNG data URL"));
  }
  auto bytes = DecodeStdBase64(std::string_view(url).substr(comma + 1));
  if (!bytes) {
    return base::Unexpected(base::Error(base::Sprintf("failed to decode browser screenshot: %v", bytes.error().Message())));
  }
  std::string requested;
  // A path that is not a string is treated like a missing one and leads to a random name.
  if (auto p = params.find("path"); p != params.end() && p->second.IsString()) requested = *p->second.AsString();
  MOLVEK_ASSIGN_OR_RETURN(std::string target, abScreenshotTarget(requested));
  // Replaced through a rename, so a link planted at the name is replaced, never followed.
  if (auto st = base::WriteFileAtomic(target, *bytes, 0644); !st) {
    return base::Unexpected(base::Error(base::Sprintf("failed to write browser screenshot: %s", LegacyIOError(st.error()))));
  }
  // Erased only after the write succeeded; the decoded bytes are a separate copy, so their size
  // can still be read afterwards.
  obj->erase(data_it);
  (*obj)["path"] = JSONValue(target);
  (*obj)["bytes"] = JSONValue(static_cast<std::int64_t>(bytes->size()));
  return {};
}

// Failures on a channel become error results, while nullopt is kept for the case where no channel
// is configured. Both channels fill the same value, which then shares the screenshot and marking
// steps at the end.
std::optional<ToolResult> abExtensionCall(const base::Context& ctx, std::string_view method, const JSONMap& params,
                                          std::chrono::milliseconds timeout) {
  // Tested before the channels, so a cancelled caller gets "Aborted" even when there is no channel
  // at all.
  if (ctx.Cancelled()) return ErrorResult("Aborted");
  JSONValue value;
  if (abExtensionEndpoint ep = abExtensionConfig(); ep.ok) {
    JSONMap body{{"method", JSONValue(method)},
                 {"params", JSONValue(params)},
                 {"timeout_ms", JSONValue(static_cast<std::int64_t>(timeout.count()))}};
    // Only a plain http or https endpoint can be requested at all.
    if (!ep.url.starts_with("http://") && !ep.url.starts_with("https://")) {
      return ErrorResult(base::Sprintf("browser extension client error: unsupported protocol scheme in %q", ep.url));
    }
    base::HttpRequest req("POST", ep.url, LegacyJSON(body));
    req.headers.Set("Authorization", "Bearer " + ep.token);
    req.headers.Set("Content-Type", "application/json");
    req.options.max_body_bytes = kExtensionReplyLimit;
    // The local deadline runs two seconds past the one sent in the body: a 3000 ms call waits up
    // to 5000 ms, leaving time for the other side's own timeout reply to arrive.
    auto [req_ctx, cancel] = base::WithTimeout(ctx, timeout + std::chrono::seconds(2));
    auto resp = base::SharedHttpClient().Do(req_ctx, req);
    cancel();
    if (!resp) {
      // Looks at the caller's context, not the derived one, so an expired local deadline is
      // reported as a failed request and not as "Aborted".
      if (ctx.Cancelled()) return ErrorResult("Aborted");
      const std::string& text = resp.error().Message();
      return ErrorResult("browser extension bridge request failed: " + text);
    }
    auto reply = DecodeJSONValue(resp->body);
    if (!reply) return ErrorResult("browser extension bridge returned invalid JSON: " + reply.error().Message());
    const JSONMap* obj = reply->AsMap();
    if (obj == nullptr) {
      return ErrorResult("browser extension bridge returned invalid JSON: reply is not a JSON object");
    }
    auto member = [&](std::string_view key) -> const JSONValue* {
      auto it = obj->find(key);
      return it == obj->end() ? nullptr : &it->second;
    };
    const JSONValue* ok = member("ok");
    // Only the JSON boolean true counts; the string "true" is a failure.
    const bool ok_true = ok != nullptr && ok->AsBool() != nullptr && *ok->AsBool();
    // Status and flag must both agree: a 500 carrying "ok":true is still an error.
    if (resp->status < 200 || resp->status > 299 || !ok_true) {
      const JSONValue* err = member("error");
      // This channel does not tell the extension's own errors from the bridge's: all are marked.
      if (err != nullptr && err->AsString() != nullptr && !err->AsString()->empty()) {
        return ErrorResult(abUntrusted(*err->AsString()));
      }
      return ErrorResult("browser extension bridge request failed");
    }
    // A reply without "result" leaves the value at its default, which reads as "null".
    if (const JSONValue* r = member("result")) {
      value = *r;
      NumbersToDoubles(value);
    }
  } else if (std::shared_ptr<BrowserBridgeCaller> bridge = getGlobalBrowserBridge()) {
    // Connected() is not consulted here; a bridge that cannot deliver reports that through the
    // error it returns.
    auto r = bridge->SendRequest(ctx, method, JSONValue(params), timeout);
    if (!r) {
      if (ctx.Cancelled()) return ErrorResult("Aborted");
      // The code separates text a page may have chosen, which is marked untrusted, from the
      // bridge's own message, which is only shortened.
      if (r.error().Code() == kExtensionErrorCode) return ErrorResult(abUntrusted(r.error().Message()));
      return ErrorResult(abTruncate(r.error().Message()));
    }
    value = std::move(*r);
  } else {
    return std::nullopt;
  }
  // Must come before the answer is shaped, or the whole image would go into the text as base64.
  if (method == "browser.screenshot") {
    if (auto st = abPersistScreenshot(value, params); !st) return ErrorResult(st.error().Message());
  }
  return ValueResult(value);
}

ToolResult abRequiredExtension(const base::Context& ctx, std::string_view method, const JSONMap& params,
                               std::chrono::milliseconds timeout) {
  if (auto r = abExtensionCall(ctx, method, params, timeout)) return std::move(*r);
  return ErrorResult(std::string(kNoExtensionChannel));
}

// Starts out as one failed attempt and is corrected only on success, so each failing branch just
// adds its details. Entries in extra are applied last and override the computed ones.
JSONMap abCloseSummary(const base::Result<abOutput>& out, std::string_view reason, const JSONMap& extra) {
  JSONMap s{{"attempted", JSONValue(1)}, {"closed", JSONValue(0)}, {"failed", JSONValue(1)}, {"reason", JSONValue(reason)}};
  if (!out) {
    s["error"] = JSONValue(out.error().Message());
  } else if (!out->success()) {
    // The code is null when the process ended without an exit status, for example when it was
    // killed.
    s["status_code"] = out->code ? JSONValue(*out->code) : JSONValue(nullptr);
    s["stderr"] = JSONValue(abTruncate(base::TrimSpace(out->stderr_text)));
  } else {
    s["closed"] = JSONValue(1);
    s["failed"] = JSONValue(0);
  }
  for (const auto& [k, v] : extra) s[k] = v;
  return s;
}

JSONMap CloseAllAgentBrowserSessions(const base::Context& ctx, std::string_view reason) {
  std::optional<JSONMap> extension;
  // The sessions leave the registry before the call and are not put back if it fails, so a second
  // shutdown does not ask the extension again.
  if (std::vector<std::string> taken = abTakeChromeSessions(); !taken.empty()) {
    auto r = abExtensionCall(ctx, "browser.close", JSONMap{{"all", JSONValue(true)}}, std::chrono::seconds(5));
    // False both for an error result and when no channel exists.
    const bool closed = r.has_value() && !IsError(*r);
    extension = JSONMap{{"attempted", JSONValue(static_cast<std::int64_t>(taken.size()))}, {"closed", JSONValue(closed)}};
  }
  JSONMap summary;
  // Without a usable agent-browser there is nothing to run: zero attempts are reported with
  // "skipped" and the cause, and the extension part is still attached below.
  if (auto resolved = abResolve(); !resolved) {
    summary = JSONMap{{"attempted", JSONValue(0)},
                      {"closed", JSONValue(0)},
                      {"failed", JSONValue(0)},
                      {"reason", JSONValue(reason)},
                      {"skipped", JSONValue(true)},
                      {"error", JSONValue(resolved.error().Message())}};
  } else {
    summary = abCloseSummary(abRun(ctx, "", {"close", "--all", "--json"}, std::chrono::seconds(5)), reason, {});
  }
  if (extension) summary["extension"] = JSONValue(std::move(*extension));
  return summary;
}

protocol::Response HandleCloseAgentBrowserSessions(const base::Context& ctx, const protocol::Request& req) {
  std::string reason;
  // Parameters that do not parse, a missing or non-string reason and a blank one all end up as
  // "shutdown".
  if (auto params = JSONObject(req.Params.view())) {
    if (auto it = params->find("reason"); it != params->end()) {
      if (auto s = RawString(it->second)) reason = std::string(base::TrimSpace(*s));
    }
  }
  if (reason.empty()) reason = "shutdown";
  return protocol::OKResponse(req.ID, JSONValue(CloseAllAgentBrowserSessions(ctx, reason)));
}

}  // namespace molvek::tools
