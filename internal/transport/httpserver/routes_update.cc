#include "internal/transport/httpserver/routes_update.h"

#include <array>

#include "internal/base/strings.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/server.h"

MOLVEK_HTTP_RECORD(updateCheckRequest, JsonField("feed_url", &T::feed_url), JsonField("channel", &T::channel));
MOLVEK_HTTP_RECORD(updateApplyRequest, JsonField("force", &T::force), JsonField("feed_url", &T::feed_url),
                   JsonField("channel", &T::channel), JsonField("no_restart", &T::no_restart));
MOLVEK_HTTP_RECORD(updateCheckReply, JsonField("available_version", &T::available_version),
                   JsonField("binary_path", &T::binary_path), JsonField("checked_at", &T::checked_at),
                   JsonField("config", &T::config), JsonField("current_version", &T::current_version),
                   JsonField("last_check", &T::last_check), JsonField("latest_version", &T::latest_version),
                   JsonField("manifest", &T::manifest), JsonField("not_modified", &T::not_modified),
                   JsonField("state", &T::state), JsonField("update_available", &T::update_available),
                   JsonField("writable", &T::writable));

namespace molvek::transport::httpserver {

namespace {

constexpr unavailableError kUpdateUnavailable{501, "selfupdate_unavailable",
                                              "self-update is unavailable in stateless mode"};

constexpr std::array<errorMapping, 2> kRollbackErrors = {{
    {&selfupdate::ErrUpdateInProgress, 409, "update_in_progress"},
    {&selfupdate::ErrNoBackupAvailable, 404, "no_backup_available"},
}};

// At most kUpdateBodyLimit bytes decoded into target; a blank body leaves every key absent.
template <class T>
bool readUpdateBody(base::ResponseWriter& w, base::ServerRequest& r, T& target) {
  auto text = readCutBody(w, r, kUpdateBodyLimit);
  if (!text) return false;
  return text->empty() || decodeJSONBody(w, *text, target);
}

void handleUpdateStatus(selfupdate::Manager& m, base::ResponseWriter& w, base::ServerRequest&) {
  writeJSON(w, 200, m.Status());
}

void handleUpdateCheck(selfupdate::Manager& m, base::ResponseWriter& w, base::ServerRequest& r) {
  updateCheckRequest body;
  if (!readUpdateBody(w, r, body)) return;
  auto check = m.CheckWithOptions(
      r.Ctx(), {.FeedURL = std::string(base::TrimSpace(body.feed_url)), .Channel = std::string(base::TrimSpace(body.channel))});
  if (!check) return writeErrorJSON(w, 502, "update_check_failed", check.error().Message());
  writeJSON(w, 200, makeUpdateCheckReply(*check, m.Status()));
}

void handleUpdateApply(selfupdate::Manager& m, base::ResponseWriter& w, base::ServerRequest& r) {
  updateApplyRequest body;
  if (!readUpdateBody(w, r, body)) return;
  auto applied = m.Apply(r.Ctx(), {.force = body.force,
                                   .feed_url = std::string(base::TrimSpace(body.feed_url)),
                                   .channel = std::string(base::TrimSpace(body.channel)),
                                   .no_restart = body.no_restart});
  if (!applied) {
    const bool busy = base::Is(applied.error(), selfupdate::ErrUpdateInProgress());
    return writeErrorJSON(w, busy ? 409 : 502, busy ? "update_in_progress" : "update_apply_failed",
                          applied.error().Message());
  }
  writeJSON(w, 200, *applied);
}

void handleUpdateRollback(selfupdate::Manager& m, base::ResponseWriter& w, base::ServerRequest& r) {
  auto back = m.Rollback(r.Ctx());
  if (!back) return writeMappedError(w, back.error(), kRollbackErrors, "update_rollback_failed");
  writeJSON(w, 200, *back);
}

}  // namespace

selfupdate::Manager* updateManagerOrError(base::ResponseWriter& w, bool stateless, selfupdate::Manager* manager) {
  return componentOrError(w, stateless ? nullptr : manager, kUpdateUnavailable);
}

updateCheckReply makeUpdateCheckReply(const selfupdate::CheckResult& check, const selfupdate::StatusSnapshot& status) {
  return {.available_version = status.available_version,
          .binary_path = status.binary_path,
          .checked_at = check.checked_at,
          .config = status.config,
          .current_version = status.current_version,
          .last_check = status.last_check,
          .latest_version = check.latest_version,
          .manifest = check.manifest,
          .not_modified = check.not_modified,
          .state = status.state,
          .update_available = check.update_available,
          .writable = status.writable};
}

void Server::registerUpdateRoutes() {
  using handler = void (*)(selfupdate::Manager&, base::ResponseWriter&, base::ServerRequest&);
  auto route = [this](handler fn) {
    return [this, fn](base::ResponseWriter& w, base::ServerRequest& r) {
      if (selfupdate::Manager* m = updateManagerOrError(w, stateless_, updater_.get())) fn(*m, w, r);
    };
  };
  handle("GET /v1/system/update/status", route(&handleUpdateStatus));
  handle("POST /v1/system/update/check", route(&handleUpdateCheck));
  handle("POST /v1/system/update/apply", route(&handleUpdateApply));
  handle("POST /v1/system/update/rollback", route(&handleUpdateRollback));
}

}  // namespace molvek::transport::httpserver
