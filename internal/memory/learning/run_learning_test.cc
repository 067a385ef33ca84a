/*
 * Exercises a run's learning from its parts up to whole runs: first the transcript limits, the
 * reportable error codes and the record of decisions, then runs over a candidate file and a file
 * peer. The later tests follow one path: a proposal is answered and recorded, the items may change
 * again, and the capture takes the records and either stores what is pending or fails. runScope
 * holds the state such a run needs, and each scenario builds its own, so nothing carries over.
 * Results are read back from the file and the peer as well as from the answers.
 */
#include "internal/memory/learning/run_learning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/memory/governance.h"
#include "internal/memory/learning/learning_pipeline_test_util.h"
#include "internal/memory/js.h"
#include "internal/memory/manager.h"

namespace molvek::memory {
namespace {

TEST(RunLearningTest, TranscriptKeepsItsLimits) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  struct Case {
    std::string name;
    std::string owner;
    std::vector<std::string> assistant;
    std::size_t messages;
    std::size_t first_units;  // of the first message
  };
  // The blank text sits at index 3, well before the limit is reached. If it counted toward the 40
  // without being kept, the result would hold 39 messages.
  std::vector<std::string> many(45, "ok");
  many.insert(many.begin() + 3, "   \n");
  // The emoji takes two units, so after 7999 letters it would end at 8001; a surrogate pair is not
  // split, which leaves 7999. Seven replies of 8000 units ask for 56000, and the budget of 48000
  // is spent after six.
  const std::vector<Case> cases = {
      {"owner cut at 8000", std::string(9000, 'a'), {}, 1, 8000},
      {"astral last char dropped", std::string(7999, 'a') + astral, {}, 1, 7999},
      {"blank owner left out", "  \t", {"reply"}, 1, 5},
      {"40 messages at most, blanks do not count", "hi", many, 40, 2},
      {"budget of 48000", "", std::vector<std::string>(7, std::string(8000, 'b')), 6, 8000},
  };
  for (const Case& c : cases) {
    auto t = buildTranscript(c.owner, c.assistant);
    ASSERT_EQ(t.size(), c.messages) << c.name;
    EXPECT_EQ(utf16Len(t.front().content), c.first_units) << c.name;
  }
  // 45 short texts after the owner's: the owner and the first 39 replies.
  auto t = buildTranscript("hi", std::vector<std::string>(45, "ok"));
  EXPECT_EQ(t.front().role, transcriptRole::kUser);
  EXPECT_EQ(t.back().role, transcriptRole::kAssistant);
  // The remaining budget cuts the text that crosses it.
  auto cut = buildTranscript(std::string(8000, 'o'), {std::string(8000, 'a'), std::string(8000, 'b'),
                                                       std::string(8000, 'c'), std::string(8000, 'd'),
                                                       std::string(8000, 'e'), " " + std::string(20, 'f')});
  // The owner's text and the replies a to e take 6 x 8000 = 48000 units. The budget is then 0, so
  // the short last reply is left out although it would fit the limit for one message.
  ASSERT_EQ(cut.size(), 6u);
  EXPECT_EQ(cut.back().content, std::string(8000, 'e'));
  auto partial = buildTranscript(std::string(7990, 'o'), std::vector<std::string>(6, std::string(8000, 'x')));
  // The owner takes 7990 units and leaves 40010. Five replies take 8000 each, and the sixth is cut
  // to the last 10, which makes seven messages.
  ASSERT_EQ(partial.size(), 7u);
  EXPECT_EQ(partial.back().content.size(), 10u);
}

// Codes are matched whole after trimming, so a newline or leading blanks do no harm, while lower
// case or merely sharing the MEMORY_LEARNING_ prefix is not enough. A message that fails the match
// is replaced entirely, not shortened.
TEST(RunLearningTest, OnlySafeCodesAreReported) {
  struct Case {
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"MEMORY_SYNC_BUSY\n", "MEMORY_SYNC_BUSY"},
      {"  MEMORY_ORIGIN_RUN_NOT_ACTIVE", "MEMORY_ORIGIN_RUN_NOT_ACTIVE"},
      {"MEMORY_LEARNING_REVISION_CONFLICT", "MEMORY_LEARNING_REVISION_CONFLICT"},
      {"MEMORY_LEARNING_UNDO_UNAVAILABLE", "MEMORY_LEARNING_UNDO_UNAVAILABLE"},
      {"the model says: remember my password hunter2", "MEMORY_LEARNING_CAPTURE_FAILED"},
      {"open /home/me/.molvek/x: permission denied", "MEMORY_LEARNING_CAPTURE_FAILED"},
      {"MEMORY_LEARNING_UNSAFE_PATH", "MEMORY_LEARNING_CAPTURE_FAILED"},
      {"memory_sync_busy", "MEMORY_LEARNING_CAPTURE_FAILED"},
  };
  for (const Case& c : cases) {
    const base::Error err(c.message);
    EXPECT_EQ(SafeAutoCaptureErrorCode(&err), c.want) << c.message;
  }
  EXPECT_EQ(SafeAutoCaptureErrorCode(nullptr), "");
}

