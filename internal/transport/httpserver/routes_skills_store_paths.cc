/*
 * Decides whether a path named by a request may be used by the skill and agent store routes.
 * Allowed folders come from the engine's roots with a fixed subfolder name appended, or from
 * TMPDIR for archives. The requested path and each allowed folder are resolved through symbolic
 * links before they are compared, so a link cannot disguise where a path leads. The two check
 * functions write the 400 answer themselves, so a handler that gets false has nothing more to
 * send.
 */
#include <cstdlib>
#include <deque>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/registry/manager.h"
#include "internal/skills/managed.h"
#include "internal/transport/httpserver/routes_import_review.h"
#include "internal/transport/httpserver/routes_skills.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::transport::httpserver {

// The order is registry root, configured skills_root, data folder. The first two are left out when
// unset or blank, while the last is added in every case, so the list is not empty.
std::vector<std::string> storeSkillRoots(const engine::Engine& eng) {
  std::vector<std::string> roots;
  if (const auto& reg = eng.RegistryManager()) {
    if (auto root = reg->LocalRoot(); root && !base::TrimSpace(*root).empty()) roots.emplace_back(*root);
  }
  const std::string data(base::TrimSpace(eng.DataDir()));
  // Read only: a check never writes the configuration template.
  if (auto loaded = config::Store(config::DefaultConfigPath(data)).LoadIfExists();
      loaded && loaded->Config.SkillsRoot) {
    if (const std::string_view root = base::TrimSpace(*loaded->Config.SkillsRoot); !root.empty()) {
      roots.emplace_back(root);
    }
  }
  roots.push_back(data.empty() ? base::Dir(skills::DefaultDirsFromDataDir("").first) : data);
  return roots;
}

std::vector<std::string> storeSubdirs(const engine::Engine& eng, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& root : storeSkillRoots(eng)) out.push_back(base::Join(root, name));
  return out;
}

// Without an argument TMPDIR is read; an explicit empty string skips that lookup and gives "/tmp".
std::vector<std::string> storeArchiveBases(std::optional<std::string_view> tmpdir) {
  if (!tmpdir) {
    const char* env = std::getenv("TMPDIR");
    tmpdir = env != nullptr ? std::string_view(env) : std::string_view();
  }
  return {tmpdir->empty() ? std::string("/tmp") : std::string(*tmpdir)};
}

// Climbs to the nearest ancestor that exists, resolves it, then puts the missing names back. With
// only /d/skills on disk, /d/skills/new/x leaves new and x in the queue and resolves /d/skills.
std::optional<std::string> resolveStorePath(std::string_view raw) {
  const std::string_view path = base::TrimSpace(raw);
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() != '/') return std::nullopt;
  std::string current = base::Clean(path);
  std::deque<std::string> missing;
  // Lstat: a link that leads nowhere exists, and then fails to resolve below, so a dangling
  // link can never be judged by the text of its name.
  while (current != "/" && !base::Lstat(current)) {
    missing.push_front(base::Base(current));
    current = base::Dir(current);
  }
  auto resolved = base::EvalSymlinks(current);
  if (!resolved) return std::nullopt;
  std::string out = std::move(*resolved);
  for (const auto& element : missing) out = base::Join(out, element);
  return out;
}

bool pathWithin(std::string_view root, std::string_view target) {
  auto rel = base::Rel(root, target);
  if (!rel) return false;
  // Both tests are needed: a sibling gives "../x" and the parent gives "..", but a child named
  // "..c" is inside and must pass.
  return *rel != ".." && !rel->starts_with("../");
}

bool storePathAllowed(std::string_view path, const std::vector<std::string>& bases) {
  const auto resolved = resolveStorePath(path);
  if (!resolved) return false;
  for (const auto& base_dir : bases) {
    const auto root = resolveStorePath(base_dir);
    // An allowed folder that cannot be resolved, such as a relative one, is skipped, and the
    // others still count.
    if (root && pathWithin(*root, *resolved)) return true;
  }
  return false;
}

void writeStorePathNotAllowed(base::ResponseWriter& w) {
  writeErrorJSON(w, 400, "STORE_PATH_NOT_ALLOWED", "store path is outside the allowed directories");
}

bool checkStoreMetadataDir(base::ResponseWriter& w, const engine::Engine& eng, std::string_view skill_dir,
                           bool builtin) {
  if (storePathAllowed(skill_dir, storeSubdirs(eng, builtin ? "builtin-skills" : "skills"))) return true;
  writeStorePathNotAllowed(w);
  return false;
}

bool checkStorePaths(base::ResponseWriter& w, const engine::Engine& eng, const storePathCheck& c) {
  // A path the system cannot take is the caller's fault, answered before any folder is made.
  if (refuseUnusablePaths(w, {c.check_archive ? c.archive : "", c.check_skill_dirs ? c.user_dir : "",
                              c.check_skill_dirs ? c.builtin_dir : "", c.check_agents_dir ? c.agents_dir : ""})) {
    return false;
  }
  bool ok = true;
  if (c.check_archive) ok = storePathAllowed(c.archive, storeArchiveBases());
  // The first refusal stops the later checks, so one error answer is written at most.
  if (ok && c.check_skill_dirs) {
    ok = storePathAllowed(c.user_dir, storeSubdirs(eng, "skills")) &&
         storePathAllowed(c.builtin_dir, storeSubdirs(eng, "builtin-skills"));
  }
  if (ok && c.check_agents_dir) ok = storePathAllowed(c.agents_dir, storeSubdirs(eng, "agents"));
  if (!ok) writeStorePathNotAllowed(w);
  return ok;
}

}  // namespace molvek::transport::httpserver
