/*
 * Serves the HTTP routes for agent folders: listing, reading, editing, deleting, importing, and
 * installing scenario packages. A handler reads its body into a plain struct, tests the required
 * fields, checks the folder, calls into the agents library and writes JSON. The helpers that
 * refuse a request write the answer themselves, so a handler must return at once when one of them
 * reports refusal. Failures from the agents library mostly go through writeAgentsError, which
 * turns error codes into HTTP statuses. The two import pick routes also need the import review
 * service, which takes over a snapshot folder once a review has been created.
 */
#include "internal/transport/httpserver/routes_agents.h"

#include <boost/json/value.hpp>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "internal/agents/agent_files.h"
#include "internal/agents/builtin_sync.h"
#include "internal/agents/detail.h"
#include "internal/agents/metadata.h"
#include "internal/agents/scan.h"
#include "internal/agents/scenario_package.h"
#include "internal/agents/store_ops.h"
#include "internal/agents/types.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/importreview/intake.h"
#include "internal/importreview/service.h"
#include "internal/storefs/storefs.h"
#include "internal/transport/httpserver/routes_import_review.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/routes_skills.h"
#include "internal/transport/httpserver/server.h"
#include "internal/vault/seal.h"

namespace molvek::transport::httpserver {
namespace {

struct listBody {
  std::string agentsDir;
  // An empty list switches off the built-in synchronisation that otherwise runs before the agents
  // are read.
  std::vector<std::string> builtinSourceCandidates;
  std::string language;
  bool includeHidden = false;
};
struct ensureBuiltinBody {
  std::vector<std::string> sourceCandidates;
  std::string targetDir;
};
struct agentLookupBody {
  std::string agentsDir;
  std::string agentId;
  std::vector<std::string> builtinSourceCandidates;
  std::string language;
};
struct agentUpdateBody {
  std::string agentsDir;
  std::string agentId;
  // Kept as a raw JSON value and handed on as it is, so a wrong shape is reported by
  // UpdateAgentMetadata and not by this struct.
  boost::json::value metadata;
};
struct agentRefBody {
  std::string agentsDir;
  std::string agentId;
};
struct sourceDirBody {
  std::string sourceDir;
};
struct inspectBody {
  std::string sourceDir;
  std::string entryFile;
  std::string entryContent;
  std::vector<std::string> declaredPermissions;
};
struct dirBody {
  std::string dir;
};
struct metadataWriteBody {
  std::string dir;
  // Optional so that a body without metadata can be told from one with an empty object: the first
  // is answered 400, while {} is passed on and written.
  std::optional<boost::json::object> metadata;
};
struct importCopyBody {
  std::string srcDir;
  std::string destDir;
  agents::ImportAgentEntry importEntry;
};
struct importPrepareBody {
  std::string stagedDir;
  std::string agentId;
  std::string defaultName;
  // JSON null, which is also the default of this type, means no overrides; the handler then passes
  // a null pointer.
  boost::json::value overrides;
};
struct zipPickBody {
  std::string zipPath;
};
struct scenarioPlanBody {
  std::string agentsDir;
  std::vector<agents::RemoteScenarioPackageVersion> versions;
};
struct scenarioInstallBody {
  std::string agentsDir;
  std::string agentKey;
  std::string contentVersion;
  std::string sha256;
  // Standard base64 alphabet with padding. Used only when the package is sent as JSON; a raw
  // archive upload has no such field.
  std::string bundleBase64;
};

struct agentsListReply {
  std::vector<agents::AgentInfo> agents;
};
// For an agent that is not found, only the flag matters: both optionals stay unset and are
// registered with kOmitEmpty, so clients should test found first.
struct entryContentReply {
  bool found = false;
  std::optional<agents::AgentInfo> agent;
  std::optional<std::string> content;
};
struct detailReply {
  bool found = false;
  std::optional<agents::AgentDetail> detail;
};
struct agentsOKReply {
  // No handler here sets this to false. A failure is answered with an error body and status
  // instead of ok=false.
  bool ok = true;
};
struct updateReply {
  bool ok = true;
  std::string dirName;
};
struct dirNameReply {
  std::string dirName;
};
struct availableSkillsReply {
  std::string availableSkills;
};
struct metadataReply {
  boost::json::object metadata;
};
struct findEntryReply {
  std::optional<agents::ImportAgentEntry> entry;
};
struct prepareReply {
  std::string entryFile;
  std::string name;
};
struct pickReply {
  agents::ScanResult scan;
};
struct planReply {
  std::vector<agents::ScenarioPackagePlanAction> actions;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
using molvek::base::kOmitEmpty;
using molvek::base::kSortKeys;

// A specialisation of a template from molvek::base has to stand in a namespace that encloses it,
// which is why the httpserver namespace is closed above and reopened below. It must also come
// before the first use that would instantiate the general template, and importCopyBody and
// findEntryReply both contain this type.
template <>
struct molvek::base::JsonFields<molvek::agents::ImportAgentEntry> {
  using T = molvek::agents::ImportAgentEntry;
  static constexpr std::string_view kName = "ImportAgentEntry";
  static constexpr auto kFields =
      std::make_tuple(JsonField("entryFile", &T::EntryFile), JsonField("sourceEntryFile", &T::SourceEntryFile));
};

// The quoted strings are the names on the wire. Renaming a struct member only needs its pointer
// changed here, while changing a string changes the API for clients. A member that is not listed
// here is neither read nor written.
MOLVEK_HTTP_RECORD(listBody, JsonField("agentsDir", &T::agentsDir),
                   JsonField("builtinSourceCandidates", &T::builtinSourceCandidates),
                   JsonField("language", &T::language), JsonField("includeHidden", &T::includeHidden));
MOLVEK_HTTP_RECORD(ensureBuiltinBody, JsonField("sourceCandidates", &T::sourceCandidates),
                   JsonField("targetDir", &T::targetDir));
MOLVEK_HTTP_RECORD(agentLookupBody, JsonField("agentsDir", &T::agentsDir), JsonField("agentId", &T::agentId),
                   JsonField("builtinSourceCandidates", &T::builtinSourceCandidates),
                   JsonField("language", &T::language));
MOLVEK_HTTP_RECORD(agentUpdateBody, JsonField("agentsDir", &T::agentsDir), JsonField("agentId", &T::agentId),
                   JsonField("metadata", &T::metadata));
MOLVEK_HTTP_RECORD(agentRefBody, JsonField("agentsDir", &T::agentsDir), JsonField("agentId", &T::agentId));
MOLVEK_HTTP_RECORD(sourceDirBody, JsonField("sourceDir", &T::sourceDir));
MOLVEK_HTTP_RECORD(inspectBody, JsonField("sourceDir", &T::sourceDir), JsonField("entryFile", &T::entryFile),
                   JsonField("entryContent", &T::entryContent),
                   JsonField("declaredPermissions", &T::declaredPermissions));
MOLVEK_HTTP_RECORD(dirBody, JsonField("dir", &T::dir));
MOLVEK_HTTP_RECORD(metadataWriteBody, JsonField("dir", &T::dir), JsonField("metadata", &T::metadata));
MOLVEK_HTTP_RECORD(importCopyBody, JsonField("srcDir", &T::srcDir), JsonField("destDir", &T::destDir),
                   JsonField("importEntry", &T::importEntry));
MOLVEK_HTTP_RECORD(importPrepareBody, JsonField("stagedDir", &T::stagedDir), JsonField("agentId", &T::agentId),
                   JsonField("defaultName", &T::defaultName), JsonField("overrides", &T::overrides));
MOLVEK_HTTP_RECORD(zipPickBody, JsonField("zipPath", &T::zipPath));
MOLVEK_HTTP_RECORD(scenarioPlanBody, JsonField("agentsDir", &T::agentsDir), JsonField("versions", &T::versions));
MOLVEK_HTTP_RECORD(scenarioInstallBody, JsonField("agentsDir", &T::agentsDir), JsonField("agentKey", &T::agentKey),
                   JsonField("contentVersion", &T::contentVersion), JsonField("sha256", &T::sha256),
                   JsonField("bundleBase64", &T::bundleBase64));
MOLVEK_HTTP_RECORD(agentsListReply, JsonField("agents", &T::agents));
MOLVEK_HTTP_RECORD(entryContentReply, JsonField("found", &T::found), JsonField("agent", &T::agent, kOmitEmpty),
                   JsonField("content", &T::content, kOmitEmpty));
MOLVEK_HTTP_RECORD(detailReply, JsonField("found", &T::found), JsonField("detail", &T::detail, kOmitEmpty));
MOLVEK_HTTP_RECORD(agentsOKReply, JsonField("ok", &T::ok));
MOLVEK_HTTP_RECORD(updateReply, JsonField("ok", &T::ok), JsonField("dirName", &T::dirName));
MOLVEK_HTTP_RECORD(dirNameReply, JsonField("dirName", &T::dirName));
MOLVEK_HTTP_RECORD(availableSkillsReply, JsonField("availableSkills", &T::availableSkills));
MOLVEK_HTTP_RECORD(metadataReply, JsonField("metadata", &T::metadata, kSortKeys));
// Registered without kOmitEmpty, unlike the optionals in the found/not-found replies, so the two
// kinds of reply are not to be handled alike by clients.
MOLVEK_HTTP_RECORD(findEntryReply, JsonField("entry", &T::entry));
MOLVEK_HTTP_RECORD(prepareReply, JsonField("entryFile", &T::entryFile), JsonField("name", &T::name));
MOLVEK_HTTP_RECORD(pickReply, JsonField("scan", &T::scan));
MOLVEK_HTTP_RECORD(planReply, JsonField("actions", &T::actions));

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

// These tables map error codes to HTTP statuses for writeAgentsError. A new agents code that
// should not end as a general 500 has to be added to one of them. Keep each array size equal to
// its number of entries: a larger size would fill the rest with empty views, and an error without
// a code would then match that table.
constexpr std::array<std::string_view, 1> k404 = {"AGENTS_NOT_FOUND"};
constexpr std::array<std::string_view, 2> k409 = {"AGENTS_BUILTIN_READ_ONLY", "SCENARIO_PACKAGE_DOWNGRADE_NOT_ALLOWED"};
constexpr std::array<std::string_view, 3> k413 = {"SCENARIO_PACKAGE_TOO_MANY_ENTRIES",
                                                  "SCENARIO_PACKAGE_ARCHIVE_TOO_LARGE",
                                                  "SCENARIO_PACKAGE_EXTRACTED_SIZE_EXCEEDED"};
constexpr std::array<std::string_view, 4> k422 = {"SCENARIO_PACKAGE_SHA256_MISMATCH", "SCENARIO_PACKAGE_ZIP_PATH_ESCAPE",
                                                  "SCENARIO_PACKAGE_METADATA_MISMATCH",
                                                  "SCENARIO_PACKAGE_SYMLINK_NOT_ALLOWED"};
// AGENTS_INVALID_DIRECTORY is 400 when it arrives as a library error, but heldImportParent also
// writes that code by hand with 409, so clients cannot derive the status from the code alone.
constexpr std::array<std::string_view, 31> k400 = {
    "AGENTS_INVALID_TAG",
    "AGENTS_INVALID_ICON",
    "AGENTS_INVALID_NAME",
    "AGENTS_INVALID_TAGS",
    "AGENTS_INVALID_AUTHOR",
    "AGENTS_INVALID_VERSION",
    "AGENTS_INVALID_AGENT_ID",
    "AGENTS_INVALID_METADATA",
    "AGENTS_INVALID_AGENT_KEY",
    "AGENTS_INVALID_DIRECTORY",
    "AGENTS_INVALID_PERMISSION",
    "AGENTS_INVALID_DESCRIPTION",
    "AGENTS_INVALID_PERMISSIONS",
    "AGENTS_INVALID_SCENARIO_KEY",
    "AGENTS_INVALID_NAME_I18N_KEY",
    "AGENTS_INVALID_DEFAULT_LOCALE",
    "AGENTS_INVALID_SCHEMA_VERSION",
    "AGENTS_INVALID_CONTENT_VERSION",
    "AGENTS_INVALID_AVAILABLE_SKILLS",
    "AGENTS_INVALID_IMPORT_OVERRIDES",
    "AGENTS_INVALID_REQUIRED_MATERIAL",
    "AGENTS_INVALID_REQUIRED_MATERIALS",
    "AGENTS_INVALID_CAPABILITY_BOUNDARY",
    "AGENTS_INVALID_DESCRIPTION_I18N_KEY",
    "AGENTS_INVALID_REQUIRED_MATERIAL_ID",
    "AGENTS_INVALID_SAMPLE_TASK_I18N_KEY",
    "AGENTS_INVALID_SAMPLE_TASK_I18N_KEYS",
    "AGENTS_INVALID_REQUIRED_MATERIAL_REQUIRED",
    "AGENTS_INVALID_CAPABILITY_BOUNDARY_I18N_KEY",
    "SCENARIO_PACKAGE_INVALID_REQUEST",
    "SCENARIO_PACKAGE_UNKNOWN_AGENT_KEY",
};

// Exact, case-sensitive comparison, one entry after the other. The size is a template parameter so
// that one function serves tables of different lengths.
template <std::size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view code) {
  for (auto c : table) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

void writeAgentsError(base::ResponseWriter& w, const base::Error& err) {
  std::string code = agents::ErrorCode(err);
  // The import review code is only asked for when the agents library has none, so an agents code
  // wins if an error could give both.
  if (code.empty()) code = importreview::ErrorCode(err);
  int status = 0;
  // The first table that holds the code decides. For example, SCENARIO_PACKAGE_SHA256_MISMATCH is
  // not in the 404, 409 or 413 tables, is found in k422, and is answered 422 with the same code in
  // the body.
  if (inTable(k404, code)) status = 404;
  else if (inTable(k409, code)) status = 409;
  else if (inTable(k413, code)) status = 413;
  else if (inTable(k422, code)) status = 422;
  else if (inTable(k400, code)) status = 400;
  if (status != 0) return writeErrorJSON(w, status, code, err.Message());
  // An archive that cannot be used (one that cannot be read, entries sharing bytes, data
  // unlike its declared size) is the sender's, as on the store routes.
  if (code.empty() && base::Is(err, storefs::ErrInvalidArchive())) {
    return writeErrorJSON(w, 400, "invalid_request", err.Message());
  }
  // Import review codes, a path too long for the system and a path that is not there are
  // answered as those routes do.
  const int err_no = base::ErrnoOf(err);
  // Reached with an import review code too, because such a code is in none of the tables unless
  // someone adds it there; adding one would take it away from writeImportReviewError.
  if (!importreview::ErrorCode(err).empty() || err_no == ENAMETOOLONG || err_no == ENOENT || err_no == ENOTDIR) {
    return writeImportReviewError(w, err);
  }
  // The last resort, also for an agents code that no table lists. The client then sees
  // agents_error and only the message tells what happened.
  writeErrorJSON(w, 500, "agents_error", err.Message());
}

// True for the install route when the body is the archive itself and not JSON. The type is
// trimmed, lowercased and matched by its start, so parameters do no harm: "Application/Zip; x=1"
// becomes "application/zip; x=1" and matches. A request without a Content-Type of this kind is
// treated as JSON.
bool takesRawArchive(const base::ServerRequest& r) {
  if (r.Path() != "/v1/agents/scenario-packages/install") return false;
  const std::string type = base::ToLower(base::TrimSpace(r.Headers().Get("Content-Type")));
  return type.starts_with("application/zip") || type.starts_with("application/octet-stream");
}

namespace {

// A value made only of whitespace counts as missing. This only tests: the handlers pass the value
// on untrimmed.
bool missing(std::string_view v) { return base::TrimSpace(v).empty(); }

// Returns void so that a handler can write the answer and leave in one statement.
void badRequest(base::ResponseWriter& w, std::string_view message) {
  writeErrorJSON(w, 400, "invalid_request", message);
}

// A folder the route reads, writes into or removes: inside the agents folders of the store
// roots (and, for import staging, the system temporary folder). False once refused.
bool writableAgentsFolder(base::ResponseWriter& w, const Engine& eng, std::string_view dir, bool temp_too = false) {
  // refuseUnusablePaths returns true when it has already answered, the opposite sense of this
  // function's own result.
  if (refuseUnusablePaths(w, {dir})) return false;
  auto bases = storeSubdirs(eng, "agents");
  // Passed as true by the metadata write, import copy and import prepare handlers, which may work
  // on a staged folder. The other callers accept only the store's agents folders.
  if (temp_too) {
    for (auto& b : storeArchiveBases()) bases.push_back(std::move(b));
  }
  // The answer comes from the path as it is now; nothing is held open. The import copy therefore
  // goes on to heldImportParent, which keeps hold of the folder it judged.
  if (storePathAllowed(dir, bases)) return true;
  writeStorePathNotAllowed(w);
  return false;
}

// The folder an import copy makes its destination in, held open from here on: resolved once,
// judged on that real path, and opened along it through no link, so a parent exchanged for a
// link after the check is refused rather than followed. None once answered.
std::optional<base::ConfinedDir> heldImportParent(base::ResponseWriter& w, const Engine& eng, std::string_view dest) {
  const std::string clean = base::Clean(dest);
  // The parent is resolved, not the destination, because the copy has yet to make the destination.
  // For "/s/agents/new", "/s/agents" is resolved; if that is a link to "/d/a", the path judged
  // below is "/d/a/new".
  const auto real = resolveStorePath(base::Dir(clean));
  auto bases = storeSubdirs(eng, "agents");
  for (auto& b : storeArchiveBases()) bases.push_back(std::move(b));
  bool inside = false;
  // Both sides are compared in resolved form, as a root may itself be reached through a link. A
  // root that does not resolve is passed over, and an unresolved parent leaves inside false, so
  // the request is refused.
  for (const auto& b : bases) {
    const auto root = resolveStorePath(b);
    inside = inside || (real && root && pathWithin(*root, base::Join(*real, base::Base(clean))));
  }
  if (!inside) {
    writeStorePathNotAllowed(w);
    return std::nullopt;
  }
  // In the held data folder the folder is reached beneath it, whatever its path leads to now.
  if (agents::InHeldDataFolder(base::Dir(clean))) {
    auto own = agents::OpenAgentDir(base::Dir(clean));
    if (own) return std::move(*own);
    // A missing folder is the sender's mistake (400). An error without an errno is answered as a
    // conflict (409) with its own message. A real system error takes the general mapping. The test
    // for ENOENT has to come first, since writeAgentsError would answer it in the import review
    // form.
    if (base::ErrnoOf(own.error()) == ENOENT) {
      writeErrorJSON(w, 400, "AGENTS_INVALID_DIRECTORY", "the destination's folder does not exist");
    } else if (base::ErrnoOf(own.error()) == 0) {
      writeErrorJSON(w, 409, "AGENTS_INVALID_DIRECTORY", own.error().Message());
    } else {
      writeAgentsError(w, own.error());
    }
    return std::nullopt;
  }
  // inside can only be true when the parent was resolved, so real holds a value here. The resolved
  // path is opened, not the one the client sent, as that one may legitimately contain links.
  auto held = base::ConfinedDir::OpenNoLinks(*real);
  if (held) return std::move(*held);
  // A path that changed between the check and the opening is a conflict with something else at
  // work on the folder, so it gets 409, while a folder that is simply absent gets 400.
  if (base::Is(held.error(), base::ErrPathChanged())) {
    writeErrorJSON(w, 409, "AGENTS_INVALID_DIRECTORY", "the destination's folder changed while it was checked");
  } else if (base::ErrnoOf(held.error()) == ENOENT) {
    writeErrorJSON(w, 400, "AGENTS_INVALID_DIRECTORY", "the destination's folder does not exist");
  } else {
    writeAgentsError(w, held.error());
  }
  return std::nullopt;
}

// The built-in skill folder an operation may write skill packs into: a query override must
// be one of the store's built-in skill folders.
std::optional<agents::ScenarioPackageOptions> builtinSkillsOrError(base::ResponseWriter& w, const Engine& eng,
                                                                   const base::ServerRequest& r) {
  // The request is passed along so that its query can override the folders.
  auto [user_dir, builtin_dir] = resolveSkillDirs(eng, &r);
  // Only a folder named in the query is checked against the store's roots. Without an override the
  // resolved default is used as it is.
  if (!queryValue(r, "builtin_dir").empty() &&
      !storePathAllowed(builtin_dir, storeSubdirs(eng, "builtin-skills"))) {
    writeStorePathNotAllowed(w);
    return std::nullopt;
  }
  return agents::ScenarioPackageOptions{.BuiltinSkillsDir = std::move(builtin_dir)};
}

// The built-in synchronisation before list, entry-content and detail: it writes into the
// agents folder, so it runs only for a writable one. Its result is not the route's.
bool syncBuiltins(base::ResponseWriter& w, const Engine& eng, const base::ServerRequest& r,
                  const std::vector<std::string>& candidates, std::string_view agents_dir) {
  // Returns before any check, so callers must have checked agents_dir themselves. True means go
  // on; false means an answer has been written.
  if (candidates.empty()) return true;
  if (!writableAgentsFolder(w, eng, agents_dir)) return false;
  auto opts = builtinSkillsOrError(w, eng, r);
  // builtinSkillsOrError has already answered when it returns nothing.
  if (!opts) return false;
  (void)agents::EnsureBuiltinAgentsWithOptions(candidates, agents_dir, *opts);
  return true;
}

// Starts the handlers that take a JSON body and do not need the import review service. The refusal
// for stateless engines comes first, so a refused request never has its body parsed. False means
// an answer has been written.
template <class Body>
bool readAgentsBody(base::ResponseWriter& w, const Engine& eng, base::ServerRequest& r, Body& body) {
  if (refuseSkillsStateless(w, eng, true)) return false;
  return readLimitedJSONBody(w, r, body);
}

// The synchronisation comes before the listing so that agents it has just written are already in
// the reply.
void handleAgentsList(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  listBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.agentsDir)) return badRequest(w, "agentsDir is required");
  // Needed although syncBuiltins checks the folder too: with no candidates that function returns
  // early, and this is then the only check.
  if (!writableAgentsFolder(w, eng, body.agentsDir)) return;
  if (!syncBuiltins(w, eng, r, body.builtinSourceCandidates, body.agentsDir)) return;
  writeJSON(w, 200, agentsListReply{agents::ListAgentsFromDir(body.agentsDir, body.language, body.includeHidden)});
}

// Runs the same synchronisation as syncBuiltins, but here its result is the reply and is not
// thrown away. The skill folder is settled first, because the synchronisation may write skill
// packs into it.
void handleAgentsEnsureBuiltin(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  ensureBuiltinBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.targetDir)) return badRequest(w, "targetDir is required");
  if (!writableAgentsFolder(w, eng, body.targetDir)) return;
  auto opts = builtinSkillsOrError(w, eng, r);
  if (!opts) return;
  writeJSON(w, 200, agents::EnsureBuiltinAgentsWithOptions(body.sourceCandidates, body.targetDir, *opts));
}

