#include "internal/skills/available.h"

#include <boost/json.hpp>

#include <limits>
#include <map>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/skills/skill_files.h"
#include "internal/skills/store_metadata.h"

namespace molvek::skills {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string absOr(std::string_view p) { return base::Abs(p).value_or(std::string(p)); }

AvailableSkill fromSummary(SkillSummary s) {
  return {.name = std::move(s.name),
          .description = std::move(s.description),
          .file_path = std::move(s.file_path),
          .source = std::move(s.source),
          .disable_auto_invocation = s.disable_auto_invocation};
}

bool isDir(std::string_view p) { return isSkillFolder(p).value_or(false); }

}  // namespace

bool isPathInsideDir(std::string_view dir, std::string_view path) {
  if (base::TrimSpace(dir).empty() || base::TrimSpace(path).empty()) return false;
  auto d = base::Abs(dir);
  auto p = base::Abs(path);
  if (!d || !p) return false;
  auto rel = base::Rel(*d, *p);
  if (!rel) return false;
  return *rel == "." || !(*rel == ".." || rel->starts_with("../") || rel->starts_with("/"));
}

std::set<std::string> listDisabledUserSkillFiles(std::string_view user_dir) {
  std::set<std::string> out;
  if (base::TrimSpace(user_dir).empty()) return out;
  auto entries = listSkillFolder(user_dir);
  if (!entries) return out;
  for (const base::DirEntry& e : *entries) {
    if (!e.IsDir()) continue;
    const std::string folder = base::Join(user_dir, e.name);
    const std::string file = base::Join(folder, "SKILL.md");
    if (!skillEntryExists(file)) continue;
    auto meta = readLocalMetadata(folder);
    const boost::json::value* enabled = meta ? meta->if_contains("enabled") : nullptr;
    if (enabled && enabled->is_bool() && !enabled->as_bool()) out.insert(absOr(file));
  }
  return out;
}

std::vector<AvailableSkill> DiscoverAvailableSkills(const AvailableSkillsOptions& o) {
  std::string user_root = trimmed(o.UserSkillsDir);
  if (user_root.empty() && !trimmed(o.SkillsRoot).empty()) user_root = base::Join(trimmed(o.SkillsRoot), "skills");
  const std::set<std::string> disabled = listDisabledUserSkillFiles(user_root);

  std::vector<AvailableSkill> all;
  if (const std::string builtin = trimmed(o.BuiltinSkillsDir); !builtin.empty() && isDir(builtin)) {
    DiscoveryOptions b;
    b.UserSkillsDir = builtin;
    for (SkillSummary& s : DiscoverSummaries(b)) {
      s.source = "builtin";
      all.push_back(fromSummary(std::move(s)));
    }
  }
  DiscoveryOptions d;
  d.UserSkillsDir = trimmed(o.UserSkillsDir);
  if (!trimmed(o.ProjectSkillsDir).empty()) d.ProjectSkillsDir = trimmed(o.ProjectSkillsDir);
  d.ExtraDirs = o.ExtraDirs;
  d.CommandsDirs = o.CommandsDirs;
  for (SkillSummary& s : DiscoverSummaries(d)) {
    if (s.source == kSourceUser && disabled.contains(absOr(s.file_path))) continue;
    all.push_back(fromSummary(std::move(s)));
  }

  auto rank = [&](const AvailableSkill& s) {
    for (std::size_t i = 0; i < o.OrderedRoots.size(); ++i) {
      if (isPathInsideDir(o.OrderedRoots[i], s.file_path)) return i;
    }
    return std::numeric_limits<std::size_t>::max();
  };
  std::vector<AvailableSkill> out;
  std::map<std::string, std::size_t> at;
  for (AvailableSkill& s : all) {
    auto it = at.find(s.name);
    if (it == at.end()) {
      at.emplace(s.name, out.size());
      out.push_back(std::move(s));
    } else if (rank(s) < rank(out[it->second])) {
      out[it->second] = std::move(s);
    }
  }

  for (AvailableSkill& s : out) {
    const std::string folder = base::Dir(absOr(s.file_path));
    if (s.source == kSourceUser && !user_root.empty() && isPathInsideDir(user_root, s.file_path)) {
      if (auto meta = readLocalMetadata(folder)) {
        s.capability_slug = trimmed(stringMember(*meta, "storeSlug"));
        s.store_version = trimmed(stringMember(*meta, "storeVersion"));
        s.store_expert_id = stringMember(*meta, "storeExpertId");
        if (const boost::json::value* owner = meta->if_contains("storeLocalOwner"); owner && owner->is_bool()) {
          s.store_local_owner = owner->as_bool();
        }
        s.store_review_status = normalizeStoreReviewStatus(stringMember(*meta, "storeReviewStatus"));
      }
    } else if (s.source == "builtin") {
      if (auto meta = readBuiltinMetadata(folder)) {
        s.capability_slug = trimmed(stringMember(*meta, "storeSlug"));
        if (s.capability_slug.empty()) s.capability_slug = trimmed(stringMember(*meta, "id"));
        if (s.capability_slug.empty()) s.capability_slug = base::Base(folder);
        s.store_version = trimmed(stringMember(*meta, "storeVersion"));
        if (s.store_version.empty()) s.store_version = trimmed(stringMember(*meta, "version"));
        s.store_expert_id = stringMember(*meta, "storeExpertId");
      } else {
        s.capability_slug = base::Base(folder);
      }
    }
  }
  return out;
}

}  // namespace molvek::skills
