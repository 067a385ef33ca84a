/*
 * Collects the skill and agent folders whose origin record names one session and turns each into a
 * CreatedEntry. Skills are gathered first, then agents, into one vector that ends up sorted by
 * update time across both kinds. A folder's origin record decides whether it is listed, while its
 * document only supplies the name and description.
 */
#include "internal/registry/created.h"

#include <algorithm>

#include "internal/registry/documents.h"
#include "internal/registry/emit.h"

namespace molvek::registry {

namespace {

// The folder's origin record when it names the session byte for byte.
base::Result<std::optional<SkillOriginRecord>> readOriginForSession(const base::Context& ctx, Store& store,
                                                                    const Path& dir, std::string_view session_id) {
  MOLVEK_ASSIGN_OR_RETURN(std::optional<SkillOriginRecord> origin, readOrigin(ctx, store, dir));
  // A folder without an origin record and one made by another session look the same to the caller:
  // an empty optional, not an error.
  if (!origin || origin->SessionID != session_id) return std::nullopt;
  return origin;
}

// Compares the timestamps as strings, so the order matches time only if they share one sortable
// format. The stable sort keeps entries with equal timestamps in insertion order.
void newestFirst(std::vector<CreatedEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CreatedEntry& a, const CreatedEntry& b) { return a.updated_at > b.updated_at; });
}

}  // namespace

base::Result<std::vector<CreatedEntry>> ListCreatedBySession(const base::Context& ctx, Store& store,
                                                             std::string_view session_id) {
  std::vector<CreatedEntry> out;
  const Path skills = MustPath("skills");
  MOLVEK_ASSIGN_OR_RETURN(std::vector<std::string> skill_dirs, store.ListDirs(ctx, skills));
  for (const std::string& name : skill_dirs) {
    MOLVEK_ASSIGN_OR_RETURN(Path dir, skills.Join(name));
    MOLVEK_ASSIGN_OR_RETURN(std::optional<SkillOriginRecord> origin, readOriginForSession(ctx, store, dir, session_id));
    if (!origin) continue;
    MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> doc, store.ReadText(ctx, mustJoin(dir, "SKILL.md")));
    CreatedEntry e{.dir_name = name, .name = name, .updated_at = origin->UpdatedAt, .mode = "skill"};
    // Without a SKILL.md the entry stays listed, under its folder name and with an empty
    // description.
    if (doc) std::tie(e.name, e.description) = SummarizeSkillDoc(*doc, name);
    out.push_back(std::move(e));
  }
  newestFirst(out);

  const Path agents = MustPath("agents");
  MOLVEK_ASSIGN_OR_RETURN(std::vector<std::string> agent_dirs, store.ListDirs(ctx, agents));
  for (const std::string& name : agent_dirs) {
    // Tested before the origin is read, so a folder with another kind of name costs no further
    // store call and cannot end the listing with an error.
    if (!IsAgentDirName(name)) continue;
    MOLVEK_ASSIGN_OR_RETURN(Path dir, agents.Join(name));
    MOLVEK_ASSIGN_OR_RETURN(std::optional<SkillOriginRecord> origin, readOriginForSession(ctx, store, dir, session_id));
    if (!origin || origin->Mode != "agent") continue;
    MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> doc, store.ReadText(ctx, mustJoin(dir, "AGENTS.md")));
    CreatedEntry e{.dir_name = name, .name = name, .updated_at = origin->UpdatedAt, .mode = "agent", .agent_id = name};
    if (doc) {
      e.name = AgentDisplayName(*doc).value_or(name);
      e.description = AgentDescription(*doc);
    }
    out.push_back(std::move(e));
  }
  // Sorts the whole vector, skills included, so the two kinds interleave by time. On a tie the
  // skill stays ahead of the agent.
  newestFirst(out);
  return out;
}

}  // namespace molvek::registry