void handleAgentsEntryContent(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  agentLookupBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.agentsDir) || missing(body.agentId)) return badRequest(w, "agentsDir and agentId are required");
  if (!writableAgentsFolder(w, eng, body.agentsDir)) return;
  if (!syncBuiltins(w, eng, r, body.builtinSourceCandidates, body.agentsDir)) return;
  auto found = agents::ReadAgentEntryContentFromDir(body.agentsDir, body.agentId, body.language);
  // An unknown agent is a normal result here: status 200 with found=false, not 404.
  if (!found) return writeJSON(w, 200, entryContentReply{});
  writeJSON(w, 200, entryContentReply{.found = true, .agent = std::move(found->Agent), .content = std::move(found->Content)});
}

// Follows the same steps as the entry-content route, including the 200 with found=false for an
// unknown agent; only the reader and the reply differ.
void handleAgentsDetail(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  agentLookupBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.agentsDir) || missing(body.agentId)) return badRequest(w, "agentsDir and agentId are required");
  if (!writableAgentsFolder(w, eng, body.agentsDir)) return;
  if (!syncBuiltins(w, eng, r, body.builtinSourceCandidates, body.agentsDir)) return;
  auto detail = agents::ReadAgentDetailFromDir(body.agentsDir, body.agentId, body.language);
  if (!detail) return writeJSON(w, 200, detailReply{});
  writeJSON(w, 200, detailReply{.found = true, .detail = std::move(*detail)});
}

