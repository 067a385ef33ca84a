// The cloud connector routes: the catalog and the account's connector instances, OAuth
// connection, personal and organisation connectors, deletion and the audit log, each one call
// of the connector service client. Bodies pass through unread, as trimmed raw JSON.
#include "internal/transport/httpserver/routes_connectors.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/gateway.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/connector/manager.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/routes_boards.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {
namespace {

// The wire form of the audit answer. handleConnectorsAudit fills total from the number of entries
// in items, so the two agree.
struct auditReply {
  std::vector<connector::AuditEntry> items;
  std::size_t total = 0;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

MOLVEK_HTTP_RECORD(auditReply, JsonField("items", &T::items), JsonField("total", &T::total));

namespace molvek::transport::httpserver {

using engine::Engine;

void writeConnectorRawJSON(base::ResponseWriter& w, int status, std::string_view raw) {
  // A reply of blanks or a bare null counts as no data: " null\n" trims to null and goes out as
  // {"ok":true}, so the caller still receives a JSON object.
  const std::string_view data = base::TrimSpace(raw);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(data.empty() || data == "null" ? std::string_view("{\"ok\":true}") : data);
  (void)w.Write("\n");
}

// The service's own error is tested first, because it carries its own status and code; the two
// auth errors and the 502 fallback only apply when there is no such error. Path validation
// failures from pathSegment come through here as well.
void writeConnectorError(base::ResponseWriter& w, const base::Error& err) {
  if (const connector::APIError* e = connector::asAPIError(err)) {
    const std::string code(base::TrimSpace(e->Code));
    // Status and code fall back separately: status 0 with code "quota" answers 502 quota, while
    // status 404 with a blank code answers 404 connector_error.
    writeErrorJSON(w, e->Status > 0 ? e->Status : 502, code.empty() ? "connector_error" : code, e->text());
  } else if (base::Is(err, auth::ErrUnauthenticated())) {
    writeErrorJSON(w, 401, "unauthenticated", "not authenticated");
  } else if (base::Is(err, auth::ErrUnavailable())) {
    writeErrorJSON(w, 503, "auth_unavailable", err.Message());
  } else {
    writeErrorJSON(w, 502, "connector_service_unavailable", err.Message());
  }
}


namespace {

// 4 shifted left by 20 bits is 4194304 bytes, the 4 MiB that readOptionalConnectorJSONBody
// accepts.
constexpr std::size_t kConnectorBodyLimit = std::size_t{4} << 20;

// Stateless mode counts as having no manager, even if the engine holds one. A null return means
// 409 has already been written, so the caller must return without writing anything more. The
// engine keeps ownership of the pointer.
connector::Manager* connectorMgrOrError(base::ResponseWriter& w, const Engine& eng) {
  connector::Manager* m = eng.Mode() == engine::kModeStateless ? nullptr : eng.ConnectorManager().get();
  if (m == nullptr) writeErrorJSON(w, 409, "connectors_unavailable", "cloud connectors are local-only");
  return m;
}

// The decoded path segment, or nothing once 400 invalid_request was answered.
std::optional<std::string> pathSegment(base::ResponseWriter& w, const base::ServerRequest& r, std::string_view name) {
  const std::string value(r.PathValue(name));
  if (auto st = connector::ValidatePathSegment(value); !st) {
    writeConnectorError(w, st.error());
    return std::nullopt;
  }
  return value;
}

// The trimmed body ("" for none); nothing once an error was answered. Only the first 4 MiB
// are read: a longer body is judged by them (and so usually is no JSON).
std::optional<std::string> readOptionalConnectorJSONBody(base::ResponseWriter& w, base::ServerRequest& r) {
  // A declared length of zero skips the read. With any other length the body is read, and it may
  // still turn out blank below.
  if (r.ContentLength() == 0) return std::string();
  auto body = r.Body(kConnectorBodyLimit);
  std::string text;
  if (!body) {
    if (!base::Is(body.error(), base::ErrRequestBodyTooLarge())) {
      writeErrorJSON(w, 400, "invalid_request", "read body: " + body.error().Message());
      return std::nullopt;
    }
    // A lone brace is not valid JSON, so a body over the limit falls through to the check below
    // and answers 400 "invalid JSON body" instead of a read error.
    text = "{";  // the kept part of a longer JSON text ends early
  } else {
    text = std::string(base::TrimSpace(*body));
  }
  // This has to come before the JSON check, since an empty text is not valid JSON, yet a missing
  // body is allowed here.
  if (text.empty()) return text;
  if (!base::ValidJSON(text)) {
    writeErrorJSON(w, 400, "invalid_request", "invalid JSON body");
    return std::nullopt;
  }
  return text;
}

// The last step of the calls that yield raw JSON: a failure becomes an error answer, and a success
// is always sent with 200, whatever the service call did.
void reply(base::ResponseWriter& w, const base::Result<std::string>& res) {
  if (!res) return writeConnectorError(w, res.error());
  writeConnectorRawJSON(w, 200, *res);
}

void handleConnectorsList(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = connectorMgrOrError(w, eng);
  if (!m) return;
  // List hands back a value that is written straight out, with no error branch here; the refresh
  // query flag only decides its second argument, which the refresh route fixes to true.
  writeJSON(w, 200, m->List(r.Ctx(), base::IsTruthy(r.Query().Get("refresh"))));
}

void handleConnectorsRefresh(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = connectorMgrOrError(w, eng);
  if (!m) return;
  writeJSON(w, 200, m->List(r.Ctx(), true));
}

using keyedCall = base::Result<std::string> (connector::Manager::*)(const base::Context&, std::string_view,
                                                                   std::string_view);

// The manager method is a template argument, so one body serves several routes. The order is
// manager, path segment, body: each step writes its own error answer, and the first failure ends
// the request before the service is called.
template <keyedCall call>
void handleKeyedWithBody(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, std::string_view param) {
  auto* m = connectorMgrOrError(w, eng);
  if (!m) return;
  auto seg = pathSegment(w, r, param);
  if (!seg) return;
  auto body = readOptionalConnectorJSONBody(w, r);
  if (!body) return;
  reply(w, (m->*call)(r.Ctx(), *seg, *body));
}

// This wrapper and the two after it fix the path parameter's name, which leaves the three-argument
// shape that the other mounted handlers have.
void handleConnectorsOAuthStart(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  handleKeyedWithBody<&connector::Manager::StartOAuth>(eng, w, r, "key");
}
void handleConnectorsOAuthComplete(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  handleKeyedWithBody<&connector::Manager::CompleteOAuth>(eng, w, r, "key");
}
void handleConnectorsUpdateOrg(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  handleKeyedWithBody<&connector::Manager::UpdateOrg>(eng, w, r, "id");
}

using bodyCall = base::Result<std::string> (connector::Manager::*)(const base::Context&, std::string_view);

template <bodyCall call>
void handleWithBody(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = connectorMgrOrError(w, eng);
  if (!m) return;
  auto body = readOptionalConnectorJSONBody(w, r);
  if (!body) return;
  reply(w, (m->*call)(r.Ctx(), *body));
}

// Shares the bodyCall signature with handleWithBody, but here the text argument is the path id and
// the request body is never read.
template <bodyCall call>
void handleWithID(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = connectorMgrOrError(w, eng);
  if (!m) return;
  auto seg = pathSegment(w, r, "id");
  if (!seg) return;
  reply(w, (m->*call)(r.Ctx(), *seg));
}

void handleConnectorsAudit(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = connectorMgrOrError(w, eng);
  if (!m) return;
  // Repeated parameters are grouped under one key in the order they come: a=1&a=2&b=3 becomes a
  // with 1 and 2, and b with 3.
  std::map<std::string, std::vector<std::string>> query;
  for (const auto& [k, v] : r.Query().Pairs()) query[k].push_back(v);
  auto entries = m->Audit(r.Ctx(), query);
  if (!entries) return writeConnectorError(w, entries.error());
  // The count is taken before the entries are moved into the reply; read afterwards, it would no
  // longer be reliable.
  const std::size_t n = entries->size();
  writeJSON(w, 200, auditReply{std::move(*entries), n});
}

}  // namespace

// The {key} and {id} names in these patterns must match the names the handlers give to
// pathSegment, or the lookup would not find the value.
void Server::registerConnectorRoutes() {
  mount("GET /api/connectors", handleConnectorsList);
  mount("POST /api/connectors/refresh", handleConnectorsRefresh);
  mount("POST /api/connectors/{key}/oauth/start", handleConnectorsOAuthStart);
  mount("POST /api/connectors/{key}/oauth/complete", handleConnectorsOAuthComplete);
  mount("POST /api/connectors/personal", handleWithBody<&connector::Manager::CreatePersonal>);
  mount("POST /api/connectors/org", handleWithBody<&connector::Manager::CreateOrg>);
  mount("PATCH /api/connectors/org/{id}", handleConnectorsUpdateOrg);
  mount("DELETE /api/connectors/org/{id}", handleWithID<&connector::Manager::DeleteOrg>);
  mount("DELETE /api/connectors/{id}", handleWithID<&connector::Manager::Delete>);
  mount("GET /api/connectors/audit", handleConnectorsAudit);
}

}  // namespace molvek::transport::httpserver
