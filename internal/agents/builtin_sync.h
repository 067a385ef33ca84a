// Keeps the user's agents folder in line with the built-in agents of a source folder: a
// missing or broken built-in is copied in, an outdated one replaced, a newer installed copy
// kept, and a scenario agent's skill pack installed into the built-in skills folder; each
// step that did something is reported as an event.
//
//   auto r = EnsureBuiltinAgentsWithOptions({bundle_dir}, agents_dir, {builtin_skills_dir});
//   for (const auto& ev : r.Events) ...     // installed / skip_newer / error / skill_pack_*
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agents/scenario_package.h"
#include "internal/base/json_record.h"

namespace molvek::agents {

struct BuiltinSyncEvent {
  std::string ID;
  std::string Action;
  std::string Reason;
  std::string BundledVersion;
  std::string InstalledVersion;
  std::string Error;
};

struct EnsureBuiltinResult {
  std::string SourceDir;
  bool Skipped = false;
  std::vector<BuiltinSyncEvent> Events;
};

EnsureBuiltinResult EnsureBuiltinAgentsWithOptions(const std::vector<std::string>& source_candidates,
                                                   std::string_view target_dir, const ScenarioPackageOptions& opts);

// content_version, else version, of a metadata record, trimmed.
std::string getAgentPackageVersion(std::string_view folder);
bool hasMatchingBuiltinAgentContents(std::string_view src, std::string_view dest);

}  // namespace molvek::agents

template <>
struct molvek::base::JsonFields<molvek::agents::BuiltinSyncEvent> {
  using T = molvek::agents::BuiltinSyncEvent;
  static constexpr std::string_view kName = "BuiltinSyncEvent";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("action", &T::Action), JsonField("reason", &T::Reason, kOmitEmpty),
      JsonField("bundledVersion", &T::BundledVersion, kOmitEmpty),
      JsonField("installedVersion", &T::InstalledVersion, kOmitEmpty), JsonField("error", &T::Error, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::agents::EnsureBuiltinResult> {
  using T = molvek::agents::EnsureBuiltinResult;
  static constexpr std::string_view kName = "EnsureBuiltinResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("sourceDir", &T::SourceDir, kOmitEmpty), JsonField("skipped", &T::Skipped, kOmitEmpty),
                      JsonField("events", &T::Events));
};
