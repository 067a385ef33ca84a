// The /v1/system/update route group: the self-update status, a feed check, installing a
// release and rolling it back, each one call of the server's self-update manager.
//
//   auto* m = updateManagerOrError(w, stateless, manager);  // 501 selfupdate_unavailable
//   if (!m) return;
//   writeJSON(w, 200, makeUpdateCheckReply(*check, m->Status()));
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/http_server.h"
#include "internal/config/app_config.h"
#include "internal/selfupdate/manager.h"

namespace molvek::transport::httpserver {

// Update bodies are small: more than this is cut, and the cut text fails to decode.
inline constexpr std::size_t kUpdateBodyLimit = std::size_t{64} << 10;

struct updateCheckRequest {
  std::string feed_url;
  std::string channel;
};

struct updateApplyRequest {
  bool force = false;
  std::string feed_url;
  std::string channel;
  bool no_restart = false;
};

// The check's answer: the check's own result beside a status taken right after it, every
// key present (absent records as null), keys in alphabetical order.
struct updateCheckReply {
  std::string available_version;
  std::string binary_path;
  std::string checked_at;
  config::AutoUpdateConfig config;
  std::string current_version;
  std::optional<selfupdate::CheckResult> last_check;
  std::string latest_version;
  std::optional<selfupdate::Manifest> manifest;
  bool not_modified = false;
  std::optional<selfupdate::UpdateState> state;
  bool update_available = false;
  bool writable = false;
};

// The manager, or nullptr once 501 selfupdate_unavailable was answered (stateless mode or no
// manager); nothing of the body is read before.
selfupdate::Manager* updateManagerOrError(base::ResponseWriter& w, bool stateless, selfupdate::Manager* manager);

updateCheckReply makeUpdateCheckReply(const selfupdate::CheckResult& check, const selfupdate::StatusSnapshot& status);

}  // namespace molvek::transport::httpserver
