/*
 * Serves the HTTP routes for skills kept in folders and for generated skills kept in the registry.
 * The folder routes first refuse stateless mode, then check what the request names, read the body
 * and call the skills library; the generated ones obtain the registry store first and call the
 * genskills functions with it. A helper that gets the response writer and returns nothing has
 * already answered, so the handler just returns. Library errors become statuses in two places, one
 * per family. No state is kept here: folders and registry come from the engine on each request.
 */
#include "internal/transport/httpserver/routes_skills.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/memory_startup.h"
#include "internal/genskills/generated.h"
#include "internal/genskills/handler.h"
#include "internal/registry/created.h"
#include "internal/registry/manager.h"
#include "internal/skills/available.h"
#include "internal/skills/builtin.h"
#include "internal/skills/store_metadata.h"
#include "internal/storefs/storefs.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_cron.h"
#include "internal/transport/httpserver/routes_import_review.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::transport::httpserver {
namespace {

// total counts the whole listing, while skills may hold just one page of it. skills_dir is the
// user folder that was listed.
struct skillsListResponse {
  std::vector<skills::ManagedSkill> skills;
  std::int64_t total = 0;
  std::string skills_dir;
};
struct skillResponse {
  skills::ManagedSkill skill;
};
struct skillDetailResponse {
  skills::ManagedSkillDetail skill;
};
// deleted keeps its default, as the record is built only after a deletion succeeded.
struct skillDeleteResponse {
  bool deleted = true;
  std::string name;
  std::string dir_name;
};
struct skillFilesResponse {
  std::string dir_name;
  std::vector<skills::FileNode> files;
};
struct skillFileContentResponse {
  std::string dir_name;
  std::string path;
  std::string content;
};
struct availableSkillsResponse {
  std::vector<skills::AvailableSkill> skills;
};
// An empty registration is a regular 200 answer, given for instance when the file is not in a
// skill's folder.
struct registrationResponse {
  std::optional<skills::SkillRegistration> registration;
};
struct metadataResponse {
  std::optional<skills::StoreMetadata> metadata;
};
struct okResponse {
  bool ok = true;
};

// Optional, so that a body without the key can be refused and is not read as "disable".
struct updateSkillRequest {
  std::optional<bool> enabled;
};
struct installSkillRequest {
  std::string source_dir;
  std::string dir_name;
  bool overwrite = false;
};
struct syncBuiltinRequest {
  std::string source_dir;
  std::string target_dir;
};
struct commandsDirBody {
  std::string dir;
  std::string source;
};
// user_skills_dir alone is optional among the folders: a missing key selects the default user
// folder, while a blank one is passed on as blank.
struct availableSkillsRequest {
  std::string skills_root;
  std::string builtin_skills_dir;
  std::optional<std::string> user_skills_dir;
  std::string project_skills_dir;
  std::vector<std::string> extra_dirs;
  std::vector<commandsDirBody> commands_dirs;
  std::vector<std::string> ordered_roots;
};
struct registrationRequest {
  std::string file_path;
  std::string source;
};
// enabled reaches the writer as an optional, so a request that leaves it out stays distinct from
// one that sends false.
struct putStoreMetadataRequest {
  std::string skill_dir;
  std::string source;
  std::string id;
  skills::StoreMetadata metadata;
  std::optional<bool> enabled;
};

struct generatedSkillsListResponse {
  std::vector<genskills::Summary> skills;
  std::int64_t total = 0;
};
struct generatedSkillContentResponse {
  genskills::Content skill;
};
// The version the caller believes to be current. Left out, it is passed on as absent and not as 0.
struct generatedSkillDisableRequest {
  std::optional<std::uint32_t> expected_version;
};
// Names the target either by number or as "the one before the current"; to_version wins when both
// are given.
struct generatedSkillRollbackRequest {
  std::optional<std::uint32_t> to_version;
  bool previous = false;
  std::optional<std::uint32_t> expected_version;
};

}  // namespace
}  // namespace molvek::transport::httpserver

namespace hs = molvek::transport::httpserver;

// Specialises a template of molvek::base by its qualified name, so it has to be used at global
// scope, outside the namespace blocks above and below. The alias T lets each field list say
// &T::name, and JsonField is found without a prefix because the body belongs to molvek::base.
// kName is the type's name as text.
#define MOLVEK_SKILL_FIELDS(Type, ...)                                    \
  template <>                                                             \
  struct molvek::base::JsonFields<hs::Type> {                             \
    using T = hs::Type;                                                   \
    static constexpr std::string_view kName = #Type;                      \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__);         \
  };