// Only agentsDir is tested for being blank. agentId and metadata go to UpdateAgentMetadata
// unchecked, and its errors come back through the status tables.
void handleAgentsUpdate(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  agentUpdateBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.agentsDir)) return badRequest(w, "agentsDir is required");
  if (!writableAgentsFolder(w, eng, body.agentsDir)) return;
  auto name = agents::UpdateAgentMetadata(body.agentsDir, body.agentId, body.metadata);
  if (!name) return writeAgentsError(w, name.error());
  // The directory name comes from the update's result, not from the request, so clients should go
  // on with this one.
  writeJSON(w, 200, updateReply{.ok = true, .dirName = std::move(*name)});
}

// Errors go through the tables, so one with the code AGENTS_BUILTIN_READ_ONLY is answered 409. A
// blank agentId is left to DeleteAgent.
void handleAgentsDelete(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  agentRefBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.agentsDir)) return badRequest(w, "agentsDir is required");
  if (!writableAgentsFolder(w, eng, body.agentsDir)) return;
  if (auto st = agents::DeleteAgent(body.agentsDir, body.agentId); !st) return writeAgentsError(w, st.error());
  writeJSON(w, 200, agentsOKReply{});
}

void handleAgentsScan(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  sourceDirBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.sourceDir)) return badRequest(w, "sourceDir is required");
  // The folder is only read and is not held to the agents folders, since a package to be imported
  // lies elsewhere; only unusable paths are refused.
  if (refuseUnusablePaths(w, {body.sourceDir})) return;
  auto scan = agents::ScanAgentDir(body.sourceDir);
  // Every scan failure is answered 400 with one code, without going through writeAgentsError.
  // reviewFolder answers the same way, so keep the two alike.
  if (!scan) return writeErrorJSON(w, 400, "agents_scan_failed", scan.error().Message());
  writeJSON(w, 200, *scan);
}

