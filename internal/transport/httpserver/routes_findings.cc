/*
 * Answers the HTTP routes under /v1/findings by turning requests into calls on the engine's
 * findings store and the results into JSON. A handler first obtains the store, and a POST then
 * decodes its body, and both helpers write the error answer themselves, so a null or false return
 * means the handler must stop. Store results leave through one shared reply function, which picks
 * between the mapped error and a 200. The session route differs: it checks the folder named in the
 * body and then works through the engine, with an error table of its own.
 */
#include "internal/transport/httpserver/routes_findings.h"

#include <array>

#include "internal/base/format.h"
#include "internal/bot/errors.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/finding_sessions.h"
#include "internal/findings/list_all.h"
#include "internal/findings/store.h"
#include "internal/session/artifacts.h"
#include "internal/session/manager.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

constexpr unavailableError kFindingsUnavailable{404, "not_found",
                                                "findings endpoints are unavailable in stateless mode"};

// Store errors and the status and code they are answered with. The session table below copies
// these rows by index, so a row added here must be added there too, and both array sizes raised.
constexpr std::array<errorMapping, 3> kFindingsErrors = {{
    {&findings::ErrInvalidFile, 400, "invalid_file"},
    {&findings::ErrInvalidInput, 400, "invalid_input"},
    {&findings::ErrNotFound, 404, "not_found"},
}};

// The session route's own errors come first.
constexpr std::array<errorMapping, 6> kFindingSessionErrors = {{
    {&engine::ErrFindingSessionsUnavailable, 404, "not_found"},
    {&bot::ErrNotFound, 404, "bot_not_found"},
    {&bot::ErrInvalidInput, 400, "invalid_input"},
    kFindingsErrors[0],
    kFindingsErrors[1],
    kFindingsErrors[2],
}};

// The body read up to 1 MiB (the rest is not read) and decoded into dst; false once an error
// was answered. An empty or cut body does not decode: 400 invalid_json.
template <class T>
bool decodeFindingsBody(base::ResponseWriter& w, base::ServerRequest& r, T& dst) {
  auto body = r.Body(kBotBodyLimit);
  // Tested before the general read failure below, so an oversized body is answered as invalid JSON
  // that ended early, and not as invalid_request.
  if (!body && base::Is(body.error(), base::ErrRequestBodyTooLarge())) {
    writeErrorJSON(w, 400, "invalid_json",
                   base::Sprintf("invalid JSON body: unexpected end of JSON input (body cut at %d bytes)",
                                 kBotBodyLimit));
    return false;
  }
  if (!body) {
    writeErrorJSON(w, 400, "invalid_request", "read body: " + body.error().Message());
    return false;
  }
  if (auto st = base::FromJSON(*body, dst); !st) {
    writeErrorJSON(w, 400, "invalid_json", "invalid JSON body: " + st.error().Message());
    return false;
  }
  return true;
}

// The accessor, then the body; the store once both passed.
template <class T>
findings::Store* beginFindingsPost(const Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, T& dst) {
  findings::Store* store = findingsStoreOrError(w, eng);
  // The short circuit keeps it to one answer: without a store the body is not decoded, so even a
  // malformed body gets the 404.
  if (!store || !decodeFindingsBody(w, r, dst)) return nullptr;
  return store;
}

// The error branch returns before the result is dereferenced, since a failed result holds no value
// to write.
template <class T>
void replyFindings(base::ResponseWriter& w, const base::Result<T>& res) {
  if (!res) return writeFindingsError(w, res.error());
  writeJSON(w, 200, *res);
}

void handleFindingsList(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  findings::Store* store = findingsStoreOrError(w, eng);
  if (!store) return;
  // Both query values go to the store unchecked, so the store decides what a scope is and its
  // refusal comes back through the error table.
  replyFindings(w, store->List(r.Ctx(), queryValue(r, "workspace"), queryValue(r, "bot_id")));
}

void handleFindingsListAll(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  findings::Store* store = findingsStoreOrError(w, eng);
  if (!store) return;
  replyFindings(w, findings::ListAll(*store, r.Ctx()));
}

void handleFindingsNote(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  findings::NoteRequest body;
  findings::Store* store = beginFindingsPost(eng, w, r, body);
  if (!store) return;
  replyFindings(w, store->Note(r.Ctx(), body));
}

void handleFindingsHandle(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  findings::HandleRequest body;
  findings::Store* store = beginFindingsPost(eng, w, r, body);
  if (!store) return;
  replyFindings(w, store->Handle(r.Ctx(), body));
}

void handleFindingsResolve(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  findings::ResolveRequest body;
  findings::Store* store = beginFindingsPost(eng, w, r, body);
  if (!store) return;
  replyFindings(w, store->Resolve(r.Ctx(), body));
}

void handleFindingsSession(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  engine::FindingSessionRequest body;
  // The store is needed here only as proof that findings are available; the call below takes the
  // engine instead.
  if (!beginFindingsPost(eng, w, r, body)) return;
  // The session is written into the folder the body names: only one the session manager
  // knows, checked before anything is written.
  if (base::TrimSpace(body.SessionsDir).empty()) {
    // A folder of blanks only, such as "  ", becomes the empty string, so the engine sees one form
    // of "not given".
    body.SessionsDir.clear();
  } else if (const auto& mgr = eng.SessionManager()) {
    if (auto ok = session::RequireKnownFolder("sessions_dir", "sessions", body.SessionsDir, mgr->KnownSessionsDirs());
        !ok) {
      return writeErrorJSON(w, 400, "invalid_request", ok.error().Message());
    }
  }
  auto res = engine::BeginFindingSession(eng, r.Ctx(), body);
  if (!res) return writeMappedError(w, res.error(), kFindingSessionErrors, "findings_error");
  writeJSON(w, 200, *res);
}

}  // namespace

findings::Store* findingsStoreOrError(base::ResponseWriter& w, const Engine& eng) {
  // Stateless mode is folded into the null case, so it gets the same 404 as an engine without a
  // store. The pointer is borrowed from the engine and must not be deleted by callers.
  findings::Store* store = eng.Mode() == engine::kModeStateless ? nullptr : eng.FindingsStore().get();
  return componentOrError(w, store, kFindingsUnavailable);
}

void writeFindingsError(base::ResponseWriter& w, const base::Error& err) {
  writeMappedError(w, err, kFindingsErrors, "findings_error");
}

// The same path serves two methods: GET /v1/findings lists one scope, while POST /v1/findings
// notes a finding.
void Server::registerFindingsRoutes() {
  mount("GET /v1/findings", handleFindingsList);
  mount("GET /v1/findings/all", handleFindingsListAll);
  mount("POST /v1/findings", handleFindingsNote);
  mount("POST /v1/findings/handle", handleFindingsHandle);
  mount("POST /v1/findings/resolve", handleFindingsResolve);
  mount("POST /v1/findings/session", handleFindingsSession);
}

}  // namespace molvek::transport::httpserver