// The quoted names are the JSON keys of requests and answers. A member left out of its list is
// neither read nor written, so a new field needs an entry here as well as in its struct.
MOLVEK_SKILL_FIELDS(skillsListResponse, JsonField("skills", &T::skills), JsonField("total", &T::total),
                    JsonField("skills_dir", &T::skills_dir))
MOLVEK_SKILL_FIELDS(skillResponse, JsonField("skill", &T::skill))
MOLVEK_SKILL_FIELDS(skillDetailResponse, JsonField("skill", &T::skill))
MOLVEK_SKILL_FIELDS(skillDeleteResponse, JsonField("deleted", &T::deleted), JsonField("name", &T::name),
                    JsonField("dir_name", &T::dir_name))
MOLVEK_SKILL_FIELDS(skillFilesResponse, JsonField("dir_name", &T::dir_name), JsonField("files", &T::files))
MOLVEK_SKILL_FIELDS(skillFileContentResponse, JsonField("dir_name", &T::dir_name), JsonField("path", &T::path),
                    JsonField("content", &T::content))
MOLVEK_SKILL_FIELDS(availableSkillsResponse, JsonField("skills", &T::skills))
MOLVEK_SKILL_FIELDS(registrationResponse, JsonField("registration", &T::registration))
MOLVEK_SKILL_FIELDS(metadataResponse, JsonField("metadata", &T::metadata))
MOLVEK_SKILL_FIELDS(okResponse, JsonField("ok", &T::ok))
MOLVEK_SKILL_FIELDS(updateSkillRequest, JsonField("enabled", &T::enabled))
MOLVEK_SKILL_FIELDS(installSkillRequest, JsonField("source_dir", &T::source_dir), JsonField("dir_name", &T::dir_name),
                    JsonField("overwrite", &T::overwrite))
MOLVEK_SKILL_FIELDS(syncBuiltinRequest, JsonField("source_dir", &T::source_dir),
                    JsonField("target_dir", &T::target_dir))
MOLVEK_SKILL_FIELDS(commandsDirBody, JsonField("dir", &T::dir), JsonField("source", &T::source))
MOLVEK_SKILL_FIELDS(availableSkillsRequest, JsonField("skills_root", &T::skills_root),
                    JsonField("builtin_skills_dir", &T::builtin_skills_dir),
                    JsonField("user_skills_dir", &T::user_skills_dir),
                    JsonField("project_skills_dir", &T::project_skills_dir), JsonField("extra_dirs", &T::extra_dirs),
                    JsonField("commands_dirs", &T::commands_dirs), JsonField("ordered_roots", &T::ordered_roots))
MOLVEK_SKILL_FIELDS(registrationRequest, JsonField("file_path", &T::file_path), JsonField("source", &T::source))
MOLVEK_SKILL_FIELDS(putStoreMetadataRequest, JsonField("skill_dir", &T::skill_dir), JsonField("source", &T::source),
                    JsonField("id", &T::id), JsonField("metadata", &T::metadata), JsonField("enabled", &T::enabled))
MOLVEK_SKILL_FIELDS(generatedSkillsListResponse, JsonField("skills", &T::skills), JsonField("total", &T::total))
MOLVEK_SKILL_FIELDS(generatedSkillContentResponse, JsonField("skill", &T::skill))
MOLVEK_SKILL_FIELDS(generatedSkillDisableRequest, JsonField("expected_version", &T::expected_version))
MOLVEK_SKILL_FIELDS(generatedSkillRollbackRequest, JsonField("to_version", &T::to_version),
                    JsonField("previous", &T::previous), JsonField("expected_version", &T::expected_version))

#undef MOLVEK_SKILL_FIELDS

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

// Maps the library's errors to status and code. Access denied is answered as 400, and an error
// matching no row becomes "internal_error" in writeSkillError.
constexpr std::array<errorMapping, 5> kSkillErrors = {{
    {&skills::ErrInvalidInput, 400, "invalid_request", true},
    {&skills::ErrAccessDenied, 400, "access_denied", true},
    {&skills::ErrNotFound, 404, "skill_not_found"},
    {&skills::ErrBuiltinReadOnly, 409, "skill_builtin_read_only"},
    {&skills::ErrAlreadyExists, 409, "skill_already_exists"},
}};

