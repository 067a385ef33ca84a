#include "internal/memory/learning/learning_capture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/memory/learning/learning_pipeline_test_util.h"
#include "internal/memory/learning/learning_suppress.h"

namespace molvek::memory {
namespace {

using namespace pipelinetest;

constexpr std::string_view kSaid = "I like green tea in the morning.";

std::string draftJSON(std::string_view signal = "explicit", std::string_view extra = "") {
  return std::string(R"({"candidates":[{"semantic_key":"tea","kind":"preference","value":"green tea",)"
                     R"("statement":"I like green tea in the morning.","applicability":{},"signal_class":")") +
         std::string(signal) +
         R"(","source":"owner_user","temporal_scope":"durable","stale_hint":"unknown","confidence":0.95,)"
         R"("evidence_quote":"I like green tea")" +
         std::string(extra) + "}]}";
}

// One recorded memory_propose call whose proposal is still current.
toolProposalRequest recordedCall(std::uint64_t generation) {
  memoryCandidate c = candidate("coffee", "black");
  auto p = makePending(proposalKind::kConfirm, proposalOp::kAdd, std::nullopt, "", captureRequest("x"),
                       {.authorizationGeneration = generation}, c);
  EXPECT_EQ(code(p), "");
  return {.proposalID = p->proposal.proposal_id, .input = {}, .decision = storedToolDecision{.kind = "propose", .pending = *p}};
}

base::Result<captureResponse> capture(scope& s, const proposalContext& ctx = {}, std::string said = std::string(kSaid)) {
  auto host = s.host();
  return learningCapture(s.m, host, *s.t, captureRequest(std::move(said)), ctx);
}

TEST(LearningCapture, DisabledAnswersAtOnceInBothEncodings) {
  scope s;
  s.t->enabled = false;
  auto out = capture(s);
  ASSERT_EQ(code(out), "");
  EXPECT_EQ(s.modelCalls(), 0u);
  EXPECT_FALSE(std::filesystem::exists(s.local().candidatesFile()));
  EXPECT_EQ(captureResponseJSON(*out),
            R"({"outcome":"disabled","result":null,"status":"disabled","task_id":"task-1","proposals":null})");
  EXPECT_EQ(*captureResponseText(*out), R"({"outcome":"disabled","result":null,"status":"disabled","task_id":"task-1"})");
}

TEST(LearningCapture, ADocumentOfAnotherScopeIsRefusedBeforeTheModel) {
  testutil::TempDir dir;
  synctest::fakeTransport t(dir.Path(), std::string(kScope));
  auto caller = std::make_shared<synctest::hostPeer>(t);
  caller->override_ = [](std::string_view method, std::string_view) -> std::string {
    if (method != "__memory_learning_load_candidates") return "";
    candidateDocument doc{.revision = "r1", .store = {}};
    doc.store.scope_binding = "another-scope";
    return rsEncode(doc);
  };
  Manager m{{.Caller = caller}};
  int calls = 0;
  LearningModelFunc model = [&](const base::Context&, std::string_view, std::uint32_t) -> base::Result<std::string> {
    ++calls;
    return std::string(R"({"candidates":[]})");
  };
  auto shared = std::shared_ptr<SyncTransport>(&t, [](SyncTransport*) {});
  scopedLearningHost host(m, base::Background(), std::string(kScope), "req", model, "", shared);
  EXPECT_EQ(code(learningCapture(m, host, t, captureRequest(std::string(kSaid)))), "MEMORY_LEARNING_INVALID_SCOPE");
  EXPECT_EQ(calls, 0);
}

TEST(LearningCapture, AutomaticModeCommitsAndConfirmModeProposes) {
  for (std::string mode : {"auto", "confirm"}) {
    SCOPED_TRACE(mode);
    scope s;
    s.mode = mode;
    s.answer = [](std::string_view p) -> base::Result<std::string> {
      return scope::extraction(p) ? draftJSON() : R"({"relation":"distinct"})";
    };
    auto out = capture(s);
    ASSERT_EQ(code(out), "");
    ASSERT_TRUE(out->result);
    EXPECT_EQ(out->outcome, "captured");
    EXPECT_EQ(out->result->captured_candidates, 1u);
    EXPECT_EQ(out->result->eligible_candidates, 1u);
    EXPECT_EQ(out->result->consolidations, 1u);
    const memoryCandidateStore st = s.stored();
    EXPECT_TRUE(st.candidates.empty());
    if (mode == "auto") {
      EXPECT_EQ(out->status, "committed");
      EXPECT_EQ(out->result->promoted, 1u);
      EXPECT_EQ(out->result->committed_generation, s.generation());
      ASSERT_EQ(s.items().size(), 1u);
      ASSERT_EQ(st.undo_records.size(), 1u);
      EXPECT_EQ(st.undo_records[0].item_id, s.items()[0].id);
      EXPECT_TRUE(out->proposals.empty());
    } else {
      EXPECT_EQ(out->status, "proposed");
      EXPECT_EQ(out->result->proposed, 1u);
      ASSERT_EQ(out->proposals.size(), 1u);
      EXPECT_EQ(st.pending_proposals.size(), 1u);
      EXPECT_TRUE(s.items().empty());
      EXPECT_NE(captureResponseJSON(*out).find(R"("existing":null)"), std::string::npos);
      EXPECT_EQ(captureResponseText(*out)->find("existing"), std::string::npos);
    }
  }
}

TEST(LearningCapture, ModelAnswersAndOutcomes) {
  struct row {
    const char* name;
    base::Result<std::string> extraction;
    std::string code;
    std::string outcome, status;
    bool tool_call_stored;
  };
  std::vector<row> rows = {
      {"nothing found", std::string(R"({"candidates":[]})"), "", "no_candidates", "noop", false},
      {"prose around the object", "Here you go: " + std::string(R"({"candidates":[]})") + " Done.", "", "no_candidates",
       "noop", false},
      {"held implicit", draftJSON("implicit"), "", "captured", "held", false},
      {"unknown key", draftJSON("explicit", R"(,"mood":"x")"), "MEMORY_LEARNING_EXTRACTION_INVALID", "", "", true},
      {"no JSON", std::string("I found nothing."), "MEMORY_LEARNING_EXTRACTION_INVALID", "", "", true},
      {"model down", base::Unexpected(codeErr("MEMORY_LEARNING_MODEL_UNAVAILABLE")), "MEMORY_LEARNING_MODEL_UNAVAILABLE", "",
       "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scope s;  // automatic mode: recorded calls still become pending proposals on failure
    s.answer = [&](std::string_view p) -> base::Result<std::string> {
      return scope::extraction(p) ? r.extraction : base::Result<std::string>(R"({"relation":"distinct"})");
    };
    proposalContext ctx{.authorizationGeneration = s.authGeneration()};
    if (r.tool_call_stored) ctx.toolRequests = {recordedCall(ctx.authorizationGeneration)};
    auto out = capture(s, ctx);
    EXPECT_EQ(code(out), r.code);
    if (out) {
      EXPECT_EQ(out->outcome, r.outcome);
      EXPECT_EQ(out->status, r.status);
    }
    const memoryCandidateStore st = s.stored();
    if (r.tool_call_stored) {
      ASSERT_EQ(st.pending_proposals.size(), 1u);
      EXPECT_EQ(st.pending_proposals[0].proposal.item.semantic_key, "coffee");
    }
  }
}

TEST(LearningCapture, StaleImplicitCandidatesExpireAtThirtyDays) {
  for (std::uint64_t age : {kImplicitCandidateTTLMS, kImplicitCandidateTTLMS - 1}) {
    scope s;
    memoryCandidateStore st;
    memoryCandidate c = candidate("walks", "daily", signalClass::kImplicit);
    c.first_observed_at_ms = c.last_observed_at_ms = kNow - age;
    c.lifecycle = candidateLifecycle::kPending;
    st.candidates = {c};
    s.seedStore(st);
    auto out = capture(s);
    ASSERT_EQ(code(out), "");
    EXPECT_EQ(out->result->expired_candidates, age == kImplicitCandidateTTLMS ? 1u : 0u);
    EXPECT_EQ(s.stored().candidates.size(), age == kImplicitCandidateTTLMS ? 0u : 1u);
  }
}

TEST(LearningCapture, MemoryChangedDuringTheModelIsAConflictAfterTheFirstStore) {
  scope s;
  s.answer = [&](std::string_view p) -> base::Result<std::string> {
    if (!scope::extraction(p)) return std::string(R"({"relation":"distinct"})");
    s.seedItems({item("other", "writer")});
    return draftJSON();
  };
  EXPECT_EQ(code(capture(s)), "MEMORY_LEARNING_REVISION_CONFLICT");
  ASSERT_EQ(s.stored().candidates.size(), 1u);
  EXPECT_EQ(s.items().size(), 1u);
}

TEST(LearningCapture, UndoRecordsOutliveAFailedFinalStore) {
  {
    // Another writer stores the candidate file while the relation model answers: the final
    // store conflicts, and the commit's undo record is filed into what that writer stored.
    scope s;
    s.answer = [&](std::string_view p) -> base::Result<std::string> {
      if (scope::extraction(p)) return draftJSON();
      memoryCandidateStore other = s.stored();
      other.candidates.push_back(candidate("bystander", "x"));
      s.seedStore(other);
      return std::string(R"({"relation":"distinct"})");
    };
    EXPECT_EQ(code(capture(s)), "MEMORY_LEARNING_REVISION_CONFLICT");
    const memoryCandidateStore st = s.stored();
    EXPECT_EQ(s.items().size(), 1u);
    ASSERT_EQ(st.undo_records.size(), 1u);
    EXPECT_EQ(st.undo_records[0].item_id, s.items()[0].id);
    EXPECT_EQ(st.candidates.size(), 2u);
  }
  {
    // The candidate file cannot be reached once the commit is made: the capture says so.
    scope s;
    s.answer = [](std::string_view p) -> base::Result<std::string> {
      return scope::extraction(p) ? draftJSON() : R"({"relation":"distinct"})";
    };
    s.t->at = [&](std::string_view point) {
      if (point != "applied") return;
      const std::string file = s.local().candidatesFile();
      std::filesystem::remove(file);
      std::filesystem::create_directory(file);
    };
    EXPECT_EQ(code(capture(s)), kUndoUnavailableCode);
    EXPECT_EQ(s.items().size(), 1u);
  }
}

TEST(LearningCapture, CancelledDuringTheModelStoresNothing) {
  scope s;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  s.answer = [&, cancel = cancel](std::string_view) -> base::Result<std::string> {
    cancel();
    return draftJSON();
  };
  auto host = s.host(ctx);
  EXPECT_EQ(code(learningCapture(s.m, host, *s.t, captureRequest(std::string(kSaid)))), "MEMORY_LEARNING_CANCELLED");
  EXPECT_FALSE(std::filesystem::exists(s.local().candidatesFile()));
}

TEST(LearningCapture, ResolvesTheLearningMode) {
  scope s;
  s.mode = "confirm";
  struct row {
    std::optional<std::string> request;
    std::string context, want;
  } rows[] = {{" confirm ", "", "confirm"}, {"Confirm", "confirm", "auto"}, {"  ", "confirm", "confirm"},
              {std::nullopt, " auto", "auto"}, {std::nullopt, "", "confirm"}};
  for (const row& r : rows) EXPECT_EQ(resolveLearningMode(s.m, kScope, r.request, r.context), r.want);
}

}  // namespace
}  // namespace molvek::memory
