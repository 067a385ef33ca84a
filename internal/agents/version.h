// The update view of an installed agent: installed and latest versions, policy, and whether
// the store has a newer version.
//
//   auto info = BuildCapabilityUpdateInfo("1.9.0", "1.10.0", "", "", "", "", "");  // updateAvailable
#pragma once

#include <optional>
#include <string_view>

#include "internal/skills/store_metadata.h"

namespace molvek::agents {

using CapabilityUpdateInfo = skills::CapabilityUpdateInfo;

// None when the installed version is blank.
std::optional<CapabilityUpdateInfo> BuildCapabilityUpdateInfo(std::string_view installed_version,
                                                              std::string_view latest_version,
                                                              std::string_view pinned_version,
                                                              std::string_view update_policy,
                                                              std::string_view last_update_check_at,
                                                              std::string_view latest_published_at,
                                                              std::string_view latest_changelog);

}  // namespace molvek::agents