// The folder pair of a request. A folder the query names must lie under the program's own
// skill roots: these routes install into, delete from and read out of it.
std::optional<std::pair<std::string, std::string>> skillDirsOrError(base::ResponseWriter& w, const Engine& eng,
                                                                    const base::ServerRequest& r) {
  // Each folder is checked against its own kind of root, "skills" or "builtin-skills", so a user
  // folder is not accepted merely for lying under a built-in root. A folder the query leaves out
  // needs no check, as the engine's default takes its place.
  if (const auto user = queryValue(r, "user_dir"); !user.empty() && !storePathAllowed(user, storeSubdirs(eng, "skills"))) {
    writeStorePathNotAllowed(w);
    return std::nullopt;
  }
  if (const auto builtin = queryValue(r, "builtin_dir");
      !builtin.empty() && !storePathAllowed(builtin, storeSubdirs(eng, "builtin-skills"))) {
    writeStorePathNotAllowed(w);
    return std::nullopt;
  }
  // resolveSkillDirs applies the query's folders without checking them, which is why the checks
  // come first.
  return resolveSkillDirs(eng, &r);
}

// The folder pair is called for its check alone and then dropped: parseManagedListOptions resolves
// the same folders again from the query. Calling that parser directly would skip the check.
std::optional<skills::ManagedListOptions> listOptionsOrError(base::ResponseWriter& w, const Engine& eng,
                                                             const base::ServerRequest& r) {
  if (!skillDirsOrError(w, eng, r)) return std::nullopt;
  auto opts = parseManagedListOptions(eng, r);
  if (!opts) {
    writeErrorJSON(w, 400, "invalid_request", opts.error().Message());
    return std::nullopt;
  }
  return std::move(*opts);
}

// The trimmed {name}; nothing once 400 "missing skill name" was answered.
std::optional<std::string> skillNameOrError(base::ResponseWriter& w, const base::ServerRequest& r,
                                            std::string_view missing = "missing skill name") {
  // Trimming comes before the test, so a name of spaces only is refused like a missing one.
  std::string name(base::TrimSpace(r.PathValue("name")));
  if (name.empty()) {
    writeErrorJSON(w, 400, "invalid_request", missing);
    return std::nullopt;
  }
  return name;
}

// The common opening of the {name} routes over the folder pair.
struct namedSkill {
  std::string name;
  std::string user_dir;
  std::string builtin_dir;
};
// Checks in the order mode, name, folders, and the first failure is the one answered. Callers read
// their body afterwards, so a bad name or folder is reported before a bad body.
std::optional<namedSkill> namedSkillOrError(base::ResponseWriter& w, const Engine& eng, const base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return std::nullopt;
  auto name = skillNameOrError(w, r);
  if (!name) return std::nullopt;
  auto dirs = skillDirsOrError(w, eng, r);
  if (!dirs) return std::nullopt;
  return namedSkill{std::move(*name), std::move(dirs->first), std::move(dirs->second)};
}

// Writes one page of the list with the count of the full one. The vector is taken by value so that
// the page can be moved out of it.
void writeList(base::ResponseWriter& w, std::vector<skills::ManagedSkill> all, std::string skills_dir,
               std::optional<std::int64_t> limit, std::int64_t offset) {
  const auto n = static_cast<std::int64_t>(all.size());
  skillsListResponse out{.total = n, .skills_dir = std::move(skills_dir)};
  // An offset at or past the end gives an empty page with the true total, not an error: offset 10
  // in a list of 7 answers no skills and total 7.
  if (offset < n) {
    // Cut to what is left, so the end iterator stays inside the vector. With 7 skills, offset 5
    // and limit 10 this takes 2; without a limit it also takes 2, and a limit of 0 takes none.
    const std::int64_t take = limit ? std::min(*limit, n - offset) : n - offset;
    out.skills.assign(std::make_move_iterator(all.begin() + offset),
                      std::make_move_iterator(all.begin() + offset + take));
  }
  writeJSON(w, 200, out);
}

void handleListSkills(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  auto opts = listOptionsOrError(w, eng, r);
  if (!opts) return;
  // Two layers: the result fails on a value that is no usable number, and the optional inside it
  // is empty when the parameter is missing. A missing limit means everything, a missing offset
  // means 0.
  auto limit = parseNonNegativeIntQuery(r, "limit");
  if (!limit) return writeErrorJSON(w, 400, "invalid_request", limit.error().Message());
  auto offset = parseNonNegativeIntQuery(r, "offset");
  if (!offset) return writeErrorJSON(w, 400, "invalid_request", offset.error().Message());
  writeList(w, skills::ListManagedSkills(*opts), opts->UserSkillsDir, *limit, offset->value_or(0));
}

