/*
 * Installs store agents and maintains the store fields in their metadata: version, update policy,
 * pin and check times. An install verifies and unpacks a zip, copies the package to a stage beside
 * the agent, merges the package's metadata with the installed agent's and swaps the stage in. The
 * update calls find an agent through the folder listing and rewrite its metadata in place. Both
 * roads go through buildNextAgentMetadata, which decides what a new value may replace. Metadata
 * writes and swaps happen under LockAgentsDir; the purely reading calls do not take it.
 */
#include "internal/agents/store_install.h"

#include <stdlib.h>

#include <boost/json.hpp>

#include "internal/agents/agent_files.h"
#include "internal/agents/metadata.h"
#include "internal/agents/package_guard.h"
#include "internal/agents/scenario_package.h"
#include "internal/agents/store_ops.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/capabilityversion/version.h"
#include "internal/storefs/storefs.h"

namespace molvek::agents {
namespace {

namespace json = boost::json;

// A snapshot: agent is what the listing said at lookup time and does not follow later metadata
// writes. dirName is kept separately because the folder need not be named after the agent id.
struct installedAgentTarget {
  AgentInfo agent;
  std::string agentDir;
  std::string agentsDir;
  std::string dirName;
};

// What to merge over existing. An unset optional or a blank text means "keep what is stored", so a
// caller fills in only what it knows.
struct agentMetadataInput {
  json::object existing;
  std::string slug, version, expertID;
  std::optional<std::string> latestVersion, latestPublishedAt, latestChangelog;
  std::string checkedAt;
  std::optional<std::string> updatePolicy;
  bool organizationManaged = false;
};

// A missing key and a value that is not a string both read as "".
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}
std::string Trimmed(const json::object& o, std::string_view key) { return std::string(base::TrimSpace(Str(o, key))); }

bool ValidPolicy(std::string_view p) { return p == "manual" || p == "locked" || p == "auto_minor"; }

// An explicit flag decides alone, and one that is not a boolean counts as false. Without the flag,
// an agent with no source at all is local, so installs must ask this only about an agent that
// exists.
bool LocalOwner(const json::object& meta) {
  if (const json::value* v = meta.if_contains("store_local_owner")) return v->is_bool() && v->get_bool();
  const std::string source = Str(meta, "source");
  return source != "store" && source != "builtin";
}

// A blank incoming value cannot erase a stored one: " " over "1.2.0" gives "1.2.0".
std::string coalesceMeta(const std::optional<std::string>& incoming, const std::string& existing) {
  if (incoming) {
    std::string t(base::TrimSpace(*incoming));
    if (!t.empty()) return t;
  }
  return std::string(base::TrimSpace(existing));
}

// Starts from a copy of the existing object, so keys it does not know survive. Old values are read
// from in.existing and never from out, so earlier assignments cannot disturb later ones.
json::object buildNextAgentMetadata(const agentMetadataInput& in) {
  json::object out = in.existing;
  const bool local = LocalOwner(in.existing);
  std::string policy;
  // Organization management beats the requested policy, which beats the stored one. An unknown
  // requested policy becomes manual rather than falling back to the stored value.
  if (in.organizationManaged) {
    policy = "locked";
  } else if (in.updatePolicy) {
    policy = ValidPolicy(*in.updatePolicy) ? *in.updatePolicy : "manual";
  } else {
    const std::string p = Str(in.existing, "update_policy");
    policy = ValidPolicy(p) ? p : "manual";
  }
  std::string pinned = Trimmed(in.existing, "pinned_version");
  // Locking pins the version at hand, but an existing pin is kept.
  if (policy == "locked" && pinned.empty()) pinned = in.version;
  out["source"] = local ? "local" : "store";
  out["store_slug"] = in.slug;
  out["store_version"] = in.version;
  out["store_local_owner"] = local;
  std::string expert(base::TrimSpace(in.expertID));
  if (expert.empty()) expert = Str(in.existing, "store_expert_id");
  if (!expert.empty()) out["store_expert_id"] = expert;
  // Keeps the time of the first install across updates; the current time is used only when none is
  // recorded.
  std::string installed_at = Trimmed(in.existing, "installed_at");
  out["installed_at"] = installed_at.empty() ? storefs::NowISO() : installed_at;
  out["update_policy"] = policy;
  if (!pinned.empty()) out["pinned_version"] = pinned;
  const auto set = [&](std::string_view key, const std::optional<std::string>& v) {
    std::string t = coalesceMeta(v, Str(in.existing, key));
    if (!t.empty()) out[key] = t;
  };
  set("latest_version", in.latestVersion);
  set("latest_published_at", in.latestPublishedAt);
  set("latest_changelog", in.latestChangelog);
  std::string checked(base::TrimSpace(in.checkedAt));
  if (checked.empty()) checked = Trimmed(in.existing, "last_update_check_at");
  if (!checked.empty()) out["last_update_check_at"] = checked;
  return out;
}

base::Status writeAgentStoreMetadata(std::string_view folder, const agentMetadataInput& in) {
  return WriteAgentMetadata(folder, buildNextAgentMetadata(in));
}

// The folder name and the listing entry are looked up separately, and both must exist; either one
// missing gives the same error.
base::Result<installedAgentTarget> locateInstalledAgent(std::string_view agents_dir, std::string_view agent_id) {
  const std::string name = ResolveAgentDirName(agents_dir, agent_id);
  if (name.empty()) return base::Unexpected(base::Error("Agent not found"));
  for (auto& a : ListAgentsFromDir(agents_dir, "", true)) {
    if (a.ID == agent_id) {
      return installedAgentTarget{std::move(a), base::Join(agents_dir, name), std::string(agents_dir), name};
    }
  }
  return base::Unexpected(base::Error("Agent not found"));
}

// Returns the first match in listing order. The comparison is exact, so the caller passes a
// trimmed slug.
std::optional<installedAgentTarget> findAgentByStoreSlug(std::string_view agents_dir, std::string_view slug) {
  for (auto& a : ListAgentsFromDir(agents_dir, "", true)) {
    if (a.StoreSlug == slug) {
      // Both texts are taken before agent is moved out of a below, which would leave DirName
      // unusable.
      std::string dir = base::Join(agents_dir, a.DirName);
      std::string name = a.DirName;
      return installedAgentTarget{std::move(a), std::move(dir), std::string(agents_dir), std::move(name)};
    }
  }
  return std::nullopt;
}

// The version in the update record goes before StoreVersion; the result is empty when both are
// blank.
std::string agentInstalledVersion(const AgentInfo& a) {
  if (a.Update) {
    std::string v(base::TrimSpace(a.Update->installedVersion));
    if (!v.empty()) return v;
  }
  return std::string(base::TrimSpace(a.StoreVersion));
}
std::string agentInstalledVersionOrDefault(const AgentInfo& a) {
  std::string v = agentInstalledVersion(a);
  return v.empty() ? "0.0.0" : v;
}
// An agent counts as updatable only with both a store slug and a known version; one without the
// other is not enough.
bool agentUpdateEligible(const AgentInfo& a) {
  if (base::TrimSpace(a.StoreSlug).empty()) return false;
  return !base::TrimSpace(a.StoreVersion).empty() || (a.Update && !base::TrimSpace(a.Update->installedVersion).empty());
}

// Arguments go from most to least preferred, and the winner is returned trimmed.
std::string FirstNonBlank(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    std::string_view v = base::TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

}  // namespace

base::Result<StoreAgentInstallResult> InstallStoreAgent(const StoreAgentInstallRequest& req) {
  const std::string slug(base::TrimSpace(req.Slug)), version(base::TrimSpace(req.Version));
  if (slug.empty() || version.empty()) return base::Unexpected(base::Error("missing slug or version"));
  if (base::TrimSpace(req.AgentsDir).empty()) return base::Unexpected(base::Error("missing agents_dir"));
  // The digest is checked before unpacking, so a file that does not match is never extracted.
  MOLVEK_RETURN_IF_ERROR(storefs::VerifySHA256File(req.ZipPath, req.ExpectedSHA256));
  MOLVEK_ASSIGN_OR_RETURN(std::string tmp, MakeTempDir("molvek-store-install-"));
  // The steps below return early on error; the guard removes the temporary folder on each of those
  // paths.
  RemoveOnExit tmp_guard{tmp};
  MOLVEK_RETURN_IF_ERROR(storefs::ExtractZip(req.ZipPath, tmp));
  MOLVEK_ASSIGN_OR_RETURN(std::string root, storefs::ResolveExtractedRoot(tmp));
  auto entry = FindImportAgentEntry(root);
  if (!entry) return base::Unexpected(base::Error("Invalid expert package: no CLAUDE.md or AGENTS.md found"));
  const std::string& agents_dir = req.AgentsDir;
  MOLVEK_RETURN_IF_ERROR(MakeAgentDirs(agents_dir, 0755));

  // Must come before the lookup: an agent left halfway through a swap could seem absent, and the
  // install would then create a second one under a new id.
  RecoverAgentsDir(agents_dir);
  // One swap at a time in an agents folder: two installs of one slug would race on it.
  auto lock = LockAgentsDir(agents_dir);
  // Looked up under the lock, so another install that takes the same lock cannot change the answer
  // before the swap.
  auto installed = findAgentByStoreSlug(agents_dir, slug);
  if (installed) {
    const std::string have = agentInstalledVersion(installed->agent);
    // Only a known, higher installed version blocks the install; an agent without a recorded
    // version is let through.
    if (!have.empty() && capabilityversion::IsDowngrade(version, have)) {
      return base::Unexpected(base::Error("STORE_DOWNGRADE_NOT_ALLOWED"));
    }
  }
  // An update keeps the agent's id and its folder, whatever that is called. A new agent gets a
  // fresh id, which also names its folder.
  const std::string agent_id = installed ? installed->agent.ID : storefs::NewUUID();
  const std::string dest = installed ? installed->agentDir : base::Join(agents_dir, agent_id);
  if (installed) {
    // What an earlier install let a package say of itself (that the bot store made it) would
    // keep the bot's state inside the folder this replaces: the folder reads as the package it is,
    // so the guard moves the owner's state out first.
    MOLVEK_RETURN_IF_ERROR(DropStoreOwnedFieldsIn(installed->agentDir));
    MOLVEK_RETURN_IF_ERROR(guardPackageReplace(agents_dir, installed->dirName));
  }

  // Staged in the agents folder itself, next to the destination; the random suffix keeps it apart
  // from a stage left by an earlier run.
  const std::string stage = base::Join(agents_dir, agent_id + ".stage-" + randomHexToken(8));
  RemoveOnExit stage_guard{stage};
  MOLVEK_RETURN_IF_ERROR(CopyAgentPackageForImport(root, stage, *entry));
  // Has to be read before the merged metadata is written to the stage, as that write replaces the
  // package's own.
  json::object packaged = ReadAgentMetadata(stage);
  (void)DropInstallerFields(packaged);
  const json::object current = installed ? ReadAgentMetadata(dest) : json::object();
  const bool local = installed && LocalOwner(current);

  // The package's fields are the base and selected ones are overridden below. A key found only in
  // the installed agent's metadata is lost unless it is carried over by name here.
  json::object seed = packaged;
  seed["id"] = agent_id;
  seed["source"] = local ? "local" : "store";
  seed["store_local_owner"] = local;
  // The installed name wins, so an agent now called "Books" keeps that name when the request says
  // "Finance".
  seed["name"] = FirstNonBlank({Str(current, "name"), req.Name, Str(packaged, "name"), slug});
  std::string description = FirstNonBlank({Str(current, "description"), req.Description, Str(packaged, "description")});
  // For a store-owned agent the preference turns round: with "old" installed and "new" in the
  // package it becomes "new", while a locally owned agent keeps "old".
  if (!local && !base::TrimSpace(Str(packaged, "description")).empty()) description = Trimmed(packaged, "description");
  seed["description"] = description;
  // Tests for presence, not content, so an empty list on the installed agent is kept and not
  // refilled from the package.
  if (const json::value* v = current.if_contains("available_skills")) {
    seed["available_skills"] = *v;
  } else if (const json::value* p = packaged.if_contains("available_skills")) {
    seed["available_skills"] = *p;
  }
  // Only a fallback: a non-blank req.ExpertID is also passed on in the input below and wins there.
  if (const json::value* v = current.if_contains("store_expert_id")) {
    seed["store_expert_id"] = *v;
  } else if (!base::TrimSpace(req.ExpertID).empty()) {
    seed["store_expert_id"] = req.ExpertID;
  }
  // Brings the installed agent's history into the seed, where the builder looks for it; without
  // this an update would reset the install time and the policy.
  for (std::string_view key : {"installed_at", "update_policy", "pinned_version", "latest_version",
                               "latest_published_at", "latest_changelog", "last_update_check_at"}) {
    if (const json::value* v = current.if_contains(key)) seed[key] = *v;
  }
  agentMetadataInput in;
  in.existing = std::move(seed);
  in.slug = slug;
  in.version = version;
  in.expertID = req.ExpertID;
  in.latestVersion = version;
  in.latestPublishedAt = req.LatestPublishedAt;
  in.latestChangelog = req.LatestChangelog;
  in.checkedAt = storefs::NowISO();
  // updatePolicy stays unset, so the builder keeps the stored policy unless the organization
  // manages the agent.
  in.organizationManaged = req.OrganizationManaged;
  // Written to the stage, so the folder already carries its final metadata when it is swapped in.
  MOLVEK_RETURN_IF_ERROR(writeAgentStoreMetadata(stage, in));
  MOLVEK_RETURN_IF_ERROR(storefs::CommitStagedDirectory(stage, dest));
  // The stage is now the agent folder; clearing the path leaves the guard nothing to remove.
  stage_guard.path.clear();
  std::string name(base::TrimSpace(req.Name));
  return StoreAgentInstallResult{agent_id, name.empty() ? slug : name, !installed, entry->EntryFile};
}

base::Result<StoreAgentDescription> DescribeInstalledAgent(std::string_view agents_dir, std::string_view agent_id) {
  MOLVEK_ASSIGN_OR_RETURN(installedAgentTarget t, locateInstalledAgent(agents_dir, agent_id));
  return StoreAgentDescription{t.agent.StoreSlug, t.agent.StoreExpertID, agentUpdateEligible(t.agent),
                               t.agent.Update && t.agent.Update->updatePolicy == "locked"};
}

// The result does not say whether the check was recorded but whether the caller may update the
// agent automatically. Failing to record it is an error.
base::Result<bool> RecordAgentUpdateCheck(const StoreAgentCheckRequest& req) {
  auto lock_target = [&] { return locateInstalledAgent(req.AgentsDir, req.AgentID); };
  MOLVEK_ASSIGN_OR_RETURN(installedAgentTarget t, lock_target());
  if (!agentUpdateEligible(t.agent)) return base::Unexpected(base::Error("STORE_UPDATE_NOT_SUPPORTED"));
  const std::string installed = agentInstalledVersionOrDefault(t.agent);
  {
    // The block limits the lock to reading and rewriting the metadata; it is released before the
    // second lookup.
    auto lock = LockAgentsDir(req.AgentsDir);
    agentMetadataInput in;
    // Read again under the lock instead of being rebuilt from the listing, so keys the listing
    // does not carry are preserved.
    in.existing = ReadAgentMetadata(t.agentDir);
    in.slug = t.agent.StoreSlug;
    in.expertID = t.agent.StoreExpertID;
    in.version = installed;
    in.latestVersion = req.LatestVersion;
    in.latestPublishedAt = req.LatestPublishedAt;
    in.latestChangelog = req.LatestChangelog;
    in.checkedAt = storefs::NowISO();
    in.organizationManaged = req.OrganizationManaged;
    MOLVEK_RETURN_IF_ERROR(writeAgentStoreMetadata(t.agentDir, in));
  }
  // t was read before the write, so policy and availability come from a second lookup that sees
  // the new latest version.
  MOLVEK_ASSIGN_OR_RETURN(installedAgentTarget again, lock_target());
  const std::string policy = again.agent.Update ? again.agent.Update->updatePolicy : "manual";
  const bool available = again.agent.Update && again.agent.Update->updateAvailable;
  const std::string latest = req.LatestVersion ? std::string(base::TrimSpace(*req.LatestVersion)) : "";
  // With auto_minor and 1.2.0 installed, a latest of 1.4.0 gives true while 2.0.0 gives false
  // because the major version differs. A check without a latest version gives false even if one is
  // stored.
  return !req.OrganizationManaged && policy == "auto_minor" && available && !latest.empty() &&
         capabilityversion::IsSameMajor(installed, latest);
}

// True only for a strictly newer version; the same version gives false. A locked policy is
// reported as an error, so callers can tell it from "nothing to do".
base::Result<bool> PlanAgentUpdate(std::string_view agents_dir, std::string_view agent_id,
                                   std::string_view incoming_version) {
  MOLVEK_ASSIGN_OR_RETURN(installedAgentTarget t, locateInstalledAgent(agents_dir, agent_id));
  if (!agentUpdateEligible(t.agent)) return base::Unexpected(base::Error("STORE_UPDATE_NOT_SUPPORTED"));
  if (t.agent.Update && t.agent.Update->updatePolicy == "locked") {
    return base::Unexpected(base::Error("STORE_UPDATE_POLICY_LOCKED"));
  }
  return capabilityversion::Compare(incoming_version, agentInstalledVersionOrDefault(t.agent)) > 0;
}

// Passes the installed version back in, so only the policy changes, plus the pin when locking sets
// one. An unknown policy is stored as manual without an error, and an organization-managed agent
// ends up locked whatever was asked.
base::Status SetAgentUpdatePolicy(std::string_view agents_dir, std::string_view agent_id, std::string_view policy,
                                  bool organization_managed) {
  MOLVEK_ASSIGN_OR_RETURN(installedAgentTarget t, locateInstalledAgent(agents_dir, agent_id));
  if (!agentUpdateEligible(t.agent)) return base::Unexpected(base::Error("STORE_UPDATE_NOT_SUPPORTED"));
  auto lock = LockAgentsDir(agents_dir);
  agentMetadataInput in;
  in.existing = ReadAgentMetadata(t.agentDir);
  in.slug = t.agent.StoreSlug;
  in.expertID = t.agent.StoreExpertID;
  in.version = agentInstalledVersionOrDefault(t.agent);
  in.updatePolicy = std::string(policy);
  in.organizationManaged = organization_managed;
  return writeAgentStoreMetadata(t.agentDir, in);
}

}  // namespace molvek::agents
