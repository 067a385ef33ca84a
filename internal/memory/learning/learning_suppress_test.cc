#include "internal/memory/learning/learning_suppress.h"

#include <gtest/gtest.h>

#include "internal/memory/learning/learning_pipeline_test_util.h"
#include "internal/memory/learning_text.h"

namespace molvek::memory {
namespace {

using namespace pipelinetest;

memoryPendingProposal pendingFor(const memoryCandidate& c, proposalOp op = proposalOp::kAdd,
                                 std::uint64_t created = kNow, const memoryItem* existing = nullptr) {
  memoryLearningCaptureRequest req = captureRequest("x");
  req.observed_at_ms = created;
  std::optional<proposalExisting> ex;
  if (existing) ex = proposalExisting{existing->id, existing->statement};
  auto p = makePending(proposalKind::kConfirm, op, ex, "", req, {}, c);
  EXPECT_EQ(code(p), "");
  return *p;
}

TEST(LearningSuppress, RemovesByKeyAndStoresOnlyWhatChanged) {
  struct row {
    const char* name;
    std::vector<std::string> keys;
    std::uint64_t suppressed;
    bool stored;
  } rows[] = {
      {"pending only", {"tea"}, 0, true},
      {"nothing", {"nothing_here"}, 0, false},
      {"candidate and pending", {"tea", "coffee"}, 1, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scope s;
    memoryCandidateStore st;
    st.candidates = {candidate("coffee", "black")};
    st.pending_proposals = {pendingFor(candidate("tea", "green"))};
    s.seedStore(st);
    const std::string before = s.revision();
    auto host = s.host();
    auto out = learningSuppress(s.m, host, {.schema_version = 1, .scope_binding = std::string(kScope), .semantic_keys = r.keys});
    ASSERT_EQ(code(out), "");
    EXPECT_EQ(out->suppressed, r.suppressed);
    EXPECT_EQ(s.revision() != before, r.stored);
    if (r.stored) {
      EXPECT_TRUE(s.stored().pending_proposals.empty());
    }
    EXPECT_TRUE(s.stored().suppressions.empty());
  }
  scope s;
  auto host = s.host();
  EXPECT_EQ(code(learningSuppress(s.m, host, {.schema_version = 1, .scope_binding = std::string(kScope), .semantic_keys = {"Bad-Key"}})),
            "MEMORY_LEARNING_INVALID_SEMANTIC_KEY");
}

TEST(LearningPendingList, ThirtyThirdEvictsTheOldestAndHoldsAreBounded) {
  memoryCandidateStore st;
  for (int i = 0; i < 33; ++i) insertPending(st, pendingFor(candidate("k" + std::to_string(i), "v"), proposalOp::kAdd, kNow + i));
  ASSERT_EQ(st.pending_proposals.size(), 32u);
  EXPECT_EQ(st.pending_proposals.front().proposal.item.semantic_key, "k1");
  insertPending(st, pendingFor(candidate("k5", "other"), proposalOp::kAdd, kNow + 100));
  EXPECT_EQ(st.pending_proposals.size(), 32u);
  EXPECT_EQ(st.pending_proposals.back().candidate.value, "other");

  memoryCandidateStore full;
  for (int i = 0; i < 128; ++i) full.candidates.push_back(candidate("c" + std::to_string(i), "v"));
  memoryCandidate held = candidate("held", "v", signalClass::kImplicit);
  recordImplicitHold(full, held);  // nothing implicit to evict
  EXPECT_EQ(full.candidates.back().semantic_key, "c127");
  full.candidates[3].signal_class = signalClass::kImplicit;
  recordImplicitHold(full, held);
  EXPECT_EQ(full.candidates.size(), 128u);
  EXPECT_EQ(full.candidates.back().semantic_key, "held");
  recordImplicitHold(full, candidate("held", "changed"));  // the key is already held
  EXPECT_EQ(full.candidates.back().value, "v");
}

TEST(LearningAutoCommitItem, FatesByCase) {
  memoryItem stored = item("tea", "green");
  memoryCandidate state = candidate("mood", "busy");
  state.kind = itemKind::kState;
  state.stale_hint = staleHint::kOpenEnded;
  memoryItem state_item = item("mood", "busy");
  state_item.kind = itemKind::kState;
  struct row {
    const char* name;
    std::vector<memoryItem> items;
    memoryPendingProposal p;
    commitFate fate;
    std::size_t after;
  };
  memoryItem right_stale = state_item, wrong_stale = state_item;
  right_stale.stale_after_ms = state.first_observed_at_ms + kOpenEndedStateMS;
  wrong_stale.stale_after_ms = state.first_observed_at_ms + kOpenEndedStateMS + 1;
  memoryPendingProposal versioned = pendingFor(candidate("tea", "oolong"), proposalOp::kUpdate, kNow, &stored);
  versioned.expected_item_version = "0000";
  std::vector<row> rows = {
      {"add new", {stored}, pendingFor(candidate("coffee", "black")), commitFate::kPlanned, 2},
      {"add same value", {stored}, pendingFor(candidate("tea", "green")), commitFate::kInPlace, 1},
      {"add other value", {stored}, pendingFor(candidate("tea", "black")), commitFate::kStale, 1},
      {"update changes", {stored}, pendingFor(candidate("tea", "oolong"), proposalOp::kUpdate, kNow, &stored), commitFate::kPlanned, 1},
      {"update missing", {}, pendingFor(candidate("tea", "oolong"), proposalOp::kUpdate, kNow, &stored), commitFate::kStale, 0},
      {"open-ended state, 30 days", {right_stale}, pendingFor(state, proposalOp::kUpdate, kNow, &state_item), commitFate::kInPlace, 1},
      {"open-ended state, other time", {wrong_stale}, pendingFor(state, proposalOp::kUpdate, kNow, &state_item), commitFate::kPlanned, 1},
      {"moved version", {stored}, versioned, commitFate::kStale, 1},
      {"forget", {stored}, pendingFor(candidate("tea", "green"), proposalOp::kForget, kNow, &stored), commitFate::kStale, 1},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    autoCommitStep step = applyAutoCommitItem(r.items, r.p, kNow);
    EXPECT_EQ(step.fate, r.fate);
    EXPECT_EQ(r.items.size(), r.after);
    EXPECT_EQ(step.undo.has_value(), r.fate == commitFate::kPlanned);
    if (step.undo && step.undo->op == writeOp::kUpdate) {
      EXPECT_TRUE(step.undo->preImage.has_value());
      EXPECT_EQ(step.undo->version, rsDigest(r.items[0]));
    }
  }
}

TEST(LearningAutoCommit, WritesInPlaceAndStaleLists) {
  scope s;
  s.seedItems({item("tea", "green")});
  const std::uint64_t gen0 = s.generation();
  auto commit = [&](std::vector<memoryPendingProposal> list, memoryCandidateStore& st) {
    auto host = s.host();
    return autoCommitProposals(s.m, host, *s.t, st, list, kNow, [](const SyncSnapshot&) { return base::OkStatus(); });
  };
  memoryCandidateStore st;
  auto same = commit({pendingFor(candidate("tea", "green"))}, st);
  ASSERT_EQ(code(same), "");
  EXPECT_EQ(same->idempotent, 1u);
  EXPECT_FALSE(same->generation.has_value());
  EXPECT_TRUE(st.undo_records.empty());
  EXPECT_EQ(s.generation(), gen0);

  EXPECT_EQ(code(commit({pendingFor(candidate("coffee", "black")), pendingFor(candidate("tea", "black"))}, st)),
            "MEMORY_LEARNING_REVISION_CONFLICT");
  EXPECT_EQ(s.items().size(), 1u);

  memoryPendingProposal bearer = pendingFor(candidate("coffee", "black"));
  bearer.candidate.statement = "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  EXPECT_EQ(code(commit({bearer}, st)), "MEMORY_LEARNING_INVALID_PROPOSAL");

  auto wrote = commit({pendingFor(candidate("coffee", "black")), pendingFor(candidate("tea", "green"))}, st);
  ASSERT_EQ(code(wrote), "");
  EXPECT_EQ(wrote->written, 1u);
  EXPECT_EQ(wrote->idempotent, 1u);
  EXPECT_EQ(wrote->generation, s.generation());
  ASSERT_EQ(wrote->undoRecords.size(), 1u);
  EXPECT_EQ(st.undo_records.size(), 1u);
  EXPECT_EQ(st.undo_records[0].op, writeOp::kAdd);
  EXPECT_EQ(wrote->beforeItems.size(), 1u);
  EXPECT_EQ(wrote->afterItems.size(), 2u);
  EXPECT_EQ(s.items().size(), 2u);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  scopedLearningHost gone(s.m, ctx, std::string(kScope), "req", nullptr, "", s.t);
  EXPECT_EQ(code(autoCommitProposals(s.m, gone, *s.t, st, {}, kNow, [](const SyncSnapshot&) { return base::OkStatus(); })),
            "MEMORY_LEARNING_CANCELLED");
}

struct buildCase {
  scope s;
  memoryCandidateStore st;
  proposalContext ctx;
  base::Result<proposalStats> run(bool automatic, const memoryLearningCaptureRequest& req = captureRequest("I like it")) {
    auto host = s.host();
    return buildProposals(host, st, s.items(), req, ctx, automatic);
  }
  // The semantic keys in the order the relation model saw them.
  std::vector<std::string> consulted() const {
    std::vector<std::string> out;
    for (const std::string& p : s.prompts) {
      auto at = p.find("\"semantic_key\":\"");
      if (at != std::string::npos) out.push_back(p.substr(at + 16, p.find('"', at + 16) - at - 16));
    }
    return out;
  }
};

TEST(LearningBuildProposals, OrderCoverageAndAutomaticCommits) {
  {
    buildCase b;
    b.st.candidates = {candidate("b_decision", "x", signalClass::kDecision), candidate("z_fix", "x", signalClass::kCorrection),
                       candidate("a_fix", "x", signalClass::kCorrection)};
    auto out = b.run(false);
    ASSERT_EQ(code(out), "");
    EXPECT_EQ(b.consulted(), (std::vector<std::string>{"a_fix", "z_fix", "b_decision"}));
    EXPECT_EQ(out->consolidations, 3u);
    EXPECT_EQ(out->proposals.size(), 3u);
    EXPECT_TRUE(b.st.candidates.empty());
    EXPECT_EQ(b.st.pending_proposals.size(), 3u);
  }
  for (bool with_tool_call : {true, false}) {
    SCOPED_TRACE(with_tool_call);
    buildCase b;
    memoryCandidate c = candidate("tea", "green");
    c.observed_task_ids = {std::string(kTask)};
    b.st.candidates = {c};
    if (with_tool_call) {
      b.ctx.toolRequests = {{.proposalID = newUUID(), .input = {}, .decision = storedToolDecision{.kind = "unavailable"}}};
    }
    auto out = b.run(false);
    ASSERT_EQ(code(out), "");
    EXPECT_EQ(b.s.modelCalls(), with_tool_call ? 0u : 1u);
    EXPECT_EQ(out->noop, with_tool_call ? 1u : 0u);
  }
  {
    buildCase b;
    memoryCandidate secret = candidate("token_note", "x");
    secret.statement = "Uses Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789";
    memoryCandidate said = candidate("tea", "green");
    said.statement = "I like green";  // the owner's sentence itself
    b.st.candidates = {said, secret};
    auto out = b.run(true, captureRequest("I like green"));
    ASSERT_EQ(code(out), "");
    ASSERT_EQ(out->autoCommits.size(), 1u);
    // Committed alone, it takes the key the store makes: none the extraction chose.
    EXPECT_EQ(out->autoCommits[0].candidate.semantic_key, storeMadeKey(said));
    ASSERT_EQ(out->proposals.size(), 1u);
    EXPECT_EQ(out->proposals[0].item.semantic_key, "token_note");
  }
  {
    // A value the owner did not say waits for the owner, in the automatic mode too.
    buildCase b;
    b.st.candidates = {candidate("tea", "green")};
    auto out = b.run(true, captureRequest("I like it"));
    ASSERT_EQ(code(out), "");
    EXPECT_TRUE(out->autoCommits.empty());
    ASSERT_EQ(out->proposals.size(), 1u);
    EXPECT_EQ(out->proposals[0].item.semantic_key, "tea");
  }
  struct said {
    std::string owner, value, statement;
    bool commits = false;
  };
  for (const said& r : std::vector<said>{{"I like green", "green", "Likes green a lot."},  // a rewrite
                                         {"I like green, not blue", "green", "I like green"},  // a part of it
                                         {"the office wifi is green22", "green22", "The office wifi is green22"},
                                         {"I like green", "green", "Likes green.", true}}) {  // a paraphrase
    // The capture's automatic commits keep the rule memory_propose keeps; a value shaped like
    // a secret waits as well.
    SCOPED_TRACE(r.owner);
    buildCase b;
    memoryCandidate c = candidate("tea", r.value);
    c.statement = r.statement;
    b.st.candidates = {c};
    auto out = b.run(true, captureRequest(r.owner));
    ASSERT_EQ(code(out), "");
    EXPECT_EQ(out->autoCommits.size(), r.commits ? 1u : 0u);
    EXPECT_EQ(out->proposals.size(), r.commits ? 0u : 1u);
  }
  {
    buildCase b;
    b.s.seedItems({item("tea", "green")});
    memoryCandidate same = candidate("tea", "green");
    same.statement = "About tea.";
    b.st.candidates = {same, candidate("coffee", "black")};
    b.st.suppressions = {{.semantic_key = "coffee", .value_digest = valueDigest("black"), .until_ms = kNow + 1}};
    auto out = b.run(false);
    ASSERT_EQ(code(out), "");
    EXPECT_EQ(out->noop, 2u);
    EXPECT_EQ(b.s.modelCalls(), 0u);
  }
}

}  // namespace
}  // namespace molvek::memory
