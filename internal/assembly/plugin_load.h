// Plugin folders (a `plugin.json` manifest and the skill files it names) and skill files
// (`SKILL.md` in a folder of its own, or any Markdown file named directly) read from disk.
//
//   MOLVEK_ASSIGN_OR_RETURN(std::vector<PluginBundle> bundles, LoadPluginsFromDirs(wire.PluginDirs));
//   MOLVEK_ASSIGN_OR_RETURN(std::vector<PluginSkill> skills, LoadSkillsFromDirs(wire.SkillDirs));
//
// Relative paths are taken from the program's own current folder. Files are opened without
// following a final link and without blocking, and are size-capped, so a planted link, FIFO
// or huge file fails the load instead of leaking another file or hanging the run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/plugin_bundle.h"
#include "internal/base/error.h"

namespace molvek::assembly {

// Largest plugin manifest and largest skill file read.
inline constexpr std::size_t kPluginManifestMaxBytes = 1 << 20;
inline constexpr std::size_t kSkillFileMaxBytes = 1 << 20;
// Largest text of all skills one plugin folder, or one list of skill paths, brings together
// (each skill also counts 4 KiB for its record).
inline constexpr std::size_t kSkillsTotalMaxBytes = 16 << 20;

struct skillFrontmatter {
  std::string Name;
  std::string Description;
  std::string Body;
};

// CR LF becomes LF; a header between a leading "---\n" and the first "\n---" gives `name` and
// `description` (one `key: value` per line, quotes at the ends dropped; no other YAML).
skillFrontmatter parseSkillFrontmatter(std::string_view text);

base::Result<PluginBundle> LoadPluginDir(std::string_view dir);
base::Result<std::vector<PluginBundle>> LoadPluginsFromDirs(const std::vector<std::string>& dirs);
base::Result<PluginSkill> LoadSkillDir(std::string_view path);
base::Result<std::vector<PluginSkill>> LoadSkillsFromDirs(const std::vector<std::string>& paths);

}  // namespace molvek::assembly
