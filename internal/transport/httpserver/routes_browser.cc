#include "internal/transport/httpserver/routes_browser.h"

#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/browserbridge/profile.h"
#include "internal/browserbridge/service.h"
#include "internal/config/operations.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/sse.h"

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

constexpr unavailableError kBrowserUnavailable{409, "browser_unavailable",
                                               "browser service is unavailable in stateless mode"};

// Each stream's queue; a stream that falls this far behind misses events, the others not.
constexpr int kBrowserEventQueue = 64;

constexpr std::string_view kModeIsolated = "isolated";
constexpr std::string_view kModeChromeProfile = "chrome-profile";

struct browserControlSettingsDTO {
  std::string profileMode;
  std::optional<std::string> chromeProfile;  // written as null when none
};
struct browserSettingsPutResponse {
  bool ok = true;
  bool runtimeSynced = true;
  browserControlSettingsDTO settings;
};
struct browserReadyFrame {
  bool ok = true;
  browserbridge::Snapshot status;
  std::string ts;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
MOLVEK_HTTP_RECORD(browserControlSettingsDTO, JsonField("profileMode", &T::profileMode),
                   JsonField("chromeProfile", &T::chromeProfile));
MOLVEK_HTTP_RECORD(browserSettingsPutResponse, JsonField("ok", &T::ok), JsonField("runtimeSynced", &T::runtimeSynced),
                   JsonField("settings", &T::settings));
MOLVEK_HTTP_RECORD(browserReadyFrame, JsonField("ok", &T::ok), JsonField("status", &T::status),
                   JsonField("ts", &T::ts));

namespace molvek::transport::httpserver {

browserbridge::Service* browserBridgeOrError(base::ResponseWriter& w, const Engine& eng) {
  browserbridge::Service* bridge = nullptr;
  if (eng.Mode() != engine::kModeStateless) bridge = eng.BrowserBridge().get();
  return componentOrError(w, bridge, kBrowserUnavailable);
}

namespace {

void handleBrowserProfiles(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!browserBridgeOrError(w, eng)) return;
  writeJSON(w, 200, browserbridge::ListChromeProfiles(r.Ctx()));
}

void handleBrowserGetSettings(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  if (!browserBridgeOrError(w, eng)) return;
  auto got = config::GetAgentBrowserSettings(config::StoreForDataDir(eng.DataDir()));
  if (!got) return writeErrorJSON(w, 500, "browser_settings_error", got.error().Message());
  browserControlSettingsDTO dto;
  dto.profileMode = std::string(config::BrowserProfileModeName(got->ProfileMode));
  if (dto.profileMode.empty()) dto.profileMode = std::string(kModeIsolated);
  if (got->ChromeProfile && !got->ChromeProfile->empty()) dto.chromeProfile = got->ChromeProfile;
  writeJSON(w, 200, dto);
}

// The value of key when it is present and not null.
const boost::json::value* presentValue(const boost::json::object& body, std::string_view key) {
  const boost::json::value* v = body.if_contains(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

void handleBrowserSetSettings(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!browserBridgeOrError(w, eng)) return;
  // At most the group's limit is read; a longer body is cut there and fails to decode.
  auto text = r.Body(kBotBodyLimit);
  if (!text && !base::Is(text.error(), base::ErrRequestBodyTooLarge())) {
    return writeErrorJSON(w, 400, "invalid_request", "read body: " + text.error().Message());
  }
  std::optional<boost::json::value> parsed;
  if (text) {
    if (auto v = base::ParseJSON(*text, base::MessageParseBound(text->size()))) parsed = std::move(*v);
  }
  if (!parsed || !parsed->is_object()) return writeErrorJSON(w, 400, "invalid_request", "invalid JSON body");
  const boost::json::object& body = parsed->get_object();

  std::string mode;
  const boost::json::value* camel = body.if_contains("profileMode");
  if (camel != nullptr && camel->is_string() && !camel->get_string().empty()) {
    mode = camel->get_string();
  } else if (const boost::json::value* snake = body.if_contains("profile_mode"); snake && snake->is_string()) {
    mode = snake->get_string();
  }
  mode = base::TrimSpace(mode);
  config::BrowserProfileMode profile_mode;
  if (mode == kModeIsolated) {
    profile_mode = config::BrowserProfileMode::kIsolated;
  } else if (mode == kModeChromeProfile) {
    profile_mode = config::BrowserProfileMode::kChromeProfile;
  } else {
    return writeErrorJSON(w, 400, "invalid_request", "profileMode must be isolated or chrome-profile");
  }

  std::optional<std::string> profile;
  const boost::json::value* given = presentValue(body, "chromeProfile");
  if (given == nullptr) given = presentValue(body, "chrome_profile");
  if (given != nullptr) {
    if (!given->is_string()) {
      return writeErrorJSON(w, 400, "invalid_request", "chromeProfile must be a string or null");
    }
    std::string trimmed(base::TrimSpace(given->get_string()));
    if (!trimmed.empty()) profile = std::move(trimmed);
  }
  if (profile_mode == config::BrowserProfileMode::kChromeProfile && !profile) {
    return writeErrorJSON(w, 400, "invalid_request", "chromeProfile is required when profileMode is chrome-profile");
  }
  if (profile_mode == config::BrowserProfileMode::kIsolated) profile.reset();

  auto set = config::SetAgentBrowserSettings(config::StoreForDataDir(eng.DataDir()), profile_mode, profile);
  if (!set) return writeErrorJSON(w, 400, "invalid_request", set.error().Message());
  writeJSON(w, 200, browserSettingsPutResponse{.settings = {std::string(mode), std::move(profile)}});
}

void handleBrowserBridgeStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto* bridge = browserBridgeOrError(w, eng);
  if (!bridge) return;
  writeJSON(w, 200, browserbridge::Public(bridge->Snapshot()));
}

void handleBrowserBridgeRestart(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto* bridge = browserBridgeOrError(w, eng);
  if (!bridge) return;
  if (auto st = bridge->Restart(); !st) return writeErrorJSON(w, 500, "browser_bridge_error", st.error().Message());
  writeJSON(w, 200, browserbridge::Public(bridge->Snapshot()));
}

}  // namespace

void Server::handleBrowserEvents(base::ResponseWriter& w, base::ServerRequest& r) const {
  auto* bridge = browserBridgeOrError(w, *eng_);
  if (!bridge) return;
  setStreamHeaders(w);
  w.WriteHeader(200);
  auto [events, cancel] = bridge->SubscribeEvents(kBrowserEventQueue);
  auto frames = std::make_shared<numberedFrames>();
  eventStream<browserbridge::Event> s{
      .events = std::move(events),
      .release = std::move(cancel),
      // The bridge encoded each payload once; it goes out as it came, trimmed.
      .format =
          [frames](const browserbridge::Event& ev, std::string& out) {
            frames->append(out, ev.Name, ev.Payload);
            return true;
          },
      .beat = [frames](std::string& out) { frames->append(out, "heartbeat", heartbeatPayload()); },
  };
  const browserReadyFrame ready{.status = browserbridge::Public(bridge->Snapshot()), .ts = nowRFC3339()};
  auto data = base::ToJSON(ready, base::JsonWriteOptions{.escape_html = true});
  if (!data) return;
  std::string first;
  frames->append(first, "ready", *data);
  serveEventStream(w, r.Ctx(), first, heartbeatInterval_, std::move(s));
}

void Server::registerBrowserRoutes() {
  mount("GET /v1/browser/profiles", handleBrowserProfiles);
  mount("GET /v1/browser/settings", handleBrowserGetSettings);
  mount("PUT /v1/browser/settings", handleBrowserSetSettings);
  mount("GET /v1/browser/bridge/status", handleBrowserBridgeStatus);
  mount("POST /v1/browser/bridge/restart", handleBrowserBridgeRestart);
  handle("GET /v1/browser/events",
         [this](base::ResponseWriter& w, base::ServerRequest& r) { handleBrowserEvents(w, r); });
}

}  // namespace molvek::transport::httpserver
