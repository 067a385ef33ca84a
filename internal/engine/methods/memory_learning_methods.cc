/*
 * Answers the memory learning and proposal requests by decoding the params, checking them, and
 * passing the work to the learning functions of the memory namespace. Handlers share one pattern:
 * a helper returns either an error response, which is sent at once, or nothing, which lets the
 * handler go on. Checks that need no host come first, so a malformed request gets -2 even where no
 * host can be reached. Handlers that touch stored candidates or proposals then build a
 * scopedLearningHost for the request's scope and work through it. The table at the end joins each
 * method name to its handler and says whether it can be cancelled.
 */
#include "internal/engine/methods/memory_learning_methods.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/memory/learning/learning_capture.h"
#include "internal/memory/learning/learning_proposals.h"
#include "internal/memory/learning/learning_suppress.h"
#include "internal/memory/learning_codec.h"
#include "internal/memory/learning_host.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {
namespace {

// The capture and migration requests as the methods take them: only the version and the
// binding (and the legacy texts) must be given.
struct captureParams {
  std::uint32_t schema_version = 0;
  std::string scope_binding;
  std::string task_id;
  taskOutcome outcome = taskOutcome::kCompleted;
  std::uint64_t observed_at_ms = 0;
  std::vector<std::string> current_project_keys;
  std::vector<learningTranscriptMessage> transcript;
  std::optional<std::string> learning_mode;
};

struct migrateParams {
  std::uint32_t schema_version = 0;
  std::string scope_binding;
  legacyMemoryFiles legacy;
  std::uint64_t now_ms = 0;
};

}  // namespace
}  // namespace molvek::memory

// A field without kRsDefault must be present: {"schema_version":1} alone is refused with "missing
// field `scope_binding`". A new field added without the mark would therefore refuse callers that
// do not send it yet.
MOLVEK_RS_RECORD(captureParams, rsField("schema_version", &R::schema_version),
                 rsField("scope_binding", &R::scope_binding), rsField("task_id", &R::task_id, kRsDefault),
                 rsField("outcome", &R::outcome, kRsDefault), rsField("observed_at_ms", &R::observed_at_ms, kRsDefault),
                 rsField("current_project_keys", &R::current_project_keys, kRsDefault),
                 rsField("transcript", &R::transcript, kRsDefault),
                 rsField("learning_mode", &R::learning_mode, kRsDefault));
MOLVEK_RS_RECORD(migrateParams, rsField("schema_version", &R::schema_version),
                 rsField("scope_binding", &R::scope_binding), rsField("legacy", &R::legacy),
                 rsField("now_ms", &R::now_ms, kRsDefault));