// Runs the same listing as GET /v1/skills but answers with the whole of it; limit and offset are
// not read here.
void handleRefreshSkills(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  auto opts = listOptionsOrError(w, eng, r);
  if (!opts) return;
  writeList(w, skills::ListManagedSkills(*opts), opts->UserSkillsDir, std::nullopt, 0);
}

// Installs into the user folder, the first of the pair, whichever built-in folder is named. The
// folders are checked before the body is read, so nothing is copied for a refused folder.
void handleInstallSkill(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  auto dirs = skillDirsOrError(w, eng, r);
  if (!dirs) return;
  installSkillRequest body;
  if (!readCutJSONBody(w, r, kSkillBodyLimit, body)) return;
  auto skill = skills::InstallLocalSkill(dirs->first, body.source_dir, body.dir_name, body.overwrite);
  if (!skill) return writeSkillError(w, skill.error());
  writeJSON(w, 201, skillResponse{std::move(*skill)});
}

void handleSyncBuiltinSkills(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  auto dirs = skillDirsOrError(w, eng, r);
  if (!dirs) return;
  syncBuiltinRequest body;
  if (!readCutJSONBody(w, r, kSkillBodyLimit, body)) return;
  std::string target(base::TrimSpace(body.target_dir));
  // A blank target means the built-in folder of the request, which already went through
  // skillDirsOrError. A target from the body has been through no check yet, so it is held to the
  // same roots here.
  if (target.empty()) {
    target = dirs->second;
  } else if (!storePathAllowed(target, storeSubdirs(eng, "builtin-skills"))) {
    // A sync writes and repairs folders in its target: never one outside the built-in roots.
    return writeStorePathNotAllowed(w);
  }
  auto result = skills::EnsureBuiltinSkills(body.source_dir, target);
  if (!result) return writeSkillError(w, result.error());
  writeJSON(w, 200, *result);
}

// Exact matching after trimming: "user", "agent" and "builtin" pass. Anything else, including a
// blank source or "User", becomes "project" without an error.
std::string commandsSource(std::string_view raw) {
  const std::string_view s = base::TrimSpace(raw);
  if (s == "user" || s == "agent" || s == "builtin") return std::string(s);
  return "project";
}

// Discovers skills over the folders in the body, with the request's folder pair as the fallback
// for the user and built-in ones.
void handleAvailableSkills(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  auto dirs = skillDirsOrError(w, eng, r);
  if (!dirs) return;
  auto text = readCutBody(w, r, kSkillBodyLimit);
  if (!text) return;
  availableSkillsRequest body;
  // An empty body is allowed and leaves each field at its default; only a body with text has to
  // decode.
  if (!text->empty() && !decodeJSONBody(w, *text, body)) return;
  skills::AvailableSkillsOptions o;
  o.SkillsRoot = body.skills_root;
  o.BuiltinSkillsDir = base::TrimSpace(body.builtin_skills_dir);
  // A blank built-in folder falls back to the default, so it cannot be used to leave the built-in
  // skills out.
  if (o.BuiltinSkillsDir.empty()) o.BuiltinSkillsDir = dirs->second;
  // Here blank and missing differ: without the key the default user folder is used, while
  // "user_skills_dir":"" hands on a blank one.
  o.UserSkillsDir = body.user_skills_dir ? std::string(base::TrimSpace(*body.user_skills_dir)) : dirs->first;
  o.ProjectSkillsDir = body.project_skills_dir;
  o.ExtraDirs = std::move(body.extra_dirs);
  o.OrderedRoots = std::move(body.ordered_roots);
  for (auto& c : body.commands_dirs) {
    // Entries without a folder are dropped silently. The trimming serves this test only; the
    // folder is passed on as it was sent.
    if (base::TrimSpace(c.dir).empty()) continue;
    o.CommandsDirs.push_back({.Dir = std::move(c.dir), .Source = commandsSource(c.source)});
  }
  writeJSON(w, 200, availableSkillsResponse{skills::DiscoverAvailableSkills(o)});
}

void handleSkillsCreatedBySession(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  const std::string_view session_id = queryValue(r, "session_id");
  // Answered before the registry is looked up, so a request without a session id gets an empty
  // list even where no registry is available.
  if (session_id.empty()) return writeJSON(w, 200, registry::CreatedList{});
  auto reg = registryStoreOrError(w, eng);
  if (!reg) return;
  auto entries = registry::ListCreatedBySession(r.Ctx(), *reg->store, session_id);
  if (!entries) return writeErrorJSON(w, 500, "registry_error", entries.error().Message());
  writeJSON(w, 200, registry::CreatedList{std::move(*entries)});
}