// The entry's text and the declared permissions come from the request, next to the folder. The
// call has no error result, so once the input is accepted the answer is 200.
void handleAgentsInspectPackage(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  inspectBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.sourceDir) || missing(body.entryFile)) return badRequest(w, "sourceDir and entryFile are required");
  if (refuseUnusablePaths(w, {body.sourceDir})) return;
  writeJSON(w, 200,
            agents::InspectImportPackage(body.sourceDir, body.entryFile, body.entryContent, body.declaredPermissions));
}

void handleAgentsResolveDir(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  agentRefBody body;
  // The path is tested only after the body has been read, as || stops at the first failure. Either
  // call has answered by itself when it makes the condition true. Blank fields get no 400 of their
  // own on this route.
  if (!readAgentsBody(w, eng, r, body) || refuseUnusablePaths(w, {body.agentsDir})) return;
  writeJSON(w, 200, dirNameReply{agents::ResolveAgentDirName(body.agentsDir, body.agentId)});
}

void handleAgentsAvailableSkills(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  agentRefBody body;
  if (!readAgentsBody(w, eng, r, body) || refuseUnusablePaths(w, {body.agentsDir})) return;
  writeJSON(w, 200, availableSkillsReply{agents::GetAgentAvailableSkills(body.agentsDir, body.agentId)});
}