// Leaves the model and the project keys unset, and the caller picks the manager. The task ID must
// stay run-1, because a test below looks up the governance of that run by name.
std::shared_ptr<RunLearning> newRun(std::shared_ptr<Manager> m) {
  return NewRunLearning(std::move(m), {.scope = "s1", .taskID = "run-1", .requestID = "req-1", .ownerText = "hi"});
}

TEST(RunLearningTest, ModeOverrideAndInputsRefusedBeforePlanning) {
  auto rl = newRun(std::make_shared<Manager>(ManagerOptions{.Hosted = true}));
  ASSERT_TRUE(rl);
  EXPECT_EQ(NewRunLearning(nullptr, {}), nullptr);
  struct Mode {
    const char* set;
    const char* want;
  };
  // Without an override the scope's configured mode holds (auto without a resolver).
  for (const Mode& c : {Mode{"", "auto"}, Mode{"  confirm ", "confirm"}, Mode{"Confirm", "auto"},
                        Mode{"auto", "auto"}, Mode{"   ", "auto"}, Mode{"x", "auto"}}) {
    // One object takes the texts in turn, so each call replaces the mode before it: after "
    // confirm " has set confirm, "Confirm" brings auto back, since case counts.
    rl->SetLearningMode(c.set);
    EXPECT_EQ(rl->effectiveLearningMode(), c.want) << c.set;
  }
  // Members only, without the braces, so that the second input can append an unknown member to an
  // otherwise acceptable request.
  const std::string valid =
      R"("op":"remember","statement":"Likes tea","value":"tea","kind":"preference","evidence_quote":"I like tea","scope":"global")";
  for (const std::string& input : {std::string("not json"), "{" + valid + R"(,"extra":1})",
                                   std::string(R"({"op":"remember","statement":"s","kind":"preference","evidence_quote":null,"scope":"global"})"),
                                   std::string(R"({"op":"remember","statement":"s","kind":"preference","scope":"global"})"),
                                   std::string("[]")}) {
    // Text that is no JSON, an unknown member, a null or absent evidence_quote and a top-level
    // array share one answer. It has no proposal_id, and the check after the loop shows that such
    // calls use up none of the run's records.
    EXPECT_EQ(rl->Propose(base::Background(), input), R"({"status":"rejected","reason_code":"MEMORY_PROPOSE_INVALID"})")
        << input;
  }
  EXPECT_EQ(rl->held(), 0u);
}

