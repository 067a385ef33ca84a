/*
 * Reads plugin folders and skill files from disk into PluginBundle and PluginSkill values.
 * LoadPluginDir decodes the manifest, then fills in skills that have just a path, reading them
 * through a ConfinedDir. Listed skill paths go through loadSkillDir, which reads one file, splits
 * it with parseSkillFrontmatter and settles its name. Both routes charge the text they read to a
 * skillBudget, which lives for one plugin or one list of paths. The first error ends a load, and
 * no partial result is returned.
 */
#include "internal/assembly/plugin_load.h"

#include <utility>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::assembly {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Strips whole runs of either quote character from both ends; the quotes need not match or come in
// pairs.
void stripQuotes(std::string_view& v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
}

// The name of a skill file named directly: its base name without the extension.
std::string fileStem(std::string_view base) {
  // Cuts at the last dot: notes.md gives notes, and .md gives an empty stem, which loadSkillDir
  // reports as a missing name.
  const auto dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

// What the skills of one load may take together; each skill also counts for its record, so
// a folder of countless empty skills is held to the budget too.
struct skillBudget {
  static constexpr std::size_t kRecordBytes = 4096;
  std::size_t left = kSkillsTotalMaxBytes;
  base::Result<std::string> take(std::string text) {
    // The budget of 16 MiB is 4096 times the 4096-byte record, so 4096 empty skills fit exactly
    // and the next one fails. A refused text is not charged.
    if (text.size() + kRecordBytes > left) {
      return base::Unexpected(base::Errorf("skills together are larger than %d bytes", kSkillsTotalMaxBytes));
    }
    left -= text.size() + kRecordBytes;
    return text;
  }
};

base::Result<PluginSkill> loadSkillDir(std::string_view path, skillBudget& budget);

}  // namespace

skillFrontmatter parseSkillFrontmatter(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  skillFrontmatter out;
  const std::string_view t = text;
  // In "---\nname: x\n----more" the close is at 11: the header is the 7 characters from 4, and the
  // rest starts at 15 with "-more".
  const std::size_t close = t.starts_with("---\n") ? t.find("\n---", 4) : std::string_view::npos;
  if (close == std::string_view::npos) {
    out.Body = trimmed(t);
    return out;
  }
  std::string_view header = t.substr(4, close - 4);
  std::string_view rest = t.substr(close + 4);
  if (rest.starts_with('\n')) rest.remove_prefix(1);
  out.Body = trimmed(rest);
  while (!header.empty()) {
    const auto nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view{} : header.substr(nl + 1);
    // Splits at the first colon, so "description: a: b" gives "a: b". Lines without a colon are
    // skipped, and a repeated key overwrites the earlier value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = base::ToLower(base::TrimSpace(line.substr(0, colon)));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    stripQuotes(value);
    if (key == "name") out.Name = std::string(value);
    if (key == "description") out.Description = std::string(value);
  }
  return out;
}

base::Result<PluginBundle> LoadPluginDir(std::string_view dir) {
  MOLVEK_ASSIGN_OR_RETURN(std::string abs, base::Abs(dir));
  const std::string manifest = base::Join(abs, "plugin.json");
  auto text = base::ReadCallerFile(manifest, kPluginManifestMaxBytes);
  if (!text) return base::Unexpected(base::Errorf("read %s: %w", manifest, text.error()));
  auto decoded = base::FromJSON<PluginBundle>(*text);
  if (!decoded) return base::Unexpected(base::Errorf("parse %s: %w", manifest, decoded.error()));
  PluginBundle b = std::move(*decoded);
  if (base::TrimSpace(b.Name).empty()) {
    return base::Unexpected(base::Errorf("plugin manifest %s missing required field: name", manifest));
  }
  b.SourceDir = abs;
  // Skill files are read beneath the folder: no link inside it leads out.
  std::optional<base::ConfinedDir> root;
  skillBudget budget;
  for (PluginSkill& s : b.Skills) {
    // Inline content or a prompt wins over the path, which is then neither checked nor read.
    if (!s.Content.empty() || !s.Prompt.empty() || base::TrimSpace(s.Path).empty()) continue;
    const std::string clean = base::Clean(s.Path);
    // Tested on the cleaned path: a/../b.md has become b.md and passes, while ../x.md fails. The
    // prefix test also refuses a plain file name such as ..notes.md.
    if (clean.starts_with('/') || clean.starts_with("..")) {
      return base::Unexpected(
          base::Errorf("plugin %s skill path %q must be relative inside plugin directory", b.Name, s.Path));
    }
    const std::string file = base::Join(abs, clean);
    // Opened at the first skill that needs a file and reused for later ones; a plugin with inline
    // skills alone never opens it.
    if (!root) {
      auto opened = base::ConfinedDir::Open(abs);
      if (!opened) return base::Unexpected(base::Errorf("plugin %s read skill %s: %w", b.Name, file, opened.error()));
      root.emplace(std::move(*opened));
    }
    auto content = root->ReadFile(clean, kSkillFileMaxBytes);
    if (content) content = budget.take(std::move(*content));
    if (!content) return base::Unexpected(base::Errorf("plugin %s read skill %s: %w", b.Name, file, content.error()));
    // The text goes in whole, front matter included; name and description stay as the manifest
    // gave them.
    s.Content = std::move(*content);
  }
  for (PluginHookSpec& h : b.Hooks) h.SourcePath = manifest;
  return b;
}

