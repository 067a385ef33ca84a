/*
 * Answers the twelve POST routes that describe, preview, install and update store skills and store
 * agents. Each handler runs the same chain: refuse in stateless mode, decode the JSON body, trim
 * the paths, check them against the allowed roots, call the skills or agents library, then write
 * the result with 200 or pass the error to writeStoreRuleError. A helper that returns false or an
 * empty optional has already written the answer, so its caller must return without writing again.
 * The handlers share no state of their own: the body lives on the stack for one request, and the
 * engine is used only for the mode and path checks.
 */
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/agents/store_install.h"
#include "internal/agents/template_card.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/skills/store_install.h"
#include "internal/skills/store_metadata.h"
#include "internal/storefs/storefs.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_import_review.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/routes_skills.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::transport::httpserver {
namespace {

// Shared by the four skill routes that work on an installed skill; each reads only its part.
// Describe needs dir_name and the folders, record-check adds the latest_* values and
// organization_managed, plan-update adds incoming_version, and update-policy adds update_policy
// and organization_managed.
struct storeSkillDirsBody {
  std::string dir_name;
  std::string user_dir;
  std::string builtin_dir;
  bool organization_managed = false;
  // The latest_* values are optional so that having no value stays distinct from an empty string
  // all the way into the library call, which receives the optional itself.
  std::optional<std::string> latest_version;
  std::optional<std::string> latest_published_at;
  std::optional<std::string> latest_changelog;
  std::string incoming_version;
  std::string update_policy;
};
// version is the version being installed, so there is no latest_version here; the two other
// latest_* values travel with the install.
struct storeSkillInstallBody {
  std::string zip_path;
  std::string expected_sha256;
  std::string slug;
  std::string version;
  std::string expert_id;
  std::string name;
  std::string description;
  bool organization_managed = false;
  std::string user_dir;
  std::string builtin_dir;
  std::optional<std::string> latest_published_at;
  std::optional<std::string> latest_changelog;
};
// One body for the five agent routes that take an agents folder. The members from zip_path down
// are used by install alone; the other four routes ignore them, and agentBodyOrError leaves
// zip_path unchecked for those.
struct storeAgentBody {
  std::string agent_id;
  std::string agents_dir;
  bool organization_managed = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> latest_published_at;
  std::optional<std::string> latest_changelog;
  std::string incoming_version;
  std::string update_policy;
  std::string zip_path;
  std::string expected_sha256;
  std::string slug;
  std::string version;
  std::string expert_id;
  std::string name;
  std::string description;
};
// Shared by the skill preview and the agent card preview; only the card route reads language.
struct archiveBody {
  std::string zip_path;
  std::string expected_sha256;
  std::string language;
};
struct autoApplyResponse {
  bool auto_apply = false;
};
struct shouldInstallResponse {
  bool should_install = false;
};
// The default carries the whole answer: storeOkResponse{} is written as {"ok":true}. Failures go
// through writeStoreRuleError instead, so no handler sets ok to false.
struct storeOkResponse {
  bool ok = true;
};
struct instructionResponse {
  std::string instruction;
};

}  // namespace
}  // namespace molvek::transport::httpserver

namespace hs = molvek::transport::httpserver;

