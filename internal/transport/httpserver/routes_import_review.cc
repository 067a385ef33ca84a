/*
 * Serves the import review routes: unpacking an archive, taking a snapshot of a source folder,
 * creating a review, recording its outcome, and installing the reviewed package. Handlers decode
 * the body, refuse unusable paths and disallowed destinations, then call the one review service
 * the server holds, and failures go through a shared error writer. Installing takes either one
 * materialize request or a stage request followed by commit or abort with the stage id.
 * Registration builds the service with hooks that give agent packages extra metadata handling and
 * a folder lock, and wraps the handlers in a check that the service may be used.
 */
#include "internal/transport/httpserver/routes_import_review.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/agents/store_ops.h"
#include "internal/agents/types.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/importreview/intake.h"
#include "internal/importreview/service.h"
#include "internal/storefs/storefs.h"
#include "internal/transport/httpserver/routes_agents.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/routes_skills.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::transport::httpserver {
namespace {

// The limits stay unset when the body leaves them out and are handed on that way, so the choice of
// defaults is not made in this layer.
struct extractBody {
  std::string zip_path;
  std::string target_dir;
  std::optional<importreview::Limits> limits;
};
// The optional flag has three states: absent, true and false. Absent reaches the service as unset,
// not as false.
struct snapshotBody {
  std::string kind;
  std::string source_dir;
  std::optional<importreview::Limits> limits;
  std::optional<bool> no_follow_supported;
};
// The camel case of riskLevel is the JSON key itself, unlike the snake case keys of the other
// bodies, so renaming it changes what clients must send.
struct analyzedBody {
  std::string kind;
  std::string riskLevel;
};
struct skippedBody {
  std::string kind;
  std::string reason;
};
// Shared by the stage and materialize routes, so a field added here is accepted by both.
struct destinationBody {
  std::string kind;
  std::string destination;
};
// Zero doubles as "not given": the sweep then uses the current time.
struct sweepBody {
  std::int64_t now_ms = 0;
};
// Written only on success. Failures have their own error answers, so ok is not sent as false.
struct reviewOKReply {
  bool ok = true;
};
struct reviewIDReply {
  std::string id;
};
// The payload stays raw JSON, so this layer passes it on without knowing its shape.
struct payloadReply {
  base::RawJSON payload;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

// These records tie JSON keys to struct members, for bodies and replies alike. A member added to a
// struct above needs its entry here as well.
MOLVEK_HTTP_RECORD(extractBody, JsonField("zip_path", &T::zip_path), JsonField("target_dir", &T::target_dir),
                   JsonField("limits", &T::limits));
MOLVEK_HTTP_RECORD(snapshotBody, JsonField("kind", &T::kind), JsonField("source_dir", &T::source_dir),
                   JsonField("limits", &T::limits), JsonField("no_follow_supported", &T::no_follow_supported));
MOLVEK_HTTP_RECORD(analyzedBody, JsonField("kind", &T::kind), JsonField("riskLevel", &T::riskLevel));
MOLVEK_HTTP_RECORD(skippedBody, JsonField("kind", &T::kind), JsonField("reason", &T::reason));
MOLVEK_HTTP_RECORD(destinationBody, JsonField("kind", &T::kind), JsonField("destination", &T::destination));
MOLVEK_HTTP_RECORD(sweepBody, JsonField("now_ms", &T::now_ms));
MOLVEK_HTTP_RECORD(reviewOKReply, JsonField("ok", &T::ok));
MOLVEK_HTTP_RECORD(reviewIDReply, JsonField("id", &T::id));
MOLVEK_HTTP_RECORD(payloadReply, JsonField("payload", &T::payload));

namespace molvek::transport::httpserver {

using engine::Engine;
using importreview::Service;

// Returns the service it was given, or null once the 409 has been written, so a caller that gets
// null must return without answering again. The mode is tested as well as the pointer because
// registration creates the service without looking at the mode.
importreview::Service* importReviewOrError(base::ResponseWriter& w, const Engine& eng, Service* service) {
  if (eng.Mode() == engine::kModeStateless || service == nullptr) {
    writeErrorJSON(w, 409, "import_review_unavailable", "import review is unavailable in stateless mode");
    return nullptr;
  }
  return service;
}

namespace {

struct codeStatus {
  std::string_view code;
  int status;
};
// Maps service error codes to HTTP statuses; the code itself is sent to the client unchanged. The
// array size must equal the number of rows: a larger size would add rows with an empty code and
// status 0, and these would match errors that carry no code.
constexpr std::array<codeStatus, 19> kImportReviewStatuses = {{
    {"IMPORT_REVIEW_INVALID_ID", 400},
    {"IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400},
    {"IMPORT_REVIEW_SKIP_REASON_REQUIRED", 400},
    {"IMPORT_REVIEW_INVALID_SOURCE_DIRECTORY", 400},
    {"IMPORT_REVIEW_NOT_FOUND", 404},
    {"IMPORT_REVIEW_SOURCE_CHANGED", 409},
    {"IMPORT_REVIEW_SNAPSHOT_CHANGED", 409},
    {"IMPORT_REVIEW_ANALYSIS_REQUIRED", 409},
    {"IMPORT_REVIEW_EXPIRED", 410},
    {"IMPORT_REVIEW_MAX_DEPTH_EXCEEDED", 413},
    {"IMPORT_REVIEW_MAX_ENTRIES_EXCEEDED", 413},
    {"IMPORT_REVIEW_MAX_FILE_SIZE_EXCEEDED", 413},
    {"IMPORT_REVIEW_MAX_TOTAL_SIZE_EXCEEDED", 413},
    {"IMPORT_REVIEW_MAX_ARCHIVE_SIZE_EXCEEDED", 413},
    {"IMPORT_REVIEW_PATH_ESCAPE", 422},
    {"IMPORT_REVIEW_ZIP_PATH_ESCAPE", 422},
    {"IMPORT_REVIEW_SYMLINK_NOT_ALLOWED", 422},
    {"IMPORT_REVIEW_UNSUPPORTED_FILE_TYPE", 422},
    {"IMPORT_REVIEW_INSUFFICIENT_SPACE", 507},
}};

}  // namespace

// True means the answer has been written and the caller must stop; false means nothing was written
// and the error is still to be answered.
bool writeZipReaderUnavailable(base::ResponseWriter& w, const base::Error& err) {
  // This host's want, not the archive's fault: the caller may try again once it is mended.
  if (!base::Is(err, storefs::ErrZipReaderUnavailable())) return false;
  writeErrorJSON(w, 503, "zip_reader_unavailable", err.Message());
  return true;
}

// The order of the tests decides the answer. An overlong path comes first, whatever code the error
// carries; then a missing path without a code; then the table; then the zip reader; and what is
// left becomes a 500 with import_review_error.
void writeImportReviewError(base::ResponseWriter& w, const base::Error& err) {
  // A path past the system's length limits is the caller's fault, not the server's.
  if (base::ErrnoOf(err) == ENAMETOOLONG) return writeErrorJSON(w, 400, "invalid_request", "path is too long");
  // Empty for an error without a review code. The missing path test below asks for that, so a
  // coded error keeps its own row: IMPORT_REVIEW_NOT_FOUND is answered 404 even if its system
  // error is ENOENT.
  const std::string code = importreview::ErrorCode(err);
  // A source folder or archive that is not there is the caller's to mend.
  if (code.empty() && (base::ErrnoOf(err) == ENOENT || base::ErrnoOf(err) == ENOTDIR)) {
    return writeErrorJSON(w, 400, "invalid_request", err.Message());
  }
  // A code that has no row here is not lost: it falls through to the tests below and ends as a 500
  // at the latest.
  for (const auto& row : kImportReviewStatuses) {
    if (row.code == code) return writeErrorJSON(w, row.status, code, err.Message());
  }
  if (writeZipReaderUnavailable(w, err)) return;
  writeErrorJSON(w, 500, "import_review_error", err.Message());
}

// True means refused and answered, the opposite sense of checkMaterializeDestination, where true
// means go on. Paths are tested in the order given and the first bad one ends the loop, so at most
// one answer is written. An empty path holds no NUL byte, so handlers that need a path test for
// blanks themselves.
bool refuseUnusablePaths(base::ResponseWriter& w, std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) {
    if (storefs::PathTooLong(p)) {
      writeErrorJSON(w, 400, "invalid_request", "path is too long");
      return true;
    }
    // The system would take the path as cut at its NUL: another path than the one checked.
    if (p.find('\0') != std::string_view::npos) {
      writeErrorJSON(w, 400, "invalid_request", "path holds a NUL byte");
      return true;
    }
  }
  return false;
}

// True when the path lies below one of the bases, but not when it is a base itself. With the base
// /tmp, and both paths resolving to themselves, /tmp/x passes and /tmp does not. An empty list of
// bases gives false.
bool pathStrictlyWithin(std::string_view path, const std::vector<std::string>& bases) {
  // Both sides are resolved before they are compared, so that two spellings of one folder are not
  // taken for different ones. A path that does not resolve counts as outside.
  const auto resolved = resolveStorePath(path);
  if (!resolved) return false;
  for (const auto& b : bases) {
    const auto root = resolveStorePath(b);
    // A base that does not resolve is skipped and the others are still tried. The inequality keeps
    // a caller from naming the whole base folder as its target.
    if (root && *root != *resolved && pathWithin(*root, *resolved)) return true;
  }
  return false;
}

// Stage and materialize both call this before the service, so a refused destination leaves the
// review untouched. An agent must go below an agents folder and a skill below a skills folder: a
// skill aimed at an agents folder is refused unless that folder also lies within a skills folder.
bool checkMaterializeDestination(base::ResponseWriter& w, const Engine& eng, std::string_view kind,
                                 std::string_view destination) {
  if (kind != "agent" && kind != "skill") return true;
  if (pathStrictlyWithin(destination, storeSubdirs(eng, kind == "agent" ? "agents" : "skills"))) return true;
  writeStorePathNotAllowed(w);
  return false;
}

namespace {

void handleImportExtractZip(Service&, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  extractBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  // Trimming serves the test only; the paths are passed on as they were sent, with any blanks
  // around them.
  if (base::TrimSpace(body.zip_path).empty() || base::TrimSpace(body.target_dir).empty()) {
    return writeErrorJSON(w, 400, "invalid_request", "zip_path and target_dir are required");
  }
  if (refuseUnusablePaths(w, {body.zip_path, body.target_dir})) return;
  // The extraction writes there and removes the folder when it fails: only a folder in the
  // system temporary folder.
  if (!pathStrictlyWithin(body.target_dir, storeArchiveBases())) return writeStorePathNotAllowed(w);
  if (auto st = importreview::ExtractZipToTemp(body.zip_path, body.target_dir, body.limits); !st) {
    // A target that already has content is a mistake in the request, so it is answered as
    // invalid_request here and does not reach the review error table.
    if (base::Is(st.error(), importreview::ErrTargetNotEmpty())) {
      return writeErrorJSON(w, 400, "invalid_request", st.error().Message());
    }
    return writeImportReviewError(w, st.error());
  }
  writeJSON(w, 200, reviewOKReply{});
}

void handleImportSnapshot(Service& svc, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  snapshotBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  if (base::TrimSpace(body.source_dir).empty()) {
    return writeErrorJSON(w, 400, "invalid_request", "source_dir is required");
  }
  if (refuseUnusablePaths(w, {body.source_dir})) return;
  // Kind, limits and the flag go to the service as received; only the path has been checked at
  // this point.
  auto snap = svc.Snapshot(body.kind, body.source_dir, body.limits, body.no_follow_supported);
  if (!snap) return writeImportReviewError(w, snap.error());
  writeJSON(w, 200, *snap);
}

void handleImportReviewCreate(Service& svc, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  // The body is decoded straight into the service's own input type, so that type's JSON fields are
  // this route's request format.
  importreview::CreateReviewInput in;
  if (!readLimitedJSONBody(w, r, in)) return;
  if (refuseUnusablePaths(w, {in.SourceDir, in.TempDir})) return;
  auto id = svc.CreateReview(in);
  if (!id) return writeImportReviewError(w, id.error());
  writeJSON(w, 200, reviewIDReply{*id});
}

void handleImportReviewGet(Service& svc, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  // A GET carries its kind in the query, whereas the POST routes of a review read it from the
  // body.
  auto payload = svc.GetReview(r.PathValue("id"), queryValue(r, "kind"));
  if (!payload) return writeImportReviewError(w, payload.error());
  writeJSON(w, 200, payloadReply{std::move(*payload)});
}

void handleImportReviewAnalyzed(Service& svc, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  analyzedBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  // Nothing in the body is checked here: an unknown id, kind or risk level is for the service to
  // judge, and its error picks the status.
  if (auto st = svc.MarkAnalyzed(r.PathValue("id"), body.kind, body.riskLevel); !st) {
    return writeImportReviewError(w, st.error());
  }
  writeJSON(w, 200, reviewOKReply{});
}

void handleImportReviewSkipped(Service& svc, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  skippedBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  // The reason is passed on even when empty. The error table has a 400 row for a missing skip
  // reason, so that rule is kept in one place, the service.
  if (auto st = svc.MarkSkipped(r.PathValue("id"), body.kind, body.reason); !st) {
    return writeImportReviewError(w, st.error());
  }
  writeJSON(w, 200, reviewOKReply{});
}

void handleImportReviewDecision(Service& svc, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  auto d = svc.GetDecision(r.PathValue("id"), queryValue(r, "kind"));
  if (!d) return writeImportReviewError(w, d.error());
  writeJSON(w, 200, *d);
}

// First half of the two-step install. The destination is checked here because the commit route
// takes only a stage id and has no destination to check.
void handleImportReviewStage(Service& svc, const Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  destinationBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  if (refuseUnusablePaths(w, {body.destination})) return;
  // Runs after the length and NUL tests, so the folder check resolves only paths that the system
  // would take whole.
  if (!checkMaterializeDestination(w, eng, body.kind, body.destination)) return;
  auto res = svc.StageMaterialize(r.PathValue("id"), body.kind, body.destination);
  if (!res) return writeImportReviewError(w, res.error());
  writeJSON(w, 200, *res);
}

// An agent's metadata refused at the commit is answered as at its preparation.
void writeCommitError(base::ResponseWriter& w, const base::Error& err) {
  // Agent errors have to be sorted out first: the review table has no rows for their codes, so
  // they would otherwise end as a 500.
  if (!agents::ErrorCode(err).empty()) return writeAgentsError(w, err);
  writeImportReviewError(w, err);
}

// Does in one request what stage and commit do in two. It therefore needs the destination checks
// of the stage route and the error writer of the commit route, since agent metadata can be refused
// here too.
void handleImportReviewMaterialize(Service& svc, const Engine& eng, base::ResponseWriter& w,
                                   base::ServerRequest& r) {
  destinationBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  if (refuseUnusablePaths(w, {body.destination})) return;
  if (!checkMaterializeDestination(w, eng, body.kind, body.destination)) return;
  auto res = svc.Materialize(r.PathValue("id"), body.kind, body.destination);
  if (!res) return writeCommitError(w, res.error());
  writeJSON(w, 200, *res);
}

// Needs no body: the stage id from the path is all the service is given to find what was staged.
void handleImportStageCommit(Service& svc, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  auto res = svc.CommitMaterialize(r.PathValue("stageId"));
  if (!res) return writeCommitError(w, res.error());
  writeJSON(w, 200, *res);
}

// No outcome is read back from the abort, so the reply is ok for whatever stage id was sent, and a
// client may repeat the request.
void handleImportStageAbort(Service& svc, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  svc.AbortMaterialize(r.PathValue("stageId"));
  writeJSON(w, 200, reviewOKReply{});
}

// A DELETE takes its kind from the query, like the two GET routes.
void handleImportReviewDiscard(Service& svc, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  if (auto st = svc.DiscardReview(r.PathValue("id"), queryValue(r, "kind")); !st) {
    return writeImportReviewError(w, st.error());
  }
  writeJSON(w, 200, reviewOKReply{});
}

void handleImportReviewSweep(Service& svc, const Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  sweepBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  auto at = std::chrono::system_clock::now();
  // Milliseconds since the epoch, clamped to the clock's last instant (in 2262) so that no
  // value overflows its nanoseconds.
  constexpr std::int64_t kMaxMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count();
  // Zero and negative values keep the current time set above. Where the clock counts nanoseconds
  // the largest value is 9223372036854 ms, so a request for 9223372036855 is cut to that before
  // the conversion multiplies it by a million.
  if (body.now_ms > 0) {
    at = std::chrono::system_clock::time_point(std::chrono::milliseconds(std::min(body.now_ms, kMaxMillis)));
  }
  svc.SweepExpired(at);
  writeJSON(w, 200, reviewOKReply{});
}

}  // namespace

void Server::registerImportReviewRoutes() {
  // The service is built once and kept. Registering again reuses it, and the reviews it holds, and
  // does not sweep the temporary folders a second time.
  if (!importReview_) {
    // Snapshots live no longer than a review: older ones were left by a process that is gone.
    (void)importreview::SweepStaleReviewTempDirs(std::chrono::system_clock::now() - importreview::defaultReviewTTL);
    // A package's own metadata never makes it a built-in or hides it.
    importReview_ = importreview::NewService(
        // The staged package may be prepared (its metadata rewritten, a legacy entry renamed)
        // between stage and commit.
        {.Prepared = [](std::string_view kind) -> importreview::PreparedFiles {
           // Only agents may change between stage and commit, and only in the files named here:
           // the rewritten metadata file and the entry file renamed to AGENTS.md. For other kinds
           // the empty value names no such change.
           if (kind != "agent") return {};
           return {.Rewritten = std::string(agents::kAgentMetadataFile),
                   .RenamedFrom = std::string(agents::kMisnamedAgentEntryFile),
                   .RenamedTo = "AGENTS.md"};
         },
         .BeforeInstall =
             [](std::string_view kind, std::string_view package, std::string_view destination,
                const std::optional<std::string>& reviewed) {
               // For an agent the result of settling the metadata is returned, and a refusal
               // reaches the client through writeCommitError. Other kinds have nothing to settle
               // and report success.
               return kind == "agent" ? agents::SettleImportedMetadata(package, destination, reviewed)
                                      : base::OkStatus();
             },
         // An agent lands in an agents folder beside installs and deletions: one lock for all.
         .LockDestination = [](std::string_view kind, std::string_view dest) -> std::shared_ptr<void> {
           // A null pointer means that no lock is held for this kind.
           if (kind != "agent") return nullptr;
           // The lock is taken on the parent folder: for a destination /a/agents/x that is
           // /a/agents. Moving it into a shared pointer to void hides its type while keeping its
           // destructor, so the folder stays locked until the last copy of the pointer is gone.
           // Whoever receives it must hold it for the whole install.
           return std::make_shared<std::unique_lock<std::recursive_mutex>>(agents::LockAgentsDir(base::Dir(dest)));
         }});
  }
  using reviewHandler = void (*)(Service&, const Engine&, base::ResponseWriter&, base::ServerRequest&);
  // Gives the handlers one signature, which is why several of them take an engine they do not use.
  // The stored handler captures the server by pointer, so the server must outlive the routes.
  auto route = [this](std::string_view pattern, reviewHandler fn) {
    handle(
        pattern,
        [this, fn](base::ResponseWriter& w, base::ServerRequest& r) {
          // Looked up on each request, not at registration, so the routes exist in stateless mode
          // too and answer 409 there.
          auto* svc = importReviewOrError(w, *eng_, importReview_.get());
          if (svc == nullptr) return;
          fn(*svc, *eng_, w, r);
        });
  };
  route("POST /v1/import-review/extract-zip", handleImportExtractZip);
  route("POST /v1/import-review/snapshot", handleImportSnapshot);
  route("POST /v1/import-review/reviews", handleImportReviewCreate);
  route("GET /v1/import-review/reviews/{id}", handleImportReviewGet);
  route("POST /v1/import-review/reviews/{id}/analyzed", handleImportReviewAnalyzed);
  route("POST /v1/import-review/reviews/{id}/skipped", handleImportReviewSkipped);
  route("GET /v1/import-review/reviews/{id}/decision", handleImportReviewDecision);
  route("POST /v1/import-review/reviews/{id}/stage", handleImportReviewStage);
  route("POST /v1/import-review/reviews/{id}/materialize", handleImportReviewMaterialize);
  // Commit and abort are keyed by the stage id, not by the review id that the routes above use.
  route("POST /v1/import-review/stages/{stageId}/commit", handleImportStageCommit);
  route("POST /v1/import-review/stages/{stageId}/abort", handleImportStageAbort);
  route("DELETE /v1/import-review/reviews/{id}", handleImportReviewDiscard);
  route("POST /v1/import-review/sweep", handleImportReviewSweep);
}

}  // namespace molvek::transport::httpserver