// Has no error branch: whatever ReadAgentMetadata returns goes out with 200.
void handleAgentsMetadataRead(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  dirBody body;
  if (!readAgentsBody(w, eng, r, body) || refuseUnusablePaths(w, {body.dir})) return;
  writeJSON(w, 200, metadataReply{agents::ReadAgentMetadata(body.dir)});
}

void handleAgentsMetadataWrite(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  metadataWriteBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  // Tests that metadata is present, not that it has content; an empty object passes.
  if (missing(body.dir) || !body.metadata) return badRequest(w, "dir and metadata are required");
  if (!writableAgentsFolder(w, eng, body.dir, true)) return;
  if (auto st = agents::WriteAgentMetadata(body.dir, *body.metadata); !st) return writeAgentsError(w, st.error());
  writeJSON(w, 200, agentsOKReply{});
}

// When the folder has no entry the reply is still 200, with the optional left unset.
void handleAgentsImportFindEntry(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  dirBody body;
  if (!readAgentsBody(w, eng, r, body) || refuseUnusablePaths(w, {body.dir})) return;
  writeJSON(w, 200, findEntryReply{agents::FindImportAgentEntry(body.dir)});
}

void handleAgentsImportCopy(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  importCopyBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.srcDir) || missing(body.destDir)) return badRequest(w, "srcDir and destDir are required");
  // The source is only read, so it is tested for being a usable path. The destination is written
  // to and gets the two stricter checks that follow.
  if (refuseUnusablePaths(w, {body.srcDir})) return;
  if (!writableAgentsFolder(w, eng, body.destDir, true)) return;
  // The check above judges the path; this one also keeps the parent open, and the copy then works
  // from that handle. Passing the path to the copy instead would let it be resolved anew after the
  // check.
  auto parent = heldImportParent(w, eng, body.destDir);
  if (!parent) return;
  // The name must be derived exactly as in heldImportParent, Base of the cleaned path, or the copy
  // would make a folder other than the one that was judged.
  if (auto st = agents::CopyAgentPackageForImport(body.srcDir, *parent, base::Base(base::Clean(body.destDir)),
                                                  body.importEntry);
      !st) {
    return writeAgentsError(w, st.error());
  }
  writeJSON(w, 200, agentsOKReply{});
}

