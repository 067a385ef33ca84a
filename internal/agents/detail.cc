/*
 * Builds the detail record of one agent by reading its folder anew on each call. The entry
 * document gives the display data, summary and use cases, the metadata gives origin and dates, and
 * the collected text of the package gives the capabilities. Bundled skills and commands are then
 * scanned, each ending up as a dependency with its own capabilities and risk or as a missing one.
 * The missing list in turn decides whether the agent can start.
 */
#include "internal/agents/detail.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "internal/agents/agent_files.h"
#include "internal/agents/frontmatter.h"
#include "internal/agents/metadata.h"
#include "internal/agents/store_ops.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::agents {
namespace {

namespace json = boost::json;

// 1 MiB, the size limit passed when reading a sidecar file.
constexpr std::size_t kMaxSidecarBytes = 1 << 20;

std::string MetaText(const json::object& meta, std::string_view key) {
  const json::value* v = meta.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// The order of keys is their priority: the first one with non-blank text wins. An unreadable file,
// bad JSON or a document that is not an object gives an empty string, which lets the caller try
// its next source.
std::string SidecarText(std::string_view path, std::initializer_list<std::string_view> keys) {
  auto text = ReadAgentFile(path, kMaxSidecarBytes);
  if (!text) return "";
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return "";
  for (std::string_view key : keys) {
    std::string v(base::TrimSpace(MetaText(doc->get_object(), key)));
    if (!v.empty()) return v;
  }
  return "";
}

// The line break between files keeps the last line of one from running into the first line of the
// next: "a" and "b" give "a\nb".
std::string JoinedContents(const std::vector<textFileEntry>& files) {
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += '\n';
    out += files[i].content;
  }
  return out;
}

// Appends to both lists. The order of the roots matters, because the first dependency of a given
// kind and name is the one kept.
void listAgentDependencySkills(const std::string& folder, std::vector<AgentDependencyInfo>& skills,
                               std::vector<AgentMissingDependency>& missing) {
  std::set<std::string> seen;
  for (std::string_view root : {"skills", ".claude/skills", ".agents/skills"}) {
    const std::string dir = base::Join(folder, root);
    auto entries = ReadAgentDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.IsDir()) continue;
      const std::string skill_dir = base::Join(dir, e.name);
      auto text = ReadAgentFile(base::Join(skill_dir, "SKILL.md"), kMaxAgentEntryBytes);
      if (!text) {
        // A skill folder without a readable entry file is reported under its folder name, as there
        // is no document to take a name from.
        missing.push_back({e.name, "skill", "missing-entry-file"});
        continue;
      }
      auto [name, description, permissions] = summarizeSkillLikeDoc(*text, e.name);
      std::string content = JoinedContents(collectTextFiles(skill_dir, "", nullptr));
      // Capabilities are judged on the skill's collected text, with the entry file standing in
      // when nothing was collected.
      if (content.empty()) content = *text;
      auto caps = resolveCapabilitiesForContent(content, permissions);
      // Duplicates are found by resolved name, not by folder: skills/a and .claude/skills/b that
      // both call themselves "x" yield just the first. The "skill:" prefix lets a command of the
      // same name stay listed.
      if (!seen.insert("skill:" + name).second) continue;
      // The risk must be computed before caps is moved into the record.
      std::string risk = riskLevelOf(caps);
      skills.push_back({name, description, "skill", std::string(root) + "/" + e.name + "/SKILL.md",
                        readBundledSkillCapabilitySlug(skill_dir), std::move(caps), std::move(risk)});
    }
  }
  const std::string commands = base::Join(folder, ".claude/commands");
  if (auto entries = ReadAgentDir(commands)) {
    for (const auto& e : *entries) {
      // Commands are single .md files directly in this folder; subfolders are not searched.
      if (e.IsDir() || !e.name.ends_with(".md")) continue;
      const std::string fallback = e.name.substr(0, e.name.size() - 3);
      auto text = ReadAgentFile(base::Join(commands, e.name), kMaxAgentEntryBytes);
      if (!text) {
        missing.push_back({fallback, "command", "missing-entry-file"});
        continue;
      }
      auto [name, description, permissions] = summarizeSkillLikeDoc(*text, fallback);
      auto caps = resolveCapabilitiesForContent(*text, permissions);
      if (!seen.insert("command:" + name).second) continue;
      std::string risk = riskLevelOf(caps);
      skills.push_back(
          {name, description, "command", ".claude/commands/" + e.name, "", std::move(caps), std::move(risk)});
    }
  }
  // The stable sort keeps a skill ahead of a command with the same name, since skills were added
  // first. The missing list stays in scan order.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const AgentDependencyInfo& a, const AgentDependencyInfo& b) { return a.Name < b.Name; });
}

}  // namespace