// Follows the record list to its limit of eight: two noops, one commit and five holds fill it, and
// then both ways of adding must refuse.
TEST(RunLearningTest, RecordsStopAtEightAndCommitsCarryNoopsForward) {
  auto rl = newRun(std::make_shared<Manager>(ManagerOptions{.Hosted = true}));
  memoryItem before;
  before.id = "i1";
  before.value = "tea";
  memoryItem after = before;
  after.value = "green tea";
  // Record a was decided against exactly the items the commit starts from, record b against a
  // different list that merely contains the old item.
  ASSERT_TRUE(rl->push({.proposalID = "a", .decision = storedToolDecision{.kind = "noop", .items = {before}}}));
  ASSERT_TRUE(rl->push({.proposalID = "b", .decision = storedToolDecision{.kind = "noop", .items = {after, before}}}));
  // The commit turns [tea] into [green tea]. Record a matches the before items and is moved to the
  // after items; record b does not match as a whole and keeps its two items, the old tea among
  // them.
  autoCommitOutcome out{.written = 1, .generation = 3, .beforeItems = {before}, .afterItems = {after}};
  ASSERT_TRUE(rl->pushCommitted({.proposalID = "c", .decision = storedToolDecision{.kind = "committed", .generation = 3}},
                                out));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rl->push({.proposalID = "p", .decision = storedToolDecision{.kind = "hold"}}));
  EXPECT_EQ(rl->held(), 8u);
  EXPECT_FALSE(rl->push({.proposalID = "x", .decision = storedToolDecision{.kind = "hold"}}));
  EXPECT_FALSE(rl->pushCommitted({.proposalID = "y", .decision = storedToolDecision{.kind = "committed"}}, out));
  EXPECT_EQ(rl->held(), 8u);
  const auto held = rl->heldRequests();
  EXPECT_EQ(held[0].decision->items[0].value, "green tea");
  EXPECT_EQ(held[1].decision->items.size(), 2u);
  EXPECT_EQ(held[1].decision->items[1].value, "tea");
  // A further call is refused without planning.
  EXPECT_EQ(rl->Propose(base::Background(), "{}"), R"({"status":"rejected","reason_code":"MEMORY_PROPOSE_INVALID"})");

  // While the scope changes the capture fails and the decisions stay for a later one.
  auto m = std::make_shared<Manager>();
  auto run = newRun(m);
  ASSERT_TRUE(run->push({.proposalID = "a", .decision = storedToolDecision{.kind = "noop"}}));
  auto gov = m->govFor("run-1");
  // Opens a change on the scope at its current generation and leaves it open, so the capture below
  // meets a change in progress. The decision must survive that failure, or a later capture would
  // have nothing to hand on.
  ASSERT_TRUE(gov->beginChangeDirect(base::Background(), "s1", gov->currentGeneration("s1"), std::nullopt));
  auto captured = run->Capture(base::Background(), "completed", {"done"});
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().Message(), "MEMORY_CHANGE_IN_PROGRESS");
  EXPECT_EQ(SafeAutoCaptureErrorCode(captured), "MEMORY_CHANGE_IN_PROGRESS");
  EXPECT_EQ(run->held(), 1u);
}

// A run of one scope over a real candidate file and a file peer reached through the host's
// sync calls, with the run's own learning model.
struct runScope {
  // Members are built in this order and depend on it: the transport needs the directory's path,
  // and the manager's caller needs the transport. The callbacks capture this, so the object must
  // stay in place and outlive their use.
  testutil::TempDir dir;
  synctest::fakeTransport t{dir.Path(), std::string(pipelinetest::kScope)};
  std::shared_ptr<Manager> m = std::make_shared<Manager>(ManagerOptions{.Caller = std::make_shared<synctest::hostPeer>(t)});
  std::string mode = "auto";
  std::string extraction = R"({"candidates":[]})";
  RunRegistration reg;

  runScope() {
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(Manager::ConfigureLocalDir(m.get(), dir.Path(), pipelinetest::kScope));
    // The mode is read at each call, not copied here, so a test can still switch to confirm after
    // building the scope.
    Manager::ConfigureLocalRuntime(m.get(), {.MemoryEnabled = [](std::string_view) { return true; },
                                             .MemoryLearningMode = [this](std::string_view) { return mode; }});
    reg = *m->RegisterActiveRun(pipelinetest::kScope, pipelinetest::kTask, [] {});
  }
  // Each call gives a separate run with its own empty record list, though the runs share the
  // manager, task ID and stored files.
  std::shared_ptr<RunLearning> run(std::string owner) {
    LearningModelFunc model = [this](const base::Context&, std::string_view prompt,
                                     std::uint32_t) -> base::Result<std::string> {
      // Extraction prompts get the text set by the test; any other prompt is answered with
      // "distinct".
      return pipelinetest::scope::extraction(prompt) ? extraction : std::string(R"({"relation":"distinct"})");
    };
    return NewRunLearning(m, {.scope = std::string(pipelinetest::kScope),
                              .taskID = std::string(pipelinetest::kTask),
                              .requestID = "req-1",
                              .ownerText = std::move(owner),
                              .model = std::move(model)});
  }
  memoryCandidateStore stored() {
    return loadLocalCandidates({.root = dir.Path(), .scopeBinding = std::string(pipelinetest::kScope)})->store;
  }
  // Loads the peer's objects anew on each call, so a check after a write sees what reached the
  // peer and not what the manager remembers.
  std::vector<memoryItem> items() { return *memoryItemsFromObjects(t.LoadLocal()->Objects); }
};

