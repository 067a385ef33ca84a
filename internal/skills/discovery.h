// Skill and command discovery: skills are folders holding a SKILL.md, commands are Markdown
// files of a command folder. Roots are scanned in a fixed order (user, project, extra skill
// folders, command folders) and on a name collision the earlier root wins. Nothing is kept
// between calls and nothing a folder or file does is reported: what cannot be read is not
// found.
//
//   DiscoveryOptions o = ResolveOptions(RawJSON(R"({"project_dir":"/w/.agents/skills"})"));
//   for (const SkillSummary& s : DiscoverSummaries(o)) ...   // front-matter prefixes only
//   if (auto skill = GetSkill("deploy", o)) use(skill->content);
//
// Files are opened beneath their root: a link that leads out of the root is not followed, a
// file that is not a regular file (a FIFO, a device) is skipped without blocking, and a
// lookup reads at most kMaxSkillFileBytes of a file.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/protocol/envelope.h"
#include "internal/skills/frontmatter.h"

namespace molvek::skills {

struct CommandsDir {
  std::string Dir;
  std::string Source;  // the source of every command found there
};

struct DiscoveryOptions {
  // Absent: the default user folder; present but empty: no user folder.
  std::optional<std::string> UserSkillsDir;
  std::optional<std::string> ProjectSkillsDir;
  std::vector<std::string> ExtraDirs;
  std::vector<CommandsDir> CommandsDirs;
};

struct SkillSummary {
  std::string name;
  std::string description;
  std::string file_path;  // as joined from its root
  Source source;
  bool disable_auto_invocation = false;
  PythonRuntime python_runtime;  // always empty in a listing
};

// The options of a skills.discover or skills.get parameter object; malformed parameters and
// members of the wrong type count as absent.
DiscoveryOptions ResolveOptions(const base::RawJSON& params);
std::vector<SkillSummary> DiscoverSummaries(const DiscoveryOptions& options);
// The first skill or command whose final name is exactly name, with its content and hints.
std::optional<Skill> GetSkill(std::string_view name, const DiscoveryOptions& options);

// skills in the engine's data folder; for a blank one the home folder's .wembra/skills (with /tmp
// for a home that cannot be found).
std::string defaultUserSkillsDir(std::string_view data_dir = {});
// A folder's entries sorted by name; nullopt for an empty path or a folder that cannot be read.
std::optional<std::vector<base::DirEntry>> readSortedEntries(std::string_view dir);
// Whether the file name's extension is ".md" in any letter case.
bool hasMarkdownExtension(std::string_view name);

// The skills.discover and skills.get methods over an engine's data directory.
class Handler {
 public:
  explicit Handler(std::string_view data_dir);

  // {"skills": [...], "total": n}; never an error of its own.
  protocol::Response HandleDiscover(const base::Context& ctx, const protocol::Request& req) const;
  // The Skill record; -2 "missing params.name" or "skill not found: %s".
  protocol::Response HandleGet(const base::Context& ctx, const protocol::Request& req) const;

  // ResolveOptions, with the data directory's skills folder for an absent user folder.
  DiscoveryOptions resolveOptions(const base::RawJSON& params) const;

 private:
  std::string dataDir;
};

}  // namespace molvek::skills

template <>
struct molvek::base::JsonFields<molvek::skills::SkillSummary> {
  using T = molvek::skills::SkillSummary;
  static constexpr std::string_view kName = "SkillSummary";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::name), JsonField("description", &T::description), JsonField("file_path", &T::file_path),
      JsonField("source", &T::source), JsonField("disable_auto_invocation", &T::disable_auto_invocation),
      JsonField("python_runtime", &T::python_runtime));
};
