/*
 * Brings the folders of the first usable source folder into the agents folder, one entry at a
 * time, and records the outcome as events in the result. An installed copy is judged by validity,
 * then version, then contents; a check that decides to keep it ends that entry, and falling
 * through them all means replacement. Replacement asks the guard, copies into a stage next to the
 * destination and commits the stage. Scenario agents get a further step that keeps their skill
 * pack out of the agents folder. Failures become events too, so one bad entry does not stop the
 * ones after it.
 */
#include "internal/agents/builtin_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include <boost/json.hpp>

#include "internal/agents/agent_files.h"
#include "internal/agents/metadata.h"
#include "internal/agents/package_guard.h"
#include "internal/agents/store_ops.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/capabilityversion/version.h"
#include "internal/skills/skill_pack.h"
#include "internal/storefs/storefs.h"

namespace molvek::agents {
namespace {

namespace json = boost::json;

// Gives an empty string for an absent key and for a value that is not a string, so callers treat
// both as unset.
std::string MetaText(const json::object& meta, std::string_view key) {
  const json::value* v = meta.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// Decides whether the installed folder still is this built-in, without looking at versions or
// other contents. A false result leads to replacement with reason "invalid", even when the
// installed copy carries a higher version.
bool isInstalledBuiltinAgentValid(const std::string& src, const std::string& dest, std::string_view name) {
  auto st = LstatAgentEntry(dest);
  if (!st || !st->IsDir()) return false;
  const json::object s = ReadAgentMetadata(src), d = ReadAgentMetadata(dest);
  std::string want_id(base::TrimSpace(MetaText(s, "id")));
  // A source without an id is known by its folder name, so the installed metadata must then carry
  // that name as its id.
  if (want_id.empty()) want_id = name;
  if (MetaText(d, "id") != want_id) return false;
  const std::string key(base::TrimSpace(MetaText(s, "agent_key")));
  // The key is compared only when the source declares one.
  if (!key.empty() && MetaText(d, "agent_key") != key) return false;
  return !FindAgentEntryFile(dest).first.empty();
}

// a is the bundled file, b the installed copy.
bool SameFileBytes(const std::string& a, const std::string& b) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging should
  // the path be a FIFO. Any open or read failure counts as different.
  const int fa = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fa < 0) return false;
  base::File A(fa, a);
  auto opened = OpenAgentFile(b, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) return false;
  base::File B = std::move(*opened);
  std::string ba(64 << 10, '\0'), bb(64 << 10, '\0');
  for (;;) {
    auto na = A.Read(std::span<char>(ba.data(), ba.size()));
    if (!na) return false;
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so b is read until it has matched the length of
    // a's chunk; b ending early means it is shorter.
    while (got < *na) {
      auto nb = B.Read(std::span<char>(bb.data() + got, *na - got));
      if (!nb || *nb == 0) return false;
      got += *nb;
    }
    // At the end of a, one more byte is asked of b, because a longer b would have matched so far.
    // With full reads, a 100000-byte file takes chunks of 65536 and 34464, then this check.
    if (*na == 0) {
      char extra;
      auto nb = B.Read(std::span<char>(&extra, 1));
      return nb && *nb == 0;
    }
    if (std::string_view(ba.data(), *na) != std::string_view(bb.data(), *na)) return false;
  }
}

bool bundledScenarioCopyDamaged(const std::string& src, const std::string& dest) {
  // A receipt in the installed copy turns the content check off, so local edits survive while the
  // versions are equal.
  if (LstatAgentEntry(base::Join(dest, kScenarioReceiptFile))) return false;
  auto a = ScenarioPackageContentHash(src), b = ScenarioPackageContentHash(dest);
  // When either hash can't be computed the copy counts as undamaged and is kept.
  return a && b && *a != *b;
}

// Same comparison as for scenarios but without the receipt exemption: an edited template of equal
// version is replaced.
bool bundledTemplateContentDiffers(const std::string& src, const std::string& dest) {
  auto a = ScenarioPackageContentHash(src), b = ScenarioPackageContentHash(dest);
  return a && b && *a != *b;
}

// Gives no event when the source has no pack, when no skills folder is configured, or when the
// installer decides on something other than "install"; an up-to-date pack thus stays silent.
std::optional<BuiltinSyncEvent> ensureBundledSkillPack(const std::string& src, std::string_view id,
                                                       const ScenarioPackageOptions& opts) {
  const std::string pack = base::Join(src, "skill-pack");
  auto st = base::Stat(pack);
  if (!st || !st->IsDir()) return std::nullopt;
  const std::string skills_dir(base::TrimSpace(opts.BuiltinSkillsDir));
  if (skills_dir.empty()) return std::nullopt;
  const json::object meta = ReadAgentMetadata(src);
  auto [install, err] =
      skills::InstallSkillPackDir(skills_dir, pack, {MetaText(meta, "agent_key"), MetaText(meta, "content_version"), ""});
  if (err) return BuiltinSyncEvent{std::string(id), "skill_pack_error", "", "", "", err->Message()};
  if (install.decision == "install") {
    // This event reuses two fields: Reason carries the pack's slug and BundledVersion the pack's
    // own version, not the agent's.
    return BuiltinSyncEvent{std::string(id), "skill_pack_installed", install.info.Slug, install.info.Version, "", ""};
  }
  return std::nullopt;
}

}  // namespace

// An empty result means the version is unknown. The sync then can't detect a downgrade, and it
// leaves a valid scenario or template copy alone.
std::string getAgentPackageVersion(std::string_view folder) {
  const json::object meta = ReadAgentMetadata(folder);
  std::string v(base::TrimSpace(MetaText(meta, "content_version")));
  if (v.empty()) v = std::string(base::TrimSpace(MetaText(meta, "version")));
  return v;
}

