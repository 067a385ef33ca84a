/*
 * Trims the given strings into one update record and sets its flag by comparing the latest version
 * with the installed one.
 */
#include "internal/agents/version.h"

#include "internal/base/strings.h"
#include "internal/capabilityversion/version.h"

namespace molvek::agents {

std::optional<CapabilityUpdateInfo> BuildCapabilityUpdateInfo(std::string_view installed_version,
                                                              std::string_view latest_version,
                                                              std::string_view pinned_version,
                                                              std::string_view update_policy,
                                                              std::string_view last_update_check_at,
                                                              std::string_view latest_published_at,
                                                              std::string_view latest_changelog) {
  auto trim = [](std::string_view s) { return std::string(base::TrimSpace(s)); };
  CapabilityUpdateInfo info;
  info.installedVersion = trim(installed_version);
  // Without an installed version there is nothing to compare, so the whole record is dropped; any
  // other blank field still yields a record.
  if (info.installedVersion.empty()) return std::nullopt;
  info.latestVersion = trim(latest_version);
  info.pinnedVersion = trim(pinned_version);
  info.updatePolicy = trim(update_policy);
  if (info.updatePolicy.empty()) info.updatePolicy = "manual";
  info.lastUpdateCheckAt = trim(last_update_check_at);
  info.latestPublishedAt = trim(latest_published_at);
  info.latestChangelog = trim(latest_changelog);
  // A blank latest version means no update and is never passed to Compare. Equal or older versions
  // give false, and neither the pinned version nor the policy changes the flag.
  info.updateAvailable =
      !info.latestVersion.empty() && capabilityversion::Compare(info.latestVersion, info.installedVersion) > 0;
  return info;
}

}  // namespace molvek::agents
