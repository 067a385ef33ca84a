/*
 * Exercises the plan tools through Execute, and the fold and the history replay directly. Since
 * the live folds are shared by the process, the fixture clears them around each test, and within a
 * test the session id decides which calls see each other's plans. Two tests apply a sequence of
 * updates to a fold and replay the same inputs through FoldPlanState to see that both ways agree.
 * The last ones fill the table beyond its bound, from one thread and from eight.
 */
#include "internal/tools/collab/plan_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace molvek::tools {
namespace {

ToolResult Call(const ToolPtr& tool, std::string input) {
  return tool->Execute(base::Background(), ToolCall{.ID = "p", .Input = base::RawJSON(std::move(input))}).result;
}

// Text and status go in unescaped, so a caller can write JSON escapes in them and must avoid bare
// quotes.
std::string Steps(const std::vector<std::pair<std::string, std::string>>& steps) {
  std::string out = "[";
  for (const auto& [text, status] : steps) {
    // The opening bracket makes the size 1, so a comma goes before each step but the first.
    out += (out.size() > 1 ? "," : "") + std::string(R"({"text":")") + text + R"(","status":")" + status + R"("})";
  }
  return out + "]";
}

std::string Todo(int n) {
  std::vector<std::pair<std::string, std::string>> s;
  for (int i = 0; i < n; ++i) s.emplace_back("s" + std::to_string(i), "todo");
  return Steps(s);
}

class PlanToolsTest : public ::testing::Test {
 protected:
  // Cleared before, so that no earlier fold is counted, and after, so that nothing is left for
  // other tests of the process.
  PlanToolsTest() { resetPlanFoldsForTesting(); }
  ~PlanToolsTest() override { resetPlanFoldsForTesting(); }
};

TEST_F(PlanToolsTest, UpdateRefusals) {
  struct Row {
    std::string input;
    std::string message;
  };
  // One over the limit of both a step's text and the now line.
  const std::string long_text(301, 'a');
  // Rows with two faults pin the order of the checks: an unknown key is reported before empty
  // steps, and steps before the title. Of two unknown keys alpha is named, though zeta stands
  // first in the input.
  const std::vector<Row> rows = {
      {"[]", "plan input must be an object"},
      {" 7", "plan input must be an object"},
      {R"({"zeta":1,"alpha":2,"steps":[]})", "unknown field: alpha"},
      {R"({"steps":[],"title":5})", "a plan needs at least one step"},
      {R"({"steps":null})", "steps must be an array"},
      {R"({"title":"t"})", "steps must be an array"},
      {R"({"steps":)" + Todo(51) + "}", "a plan has at most 50 steps"},
      {R"({"steps":[1]})", "step 1 must be an object"},
      {R"({"steps":[{"text":"a","status":"todo","why":1}]})", "step 1: unknown field: why"},
      {R"({"steps":[{"text":5,"status":"todo"}]})", "step 1 has no text"},
      {R"({"steps":[{"text":" \t\n","status":"todo"}]})", "step 1 has no text"},
      {R"({"steps":[{"text":")" + long_text + R"(","status":"todo"}]})", "step 1 text has at most 300 characters"},
      {R"({"steps":[{"text":"a","status":"Done"}]})", "step 1: status must be todo, doing, done or skipped"},
      {R"({"steps":[{"text":"a","status":" done"}]})", "step 1: status must be todo, doing, done or skipped"},
      {R"({"steps":)" + Steps({{"a", "todo"}, {"b", "doing"}, {"c", "todo"}, {"d", "doing"}}) + "}",
       "only one step can be doing at a time (steps 2 and 4 are doing)"},
      {R"({"steps":[{"text":"a","status":"x"}],"title":5})", "step 1: status must be todo, doing, done or skipped"},
      {R"({"steps":)" + Todo(1) + R"(,"title":null})", "title must be a string"},
      {R"({"steps":)" + Todo(1) + R"(,"title":")" + std::string(201, 't') + R"("})", "title has at most 200 characters"},
      {R"({"steps":)" + Todo(1) + R"(,"now":1})", "now must be a string"},
      {R"({"steps":)" + Todo(1) + R"(,"now":")" + long_text + R"("})", "now has at most 300 characters"},
  };
  for (const Row& row : rows) {
    // All rows use session s, so a plan wrongly kept by one of them would show up in the checks
    // after the loop.
    const ToolResult r = Call(NewPlanUpdateTool("s"), row.input);
    EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure) << row.input.substr(0, 100);
    EXPECT_EQ(AsText(r), row.message) << row.input.substr(0, 100);
    EXPECT_TRUE(r.Details.str().empty());
  }
  // A failed first call leaves an empty fold behind; the next success is generation 1.
  const ToolResult none = Call(NewPlanShowTool("s"), "");
  EXPECT_EQ(AsText(none), "No plan in this conversation yet.");
  EXPECT_EQ(none.Details.str(), R"({"plan":{"title":"","steps":[]},"exists":false,"counts":{"todo":0,"doing":0,"done":0,"skipped":0},"generation":0})");
  // All the refusals share the one fold of session s.
  EXPECT_EQ(planFoldCount(), 1u);
  // 300 characters but 302 bytes, as 中 takes three in UTF-8; it is accepted because the limit
  // counts characters.
  const std::string text300 = std::string(299, 'a') + "中";
  const ToolResult saved = Call(NewPlanUpdateTool("s"), R"({"steps":[{"text":")" + text300 + R"(","status":"todo"}]})");
  EXPECT_EQ(saved.Outcome.Kind, kOutcomeSuccess) << AsText(saved);
  EXPECT_NE(saved.Details.str().find(R"("generation":1)"), std::string::npos);
}

TEST_F(PlanToolsTest, UpdateAndShowTexts) {
  // The backslash sequences reach the parser as JSON escapes, so the title holds a real tab and
  // the first step a real line break, which the tool collapses into single blanks.
  const ToolResult r = Call(NewPlanUpdateTool("a"),
                            R"({"title":" Ship\tit ","now":" packing ","steps":)" +
                                Steps({{"one\\n two", "done"}, {"b", "done"}, {"c", "doing"}, {"d", "skipped"}, {"e", "todo"}}) + "}");
  ASSERT_EQ(r.Outcome.Kind, kOutcomeSuccess) << AsText(r);
  const std::string body = "# Ship it\n\nNow: packing\n\n- [x] one two\n- [x] b\n- [>] c\n- [-] d\n- [ ] e\n";
  EXPECT_EQ(AsText(r), "Plan saved (2 of 5 steps done, 1 doing, 1 skipped):\n\n" + body);
  EXPECT_EQ(r.Details.str(),
            R"({"plan":{"title":"Ship it","now":"packing","steps":[{"text":"one two","status":"done"},{"text":"b","status":"done"},{"text":"c","status":"doing"},{"text":"d","status":"skipped"},{"text":"e","status":"todo"}]},"exists":true,"counts":{"todo":1,"doing":1,"done":2,"skipped":1},"generation":1})");
  // The input is not JSON, yet the call succeeds: the show tool does not read it.
  EXPECT_EQ(AsText(Call(NewPlanShowTool("a"), "ignored")), "Current plan (2 of 5 steps done, 1 doing, 1 skipped):\n\n" + body);
  EXPECT_EQ(AsText(Call(NewPlanShowTool("b"), "")), "No plan in this conversation yet.");
  // An empty session id is a key like any other. The 39 characters compared end just after the
  // heading, which falls back to "Plan", while the details keep the empty title.
  const ToolResult untitled = Call(NewPlanUpdateTool(""), R"({"steps":)" + Todo(5) + "}");
  EXPECT_EQ(AsText(untitled).substr(0, 39), "Plan saved (0 of 5 steps done):\n\n# Plan");
  EXPECT_NE(untitled.Details.str().find(R"("title":"")"), std::string::npos);
}

TEST_F(PlanToolsTest, FoldArchiveAndGeneration) {
  struct Step {
    std::string input;
    std::int64_t generation;
    std::size_t archived;
    std::string title;
  };
  const std::string open2 = Steps({{"a", "doing"}, {"b", "todo"}});
  const std::string done2 = Steps({{"a", "done"}, {"b", "done"}});
  // Each row gives an input and the fold's state after it, and builds on the rows before. "GOAL"
  // for "Goal" keeps generation 1 because the plan is still open, but "other" for "Other" starts
  // generation 4 because that plan is finished, and then the title must match exactly.
  const std::vector<Step> sequence = {
      {R"({"title":"Goal","steps":)" + open2 + "}", 1, 0, "Goal"},
      {R"({"title":"   ","steps":)" + open2 + "}", 1, 0, "Goal"},           // blank title: kept
      {R"({"title":"GOAL","steps":)" + open2 + "}", 1, 0, "GOAL"},          // case only: same generation
      {R"({"steps":)" + done2 + "}", 1, 0, "GOAL"},                         // statuses only
      {R"({"title":"GOAL","steps":)" + Steps({{"a", "done"}, {"b", "skipped"}}) + "}", 1, 0, "GOAL"},  // identical
      {R"({"steps":)" + Steps({{"c", "doing"}}) + "}", 2, 1, "GOAL"},       // new texts after finishing
      {R"({"title":"Other","steps":)" + Steps({{"c", "doing"}}) + "}", 3, 2, "Other"},  // new title any time
      {R"({"steps":)" + Steps({{"c", "done"}}) + "}", 3, 2, "Other"},
      {R"({"title":"other","steps":)" + Steps({{"c", "done"}}) + "}", 4, 3, "other"},  // finished, not identical
      {R"({"steps":[]})", 4, 3, "other"},                                   // refused: unchanged
  };
  planFold fold;
  std::vector<base::RawJSON> inputs;
  for (const Step& s : sequence) {
    (void)fold.apply(s.input);
    // The refused last input is kept too: FoldPlanState must skip it and still end at generation
    // 4.
    inputs.emplace_back(s.input);
    EXPECT_EQ(fold.generation(), s.generation) << s.input;
    EXPECT_EQ(fold.archived().size(), s.archived) << s.input;
    ASSERT_TRUE(fold.current());
    EXPECT_EQ(fold.current()->Title, s.title) << s.input;
  }
  const planState state = FoldPlanState(inputs);
  // An archived plan is stored as it last stood: generation 1 has the title GOAL and the statuses
  // of the fifth update, not those it began with.
  EXPECT_EQ(base::ToJSON(state).value_or(""),
            R"({"current":{"generation":4,"plan":{"title":"other","steps":[{"text":"c","status":"done"}]},"counts":{"todo":0,"doing":0,"done":1,"skipped":0}},)"
            R"("archived":[{"generation":1,"plan":{"title":"GOAL","steps":[{"text":"a","status":"done"},{"text":"b","status":"skipped"}]},"counts":{"todo":0,"doing":0,"done":1,"skipped":1}},)"
            R"({"generation":2,"plan":{"title":"GOAL","steps":[{"text":"c","status":"doing"}]},"counts":{"todo":0,"doing":1,"done":0,"skipped":0}},)"
            R"({"generation":3,"plan":{"title":"Other","steps":[{"text":"c","status":"done"}]},"counts":{"todo":0,"doing":0,"done":1,"skipped":0}}]})");
  EXPECT_EQ(base::ToJSON(FoldPlanState({})).value_or(""), R"({"current":null,"archived":[]})");
}

// Plan after plan: the archive keeps the newest ones only, generations keep counting.
TEST_F(PlanToolsTest, ArchiveIsBounded) {
  constexpr int kUpdates = 20000;
  std::vector<base::RawJSON> inputs;
  planFold fold;
  for (int i = 1; i <= kUpdates; ++i) {
    // The title is new each time, so each update after the first archives its predecessor.
    const std::string in = R"({"title":"plan )" + std::to_string(i) + R"(","steps":[{"text":"a","status":"doing"}]})";
    ASSERT_TRUE(fold.apply(in));
    inputs.emplace_back(in);
    ASSERT_LE(fold.archived().size(), kPlanMaxArchived);
  }
  EXPECT_EQ(fold.generation(), kUpdates);
  ASSERT_EQ(fold.archived().size(), kPlanMaxArchived);
  // The current plan is 20000 and the archive holds the 50 before it, 19950 to 19999.
  EXPECT_EQ(fold.archived().front().Generation, kUpdates - static_cast<std::int64_t>(kPlanMaxArchived));
  EXPECT_EQ(fold.archived().back().Plan.Title, "plan " + std::to_string(kUpdates - 1));
  const planState state = FoldPlanState(inputs);
  EXPECT_EQ(state.Archived.size(), kPlanMaxArchived);
  // Under 16384 bytes for 51 plans, though 20000 updates were replayed.
  EXPECT_LT(base::ToJSON(state).value_or("").size(), 16u << 10);
}

TEST_F(PlanToolsTest, HistoryReplaysOnlySucceededCalls) {
  const std::string one = R"({"title":"T","steps":[{"text":"a","status":"doing"}]})";
  const std::string two = R"({"title":"T","steps":[{"text":"a","status":"done"}]})";
  // u1 succeeds. u2 failed, u3 has no result and u4 calls another tool, so these drop out. u5 has
  // a failed and a successful result and counts, the latter without an is_error field.
  // Plain-string content and text that is not JSON are passed over.
  const std::vector<base::RawJSON> history = {
      base::RawJSON(R"({"role":"user","content":"make a plan"})"),
      base::RawJSON(R"({"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"u1","name":"plan__update","input":)" + one + "}]}"),
      base::RawJSON(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","is_error":false}]})"),
      base::RawJSON(R"({"role":"assistant","content":[{"type":"tool_use","id":"u2","name":"plan__update","input":{"steps":[]}}]})"),
      base::RawJSON(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u2","is_error":true}]})"),
      base::RawJSON(R"({"role":"assistant","content":[{"type":"tool_use","id":"u3","name":"plan__update","input":{"steps":[]}}]})"),
      base::RawJSON("not json"),
      base::RawJSON(R"({"role":"assistant","content":[{"type":"tool_use","id":"u4","name":"plan__show","input":{}}]})"),
      base::RawJSON(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u4"}]})"),
      base::RawJSON(R"({"role":"assistant","content":[{"type":"tool_use","id":"u5","name":"plan__update","input":)" + two + "}]}"),
      base::RawJSON(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u5","is_error":true},{"type":"tool_result","tool_use_id":"u5"}]})"),
  };
  const std::vector<base::RawJSON> updates = ExtractPlanUpdates(history);
  ASSERT_EQ(updates.size(), 2u);
  // The inputs come back as the same text that was stored.
  EXPECT_EQ(updates[0].str(), one);
  EXPECT_EQ(updates[1].str(), two);
  const planState state = FoldPlanState(updates);
  ASSERT_TRUE(state.Current);
  // Both updates have the same title and the first left its step open, so they are one plan.
  EXPECT_EQ(state.Current->Generation, 1);
  EXPECT_EQ(state.Current->Counts.Done, 1);
  EXPECT_TRUE(state.Archived.empty());
}

