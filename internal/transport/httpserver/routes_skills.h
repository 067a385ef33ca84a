// The skill route group: the local skill library (/v1/skills), generated skills
// (/v1/generated-skills), the skill and agent store routes, and the store path rules that
// keep every folder and archive a store request names inside the program's own roots.
//
//   auto [user_dir, builtin_dir] = resolveSkillDirs(eng, &r);   // query overrides, unchecked
//   auto opts = parseManagedListOptions(eng, r);                 // "include_disabled must be a boolean"
//   if (!storePathAllowed(path, storeSubdirs(eng, "skills"))) ...  // links resolved on both sides
//   writeSkillError(w, err);                                     // sentinels by identity
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/skills/managed.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::registry {
class Manager;
class Store;
}  // namespace molvek::registry

namespace molvek::transport::httpserver {

// Bodies of the skill, generated-skill and store routes.
inline constexpr std::size_t kSkillBodyLimit = std::size_t{1} << 20;

// The engine's default user and built-in skill folders; with a request, a non-blank user_dir
// or builtin_dir query value (trimmed) replaces its folder. Neither is cleaned nor checked.
std::pair<std::string, std::string> resolveSkillDirs(const engine::Engine& eng, const base::ServerRequest* r);

// True once 409 skills_unavailable (agents: agents_unavailable) "... service is unavailable in
// stateless mode" was answered; these routes are mounted in local mode only.
bool refuseSkillsStateless(base::ResponseWriter& w, const engine::Engine& eng, bool agents = false);

// The list options of a request: the folder pair, include_disabled (blank: true),
// project_dir, source and every non-blank extra_dir.
base::Result<skills::ManagedListOptions> parseManagedListOptions(const engine::Engine& eng,
                                                                 const base::ServerRequest& r);

// A skill library error as its answer: invalid input 400 invalid_request and access denied
// 400 access_denied (the sentinel's prefix stripped when present), not found 404, built-in
// read-only and already exists 409, else 500 internal_error.
void writeSkillError(base::ResponseWriter& w, const base::Error& err);

// The registry store and its manager; nothing once 409 registry_unavailable or
// registry_not_configured was answered.
struct registryHandle {
  std::shared_ptr<registry::Store> store;
  registry::Manager* manager = nullptr;
};
std::optional<registryHandle> registryStoreOrError(base::ResponseWriter& w, const engine::Engine& eng);

// A generated-skill error as its answer, with the error's own message: invalid 400, not
// owned, stale and disabled 409 generated_skill_conflict, not found and version not found 404
// generated_skill_not_found, anything else 500 internal_error.
void writeGenSkillError(base::ResponseWriter& w, const base::Error& err);

// The store path rules. Roots, computed afresh on every call: the registry's local root, the
// configured skills_root, the data folder (blank: the per-user data folder).
std::vector<std::string> storeSkillRoots(const engine::Engine& eng);
// Each root joined with name ("skills", "builtin-skills" or "agents").
std::vector<std::string> storeSubdirs(const engine::Engine& eng, std::string_view name);
// The single archive base: tmpdir (none: the environment's TMPDIR), or "/tmp" when empty.
std::vector<std::string> storeArchiveBases(std::optional<std::string_view> tmpdir = std::nullopt);
// The absolute path cleaned, its longest existing ancestor (a dangling link counts as
// existing) with every link resolved, the missing rest joined on; nothing for a blank,
// relative or NUL-holding path or an ancestor that cannot be resolved.
std::optional<std::string> resolveStorePath(std::string_view path);
// target is root or lies beneath it, lexically.
bool pathWithin(std::string_view root, std::string_view target);
// path, resolved, lies within one of the resolved bases (bases that do not resolve are skipped).
bool storePathAllowed(std::string_view path, const std::vector<std::string>& bases);

// 400 STORE_PATH_NOT_ALLOWED "store path is outside the allowed directories".
void writeStorePathNotAllowed(base::ResponseWriter& w);
// The one check of the store-metadata routes: builtin-skills bases for a built-in folder,
// skills bases otherwise; false once the refusal was answered.
bool checkStoreMetadataDir(base::ResponseWriter& w, const engine::Engine& eng, std::string_view skill_dir,
                           bool builtin);
// The checks of a store route, archive first, then both skill folders, then the agents
// folder, as the flags ask, each path first as one the system can take (refuseUnusablePaths);
// false once the first refusal was answered.
struct storePathCheck {
  std::string_view archive;
  std::string_view user_dir;
  std::string_view builtin_dir;
  std::string_view agents_dir;
  bool check_archive = false;
  bool check_skill_dirs = false;
  bool check_agents_dir = false;
};
bool checkStorePaths(base::ResponseWriter& w, const engine::Engine& eng, const storePathCheck& c);

// A store operation's error as its answer (see the store routes).
void writeStoreRuleError(base::ResponseWriter& w, const base::Error& err);

}  // namespace molvek::transport::httpserver