// Blank entries are skipped, and bundles keep the order of dirs. The skill budget is per plugin
// here, not for the whole list.
base::Result<std::vector<PluginBundle>> LoadPluginsFromDirs(const std::vector<std::string>& dirs) {
  std::vector<PluginBundle> out;
  for (const std::string& d : dirs) {
    if (base::TrimSpace(d).empty()) continue;
    MOLVEK_ASSIGN_OR_RETURN(PluginBundle b, LoadPluginDir(d));
    out.push_back(std::move(b));
  }
  return out;
}

base::Result<PluginSkill> LoadSkillDir(std::string_view path) {
  skillBudget budget;
  return loadSkillDir(path, budget);
}

namespace {

base::Result<PluginSkill> loadSkillDir(std::string_view path, skillBudget& budget) {
  MOLVEK_ASSIGN_OR_RETURN(std::string abs, base::Abs(path));
  auto info = base::Stat(abs);
  if (!info) return base::Unexpected(base::Errorf("stat skill path %s: %w", abs, info.error()));
  std::string file, fallback;
  if (info->IsDir()) {
    file = base::Join(abs, "SKILL.md");
    fallback = base::Base(abs);
  } else {
    file = abs;
    const std::string name = base::Base(abs);
    // SKILL.md in any letter case takes its folder's name, so x/Skill.MD becomes x; other files
    // use their stem.
    fallback = base::EqualFold(name, "SKILL.md") ? base::Base(base::Dir(abs)) : fileStem(name);
  }
  auto text = base::ReadCallerFile(file, kSkillFileMaxBytes);
  // Charged on the raw text, front matter included. A refusal is reported through the same error
  // as a failed read.
  if (text) text = budget.take(std::move(*text));
  if (!text) return base::Unexpected(base::Errorf("read skill %s: %w", file, text.error()));
  skillFrontmatter fm = parseSkillFrontmatter(*text);
  std::string name = trimmed(fm.Name);
  if (name.empty()) name = trimmed(fallback);
  if (name.empty()) return base::Unexpected(base::Errorf("skill %s missing name", file));
  return PluginSkill{.Name = std::move(name),
                     .Description = trimmed(fm.Description),
                     .Content = std::move(fm.Body),
                     .Path = std::move(file)};
}

}  // namespace

base::Result<std::vector<PluginSkill>> LoadSkillsFromDirs(const std::vector<std::string>& paths) {
  std::vector<PluginSkill> out;
  skillBudget budget;
  for (const std::string& p : paths) {
    if (base::TrimSpace(p).empty()) continue;
    MOLVEK_ASSIGN_OR_RETURN(std::string abs, base::Abs(p));
    auto info = base::Stat(abs);
    if (!info) return base::Unexpected(base::Errorf("stat skill dir %s: %w", abs, info.error()));
    // A file, or a folder with its own SKILL.md, is one skill; any other folder is searched one
    // level down for skill folders.
    if (!info->IsDir() || base::Stat(base::Join(abs, "SKILL.md"))) {
      MOLVEK_ASSIGN_OR_RETURN(PluginSkill s, loadSkillDir(abs, budget));
      out.push_back(std::move(s));
      continue;
    }
    auto entries = base::ReadDir(abs);
    if (!entries) return base::Unexpected(base::Errorf("read skill parent dir %s: %w", abs, entries.error()));
    for (const base::DirEntry& e : *entries) {
      if (!e.IsDir()) continue;
      const std::string sub = base::Join(abs, e.name);
      if (!base::Stat(base::Join(sub, "SKILL.md"))) continue;
      MOLVEK_ASSIGN_OR_RETURN(PluginSkill s, loadSkillDir(sub, budget));
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace molvek::assembly