TEST_F(PlanToolsTest, FoldsAreBounded) {
  // Counting up to and including the bound makes 4097 sessions, one more than fits, so a single
  // fold is evicted, at the last step.
  for (std::size_t i = 0; i <= kPlanMaxFolds; ++i) {
    if (i == kPlanMaxFolds) (void)Call(NewPlanShowTool("s0"), "");  // s1 is now the least recently used
    (void)Call(NewPlanUpdateTool("s" + std::to_string(i)), R"({"steps":[{"text":"a","status":"todo"}]})");
  }
  EXPECT_EQ(planFoldCount(), kPlanMaxFolds);
  // A show call creates no fold, so these lookups evict nothing themselves.
  EXPECT_EQ(AsText(Call(NewPlanShowTool("s1"), "")), "No plan in this conversation yet.");
  for (std::string_view kept : {"s0", "s2"}) {
    EXPECT_NE(AsText(Call(NewPlanShowTool(std::string(kept)), "")), "No plan in this conversation yet.") << kept;
  }
}

// Threads of many sessions update and read plans at once while folds are evicted; each
// session's last update is what it reads back.
TEST_F(PlanToolsTest, ConcurrentSessionsKeepTheirOwnPlans) {
  constexpr int kThreads = 8;
  constexpr int kSessionsPerThread = 600;  // beyond the fold bound together
  std::vector<std::jthread> threads;
  // One slot per thread, so the threads can count without a lock.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < kSessionsPerThread; ++i) {
        // Every fiftieth round returns to the thread's session 0, which leaves 589 sessions per
        // thread and 4712 in all, above the 4096 that fit. No two threads share a session.
        const std::string session = "t" + std::to_string(t) + "-" + std::to_string(i % 50 == 0 ? 0 : i);
        const std::string title = "plan " + std::to_string(i);
        (void)Call(NewPlanUpdateTool(session), R"({"title":")" + title + R"(","steps":[{"text":"a","status":"doing"}]})");
        const std::string shown = AsText(Call(NewPlanShowTool(session), ""));
        // The line break ends the title, so that "plan 1" is not found in "plan 10".
        if (shown.find("# " + title + "\n") == std::string::npos) ++mismatches[t];
      }
    });
  }
  // Destroying a jthread joins it; the counts may be read only after that.
  threads.clear();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  EXPECT_LE(planFoldCount(), kPlanMaxFolds);
}

}  // namespace
}  // namespace molvek::tools
