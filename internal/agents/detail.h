// The detail view of one installed agent: its display record, origin, version, author and
// dates, summary and use cases, the package's capabilities, and the skills and commands it
// carries with theirs, plus the broken ones. Computed from the folder on every call.
//
//   if (auto d = ReadAgentDetailFromDir(agents_dir, "researcher", "en")) use(d->CanStart);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agents/agent_info.h"
#include "internal/agents/scan.h"
#include "internal/base/json_record.h"

namespace molvek::agents {

// One skill or command carried in the agent's folder whose entry file could be read.
struct AgentDependencyInfo {
  std::string Name;
  std::string Description;
  // Either "skill" or "command". Names are unique within a kind, but a skill and a command may
  // share one.
  std::string Kind;
  // Relative to the agent's folder and with forward slashes, such as "skills/pdf/SKILL.md".
  std::string RelativePath;
  // Left empty for commands, which drops it from the JSON.
  std::string CapabilitySlug;
  std::vector<Capability> Capabilities;
  // Derived from Capabilities, so the two have to be changed together.
  std::string RiskLevel;
};

// A skill or command whose entry file could not be read. Name is therefore the folder name, or the
// file name without ".md", and not a name from front matter.
struct AgentMissingDependency {
  std::string Name;
  std::string Kind;
  std::string Reason;
};

struct AgentDetail {
  AgentInfo Agent;
  // One of "store", "builtin" or "local".
  std::string Source;
  std::string Version;
  std::string Author;
  std::string InstalledAt;
  // Derived from file times, unlike InstalledAt, which is copied from the metadata. Empty when no
  // file time could be read.
  std::string UpdatedAt;
  std::string Summary;
  // At most three entries, without duplicates.
  std::vector<std::string> UseCases;
  std::vector<Capability> Capabilities;
  std::vector<AgentDependencyInfo> Skills;
  std::vector<AgentMissingDependency> MissingDependencies;
  // True exactly when MissingDependencies is empty; the reader sets it last.
  bool CanStart = false;
};

// A fresh read of the disk each time; an empty optional means the folder or its entry file could
// not be found or read.
std::optional<AgentDetail> ReadAgentDetailFromDir(std::string_view agents_dir, std::string_view agent_id,
                                                  std::string_view language);

// Falls back to the skill's folder name when no sidecar file supplies a slug.
std::string readBundledSkillCapabilitySlug(std::string_view skill_dir);
std::string resolveAgentUpdatedAt(std::string_view agent_dir, std::string_view entry_file);

}  // namespace molvek::agents

template <>
struct molvek::base::JsonFields<molvek::agents::AgentDependencyInfo> {
  using T = molvek::agents::AgentDependencyInfo;
  static constexpr std::string_view kName = "AgentDependencyInfo";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("description", &T::Description), JsonField("kind", &T::Kind),
      JsonField("relativePath", &T::RelativePath), JsonField("capabilitySlug", &T::CapabilitySlug, kOmitEmpty),
      JsonField("capabilities", &T::Capabilities), JsonField("riskLevel", &T::RiskLevel));
};

template <>
struct molvek::base::JsonFields<molvek::agents::AgentMissingDependency> {
  using T = molvek::agents::AgentMissingDependency;
  static constexpr std::string_view kName = "AgentMissingDependency";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::Name), JsonField("kind", &T::Kind), JsonField("reason", &T::Reason));
};

// Fields without kOmitEmpty are written even when empty, so consumers can count on the lists and
// on canStart being present.
template <>
struct molvek::base::JsonFields<molvek::agents::AgentDetail> {
  using T = molvek::agents::AgentDetail;
  static constexpr std::string_view kName = "AgentDetail";
  static constexpr auto kFields = std::make_tuple(
      JsonField("agent", &T::Agent), JsonField("source", &T::Source), JsonField("version", &T::Version, kOmitEmpty),
      JsonField("author", &T::Author, kOmitEmpty), JsonField("installedAt", &T::InstalledAt, kOmitEmpty),
      JsonField("updatedAt", &T::UpdatedAt, kOmitEmpty), JsonField("summary", &T::Summary),
      JsonField("useCases", &T::UseCases), JsonField("capabilities", &T::Capabilities),
      JsonField("skills", &T::Skills), JsonField("missingDependencies", &T::MissingDependencies),
      JsonField("canStart", &T::CanStart));
};