// Finds the registration of the skill a file belongs to. The two ways to fail differ: a file
// outside a skill folder gets 200 with no registration, an error from the library its mapped
// status.
void handleResolveSkillRegistration(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  registrationRequest body;
  if (!readCutJSONBody(w, r, kSkillBodyLimit, body)) return;
  const std::string source(base::TrimSpace(body.source));
  // Registration writes a sidecar beside the file: only ever into a skill's own folder, never
  // into whatever folder a caller names.
  if (!base::TrimSpace(body.file_path).empty() && source != "builtin" &&
      !storefs::IsRegularFile(base::Join(base::Dir(body.file_path), "SKILL.md"))) {
    // For /a/b/run.md the check looks for /a/b/SKILL.md. A blank path and the source "builtin"
    // skip it and go on to the resolver below.
    return writeJSON(w, 200, registrationResponse{});
  }
  auto reg = skills::ResolveSkillRegistration(body.file_path, source);
  if (!reg) return writeSkillError(w, reg.error());
  writeJSON(w, 200, registrationResponse{std::move(*reg)});
}

void handleGetSkillStoreMetadata(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  const std::string_view skill_dir = queryValue(r, "skill_dir");
  // Only "builtin" selects the built-in side; any other source, or none, counts as not built in.
  // The same flag drives the folder check and the read, so the two cannot disagree.
  const bool builtin = queryValue(r, "source") == "builtin";
  if (!checkStoreMetadataDir(w, eng, skill_dir, builtin)) return;
  auto meta = skills::ReadStoreMetadata(skill_dir, builtin);
  if (!meta) return writeSkillError(w, meta.error());
  writeJSON(w, 200, metadataResponse{std::move(*meta)});
}

void handlePutSkillStoreMetadata(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  putStoreMetadataRequest body;
  if (!readCutJSONBody(w, r, kSkillBodyLimit, body)) return;
  const bool builtin = base::TrimSpace(body.source) == "builtin";
  // A view into body, so body has to stay alive and unchanged until the write below is done.
  const std::string_view skill_dir = base::TrimSpace(body.skill_dir);
  // Must come before the write: the folder is named by the client, and nothing after this line
  // checks it again.
  if (!checkStoreMetadataDir(w, eng, skill_dir, builtin)) return;
  if (auto st = skills::WriteStoreMetadata(skill_dir, builtin, body.id, body.metadata, body.enabled); !st) {
    return writeSkillError(w, st.error());
  }
  writeJSON(w, 200, okResponse{});
}

// Builds full list options and not just the folder pair, so that a skill is looked up with the
// same project folder, extra folders and source filter as the listing. The name is checked before
// the folders.
void handleGetSkill(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  auto name = skillNameOrError(w, r);
  if (!name) return;
  auto opts = listOptionsOrError(w, eng, r);
  if (!opts) return;
  auto found = skills::findManagedSkill(*name, *opts, true);
  if (!found) return writeSkillError(w, found.error());
  writeJSON(w, 200, skillDetailResponse{std::move(found->first)});
}

// Switches a skill on or off. The shared opening yields the trimmed name and both folders; both go
// to the library, which decides which of them holds the skill.
void handleUpdateSkill(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = namedSkillOrError(w, eng, r);
  if (!s) return;
  updateSkillRequest body;
  if (!readCutJSONBody(w, r, kSkillBodyLimit, body)) return;
  // A body without the key leaves nothing to change, so it is refused and not taken as false.
  if (!body.enabled) return writeErrorJSON(w, 400, "invalid_request", "enabled must be a boolean");
  auto skill = skills::SetSkillEnabled(s->user_dir, s->builtin_dir, s->name, *body.enabled);
  if (!skill) return writeSkillError(w, skill.error());
  writeJSON(w, 200, skillResponse{std::move(*skill)});
}

void handleDeleteSkill(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = namedSkillOrError(w, eng, r);
  if (!s) return;
  auto skill = skills::DeleteSkill(s->user_dir, s->builtin_dir, s->name);
  if (!skill) return writeSkillError(w, skill.error());
  // Name and folder name come from the removed skill as the library reports it, not from the path
  // of the request.
  writeJSON(w, 200, skillDeleteResponse{.name = skill->name, .dir_name = skill->dir_name});
}

void handleListSkillFiles(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = namedSkillOrError(w, eng, r);
  if (!s) return;
  auto tree = skills::ListSkillFileTree(s->user_dir, s->builtin_dir, s->name);
  if (!tree) return writeSkillError(w, tree.error());
  writeJSON(w, 200, skillFilesResponse{std::move(tree->dir_name), std::move(tree->nodes)});
}