// The evidence_quote occurs word for word in kOwnerSays; keep the two in step when changing
// either.
constexpr std::string_view kBirch =
    R"({"op":"remember","semantic_key":"favourite_tree","statement":"My favourite tree is the birch.","value":"birch",)"
    R"("kind":"preference","evidence_quote":"my favourite tree is the birch","scope":"global","signal_class":"explicit"})";
constexpr std::string_view kOwnerSays = "Please remember that my favourite tree is the birch.";

TEST(RunLearningTest, ProposeCommitsInAutoModeAndKeepsItPendingInConfirmMode) {
  {
    runScope s;
    auto rl = s.run(std::string(kOwnerSays));
    EXPECT_EQ(rl->Propose(base::Background(), kBirch), R"({"status":"committed"})");
    ASSERT_EQ(s.items().size(), 1u);
    EXPECT_EQ(s.items()[0].value, "birch");
    const memoryCandidateStore st = s.stored();
    ASSERT_EQ(st.undo_records.size(), 1u);
    // The undo record must name the item just written, which ties the commit to the entry that can
    // take it back.
    EXPECT_EQ(st.undo_records[0].item_id, s.items()[0].id);
    // The same fact again changes nothing.
    const std::string again = rl->Propose(base::Background(), kBirch);
    // Only the status is searched for, as a noop answer may carry further members.
    EXPECT_NE(again.find(R"("status":"noop")"), std::string::npos) << again;
    EXPECT_EQ(s.items().size(), 1u);
    const auto held = rl->heldRequests();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].decision->kind, "committed");
    EXPECT_EQ(held[1].decision->kind, "noop");
    EXPECT_EQ(held[1].decision->items.size(), 1u);
    // The capture after the run takes the decisions once.
    auto captured = rl->Capture(base::Background(), "completed", {"Noted: birch."});
    ASSERT_TRUE(captured) << captured.error().Message();
    // A successful capture empties the record list, so a second one cannot hand on the same
    // decisions again.
    EXPECT_EQ(rl->held(), 0u);
  }
  {
    runScope s;
    s.mode = "confirm";
    auto rl = s.run(std::string(kOwnerSays));
    const std::string answer = rl->Propose(base::Background(), kBirch);
    ASSERT_TRUE(answer.starts_with(R"({"proposal_id":")")) << answer;
    EXPECT_TRUE(answer.ends_with(R"(","status":"pending"})")) << answer;
    EXPECT_TRUE(s.items().empty());
    // The opening {"proposal_id":" is 16 characters long and the 36 after it are taken as the ID.
    // An ID of another length would fail the comparison with the stored proposal below.
    const std::string pid = answer.substr(16, 36);
    auto captured = rl->Capture(base::Background(), "completed", {"I will ask you to confirm."});
    ASSERT_TRUE(captured) << captured.error().Message();
    EXPECT_NE(captured->find(pid), std::string::npos) << *captured;
    const memoryCandidateStore st = s.stored();
    ASSERT_EQ(st.pending_proposals.size(), 1u);
    EXPECT_EQ(st.pending_proposals[0].proposal.proposal_id, pid);
    // A value required but missing is refused by its own code, recording nothing.
    auto blank = s.run(std::string(kOwnerSays));
    // The value is two blanks, which counts as missing. The request is otherwise well formed,
    // hence the specific code instead of the general MEMORY_PROPOSE_INVALID.
    EXPECT_EQ(blank->Propose(base::Background(),
                             R"({"op":"remember","statement":"Favourite tree.","value":"  ","kind":"preference",)"
                             R"("evidence_quote":"my favourite tree","scope":"global"})"),
              R"({"status":"rejected","reason_code":"MEMORY_PROPOSE_VALUE_REQUIRED"})");
    EXPECT_EQ(blank->held(), 0u);
  }
}

