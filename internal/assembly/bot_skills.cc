/*
 * Works out which skills a run's model should hear about and turns them into prompt text.
 * runSkillManifest picks one source for the manifest, the desktop prompt or the parent bot, and
 * its render flag says whether formatInheritedSkillManifest's text is wanted. The bot's own skills
 * go through botSkillsNotAlreadyShown, which compares them with that manifest and the plugin
 * bundles, and the rest fit renderBotSkillDisclosure. The functions share no state, so each result
 * depends on its arguments and, for relative paths, the current directory.
 */
#include "internal/assembly/bot_skills.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/prompt/preset.h"

namespace molvek::assembly {
namespace {

constexpr std::string_view kSkillGuidance =
    "The following skills provide specialized instructions for specific tasks.\n"
    "When a user's request matches a skill's description, inspect at most 1-2 candidate skills before choosing one.\n"
    "Use read to load relevant slices from SKILL.md, AGENTS.md, CLAUDE.md, or GEMINI.md as needed.\n"
    "Avoid cat or other whole-file fallbacks for these guidance documents.";

std::string skillEntry(std::string_view name, std::string_view path, std::string_view description) {
  return base::Sprintf("  <skill name=\"%s\" path=\"%s\">\n    %s\n  </skill>", base::TrimSpace(name),
                       base::TrimSpace(path), base::TrimSpace(description));
}

std::string skillSection(std::string_view heading, const std::vector<std::string>& entries) {
  // No entries means no section at all, so the guidance never stands above an empty list.
  if (entries.empty()) return "";
  return std::string(heading) + "\n\n" + std::string(kSkillGuidance) + "\n\n<skills>\n" +
         base::JoinStrings(entries, "\n") + "\n</skills>";
}

}  // namespace

desktopSkills desktopHostSkills(std::string_view raw_prompt) {
  const std::string_view trimmed = base::TrimSpace(raw_prompt);
  if (!trimmed.starts_with('{')) return {};
  auto p = prompt::DecodeAgentRunPrompt(trimmed);
  // A failed decode and a prompt without desktop facts both end as not found, which differs from
  // found with an empty list.
  if (!p || !p->Desktop) return {};
  return {.skills = p->Desktop->Skills, .found = true};
}

runManifest runSkillManifest(std::string_view raw_prompt, const std::vector<botInheritedSkill>& inherited) {
  runManifest out;
  // Tests found, not the list's size: a desktop prompt that lists no skills still keeps the
  // inherited ones out.
  if (desktopSkills desktop = desktopHostSkills(raw_prompt); desktop.found) {
    out.skills = std::move(desktop.skills);
    return out;
  }
  if (inherited.empty()) return out;
  // Skills with DisableAutoInvocation are copied too. formatInheritedSkillManifest hides them
  // later, while duplicate checks and a handover to another bot still see them.
  for (const botInheritedSkill& s : inherited) {
    out.skills.push_back({.Name = s.Name, .Description = s.Description, .FilePath = s.FilePath,
                          .DisableAutoInvocation = s.DisableAutoInvocation});
  }
  out.render = true;
  return out;
}

std::string formatInheritedSkillManifest(const std::vector<promptSkill>& manifest) {
  std::vector<std::string> entries;
  for (const promptSkill& s : manifest) {
    if (s.DisableAutoInvocation || base::TrimSpace(s.Name).empty()) continue;
    entries.push_back(skillEntry(s.Name, s.FilePath, s.Description));
  }
  return skillSection("## Available Skills", entries);
}

// Gives paths one spelling for comparison: "/s/x/../other/SKILL.md" and "/s/other//SKILL.md" both
// become "/s/other/SKILL.md". The file need not exist, and a blank path stays empty, which
// botSkillsNotAlreadyShown reads as nothing to compare.
std::string cleanSkillPath(std::string_view raw) {
  const std::string_view path = base::TrimSpace(raw);
  if (path.empty()) return "";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::string(path), ec);
  return base::Clean(ec ? std::string(path) : abs.string());
}