namespace molvek::engine {

namespace {

using protocol::ErrorResponse;
using protocol::Response;

// Serialises a record as the result and echoes the request's ID, with no error set.
template <class T>
Response plainResult(const protocol::Request& req, const T& v) {
  return Response{.ID = req.ID, .Result = base::RawJSON(memory::rsPlain(v)), .Error = std::nullopt};
}

// Params strictly into target; an error answer, or none.
template <class T>
std::optional<Response> parseLearningParams(const protocol::Request& req, std::string_view method, T& target) {
  // Trimming serves only the test for absent params. The decoder gets the raw text, and its
  // message is passed on to the caller, so an unknown field is named in the answer.
  const std::string_view raw = req.Params.view();
  if (base::TrimSpace(raw).empty() || base::TrimSpace(raw) == "null") {
    return ErrorResponse(req.ID, -2, base::Sprintf("%s requires params", method));
  }
  if (auto st = memory::rsDecodeText(raw, target); !st) {
    return ErrorResponse(req.ID, -2, base::Sprintf("invalid %s params: %v", method, st.error().Message()));
  }
  // From here the target is filled, but only its shape has been checked. Versions, lengths and
  // scopes are left to the caller of this helper.
  return std::nullopt;
}

// Where the host may be needed, one must be reachable: a hosted manager or one without
// cloud sync completes prompts and keeps candidates through the request's host caller.
std::optional<Response> requireHost(memory::Manager& m, const base::Context& ctx, const protocol::Request& req) {
  // A manager that is not hosted and has cloud sync passes without a host caller. In the other
  // cases the caller is looked up through this request's context, so the answer can differ between
  // requests to the same manager.
  if (!m.hosted() && memory::Manager::CloudSync(&m)) return std::nullopt;
  if (m.callerFor(ctx)) return std::nullopt;
  return ErrorResponse(req.ID, -3, "memory learning host broker unavailable");
}

// A change in progress keeps the code -4 that refuseChanging gives, even when it is first noticed
// inside the learning functions. Other errors become -2, with their message unchanged.
Response governorError(const protocol::Request& req, const base::Error& err) {
  return ErrorResponse(req.ID, memory::codeOf(err) == "MEMORY_CHANGE_IN_PROGRESS" ? -4 : -2, err.Message());
}

// This looks at the scope at one moment and holds nothing, so a change may still begin after it
// returns. Capture, respond and undo call it before requireHost, so a changing scope answers -4
// even when no host is reachable.
std::optional<Response> refuseChanging(memory::Manager& m, const protocol::Request& req, std::string_view scope) {
  if (m.govFor("")->scopeChanging(scope)) return ErrorResponse(req.ID, -4, "MEMORY_CHANGE_IN_PROGRESS");
  return std::nullopt;
}

std::uint64_t nowUnixMS(const memory::Manager& m) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(m.clock().Now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time: -1
  // would become 18446744073709551615. Such times count as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A request without an ID is handled under the empty string.
std::string requestID(const protocol::Request& req) { return req.ID.value_or(""); }

// Status and list: the header checks and the host test.
std::optional<Response> readHeader(memory::Manager& m, const base::Context& ctx, const protocol::Request& req,
                                   std::string_view method, memory::memoryLearningStatusRequest& p) {
  // The order decides which error is seen when several apply: shape, then version, then scope,
  // then host. The method name is used only in the texts of the shape errors.
  if (auto bad = parseLearningParams(req, method, p)) return bad;
  if (p.schema_version != 1) return ErrorResponse(req.ID, -2, "MEMORY_LEARNING_PROTOCOL_MISMATCH");
  // The length is counted in bytes, not characters. A binding of 256 bytes passes and one of 257
  // is refused.
  if (p.scope_binding.empty() || p.scope_binding.size() > 256) {
    return ErrorResponse(req.ID, -2, "MEMORY_LEARNING_INVALID_SCOPE");
  }
  return requireHost(m, ctx, req);
}

}  // namespace

// Neither the manager nor the params are read, so even params with unknown fields get the schema
// document.
Response HandleLearningSchema(memory::Manager&, const base::Context&, const protocol::Request& req) {
  return Response{.ID = req.ID, .Result = base::RawJSON(std::string(learningSchemaJSON())), .Error = std::nullopt};
}

Response HandleLearningStatus(memory::Manager& m, const base::Context& ctx, const protocol::Request& req) {
  memory::memoryLearningStatusRequest p;
  if (auto bad = readHeader(m, ctx, req, "memory.learning.status", p)) return *bad;
  // The host works under a context cut off from the request's cancellation, in keeping with this
  // method's entry in the table, which marks it as not cancellable.
  memory::scopedLearningHost host(m, base::WithoutCancel(ctx), p.scope_binding, requestID(req));
  auto doc = host.loadCandidates();
  // A load that fails answers -3, while a store that was loaded but breaks its rules answers -2.
  // The store is validated before counting, so no counts come from a store that fails validation.
  if (!doc) return ErrorResponse(req.ID, -3, doc.error().Message());
  if (auto st = memory::validate(doc->store); !st) return ErrorResponse(req.ID, -2, st.error().Message());
  memory::learningStatus out;
  // Candidates in other lifecycle states add to neither number, so the two counts need not add up
  // to the size of the store.
  for (const memory::memoryCandidate& c : doc->store.candidates) {
    if (c.lifecycle == memory::candidateLifecycle::kPending) ++out.pending;
    if (c.lifecycle == memory::candidateLifecycle::kEligible) ++out.eligible;
  }
  return plainResult(req, out);
}

// Needs no manager and no host, so it also answers for a hosted manager that has no caller. The
// answer is a plan made from the texts in the request, and this handler applies none of it.
Response HandleLearningMigrate(memory::Manager&, const base::Context&, const protocol::Request& req) {
  memory::migrateParams p;
  if (auto bad = parseLearningParams(req, "memory.learning.migrate", p)) return *bad;
  // The binding and the legacy texts are moved out of p, so p must not be read for them after
  // this.
  auto plan = memory::planLegacyMigration({.schema_version = p.schema_version,
                                           .scope_binding = std::move(p.scope_binding),
                                           .legacy = std::move(p.legacy),
                                           .now_ms = p.now_ms});
  if (!plan) return governorError(req, plan.error());
  return plainResult(req, *plan);
}

// Turns the lenient params into the full capture request and validates that before looking at the
// scope or the host.
Response HandleLearningCapture(memory::Manager& m, const base::Context& ctx, const protocol::Request& req) {
  memory::captureParams p;
  if (auto bad = parseLearningParams(req, "memory.learning.capture", p)) return *bad;
  // The strings and lists are moved out of p, so the steps below read them from r.
  memory::memoryLearningCaptureRequest r{.schema_version = p.schema_version,
                                         .scope_binding = std::move(p.scope_binding),
                                         .task_id = std::move(p.task_id),
                                         .outcome = p.outcome,
                                         .observed_at_ms = p.observed_at_ms,
                                         .current_project_keys = std::move(p.current_project_keys),
                                         .transcript = std::move(p.transcript),
                                         .learning_mode = std::move(p.learning_mode)};
  if (auto st = memory::validate(r); !st) return ErrorResponse(req.ID, -2, st.error().Message());
  if (auto bad = refuseChanging(m, req, r.scope_binding)) return *bad;
  if (auto bad = requireHost(m, ctx, req)) return *bad;
  // The request's own context is passed on, unlike in status and list, so a cancellation can reach
  // the host. The table marks capture as cancellable to match.
  memory::scopedLearningHost host(m, ctx, r.scope_binding, requestID(req));
  // The scope's generation is read before the capture runs and goes along in the proposal context,
  // so the whole capture works with one value even if the generation moves meanwhile.
  const memory::proposalContext pc{.authorizationGeneration = m.govFor("")->currentGeneration(r.scope_binding)};
  auto got = memory::learningCapture(m, host, host.sync(), r, pc);
  if (!got) return governorError(req, got.error());
  return Response{.ID = req.ID, .Result = base::RawJSON(memory::captureResponseJSON(*got)), .Error = std::nullopt};
}

// There is no refuseChanging step here: candidates can be suppressed while the scope is changing.
// An error from the learning function itself can still come back as -4 through governorError.
Response HandleLearningSuppress(memory::Manager& m, const base::Context& ctx, const protocol::Request& req) {
  memory::memoryLearningSuppressRequest p;
  if (auto bad = parseLearningParams(req, "memory.learning.suppress", p)) return *bad;
  if (auto st = memory::validate(p); !st) return ErrorResponse(req.ID, -2, st.error().Message());
  if (auto bad = requireHost(m, ctx, req)) return *bad;
  memory::scopedLearningHost host(m, ctx, p.scope_binding, requestID(req));
  auto got = memory::learningSuppress(m, host, p);
  if (!got) return governorError(req, got.error());
  return plainResult(req, *got);
}

Response HandleProposalList(memory::Manager& m, const base::Context& ctx, const protocol::Request& req) {
  memory::memoryLearningStatusRequest p;
  if (auto bad = readHeader(m, ctx, req, "memory.proposal.list", p)) return *bad;
  memory::scopedLearningHost host(m, base::WithoutCancel(ctx), p.scope_binding, requestID(req));
  // The manager's clock supplies the time, so a replaced clock also governs the listing.
  auto listed = memory::learningListProposals(m, host, nowUnixMS(m));
  if (!listed) return governorError(req, listed.error());
  // The list is wrapped in a record, so an empty one answers {"proposals":[]} and not a bare
  // array.
  return plainResult(req, memory::proposalListResult{.proposals = std::move(*listed)});
}

// Validates the answer, then refuses a changing scope, then looks for a host, so that nothing is
// read or written for a request that fails one of these.
Response HandleProposalRespond(memory::Manager& m, const base::Context& ctx, const protocol::Request& req) {
  memory::memoryProposalRespondRequest p;
  if (auto bad = parseLearningParams(req, "memory.proposal.respond", p)) return *bad;
  if (auto st = memory::validate(p); !st) return ErrorResponse(req.ID, -2, st.error().Message());
  if (auto bad = refuseChanging(m, req, p.scope_binding)) return *bad;
  if (auto bad = requireHost(m, ctx, req)) return *bad;
  memory::scopedLearningHost host(m, ctx, p.scope_binding, requestID(req));
  // The guard is built from the same host sync and scope that the answer is handled with, and it
  // must exist before learningRespond, which takes it as an argument.
  const memory::learningGuard guard = memory::learningSyncGuard(m, host.sync(), p.scope_binding);
  // Two generations go in: the one the caller sent within p, and the scope's current one, read at
  // this point.
  auto r = memory::learningRespond(m, host, host.sync(), p, m.govFor("")->currentGeneration(p.scope_binding),
                                   nowUnixMS(m), guard);
  if (!r) return governorError(req, r.error());
  return plainResult(req, *r);
}

// Follows the same checks as an answer, but the undo is given no current generation. An unknown
// proposal is a normal result with the status not_found, not an error.
Response HandleProposalUndo(memory::Manager& m, const base::Context& ctx, const protocol::Request& req) {
  memory::memoryProposalUndoRequest p;
  if (auto bad = parseLearningParams(req, "memory.proposal.undo", p)) return *bad;
  if (auto st = memory::validate(p); !st) return ErrorResponse(req.ID, -2, st.error().Message());
  if (auto bad = refuseChanging(m, req, p.scope_binding)) return *bad;
  if (auto bad = requireHost(m, ctx, req)) return *bad;
  memory::scopedLearningHost host(m, ctx, p.scope_binding, requestID(req));
  const memory::learningGuard guard = memory::learningSyncGuard(m, host.sync(), p.scope_binding);
  auto r = memory::learningUndo(m, host, p, nowUnixMS(m), guard);
  if (!r) return governorError(req, r.error());
  return plainResult(req, *r);
}

std::span<const learningMethod> learningMethods() {
  // The array is static because the returned span only points at it. The size is written out: a
  // ninth row without raising it does not compile, while a size above the number of rows would
  // leave entries with an empty name and a null handler.
  static const std::array<learningMethod, 8> methods = {{
      {"memory.learning.schema", false, HandleLearningSchema},
      {"memory.learning.status", false, HandleLearningStatus},
      {"memory.learning.migrate", false, HandleLearningMigrate},
      {"memory.learning.capture", true, HandleLearningCapture},
      {"memory.learning.suppress", true, HandleLearningSuppress},
      {"memory.proposal.list", false, HandleProposalList},
      {"memory.proposal.respond", true, HandleProposalRespond},
      {"memory.proposal.undo", true, HandleProposalUndo},
  }};
  return methods;
}

}  // namespace molvek::engine
