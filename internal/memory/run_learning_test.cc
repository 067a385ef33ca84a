/*
 * Checks transcript cuts, reportable error codes, the learning mode, refused proposals and the
 * bound on held records. The transcript and code tests run tables of cases over plain functions,
 * while the others build a run through newRun and drive it with push, pushCommitted, Propose and
 * Capture. The last test ends by opening a scope change, so that Capture fails and must leave the
 * record in place.
 */
#include "internal/memory/run_learning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/memory/governance.h"
#include "internal/memory/js.h"
#include "internal/memory/manager.h"

namespace molvek::memory {
namespace {

// The ASCII fillers take one UTF-16 unit per char, so their string lengths can be read directly as
// units of the budget.
TEST(RunLearningTest, TranscriptKeepsItsLimits) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  struct Case {
    std::string name;
    std::string owner;
    std::vector<std::string> assistant;
    std::size_t messages;
    std::size_t first_units;  // of the first message
  };
  // With the blank entry at index 3 this makes 46 texts; after the owner's "hi" the limit of 40
  // leaves room for 39 of the 45 replies.
  std::vector<std::string> many(45, "ok");
  many.insert(many.begin() + 3, "   \n");
  // In the astral case 7999 units are used and the last character needs two, so it is dropped
  // whole. In the budget case 6 x 8000 = 48000 uses up everything and the seventh text is left
  // out.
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
  // The owner's 8000 and five replies of 8000 make 48000, so the sixth reply finds no budget.
  ASSERT_EQ(cut.size(), 6u);
  EXPECT_EQ(cut.back().content, std::string(8000, 'e'));
  auto partial = buildTranscript(std::string(7990, 'o'), std::vector<std::string>(6, std::string(8000, 'x')));
  // 7990 + 5 x 8000 = 47990 leaves 10 units for the sixth reply.
  ASSERT_EQ(partial.size(), 7u);
  EXPECT_EQ(partial.back().content.size(), 10u);
}

TEST(RunLearningTest, OnlySafeCodesAreReported) {
  struct Case {
    const char* message;
    const char* want;
  };
  // Blanks around a code are ignored, but case counts, and the MEMORY_LEARNING_ prefix alone does
  // not make a code reportable.
  const Case cases[] = {
      {"MEMORY_SYNC_BUSY\n", "MEMORY_SYNC_BUSY"},
      {"  MEMORY_ORIGIN_RUN_NOT_ACTIVE", "MEMORY_ORIGIN_RUN_NOT_ACTIVE"},
      {"MEMORY_LEARNING_REVISION_CONFLICT", "MEMORY_LEARNING_REVISION_CONFLICT"},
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

// The last test passes the same task id to govFor and the same scope to beginChangeDirect, so
// these values must change together.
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
    // The run is reused, so each case also shows that a new setting replaces the one before:
    // "Confirm" after "confirm" gives auto again.
    rl->SetLearningMode(c.set);
    EXPECT_EQ(rl->effectiveLearningMode(), c.want) << c.set;
  }
  // The outer braces are left off, so a case can append a member before it closes the object.
  const std::string valid =
      R"("op":"remember","statement":"Likes tea","value":"tea","kind":"preference","evidence_quote":"I like tea","scope":"global")";
  for (const std::string& input : {std::string("not json"), "{" + valid + R"(,"extra":1})",
                                   std::string(R"({"op":"remember","statement":"s","kind":"preference","evidence_quote":null,"scope":"global"})"),
                                   std::string(R"({"op":"remember","statement":"s","kind":"preference","scope":"global"})"),
                                   std::string("[]")}) {
    EXPECT_EQ(rl->Propose(base::Background(), input), R"({"status":"rejected","reason_code":"MEMORY_PROPOSE_INVALID"})")
        << input;
  }
  // A refused input takes none of the eight places.
  EXPECT_EQ(rl->held(), 0u);
}

TEST(RunLearningTest, RecordsStopAtEightAndCommitsCarryNoopsForward) {
  auto rl = newRun(std::make_shared<Manager>(ManagerOptions{.Hosted = true}));
  memoryItem before;
  before.id = "i1";
  before.value = "tea";
  memoryItem after = before;
  after.value = "green tea";
  // Both noops mention i1, the item that the commit below changes from tea to green tea.
  ASSERT_TRUE(rl->push({.proposalID = "a", .decision = storedToolDecision{.kind = "noop", .items = {before}}}));
  ASSERT_TRUE(rl->push({.proposalID = "b", .decision = storedToolDecision{.kind = "noop", .items = {after, before}}}));
  autoCommitOutcome out{.written = 1, .generation = 3, .beforeItems = {before}, .afterItems = {after}};
  ASSERT_TRUE(rl->pushCommitted({.proposalID = "c", .decision = storedToolDecision{.kind = "committed", .generation = 3}},
                                out));
  // Two noops, one commit and five holds make eight.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rl->push({.proposalID = "p", .decision = storedToolDecision{.kind = "hold"}}));
  EXPECT_EQ(rl->held(), 8u);
  EXPECT_FALSE(rl->push({.proposalID = "x", .decision = storedToolDecision{.kind = "hold"}}));
  EXPECT_FALSE(rl->pushCommitted({.proposalID = "y", .decision = storedToolDecision{.kind = "committed"}}, out));
  EXPECT_EQ(rl->held(), 8u);
  const auto held = rl->heldRequests();
  // The commit put the new value into the first noop; the second still has two items, the latter
  // with the old value.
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
  // The change is begun and not finished, so it is still open when Capture runs.
  ASSERT_TRUE(gov->beginChangeDirect(base::Background(), "s1", gov->currentGeneration("s1"), std::nullopt));
  auto captured = run->Capture(base::Background(), "completed", {"done"});
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().Message(), "MEMORY_CHANGE_IN_PROGRESS");
  EXPECT_EQ(SafeAutoCaptureErrorCode(captured), "MEMORY_CHANGE_IN_PROGRESS");
  EXPECT_EQ(run->held(), 1u);
}

}  // namespace
}  // namespace molvek::memory