std::vector<PluginSkill> botSkillsNotAlreadyShown(const std::vector<PluginSkill>& bot_skills,
                                                  const std::vector<promptSkill>& manifest,
                                                  const std::vector<PluginBundle>& bundles) {
  std::vector<PluginSkill> out;
  if (bot_skills.empty()) return out;
  std::set<std::string> names, paths;
  // Blank names and paths are not stored, so two nameless skills never count as duplicates of each
  // other.
  auto note = [&](std::string_view name, std::string_view path) {
    if (std::string k = capabilityNameKey(name); !k.empty()) names.insert(std::move(k));
    if (std::string p = cleanSkillPath(path); !p.empty()) paths.insert(std::move(p));
  };
  for (const promptSkill& s : manifest) note(s.Name, s.FilePath);
  for (const PluginBundle& b : bundles) {
    for (const PluginSkill& s : b.Skills) note(s.Name, s.Path);
  }
  for (const PluginSkill& s : bot_skills) {
    const std::string key = capabilityNameKey(s.Name);
    const std::string path = cleanSkillPath(s.Path);
    // One match is enough, by name or by path. A skill dropped here is not noted, so its other key
    // does not block later skills.
    if ((!key.empty() && names.contains(key)) || (!path.empty() && paths.contains(path))) continue;
    out.push_back(s);
    // Noting a kept skill makes the first of several equal bot skills win.
    note(s.Name, s.Path);
  }
  return out;
}

std::string renderBotSkillDisclosure(const std::vector<PluginSkill>& skills, bool has_read) {
  if (skills.empty()) return "";
  if (has_read) {
    std::vector<std::string> entries;
    for (const PluginSkill& s : skills) {
      // A nameless skill has no entry here, though the inline form below still prints its body.
      if (!base::TrimSpace(s.Name).empty()) entries.push_back(skillEntry(s.Name, s.Path, s.Description));
    }
    return skillSection("## Bot Skills", entries);
  }
  // Without a read tool the model could not open the files: the bodies come inline.
  std::string out;
  for (const PluginSkill& s : skills) {
    std::string_view body = base::TrimSpace(s.Content);
    if (body.empty()) body = base::TrimSpace(s.Prompt);
    if (body.empty()) continue;
    // Tests the text so far, not the position, so skipped skills leave no stray blank lines.
    if (!out.empty()) out += "\n\n";
    if (auto name = base::TrimSpace(s.Name); !name.empty()) {
      out += base::Sprintf("### Skill: %s\n%s", name, body);
    } else {
      out += body;
    }
  }
  return out;
}

bool toolSetHasRead(const std::vector<tools::ToolPtr>& list) {
  for (const tools::ToolPtr& t : list) {
    if (t && base::EqualFold(base::TrimSpace(t->Spec().Name), "read")) return true;
  }
  return false;
}

// Compares whole segments, ignoring case: "/d/agents/./b1/SKILL.md" cleans to
// "/d/agents/b1/SKILL.md" and matches b1, while "/d/agents/b1x/SKILL.md" does not.
bool pathHasAgentsBotSegment(std::string_view path_in, std::string_view bot_id_in) {
  const std::string_view path = base::TrimSpace(path_in);
  const std::string_view bot_id = base::TrimSpace(bot_id_in);
  if (path.empty() || bot_id.empty()) return false;
  const std::string clean = base::Clean(path);
  std::vector<std::string_view> segments;
  // The segments are views into clean, which therefore has to outlive them.
  std::string_view rest = clean;
  while (true) {
    const std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (base::EqualFold(segments[i], "agents") && base::EqualFold(segments[i + 1], bot_id)) return true;
  }
  return false;
}

std::vector<promptSkill> withoutParentBotSkills(const std::vector<promptSkill>& manifest, std::string_view bot_id) {
  if (base::TrimSpace(bot_id).empty()) return manifest;
  std::vector<promptSkill> out;
  for (const promptSkill& s : manifest) {
    if (!pathHasAgentsBotSegment(s.FilePath, bot_id)) out.push_back(s);
  }
  return out;
}

// Carries DisableAutoInvocation along, so a skill hidden in this run stays hidden in the next
// bot's section.
std::vector<botInheritedSkill> promptSkillsToInherited(const std::vector<promptSkill>& skills) {
  std::vector<botInheritedSkill> out;
  for (const promptSkill& s : skills) {
    out.push_back({.Name = s.Name, .Description = s.Description, .FilePath = s.FilePath,
                   .DisableAutoInvocation = s.DisableAutoInvocation});
  }
  return out;
}

}  // namespace molvek::assembly