// Reads one file of a skill. The path parameter is relative to nothing known here: it is tested
// for being present and usable, then handed to the library with the skill's name and folders.
void handleReadSkillFileContent(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = namedSkillOrError(w, eng, r);
  if (!s) return;
  const std::string_view path = queryValue(r, "path");
  if (path.empty()) return writeErrorJSON(w, 400, "invalid_request", "missing path query parameter");
  if (refuseUnusablePaths(w, {path})) return;
  auto file = skills::ReadSkillFile(s->user_dir, s->builtin_dir, s->name, path);
  if (!file) return writeSkillError(w, file.error());
  // The path is echoed as the client sent it and copied, since it is only a view of the query.
  writeJSON(w, 200, skillFileContentResponse{std::move(file->dir_name), std::string(path), std::move(file->text)});
}

void handleSkillPublishPreview(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = namedSkillOrError(w, eng, r);
  if (!s) return;
  // Only the user folder is passed on, so built-in skills are not looked up in the built-in folder
  // here. A built-in folder in the query is still checked by the shared opening and can still be
  // refused.
  auto preview = skills::PrepareStorePublish(s->user_dir, s->name);
  if (!preview) return writeSkillError(w, preview.error());
  writeJSON(w, 200, *preview);
}

// --- generated skills ---

// The summary of name in the registry's list; nothing once an answer was written.
std::optional<genskills::Summary> findGenerated(base::ResponseWriter& w, const base::ServerRequest& r,
                                                registry::Store& store, std::string_view name) {
  // Reads the full list and scans it, so each call costs a listing of the registry. Names are
  // compared exactly.
  auto list = genskills::ListGenerated(r.Ctx(), store);
  if (!list) {
    writeGenSkillError(w, list.error());
    return std::nullopt;
  }
  for (auto& s : *list) {
    // The list is local to this call, so the match can be moved out of it.
    if (s.name == name) return std::move(s);
  }
  writeErrorJSON(w, 404, "generated_skill_not_found", "GENERATED_SKILL_NOT_FOUND: " + std::string(name));
  return std::nullopt;
}

// A body that may be empty: an empty or blank one leaves target as it is.
template <class T>
bool readOptionalBody(base::ResponseWriter& w, base::ServerRequest& r, T& target) {
  auto text = readCutBody(w, r, kSkillBodyLimit);
  // False stands for a failed read as well as a failed decode. Either way the client has its
  // answer, and the caller only has to return.
  return text && (text->empty() || decodeJSONBody(w, *text, target));
}

// The generated-skill routes make no check for stateless mode of their own; a missing registry is
// refused by registryStoreOrError.
void handleListGeneratedSkills(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto reg = registryStoreOrError(w, eng);
  if (!reg) return;
  auto list = genskills::ListGenerated(r.Ctx(), *reg->store);
  if (!list) return writeGenSkillError(w, list.error());
  // Counted before the list is moved into the answer: the initialisers run from left to right, so
  // a size taken after the move would not be reliable.
  const auto n = static_cast<std::int64_t>(list->size());
  writeJSON(w, 200, generatedSkillsListResponse{std::move(*list), n});
}

void handleReadGeneratedSkill(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto reg = registryStoreOrError(w, eng);
  if (!reg) return;
  auto name = skillNameOrError(w, r, "missing generated skill name");
  if (!name) return;
  auto content = genskills::ReadGenerated(r.Ctx(), *reg->store, *name);
  if (!content) return writeGenSkillError(w, content.error());
  writeJSON(w, 200, generatedSkillContentResponse{std::move(*content)});
}

// Disables a generated skill. The body may be empty, in which case no expected version is passed
// on.
void handleDisableGeneratedSkill(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto reg = registryStoreOrError(w, eng);
  if (!reg) return;
  auto name = skillNameOrError(w, r, "missing generated skill name");
  if (!name) return;
  generatedSkillDisableRequest body;
  if (!readOptionalBody(w, r, body)) return;
  auto out = genskills::DisableGenerated(r.Ctx(), *reg->store, *name, body.expected_version);
  if (!out) return writeGenSkillError(w, out.error());
  // Other parts of the program are told only about a real change. A call that changed nothing
  // still answers 200 with the outcome.
  if (out->changed) genskills::NotifyGeneratedChange(*reg->manager, out->name, "disable", out->version);
  writeJSON(w, 200, *out);
}