// Specializes base::JsonFields for one body type. A specialization has to be declared in a
// namespace that encloses the template, which is why the transport namespace is closed above and
// the types are reached through hs. The alias T lets every entry say &T::member whatever the type,
// and #Type turns the type's name into kName. The expansion ends in its own semicolon, so the uses
// below carry none.
#define MOLVEK_STORE_FIELDS(Type, ...)                            \
  template <>                                                     \
  struct molvek::base::JsonFields<hs::Type> {                     \
    using T = hs::Type;                                           \
    static constexpr std::string_view kName = #Type;              \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  };

// These tables tie JSON keys to members, so a member added to a struct above needs an entry here
// too. They must stay ahead of the handlers, because a specialization has to be declared before
// the first use that would instantiate the template for that type.
MOLVEK_STORE_FIELDS(storeSkillDirsBody, JsonField("dir_name", &T::dir_name), JsonField("user_dir", &T::user_dir),
                    JsonField("builtin_dir", &T::builtin_dir),
                    JsonField("organization_managed", &T::organization_managed),
                    JsonField("latest_version", &T::latest_version),
                    JsonField("latest_published_at", &T::latest_published_at),
                    JsonField("latest_changelog", &T::latest_changelog),
                    JsonField("incoming_version", &T::incoming_version),
                    JsonField("update_policy", &T::update_policy))
MOLVEK_STORE_FIELDS(storeSkillInstallBody, JsonField("zip_path", &T::zip_path),
                    JsonField("expected_sha256", &T::expected_sha256), JsonField("slug", &T::slug),
                    JsonField("version", &T::version), JsonField("expert_id", &T::expert_id),
                    JsonField("name", &T::name), JsonField("description", &T::description),
                    JsonField("organization_managed", &T::organization_managed),
                    JsonField("user_dir", &T::user_dir), JsonField("builtin_dir", &T::builtin_dir),
                    JsonField("latest_published_at", &T::latest_published_at),
                    JsonField("latest_changelog", &T::latest_changelog))
MOLVEK_STORE_FIELDS(storeAgentBody, JsonField("agent_id", &T::agent_id), JsonField("agents_dir", &T::agents_dir),
                    JsonField("organization_managed", &T::organization_managed),
                    JsonField("latest_version", &T::latest_version),
                    JsonField("latest_published_at", &T::latest_published_at),
                    JsonField("latest_changelog", &T::latest_changelog),
                    JsonField("incoming_version", &T::incoming_version),
                    JsonField("update_policy", &T::update_policy), JsonField("zip_path", &T::zip_path),
                    JsonField("expected_sha256", &T::expected_sha256), JsonField("slug", &T::slug),
                    JsonField("version", &T::version), JsonField("expert_id", &T::expert_id),
                    JsonField("name", &T::name), JsonField("description", &T::description))
MOLVEK_STORE_FIELDS(archiveBody, JsonField("zip_path", &T::zip_path),
                    JsonField("expected_sha256", &T::expected_sha256), JsonField("language", &T::language))
MOLVEK_STORE_FIELDS(autoApplyResponse, JsonField("auto_apply", &T::auto_apply))
MOLVEK_STORE_FIELDS(shouldInstallResponse, JsonField("should_install", &T::should_install))
MOLVEK_STORE_FIELDS(storeOkResponse, JsonField("ok", &T::ok))
MOLVEK_STORE_FIELDS(instructionResponse, JsonField("instruction", &T::instruction))

#undef MOLVEK_STORE_FIELDS

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

// Reads the body under the 1 MiB limit (1 << 20 = 1048576 bytes) shared by these routes. On false
// the refusal is already written, which is why callers simply return.
template <class T>
bool decodeStoreBody(base::ResponseWriter& w, base::ServerRequest& r, T& body) {
  return readCutJSONBody(w, r, kSkillBodyLimit, body);
}

// The trimmed text is built as a separate string before s is assigned, so a result that still
// points into s is not read while s is being overwritten.
void trimInPlace(std::string& s) { s = std::string(base::TrimSpace(s)); }

// The opening of the four skill routes over a folder pair: body decoded, folders trimmed and
// checked.
std::optional<storeSkillDirsBody> skillDirsBodyOrError(base::ResponseWriter& w, const Engine& eng,
                                                       base::ServerRequest& r) {
  // The mode check comes first, so a stateless server answers 409 without reading the body.
  if (refuseSkillsStateless(w, eng)) return std::nullopt;
  storeSkillDirsBody body;
  if (!decodeStoreBody(w, r, body)) return std::nullopt;
  // Trimming has to come before the check, so that the string checked is exactly the string later
  // handed to the library. For example, " /data/skills " is checked and used as "/data/skills".
  trimInPlace(body.user_dir);
  trimInPlace(body.builtin_dir);
  // storePathCheck holds views into body, which outlives this call. Both folders are always sent
  // for checking here, whichever of them the skill turns out to be in.
  if (!checkStorePaths(w, eng, {.user_dir = body.user_dir, .builtin_dir = body.builtin_dir, .check_skill_dirs = true})) {
    return std::nullopt;
  }
  return body;
}

// Takes the folders as skillDirsBodyOrError left them, trimmed and checked. The handler's body
// stays alive for the whole library call that uses the result.
skills::StoreDirs dirsOf(const storeSkillDirsBody& b) { return {.UserDir = b.user_dir, .BuiltinDir = b.builtin_dir}; }

void handleStoreSkillDescribe(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto b = skillDirsBodyOrError(w, eng, r);
  if (!b) return;
  auto out = skills::DescribeInstalledSkill(dirsOf(*b), b->dir_name);
  if (!out) return writeStoreRuleError(w, out.error());
  // The library's own result type is written as it is, so its JSON shape is not set by the tables
  // above. The install and agent describe routes do the same.
  writeJSON(w, 200, *out);
}

void handleStoreSkillRecordCheck(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto b = skillDirsBodyOrError(w, eng, r);
  if (!b) return;
  auto out = skills::RecordSkillUpdateCheck({.DirName = b->dir_name,
                                             .Dirs = dirsOf(*b),
                                             .LatestVersion = b->latest_version,
                                             .LatestPublishedAt = b->latest_published_at,
                                             .LatestChangelog = b->latest_changelog,
                                             .OrganizationManaged = b->organization_managed});
  // This asks whether the call failed, not whether the answer was no. A successful result holding
  // false passes on and is sent as 200 with {"auto_apply":false}; the plan-update routes treat
  // should_install the same way.
  if (!out) return writeStoreRuleError(w, out.error());
  writeJSON(w, 200, autoApplyResponse{*out});
}

void handleStoreSkillPlanUpdate(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto b = skillDirsBodyOrError(w, eng, r);
  if (!b) return;
  auto out = skills::PlanSkillUpdate(dirsOf(*b), b->dir_name, b->incoming_version);
  if (!out) return writeStoreRuleError(w, out.error());
  writeJSON(w, 200, shouldInstallResponse{*out});
}

void handleStoreSkillUpdatePolicy(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto b = skillDirsBodyOrError(w, eng, r);
  if (!b) return;
  // The call yields only success or an error, so there is no value to send back and success is
  // answered with the fixed ok body.
  if (auto st = skills::SetSkillUpdatePolicy(dirsOf(*b), b->dir_name, b->update_policy, b->organization_managed); !st) {
    return writeStoreRuleError(w, st.error());
  }
  writeJSON(w, 200, storeOkResponse{});
}

// Has its own opening instead of skillDirsBodyOrError because the body type differs and the
// archive must be checked along with the folders.
void handleStoreSkillInstall(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  storeSkillInstallBody b;
  if (!decodeStoreBody(w, r, b)) return;
  trimInPlace(b.zip_path);
  trimInPlace(b.user_dir);
  trimInPlace(b.builtin_dir);
  // All three paths are checked in one call before anything is installed. The archive is looked at
  // first, so a request with a bad archive path and a bad folder is refused for the archive.
  if (!checkStorePaths(w, eng,
                       {.archive = b.zip_path, .user_dir = b.user_dir, .builtin_dir = b.builtin_dir,
                        .check_archive = true, .check_skill_dirs = true})) {
    return;
  }
  auto out = skills::InstallStoreSkill({.ZipPath = b.zip_path,
                                        .ExpectedSHA256 = b.expected_sha256,
                                        .Slug = b.slug,
                                        .Version = b.version,
                                        .ExpertID = b.expert_id,
                                        .Name = b.name,
                                        .Description = b.description,
                                        .OrganizationManaged = b.organization_managed,
                                        .Dirs = {.UserDir = b.user_dir, .BuiltinDir = b.builtin_dir},
                                        .LatestPublishedAt = b.latest_published_at,
                                        .LatestChangelog = b.latest_changelog});
  if (!out) return writeStoreRuleError(w, out.error());
  writeJSON(w, 200, *out);
}

void handleStoreSkillPreview(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng)) return;
  archiveBody b;
  if (!decodeStoreBody(w, r, b)) return;
  trimInPlace(b.zip_path);
  // Only the archive is checked, as a preview names no skill folder; the folder flags stay false
  // and their empty views are not examined.
  if (!checkStorePaths(w, eng, {.archive = b.zip_path, .check_archive = true})) return;
  auto out = skills::PreviewStoreSkillInstruction(b.zip_path, b.expected_sha256);
  if (!out) return writeStoreRuleError(w, out.error());
  // The text is moved out of the result, which is fine only because out is not read again
  // afterwards.
  writeJSON(w, 200, instructionResponse{std::move(*out)});
}