// Names within a directory are unique, so equal entry counts plus every source name being found in
// dest prove that both hold the same names; an extra file in dest already fails on the count.
// Entries that are neither directories nor regular files count as a mismatch. Sizes are compared
// first to spare reading files that can't be equal.
bool hasMatchingBuiltinAgentContents(std::string_view src, std::string_view dest) {
  auto a = base::ReadDir(src), b = ReadAgentDir(dest);
  if (!a || !b || a->size() != b->size()) return false;
  for (const auto& e : *a) {
    const std::string s = base::Join(src, e.name), d = base::Join(dest, e.name);
    auto ss = base::Lstat(s), ds = LstatAgentEntry(d);
    if (!ss || !ds) return false;
    if (ss->IsDir()) {
      if (!ds->IsDir() || !hasMatchingBuiltinAgentContents(s, d)) return false;
      continue;
    }
    if (!ss->IsRegular() || !ds->IsRegular() || ss->size != ds->size || !SameFileBytes(s, d)) return false;
  }
  return true;
}

EnsureBuiltinResult EnsureBuiltinAgentsWithOptions(const std::vector<std::string>& source_candidates,
                                                   std::string_view target_dir, const ScenarioPackageOptions& opts) {
  EnsureBuiltinResult r;
  for (const auto& c : source_candidates) {
    if (base::TrimSpace(c).empty()) continue;
    auto st = base::Stat(c);
    if (st && st->IsDir()) {
      r.SourceDir = c;
      break;
    }
  }
  if (r.SourceDir.empty()) {
    // Having no source is reported as skipped, not as an error, and happens before the target
    // folder is created.
    r.Skipped = true;
    return r;
  }
  if (auto st = MakeAgentDirs(target_dir, 0755); !st) {
    r.Events.push_back({"", "error", "", "", "", st.error().Message()});
    return r;
  }
  auto entries = base::ReadDir(r.SourceDir);
  if (!entries) {
    r.Events.push_back({"", "error", "", "", "", entries.error().Message()});
    return r;
  }
  RecoverAgentsDir(target_dir);
  // Replacements share the agents folder's lock with installs and deletions.
  auto lock = LockAgentsDir(target_dir);
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    const std::string src = base::Join(r.SourceDir, e.name), dest = base::Join(target_dir, e.name);
    const bool scenario = IsScenarioBuiltinAgent(e.name), tpl = IsBotTemplateBuiltinAgent(e.name);
    // Drops the pack from the installed agent folder and installs it from the source instead. It
    // also runs for copies that are kept, so a pack absent from the skills folder can be installed
    // without replacing the agent.
    const auto skill_pack_step = [&] {
      if (!scenario) return;
      (void)RemoveAgentTree(base::Join(dest, "skill-pack"));
      if (auto ev = ensureBundledSkillPack(src, e.name, opts)) r.Events.push_back(std::move(*ev));
    };
    const bool exists = static_cast<bool>(StatAgentEntry(dest));
    const bool valid = exists && isInstalledBuiltinAgentValid(src, dest, e.name);
    if (valid) {
      const std::string bundled = getAgentPackageVersion(src), installed = getAgentPackageVersion(dest);
      // Both versions must be known to call it a downgrade. Bundled 1.0.0 against installed 3.0.0
      // ends here, whatever the contents are.
      if (!bundled.empty() && !installed.empty() && capabilityversion::IsDowngrade(bundled, installed)) {
        r.Events.push_back({e.name, "skip_newer", "", bundled, installed, ""});
        skill_pack_step();
        continue;
      }
      if (scenario || tpl) {
        if (bundled.empty() || installed.empty()) {
          skill_pack_step();
          continue;
        }
        // Contents matter only at equal versions. Bundled 2.0.0 over installed 1.0.0 skips this
        // block and goes on to replacement, receipt or not.
        if (capabilityversion::Compare(bundled, installed) == 0) {
          const bool damaged = scenario ? bundledScenarioCopyDamaged(src, dest) : bundledTemplateContentDiffers(src, dest);
          if (!damaged) {
            skill_pack_step();
            continue;
          }
        }
      } else if (hasMatchingBuiltinAgentContents(src, dest)) {
        // Ordinary built-ins are compared file by file, so a single edited file at an equal
        // version is enough for a refresh.
        continue;
      }
    }
    if (exists) {
      // The guard is asked only when something would be replaced; a missing agent is installed
      // without it. A refusal leaves the folder as it is.
      if (auto st = guardPackageReplace(target_dir, e.name); !st) {
        r.Events.push_back({e.name, "error", "", "", "", st.error().Message()});
        continue;
      }
    }
    // The copy is staged and swapped in, so a failed or interrupted copy leaves the installed
    // folder as it was rather than removed or half copied.
    const std::string stage = dest + ".stage-" + randomHexToken(8);
    if (auto st = CopyDir(src, stage); !st) {
      (void)RemoveAgentTree(stage);
      r.Events.push_back({e.name, "error", "", "", "", st.error().Message()});
      continue;
    }
    if (auto st = storefs::CommitStagedDirectory(stage, dest); !st) {
      r.Events.push_back({e.name, "error", "", "", "", st.error().Message()});
      continue;
    }
    // Must follow the commit: the fresh copy contains the source's skill-pack folder, which this
    // step removes. It also explains why the pack's event precedes the agent's own "installed"
    // event.
    skill_pack_step();
    // The first condition that holds wins, so "upgrade" also covers a scenario or template copy of
    // equal version whose contents differed.
    const char* reason = !exists ? "missing" : !valid ? "invalid" : (scenario || tpl) ? "upgrade" : "refresh";
    r.Events.push_back({e.name, "installed", reason, "", "", ""});
  }
  return r;
}

}  // namespace molvek::agents