void handleAgentsImportPrepare(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  importPrepareBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.stagedDir) || missing(body.agentId)) return badRequest(w, "stagedDir and agentId are required");
  if (!writableAgentsFolder(w, eng, body.stagedDir, true)) return;
  // The pointer refers into body, which lives until the handler returns, so PrepareImportedAgent
  // can use it during the call.
  const boost::json::value* overrides = body.overrides.is_null() ? nullptr : &body.overrides;
  auto prepared = agents::PrepareImportedAgent(body.stagedDir, body.agentId, body.defaultName, overrides);
  if (!prepared) return writeAgentsError(w, prepared.error());
  writeJSON(w, 200, prepareReply{.entryFile = std::move(prepared->EntryFile), .name = std::move(prepared->Name)});
}

// Steps 3 to 7 of an import review of a folder: snapshot, scan, review. The snapshot folder is
// the handler's until the review holds it.
void reviewFolder(importreview::Service& svc, base::ResponseWriter& w, std::string_view source_dir) {
  // On failure nothing has been handed over yet, so there is no folder for this function to
  // remove.
  auto snap = svc.Snapshot("agent", source_dir, std::nullopt, std::nullopt);
  if (!snap) return writeAgentsError(w, snap.error());
  const std::string temp = snap->TempDir;
  // Captures temp by reference, so it may only be called inside this function. Each failure from
  // here on must call it before returning. It is not a scope guard because the folder has to
  // outlive a successful request.
  auto drop = [&] { (void)base::RemoveAllBeneath(base::Dir(temp), base::Base(temp)); };
  // Scans the snapshot and not source_dir, so that the reply describes the same files the review
  // holds, even if the source is changed meanwhile.
  auto scan = agents::ScanAgentDir(snap->SourceDir);
  if (!scan) {
    drop();
    return writeErrorJSON(w, 400, "agents_scan_failed", scan.error().Message());
  }
  // Serialised before the review exists, so the stored payload does not carry the id that is set
  // on scan further down.
  auto payload = base::ToJSON(*scan);
  if (!payload) {
    drop();
    return writeAgentsError(w, payload.error());
  }
  auto id = svc.CreateReview({.Kind = "agent",
                              .SourceDir = snap->SourceDir,
                              .TempDir = snap->TempDir,
                              .Manifest = snap->Manifest,
                              .Payload = base::RawJSON::Compact(std::move(*payload))});
  // The review was not created and so does not own the folder; it is still this function's to
  // remove.
  if (!id) {
    drop();
    return writeAgentsError(w, id.error());
  }
  // The id is added only to the reply; clients need it to refer to the review later. From here on
  // the snapshot folder must not be dropped.
  scan->ReviewID = std::move(*id);
  writeJSON(w, 200, pickReply{std::move(*scan)});
}