// The opening of the five agent routes that take an agents folder. archive is true only for
// install; with false, a zip_path in the body is trimmed but neither checked nor used. An empty
// optional means the refusal has been written.
std::optional<storeAgentBody> agentBodyOrError(base::ResponseWriter& w, const Engine& eng, base::ServerRequest& r,
                                               bool archive) {
  // The true argument selects the agents_unavailable code in place of skills_unavailable.
  if (refuseSkillsStateless(w, eng, true)) return std::nullopt;
  storeAgentBody b;
  if (!decodeStoreBody(w, r, b)) return std::nullopt;
  trimInPlace(b.agents_dir);
  trimInPlace(b.zip_path);
  if (!checkStorePaths(w, eng,
                       {.archive = b.zip_path, .agents_dir = b.agents_dir, .check_archive = archive,
                        .check_agents_dir = true})) {
    return std::nullopt;
  }
  return b;
}

void handleStoreAgentDescribe(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto b = agentBodyOrError(w, eng, r, false);
  if (!b) return;
  auto out = agents::DescribeInstalledAgent(b->agents_dir, b->agent_id);
  if (!out) return writeStoreRuleError(w, out.error());
  writeJSON(w, 200, *out);
}

void handleStoreAgentRecordCheck(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto b = agentBodyOrError(w, eng, r, false);
  if (!b) return;
  auto out = agents::RecordAgentUpdateCheck({.AgentID = b->agent_id,
                                             .AgentsDir = b->agents_dir,
                                             .LatestVersion = b->latest_version,
                                             .LatestPublishedAt = b->latest_published_at,
                                             .LatestChangelog = b->latest_changelog,
                                             .OrganizationManaged = b->organization_managed});
  // As with skills, only a failed call ends here; a result of false is a normal 200 answer.
  if (!out) return writeStoreRuleError(w, out.error());
  writeJSON(w, 200, autoApplyResponse{*out});
}