TEST(RunLearningTest, LaterCommitsKeepEarlierNoopsCurrentAndOutsideChangesConflict) {
  // Two values of the owner's one sentence, each under the sentence whole.
  const std::string said = "Please remember that my favourite tree is the birch and my favourite colour is green.";
  const std::string birch =
      R"({"op":"remember","semantic_key":"favourite_tree","statement":"My favourite tree is the birch and my favourite colour is green.",)"
      R"("value":"birch","kind":"preference","evidence_quote":"my favourite tree is the birch","scope":"global","signal_class":"explicit"})";
  const std::string colour =
      R"({"op":"remember","semantic_key":"favourite_colour","statement":"My favourite tree is the birch and my favourite colour is green.",)"
      R"("value":"green","kind":"preference","evidence_quote":"my favourite colour is green","scope":"global","signal_class":"explicit"})";
  // Both rounds start with a commit and a noop decided against the single birch item. They differ
  // in who adds the colour: the run's own commit carries that noop forward, so the capture passes;
  // an outside write leaves it stale, so the capture must fail.
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside ? "changed outside the run" : "changed by the run");
    runScope s;
    auto rl = s.run(said);
    EXPECT_EQ(rl->Propose(base::Background(), birch), R"({"status":"committed"})");
    EXPECT_NE(rl->Propose(base::Background(), birch).find(R"("status":"noop")"), std::string::npos);
    if (outside) {
      // Another writer changes the items after the run's noop was decided.
      std::vector<memoryItem> items = s.items();
      items.push_back(pipelinetest::item("favourite_colour", "red"));
      // Writes through the sync layer and bypasses the run, so the run's recorded noop still lists
      // one item while the scope now has two.
      auto w = write(*s.m, s.t, {}, [&](const SyncSnapshot& snap) { return publishItems(snap, items); });
      ASSERT_TRUE(w) << w.error().Message();
    } else {
      EXPECT_EQ(rl->Propose(base::Background(), colour), R"({"status":"committed"})");
    }
    auto captured = rl->Capture(base::Background(), "completed", {"Noted both."});
    if (outside) {
      ASSERT_FALSE(captured);
      EXPECT_EQ(SafeAutoCaptureErrorCode(captured), "MEMORY_LEARNING_REVISION_CONFLICT");
    } else {
      ASSERT_TRUE(captured) << captured.error().Message();
      EXPECT_EQ(s.items().size(), 2u);
      // One undo record for each of the run's two commits; the noop between them adds none.
      EXPECT_EQ(s.stored().undo_records.size(), 2u);
    }
  }
}

TEST(RunLearningTest, CaptureProposesWhatTheRunStated) {
  runScope s;
  s.mode = "confirm";
  // No tool call is made in this test, so the proposal can come only from this model reply. It has
  // to be set before the capture asks the model.
  s.extraction =
      R"({"candidates":[{"semantic_key":"favourite_tree","kind":"preference","value":"birch",)"
      R"("statement":"Favourite tree is the birch.","applicability":{},"signal_class":"explicit",)"
      R"("source":"owner_user","temporal_scope":"durable","stale_hint":"unknown","confidence":0.95,)"
      R"("evidence_quote":"my favourite tree is the birch"}]})";
  auto rl = s.run(std::string(kOwnerSays));
  auto captured = rl->Capture(base::Background(), "completed", {"Noted."});
  ASSERT_TRUE(captured) << captured.error().Message();
  EXPECT_NE(captured->find(R"("status":"proposed")"), std::string::npos) << *captured;
  EXPECT_EQ(s.stored().pending_proposals.size(), 1u);
  // A capture on an ended context stores nothing more and reports a safe code.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  auto late = s.run(std::string(kOwnerSays))->Capture(ended, "completed", {"Noted."});
  // Either outcome is accepted, but an error must already be a reportable code: the filter has to
  // return its message unchanged, not the general fallback.
  if (!late) {
    EXPECT_EQ(SafeAutoCaptureErrorCode(late), late.error().Message());
  }
  EXPECT_EQ(s.stored().pending_proposals.size(), 1u);
}

}  // namespace
}  // namespace molvek::memory
