// Agents from the store: an archive installed as a new agent or over the installed agent of
// the same store slug, and the store state kept in the metadata file (installed and latest
// versions, update policy, pinned version, last check), with the questions the store routes
// ask: may this agent be updated, is a version an update, may it be applied without asking.
//
//   auto r = InstallStoreAgent({.ZipPath = zip, .ExpectedSHA256 = digest, .Slug = "s",
//                               .Version = "1.2.0", .AgentsDir = dir});
//   bool apply_now = *RecordAgentUpdateCheck({.AgentID = r->AgentID, .AgentsDir = dir, ...});
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::agents {

struct StoreAgentInstallRequest {
  std::string ZipPath;
  std::string ExpectedSHA256;
  std::string Slug;
  std::string Version;
  std::string ExpertID;
  std::string Name;
  std::string Description;
  bool OrganizationManaged = false;
  std::string AgentsDir;
  std::optional<std::string> LatestPublishedAt;
  std::optional<std::string> LatestChangelog;
};

struct StoreAgentInstallResult {
  std::string AgentID;
  std::string Name;
  bool Created = false;
  std::string EntryFile;
};

struct StoreAgentDescription {
  std::string Slug;
  std::string ExpertID;
  bool Eligible = false;
  bool PolicyLocked = false;
};

struct StoreAgentCheckRequest {
  std::string AgentID;
  std::string AgentsDir;
  std::optional<std::string> LatestVersion;
  std::optional<std::string> LatestPublishedAt;
  std::optional<std::string> LatestChangelog;
  bool OrganizationManaged = false;
};

base::Result<StoreAgentInstallResult> InstallStoreAgent(const StoreAgentInstallRequest& req);
base::Result<StoreAgentDescription> DescribeInstalledAgent(std::string_view agents_dir, std::string_view agent_id);
base::Result<bool> RecordAgentUpdateCheck(const StoreAgentCheckRequest& req);
base::Result<bool> PlanAgentUpdate(std::string_view agents_dir, std::string_view agent_id,
                                   std::string_view incoming_version);
base::Status SetAgentUpdatePolicy(std::string_view agents_dir, std::string_view agent_id, std::string_view policy,
                                  bool organization_managed);

}  // namespace molvek::agents

template <>
struct molvek::base::JsonFields<molvek::agents::StoreAgentInstallResult> {
  using T = molvek::agents::StoreAgentInstallResult;
  static constexpr std::string_view kName = "StoreAgentInstallResult";
  static constexpr auto kFields = std::make_tuple(JsonField("agent_id", &T::AgentID), JsonField("name", &T::Name),
                                                  JsonField("created", &T::Created),
                                                  JsonField("entry_file", &T::EntryFile));
};

template <>
struct molvek::base::JsonFields<molvek::agents::StoreAgentDescription> {
  using T = molvek::agents::StoreAgentDescription;
  static constexpr std::string_view kName = "StoreAgentDescription";
  static constexpr auto kFields =
      std::make_tuple(JsonField("slug", &T::Slug, kOmitEmpty), JsonField("expert_id", &T::ExpertID, kOmitEmpty),
                      JsonField("eligible", &T::Eligible), JsonField("policy_locked", &T::PolicyLocked));
};