// Takes the service as a pointer; importReviewOrError turns it into a usable one or answers and
// returns null. This replaces the check made by readAgentsBody, so the body is read directly.
void handleAgentsImportPickDir(importreview::Service* service, Engine& eng, base::ResponseWriter& w,
                               base::ServerRequest& r) {
  auto* svc = importReviewOrError(w, eng, service);
  if (svc == nullptr) return;
  sourceDirBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  if (missing(body.sourceDir)) return badRequest(w, "sourceDir is required");
  if (refuseUnusablePaths(w, {body.sourceDir})) return;
  reviewFolder(*svc, w, body.sourceDir);
}

void handleAgentsImportPickZip(importreview::Service* service, Engine& eng, base::ResponseWriter& w,
                               base::ServerRequest& r) {
  auto* svc = importReviewOrError(w, eng, service);
  if (svc == nullptr) return;
  zipPickBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  if (missing(body.zipPath)) return badRequest(w, "zipPath is required");
  if (refuseUnusablePaths(w, {body.zipPath})) return;
  auto temp = base::MkdirTemp("wembra-agent-zip-");
  if (!temp) return writeAgentsError(w, temp.error());
  // The extraction folder lives for this request only, whatever its outcome.
  base::ScopeExit cleanup([path = *temp] { (void)base::RemoveAllBeneath(base::Dir(path), base::Base(path)); });
  // Must come after the cleanup guard is set up, since a failed extraction can leave files behind.
  // An archive that cannot be used reaches the client as 400 through writeAgentsError.
  if (auto st = importreview::ExtractZipToTemp(body.zipPath, *temp, std::nullopt); !st) {
    return writeAgentsError(w, st.error());
  }
  // An archive may wrap everything in a single top folder, which is stepped into first. The
  // extraction folder is removed when this handler returns; the review is created with the paths
  // of the snapshot, not with this one.
  reviewFolder(*svc, w, agents::UnwrapSingleSubdir(*temp));
}

// The versions come from the client. The folder and skill options are checked as for an install,
// although only the planned actions are returned.
void handleAgentsScenarioPackagesPlan(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  scenarioPlanBody body;
  if (!readAgentsBody(w, eng, r, body)) return;
  if (missing(body.agentsDir)) return badRequest(w, "agentsDir is required");
  if (!writableAgentsFolder(w, eng, body.agentsDir)) return;
  auto opts = builtinSkillsOrError(w, eng, r);
  if (!opts) return;
  writeJSON(w, 200, planReply{agents::PlanScenarioPackageUpdatesWithOptions(body.agentsDir, body.versions, *opts)});
}