void handleStoreAgentPlanUpdate(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto b = agentBodyOrError(w, eng, r, false);
  if (!b) return;
  auto out = agents::PlanAgentUpdate(b->agents_dir, b->agent_id, b->incoming_version);
  if (!out) return writeStoreRuleError(w, out.error());
  writeJSON(w, 200, shouldInstallResponse{*out});
}

void handleStoreAgentUpdatePolicy(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto b = agentBodyOrError(w, eng, r, false);
  if (!b) return;
  if (auto st = agents::SetAgentUpdatePolicy(b->agents_dir, b->agent_id, b->update_policy, b->organization_managed);
      !st) {
    return writeStoreRuleError(w, st.error());
  }
  writeJSON(w, 200, storeOkResponse{});
}

void handleStoreAgentInstall(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto b = agentBodyOrError(w, eng, r, true);
  if (!b) return;
  // Runs after the path checks, so a request with both a refused path and no slug gets the path
  // refusal. A value of spaces only counts as missing. The trimming serves this test alone: slug
  // and version go to the installer as they were sent.
  if (base::TrimSpace(b->slug).empty() || base::TrimSpace(b->version).empty()) {
    return writeErrorJSON(w, 400, "invalid_request", "missing slug or version");
  }
  auto out = agents::InstallStoreAgent({.ZipPath = b->zip_path,
                                        .ExpectedSHA256 = b->expected_sha256,
                                        .Slug = b->slug,
                                        .Version = b->version,
                                        .ExpertID = b->expert_id,
                                        .Name = b->name,
                                        .Description = b->description,
                                        .OrganizationManaged = b->organization_managed,
                                        .AgentsDir = b->agents_dir,
                                        .LatestPublishedAt = b->latest_published_at,
                                        .LatestChangelog = b->latest_changelog});
  if (!out) return writeStoreRuleError(w, out.error());
  writeJSON(w, 200, *out);
}

