// The computer-use routes: the driver's state, the desktop's windows, and a session's state
// with its window lock, pause, resume and emergency stop. The engine's controller holds all
// state; the routes decode, check and answer.
#include <boost/json.hpp>

#include <optional>
#include <string>

#include "internal/base/strings.h"
#include "internal/cua/controller.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/computer_use_wiring.h"
#include "internal/transport/httpserver/routes_config.h"
#include "internal/transport/httpserver/routes_extagent.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {
namespace {

struct cuaSessionBody {
  std::string sessionId;
  std::optional<cua::WindowInfo> window;
  std::string reason;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

MOLVEK_HTTP_RECORD(cuaSessionBody, JsonField("sessionId", &T::sessionId), JsonField("window", &T::window),
                   JsonField("reason", &T::reason));

namespace molvek::transport::httpserver {
namespace {

using engine::Engine;

cua::Controller* computerUseController(base::ResponseWriter& w, const Engine& eng) {
  cua::Controller* c = nullptr;
  if (eng.Mode() != engine::kModeStateless && eng.ComputerUseService()) c = eng.ComputerUseService()->Controller().get();
  if (c == nullptr) writeErrorJSON(w, 503, "computer_use_unavailable", "computer use is unavailable in stateless mode");
  return c;
}

// The body decoded from its first JSON value (an empty body leaves it empty); false once 400
// invalid_json was answered.
bool decodeCUABody(base::ResponseWriter& w, base::ServerRequest& r, cuaSessionBody& target) {
  auto text = readFirstJSONValue(w, r, "invalid request body: ");
  if (!text) return false;
  if (text->empty()) return true;
  if (auto st = base::FromJSON(*text, target); !st) {
    writeErrorJSON(w, 400, "invalid_json", "invalid request body: " + st.error().Message());
    return false;
  }
  return true;
}

// A session another token's runs hold is answered as one that does not exist.
void writeState(base::ResponseWriter& w, const std::optional<cua::SessionState>& s) {
  if (!s) return writeErrorJSON(w, 404, "session_not_found", "computer-use session not found");
  writeJSON(w, 200, boost::json::value(boost::json::object{{"state", jsonValue(*s)}}));
}

std::string principalOf(base::ServerRequest& r) { return engine::CallbackScopeFrom(r.Ctx()).Principal; }

void handleComputerUseStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* c = computerUseController(w, eng);
  if (!c) return;
  const std::string probe = base::ToLower(queryValue(r, "probe"));
  const cua::DriverStatus status = c->Status(r.Ctx(), probe == "1" || probe == "true");
  writeJSON(w, 200, boost::json::value(boost::json::object{{"status", jsonValue(status)}}));
}

void handleComputerUseWindows(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* c = computerUseController(w, eng);
  if (!c) return;
  auto windows = c->ListWindows(r.Ctx());
  if (!windows) return writeErrorJSON(w, 503, "cua_driver_unavailable", windows.error().Message());
  boost::json::value list = jsonValue(*windows);
  if (!list.is_array()) list = boost::json::array();
  writeJSON(w, 200, boost::json::value(boost::json::object{{"windows", std::move(list)}}));
}

void handleComputerUseState(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* c = computerUseController(w, eng);
  if (!c) return;
  writeState(w, c->State(queryValue(r, "sessionId"), principalOf(r)));
}

void handleComputerUseLockWindow(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* c = computerUseController(w, eng);
  if (!c) return;
  cuaSessionBody body;
  if (!decodeCUABody(w, r, body)) return;
  writeState(w, c->LockWindow(body.sessionId, body.window, principalOf(r)));
}

void handleComputerUsePause(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* c = computerUseController(w, eng);
  if (!c) return;
  cuaSessionBody body;
  if (!decodeCUABody(w, r, body)) return;
  const std::string_view reason = base::TrimSpace(body.reason);
  if (!reason.empty() && !cua::ValidPauseReason(reason)) {
    return writeErrorJSON(w, 400, "invalid_pause_reason",
                          "reason must be user_paused, user_mouse_moved, or emergency_stop");
  }
  writeState(w, c->Pause(body.sessionId, reason, principalOf(r)));
}

void handleComputerUseResume(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* c = computerUseController(w, eng);
  if (!c) return;
  cuaSessionBody body;
  if (!decodeCUABody(w, r, body)) return;
  writeState(w, c->Resume(body.sessionId, principalOf(r)));
}

void handleComputerUseStop(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* c = computerUseController(w, eng);
  if (!c) return;
  cuaSessionBody body;
  if (!decodeCUABody(w, r, body)) return;
  writeState(w, c->Stop(r.Ctx(), body.sessionId, principalOf(r)));
}

}  // namespace

void Server::registerComputerUseRoutes() {
  mount("GET /v1/computer-use/status", handleComputerUseStatus);
  mount("GET /v1/computer-use/windows", handleComputerUseWindows);
  mount("GET /v1/computer-use/state", handleComputerUseState);
  mount("POST /v1/computer-use/lock-window", handleComputerUseLockWindow);
  mount("POST /v1/computer-use/pause", handleComputerUsePause);
  mount("POST /v1/computer-use/resume", handleComputerUseResume);
  mount("POST /v1/computer-use/stop", handleComputerUseStop);
}

}  // namespace molvek::transport::httpserver