// Restores by rolling back to the very version the list shows for the skill. The request's body is
// not read.
void handleRestoreGeneratedSkill(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto reg = registryStoreOrError(w, eng);
  if (!reg) return;
  auto name = skillNameOrError(w, r, "missing generated skill name");
  if (!name) return;
  auto target = findGenerated(w, r, *reg->store, *name);
  if (!target) return;
  // The version was just looked up on the server, and the client gave none to compare with, so no
  // expected version is passed.
  auto out = genskills::RollbackGenerated(r.Ctx(), *reg->store, *name, target->version, std::nullopt);
  if (!out) return writeGenSkillError(w, out.error());
  genskills::NotifyGeneratedChange(*reg->manager, out->name, "rollback", out->version);
  writeJSON(w, 200, *out);
}

// Picks the target version first, then rolls back to it. The expected version of the body goes
// along unchanged, so the library and not this handler judges whether the caller is out of date.
void handleRollbackGeneratedSkill(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto reg = registryStoreOrError(w, eng);
  if (!reg) return;
  auto name = skillNameOrError(w, r, "missing generated skill name");
  if (!name) return;
  generatedSkillRollbackRequest body;
  if (!readOptionalBody(w, r, body)) return;
  std::uint32_t version = 0;
  // An explicit version wins even with previous=true, and it is not compared with the listed
  // versions here.
  if (body.to_version) {
    version = *body.to_version;
  } else if (body.previous) {
    auto target = findGenerated(w, r, *reg->store, *name);
    if (!target) return;
    // Looks for the highest version below the current one without relying on the order of the
    // list. With versions 5, 1, 4, 2 and current 4 it passes over 5, takes 1, passes over 4 and
    // ends with 2.
    std::optional<std::uint32_t> below;
    for (std::uint32_t v : target->versions) {
      if (v < target->version && (!below || v > *below)) below = v;
    }
    // The current version is the lowest one listed, so there is nothing to go back to. This case
    // has a code of its own, unlike an unknown skill.
    if (!below) {
      return writeErrorJSON(w, 404, "generated_skill_version_not_found", "GENERATED_SKILL_VERSION_NOT_FOUND: " + *name);
    }
    version = *below;
  } else {
    return writeErrorJSON(w, 400, "invalid_request", "to_version or previous=true is required");
  }
  auto out = genskills::RollbackGenerated(r.Ctx(), *reg->store, *name, version, body.expected_version);
  if (!out) return writeGenSkillError(w, out.error());
  genskills::NotifyGeneratedChange(*reg->manager, out->name, "rollback", out->version);
  writeJSON(w, 200, *out);
}

}  // namespace

// True means that the 409 was already written and the caller must return. The agents flag changes
// only the code and the wording, so agent routes can share the test.
bool refuseSkillsStateless(base::ResponseWriter& w, const Engine& eng, bool agents) {
  if (eng.Mode() != engine::kModeStateless) return false;
  if (agents) {
    writeErrorJSON(w, 409, "agents_unavailable", "agents service is unavailable in stateless mode");
  } else {
    writeErrorJSON(w, 409, "skills_unavailable", "skills service is unavailable in stateless mode");
  }
  return true;
}

// Starts from the engine's defaults and lets the query replace either folder by itself. Without a
// request the defaults are returned as they are. It checks nothing, so a handler must have vetted
// the query's folders beforehand.
std::pair<std::string, std::string> resolveSkillDirs(const Engine& eng, const base::ServerRequest* r) {
  auto dirs = engine::DefaultSkillDirs(eng);
  if (r == nullptr) return dirs;
  if (const auto user = queryValue(*r, "user_dir"); !user.empty()) dirs.first = user;
  if (const auto builtin = queryValue(*r, "builtin_dir"); !builtin.empty()) dirs.second = builtin;
  return dirs;
}

base::Result<skills::ManagedListOptions> parseManagedListOptions(const Engine& eng, const base::ServerRequest& r) {
  auto [user, builtin] = resolveSkillDirs(eng, &r);
  skills::ManagedListOptions o{.UserSkillsDir = std::move(user), .BuiltinSkillsDir = std::move(builtin)};
  // Disabled skills are listed unless the query says otherwise. A value that is no boolean is an
  // error and does not fall back to this default.
  o.IncludeDisabled = true;
  if (const auto text = queryValue(r, "include_disabled"); !text.empty()) {
    auto b = parseBoolText(text);
    if (!b) return base::Unexpected("include_disabled must be a boolean");
    o.IncludeDisabled = *b;
  }
  o.ProjectSkillsDir = queryValue(r, "project_dir");
  o.SourceFilter = queryValue(r, "source");
  for (std::string_view extra : r.Query().Values("extra_dir")) {
    // extra_dir may be repeated. Each value is trimmed, blank ones are dropped, and the others
    // keep their order.
    if (extra = base::TrimSpace(extra); !extra.empty()) o.ExtraDirs.emplace_back(extra);
  }
  return o;
}