// Needs no agents folder, since the card is read from the archive, so it uses archiveBody and its
// own opening rather than agentBodyOrError.
void handleStoreAgentCard(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (refuseSkillsStateless(w, eng, true)) return;
  archiveBody b;
  if (!decodeStoreBody(w, r, b)) return;
  trimInPlace(b.zip_path);
  if (!checkStorePaths(w, eng, {.archive = b.zip_path, .check_archive = true})) return;
  // language is passed on as sent, and is empty when the request leaves it out.
  auto out = agents::PreviewStoreTemplateCard(b.zip_path, b.expected_sha256, b.language);
  if (!out) return writeStoreRuleError(w, out.error());
  writeJSON(w, 200, *out);
}

}  // namespace

// Sorts an error by the first test that matches: errno, then sentinel, then message text. Several
// tests compare the text itself, so rewording a message in the skills or agents library can change
// the HTTP status a client sees.
void writeStoreRuleError(base::ResponseWriter& w, const base::Error& err) {
  // A path past the system's length limits comes of the caller's archive or folders.
  if (base::ErrnoOf(err) == ENAMETOOLONG) return writeErrorJSON(w, 400, "invalid_request", "path is too long");
  const std::string text = err.Message();
  // The sentinel test precedes the text tests, so an invalid-input error gets 400 whatever its
  // wording, and the client is shown the message without the sentinel's prefix.
  if (base::Is(err, skills::ErrInvalidInput())) {
    return writeErrorJSON(w, 400, "invalid_request", stripErrorPrefix(text, skills::ErrInvalidInput().Message()));
  }
  // These messages double as error codes, so the same text is sent as code and message. The
  // comparison is exact: an error whose text is "STORE_UPDATE_NOT_SUPPORTED: x" would not match
  // here and, failing the later tests too, would end as 500.
  if (text == "STORE_DOWNGRADE_NOT_ALLOWED" || text == "STORE_UPDATE_NOT_SUPPORTED" ||
      text == "STORE_UPDATE_POLICY_LOCKED") {
    return writeErrorJSON(w, 409, text, text);
  }
  if (text == "Skill not found" || text == "Agent not found") return writeErrorJSON(w, 404, "not_found", text);
  // True means the answer was written. It stands before the archive test so that an error it
  // recognizes is not reported as a bad archive from the caller.
  if (writeZipReaderUnavailable(w, err)) return;
  // The space in "Invalid " is part of the match: "Invalid version" gives 400, while a text
  // starting with "Invalidated" does not match this prefix.
  if (base::Is(err, storefs::ErrInvalidArchive()) || text.starts_with("Invalid ") ||
      text.starts_with("Checksum mismatch")) {
    return writeErrorJSON(w, 400, "invalid_request", text);
  }
  // Everything not recognized above lands here, with the error's full message in the answer.
  writeErrorJSON(w, 500, "internal_error", text);
}

// The handlers have internal linkage, so other source files reach them only through these two
// registration methods. All the routes are POST, even those that only describe or preview, because
// each takes its input from a JSON body.
void Server::registerSkillStoreRoutes() {
  mount("POST /v1/skills/store/describe", &handleStoreSkillDescribe);
  mount("POST /v1/skills/store/record-check", &handleStoreSkillRecordCheck);
  mount("POST /v1/skills/store/plan-update", &handleStoreSkillPlanUpdate);
  mount("POST /v1/skills/store/update-policy", &handleStoreSkillUpdatePolicy);
  mount("POST /v1/skills/store/install", &handleStoreSkillInstall);
  mount("POST /v1/skills/store/preview-instruction", &handleStoreSkillPreview);
}

// Mirrors the skill routes one for one, except that the last previews a card rather than an
// instruction. A handler mounted here needs the same three parameters as the others: engine,
// response writer and request.
void Server::registerAgentStoreRoutes() {
  mount("POST /v1/agents/store/describe", &handleStoreAgentDescribe);
  mount("POST /v1/agents/store/record-check", &handleStoreAgentRecordCheck);
  mount("POST /v1/agents/store/plan-update", &handleStoreAgentPlanUpdate);
  mount("POST /v1/agents/store/update-policy", &handleStoreAgentUpdatePolicy);
  mount("POST /v1/agents/store/install", &handleStoreAgentInstall);
  mount("POST /v1/agents/store/preview-card", &handleStoreAgentCard);
}

}  // namespace molvek::transport::httpserver