std::string readBundledSkillCapabilitySlug(std::string_view skill_dir) {
  // The store sidecar outranks the built-in one, and the folder name is the last resort.
  if (auto s = SidecarText(base::Join(skill_dir, ".molvek-skill-store.json"), {"storeSlug"}); !s.empty()) return s;
  if (auto s = SidecarText(base::Join(skill_dir, ".molvek-builtin-skill.json"), {"storeSlug", "id"}); !s.empty()) {
    return s;
  }
  return std::string(base::TrimSpace(base::Base(skill_dir)));
}

// Takes the later modification time of the entry file and the metadata file, so editing either one
// moves the date. Other files in the folder have no influence.
std::string resolveAgentUpdatedAt(std::string_view agent_dir, std::string_view entry_file) {
  std::optional<base::SysTime> latest;
  const auto consider = [&](const std::string& path) {
    auto st = StatAgentEntry(path);
    if (!st) return false;
    if (!latest || st->mod_time > *latest) latest = st->mod_time;
    return true;
  };
  consider(base::Join(agent_dir, entry_file));
  // The legacy metadata file is consulted only when the current one can't be examined.
  if (!consider(base::Join(agent_dir, kAgentMetadataFile))) consider(base::Join(agent_dir, kLegacyAgentMetadataFile));
  return latest ? base::FormatISOMillis(*latest) : "";
}

// Gives nothing when the agent's folder can't be resolved or it has no readable entry file.
// Missing metadata is no obstacle: the fields taken from it stay empty.
std::optional<AgentDetail> ReadAgentDetailFromDir(std::string_view agents_dir, std::string_view agent_id,
                                                  std::string_view language) {
  std::string dir_name;
  const std::string folder = agentFolderOf(agents_dir, agent_id, &dir_name);
  if (folder.empty()) return std::nullopt;
  const std::string entry_file = PeekAgentEntryFile(folder);
  if (entry_file.empty()) return std::nullopt;
  auto text = ReadAgentFile(base::Join(folder, entry_file), kMaxAgentEntryBytes);
  if (!text) return std::nullopt;

  AgentDetail d;
  const json::object meta = ReadAgentMetadata(folder);
  d.Agent = resolveAgentInfo(agents_dir, dir_name, entry_file, *text, language);
  // Falls back to the id the caller asked for, so the record is not left without one.
  if (d.Agent.ID.empty()) d.Agent.ID = std::string(agent_id);
  const std::vector<std::string> declared = declaredPermissionsOf(folder, *text);
  std::string content = JoinedContents(collectTextFiles(folder, "", nullptr));
  if (content.empty()) content = *text;
  d.Capabilities = resolveCapabilitiesForContent(content, declared);
  listAgentDependencySkills(folder, d.Skills, d.MissingDependencies);
  d.Summary = std::string(base::TrimSpace(d.Agent.Description));
  if (d.Summary.empty()) d.Summary = extractSummaryParagraph(*text);
  d.UseCases = extractAgentUseCases(*text);
  const std::string source = MetaText(meta, "source");
  // Any other value, or none, is shown as "local", so the metadata can't introduce further
  // origins.
  d.Source = source == "store" || source == "builtin" ? source : "local";
  d.Version = MetaText(meta, "version");
  d.Author = MetaText(meta, "author");
  d.InstalledAt = MetaText(meta, "installed_at");
  d.UpdatedAt = resolveAgentUpdatedAt(folder, entry_file);
  // Depends on the scan above having filled the list; a single broken skill or command is enough
  // to make it false.
  d.CanStart = d.MissingDependencies.empty();
  return d;
}

}  // namespace molvek::agents