// The one way from a skills library error to an answer, so that all folder routes give the same
// status for the same error.
void writeSkillError(base::ResponseWriter& w, const base::Error& err) {
  writeMappedError(w, err, kSkillErrors, "internal_error");
}

// Tells two situations apart: this runtime mode has no registry manager, or there is a manager but
// no store behind it. Both are 409, with different codes.
std::optional<registryHandle> registryStoreOrError(base::ResponseWriter& w, const Engine& eng) {
  const auto& mgr = eng.RegistryManager();
  if (!mgr) {
    writeErrorJSON(w, 409, "registry_unavailable", "registry service is unavailable in current runtime mode");
    return std::nullopt;
  }
  auto store = mgr->Store();
  // Covers a failed lookup as well as one that succeeded with a null store, so callers may use the
  // store in the handle without a test.
  if (!store || !*store) {
    writeErrorJSON(w, 409, "registry_not_configured", "REGISTRY_ENGINE_NOT_CONFIGURED");
    return std::nullopt;
  }
  // The manager is handed over as a plain pointer that owns nothing, so the handle is meant for
  // use within one request and not for keeping.
  return registryHandle{std::move(*store), mgr.get()};
}

// Sorts the genskills error kinds into three groups: bad input is 400, a state that forbids the
// change is 409, and a missing skill or version is 404.
void writeGenSkillError(base::ResponseWriter& w, const base::Error& err) {
  const genskills::Error e = genskills::AsError(err);
  int status = 500;
  std::string_view code = "internal_error";
  // There is no default branch: a store failure, like a kind without a case, keeps the 500 set
  // above.
  switch (e.Kind) {
    case genskills::ErrKind::kInvalid:
      status = 400, code = "invalid_request";
      break;
    case genskills::ErrKind::kNotOwned:
    case genskills::ErrKind::kStale:
    case genskills::ErrKind::kDisabled:
      status = 409, code = "generated_skill_conflict";
      break;
    // An unknown version shares the code of an unknown skill here, so clients can tell the two
    // apart only by the message.
    case genskills::ErrKind::kNotFound:
    case genskills::ErrKind::kVersionNotFound:
      status = 404, code = "generated_skill_not_found";
      break;
    case genskills::ErrKind::kStore:
      break;
  }
  writeErrorJSON(w, status, code, e.Message());
}

// Literal paths such as GET /v1/skills/store-metadata also fit the pattern GET /v1/skills/{name};
// they are mounted ahead of it. The name in braces has to stay "name", as skillNameOrError reads
// the path value under that key.
void Server::registerSkillsRoutes() {
  mount("GET /v1/skills", &handleListSkills);
  mount("POST /v1/skills/refresh", &handleRefreshSkills);
  mount("POST /v1/skills/install", &handleInstallSkill);
  // The skill store's routes are mounted by a method of their own, in between, ahead of the {name}
  // patterns.
  registerSkillStoreRoutes();
  mount("POST /v1/skills/sync-builtin", &handleSyncBuiltinSkills);
  mount("POST /v1/skills/available", &handleAvailableSkills);
  mount("GET /v1/skills/created-by-session", &handleSkillsCreatedBySession);
  mount("POST /v1/skills/registration", &handleResolveSkillRegistration);
  mount("GET /v1/skills/store-metadata", &handleGetSkillStoreMetadata);
  mount("PUT /v1/skills/store-metadata", &handlePutSkillStoreMetadata);
  mount("GET /v1/generated-skills", &handleListGeneratedSkills);
  mount("GET /v1/generated-skills/{name}", &handleReadGeneratedSkill);
  mount("POST /v1/generated-skills/{name}/disable", &handleDisableGeneratedSkill);
  mount("POST /v1/generated-skills/{name}/restore", &handleRestoreGeneratedSkill);
  mount("POST /v1/generated-skills/{name}/rollback", &handleRollbackGeneratedSkill);
  mount("GET /v1/skills/{name}", &handleGetSkill);
  mount("PATCH /v1/skills/{name}", &handleUpdateSkill);
  mount("DELETE /v1/skills/{name}", &handleDeleteSkill);
  mount("GET /v1/skills/{name}/files", &handleListSkillFiles);
  mount("GET /v1/skills/{name}/files/content", &handleReadSkillFileContent);
  mount("GET /v1/skills/{name}/publish-preview", &handleSkillPublishPreview);
}

}  // namespace molvek::transport::httpserver