void handleAgentsScenarioPackagesInstall(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // readAgentsBody does not fit here, because the body may be a raw archive and has its own size
  // limit; its stateless check is therefore repeated.
  if (refuseSkillsStateless(w, eng, true)) return;
  // The limit is for the body as sent. Base64 needs 4 characters for 3 bytes, so a 3 MiB archive
  // takes 4 MiB as JSON, and the JSON form has room for a smaller archive than the raw one.
  auto body = r.Body(kScenarioBundleLimit);
  if (!body) {
    // Uses the code that k413 also lists, so a client sees the same status and code whether the
    // size is refused here or by the package library.
    if (base::Is(body.error(), base::ErrRequestBodyTooLarge())) {
      return writeErrorJSON(w, 413, "SCENARIO_PACKAGE_ARCHIVE_TOO_LARGE", "bundle exceeds maximum size");
    }
    return badRequest(w, body.error().Message());
  }
  std::string agents_dir;
  agents::RemoteScenarioPackageVersion version;
  std::string archive;
  if (takesRawArchive(r)) {
    // With the archive as the body, the fields that JSON would carry come from the query, in snake
    // case.
    agents_dir = queryValue(r, "agents_dir");
    version.AgentKey = queryValue(r, "agent_key");
    version.ContentVersion = queryValue(r, "content_version");
    version.SHA256 = queryValue(r, "sha256");
    archive.assign(body->data(), body->size());
  } else {
    scenarioInstallBody in;
    if (auto st = base::FromJSON(*body, in); !st) return badRequest(w, st.error().Message());
    auto decoded = vault::Base64Decode(in.bundleBase64, /*url_safe=*/false, /*padded=*/true);
    // The decoder's error is not passed on; the client gets a fixed message.
    if (!decoded) return badRequest(w, "invalid bundleBase64");
    // Trimmed here so that the shared test for an empty folder below also catches a value made
    // only of whitespace.
    agents_dir = base::TrimSpace(in.agentsDir);
    version.AgentKey = std::move(in.agentKey);
    version.ContentVersion = std::move(in.contentVersion);
    version.SHA256 = std::move(in.sha256);
    archive = std::move(*decoded);
  }
  // From here both forms take the same path, and the message says agentsDir even when the query
  // parameter agents_dir was missing.
  if (agents_dir.empty()) return badRequest(w, "agentsDir is required");
  if (!writableAgentsFolder(w, eng, agents_dir)) return;
  auto opts = builtinSkillsOrError(w, eng, r);
  if (!opts) return;
  // The other version fields are not tested for being blank here. The library's errors are mapped
  // by code, for example 409 for SCENARIO_PACKAGE_DOWNGRADE_NOT_ALLOWED.
  auto res = agents::InstallScenarioPackageWithOptions(agents_dir, version, archive, *opts);
  if (!res) return writeAgentsError(w, res.error());
  writeJSON(w, 200, *res);
}

}  // namespace

void Server::registerAgentsRoutes() {
  // A swap or stage a crash cut short is mended here, in the agents folders the engine owns;
  // the read routes never repair the folder they are given.
  for (const auto& dir : storeSubdirs(*eng_, "agents")) {
    // Looks at the entry itself without following links, so a link in place of the folder is not a
    // directory and is left alone, as is a folder that does not exist. This runs before the routes
    // below are mounted, so none of them can be working on the folders at the same time.
    if (auto st = agents::LstatAgentEntry(dir); st && st->IsDir()) agents::RecoverAgentsDirAtStart(dir);
  }
  mount("POST /v1/agents/list", &handleAgentsList);
  mount("POST /v1/agents/ensure-builtin", &handleAgentsEnsureBuiltin);
  mount("POST /v1/agents/entry-content", &handleAgentsEntryContent);
  mount("POST /v1/agents/detail", &handleAgentsDetail);
  mount("POST /v1/agents/update", &handleAgentsUpdate);
  mount("POST /v1/agents/delete", &handleAgentsDelete);
  mount("POST /v1/agents/scan", &handleAgentsScan);
  mount("POST /v1/agents/inspect-package", &handleAgentsInspectPackage);
  mount("POST /v1/agents/resolve-dir", &handleAgentsResolveDir);
  mount("POST /v1/agents/available-skills", &handleAgentsAvailableSkills);
  mount("POST /v1/agents/metadata/read", &handleAgentsMetadataRead);
  mount("POST /v1/agents/metadata/write", &handleAgentsMetadataWrite);
  mount("POST /v1/agents/import/find-entry", &handleAgentsImportFindEntry);
  mount("POST /v1/agents/import/copy", &handleAgentsImportCopy);
  mount("POST /v1/agents/import/prepare", &handleAgentsImportPrepare);
  using pickHandler = void (*)(importreview::Service*, Engine&, base::ResponseWriter&, base::ServerRequest&);
  // The pick handlers take the review service as an extra argument, which mount is not given. The
  // pointer is fetched on each request and not at registration, so a service set later is seen;
  // the captured this means the server must outlive its handlers.
  auto pick = [this](std::string_view pattern, pickHandler fn) {
    handle(
        pattern, [this, fn](base::ResponseWriter& w, base::ServerRequest& r) { fn(importReview_.get(), *eng_, w, r); });
  };
  pick("POST /v1/agents/import/pick-dir", &handleAgentsImportPickDir);
  pick("POST /v1/agents/import/pick-zip", &handleAgentsImportPickZip);
  mount("POST /v1/agents/scenario-packages/plan", &handleAgentsScenarioPackagesPlan);
  mount("POST /v1/agents/scenario-packages/install", &handleAgentsScenarioPackagesInstall);
  registerAgentStoreRoutes();
}

}  // namespace molvek::transport::httpserver
