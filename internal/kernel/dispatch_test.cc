#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "internal/kernel/headless.h"
#include "internal/kernel/kernel_test_util.h"
#include "internal/kernel/run_loop.h"
#include "internal/tools/approval_wait.h"

namespace molvek::kernel {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The text of each tool result of the first results message of the run.
std::vector<std::string> ResultTexts(const RunOutcome& o, int nth = 0) {
  for (const auto& m : o.RunMessages) {
    if (m.Role != "user" || !m.UserContent.IsBlocks) continue;
    if (nth-- > 0) continue;
    std::vector<std::string> out;
    for (const auto& b : m.UserContent.Blocks) out.push_back(b.Content.AsText());
    return out;
  }
  return {};
}

// The calls of the run's replies as "id input", and the ids their results answer.
std::vector<std::string> CallsAndAnswers(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    for (const auto& b : m.AssistantContent) out.push_back(b.ID + " " + b.Input.str());
    for (const auto& b : m.UserContent.Blocks) out.push_back("answers " + b.ToolUseID);
  }
  return out;
}

TEST(DispatchTest, ToolRunsWithItsEventsAndUpdatesFromAnotherThread) {
  Recorder rec;
  auto tool = std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = "work", .InputSchema = base::RawJSON(R"({"type":"object"})")},
      [](const base::Context& ctx, const tools::ToolCall&) -> tools::ExecuteResult {
        const tools::UpdateCallback* update = tools::UpdateCallbackFrom(ctx);
        std::thread worker([&] {
          for (int i = 0; i < 3; ++i) (*update)(tools::TextResult(base::Sprintf("step %d", i)));
        });
        worker.join();
        return tools::TextResult("finished");
      });
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Use({{"c1", "work", "  "}}), Say("ok")});
  RunParams p = BaseParams(model, rec);
  p.Tools = {tool};
  RunResult r = RunLoop(base::Background(), std::move(p));

  ASSERT_EQ(tool->Calls().size(), 1u);
  EXPECT_EQ(tool->Calls()[0].Input.str(), "{}");
  EXPECT_EQ(tool->Calls()[0].OwnerID, "req-1");
  EXPECT_EQ(rec.First("tool_start"), R"({"id":"c1","input":{},"name":"work"})");
  auto updates = rec.All("tool_update");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_THAT(updates[2], HasSubstr(R"("text":"step 2")"));
  EXPECT_THAT(rec.First("tool_end"), HasSubstr(R"("result":{"content":[{"type":"text","text":"finished"}])"));
  EXPECT_THAT(rec.Names(), ElementsAre("agent_start", "turn_start", "message_complete", "tool_start", "tool_update",
                                       "tool_update", "tool_update", "tool_end", "turn_end", "turn_start",
                                       "text_delta", "message_complete", "turn_end", "agent_end", "done"));
  EXPECT_THAT(ResultTexts(*r.Outcome), ElementsAre("finished"));
  EXPECT_EQ(r.Outcome->Turns, 2);
}

TEST(DispatchTest, BlockedAndFailedCallsBecomeResults) {
  Recorder rec;
  auto failing = std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = "fails"}, [](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult {
        return {tools::TextResult("half"), base::Error("disk gone")};
      });
  auto keeps = std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = "keeps"}, [](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult {
        return {tools::ProcessExitResult({{.Type = "text", .Text = "exit 2"}}, 2), base::Error("ignored")};
      });
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
      Use({{"a", "echo", "{}"}, {"b", "denied", "{}"}, {"c", "fails", "{}"}, {"d", "keeps", "{}"}, {"e", "nope", "{}"}}),
      Say("ok")});
  RunParams p = BaseParams(model, rec);
  p.Tools = {EchoTool(), EchoTool("denied"), failing, keeps};
  p.Hooks = {Hook(kHookPreToolUse, [](const base::Context&, const HookEventInput&) -> HookHandlerResult {
    return Block("<no>");
  }, " echo | other ")};
  p.Gates = {{CheckID::kRequestPolicy, [](const base::Context&, const tools::ToolSpec& spec, const tools::ToolCall&) {
                if (spec.Name == "denied") return GateAnswer::Refuse(" ", "");
                if (spec.Name == "nope") {
                  EXPECT_EQ(spec.SideEffect, "unknown");
                }
                return GateAnswer::Continue();
              }}};
  RunResult r = RunLoop(base::Background(), std::move(p));

  auto texts = ResultTexts(*r.Outcome);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0],
            R"({"code":"TOOL_POLICY_DENIED","kind":"tool_blocked","message":"\u003cno\u003e","reason":"\u003cno\u003e","source":"policy_deny"})");
  EXPECT_EQ(texts[1],
            R"({"code":"TOOL_BLOCKED","kind":"tool_blocked","message":"Tool execution was blocked","reason":null,"source":null})");
  EXPECT_EQ(texts[2], "disk gone");
  EXPECT_EQ(texts[3], "exit 2");
  EXPECT_EQ(texts[4], "Unsupported tool call: nope");
  auto blocked = rec.All("tool_blocked");
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0], R"({"id":"a","input":{},"name":"echo","reason":"<no>","source":"policy_deny"})");
  EXPECT_EQ(blocked[1], R"({"id":"b","input":{},"name":"denied","reason":" ","source":null})");
  for (const auto& m : r.Outcome->RunMessages) {
    if (m.Role == "user" && m.UserContent.IsBlocks) {
      for (const auto& b : m.UserContent.Blocks) EXPECT_TRUE(b.IsError) << b.ToolUseID;
    }
  }
  EXPECT_EQ(r.Outcome->EndReason, "completed");
}

// The built-in tool search is neither asked about nor approved outside strict headless runs; a
// tool that only takes its name is asked about like any other.
TEST(DispatchTest, ToolSearchSkipsPermissionAndApprovalUnlessStrictHeadless) {
  struct Case {
    bool strict;
    bool declared;  // the run's tool_search is a tool of its own by that name
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.declared ? "declared" : c.strict ? "strict" : "built-in");
    Recorder rec;
    auto deferred = std::make_shared<FuncTool>(
        tools::ToolSpec{.Name = "weather", .Description = "weather forecast", .Deferred = true},
        [](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult { return tools::TextResult("sunny"); });
    auto model = std::make_shared<FakeStreamer>(
        std::vector<Script>{Use({{"s1", "tool_search", R"({"query":"weather"})"}}), Say("ok")});
    RunParams p = BaseParams(model, rec);
    p.Tools = {c.declared ? EchoTool("tool_search") : deferred};
    p.Headless = c.strict;
    int asked = 0;
    p.Gates = {{CheckID::kRequestPolicy, [&](const base::Context&, const tools::ToolSpec&, const tools::ToolCall&) {
                  ++asked;
                  return GateAnswer::Continue();
                }}};
    int permission = 0;
    p.Hooks = {Hook(kHookPermissionRequest, [&](const base::Context&, const HookEventInput&) -> HookHandlerResult {
      ++permission;
      return HookEventOutput{};
    })};
    RunLoop(base::Background(), std::move(p));
    EXPECT_EQ(asked, c.strict || c.declared ? 1 : 0);
    EXPECT_EQ(permission, c.strict || c.declared ? 1 : 0);
  }
}

TEST(DispatchTest, DrainDuringApprovalSkipsTheRestAndReportsTheWait) {
  Recorder rec;
  base::Signal drain;
  auto model = std::make_shared<FakeStreamer>(
      std::vector<Script>{Use({{"a", "echo", "{}"}, {"b", "echo", "{}"}, {"c", "echo", "{}"}})});
  RunParams p = BaseParams(model, rec);
  p.Tools = {EchoTool()};
  p.Drain = drain;
  std::vector<bool> waits;
  p.OnApprovalWait = [&](bool w) { waits.push_back(w); };
  int n = 0;
  p.Gates = {{CheckID::kRequestPolicy, [&](const base::Context& ctx, const tools::ToolSpec&, const tools::ToolCall&) {
                if (++n == 2) {
                  drain.Close();
                  ctx.Done().Wait();  // the drain watcher cancels the approval
                  return GateAnswer::Refuse(ctx.Err()->Message(), "policy_deny");
                }
                return GateAnswer::Continue();
              }}};
  RunResult r = RunLoop(base::Background(), std::move(p));

  EXPECT_EQ(r.Outcome->EndReason, "drained_for_restart");
  EXPECT_TRUE(r.Outcome->WaitingApproval);
  EXPECT_THAT(waits, ElementsAre(true, false, true, false));
  auto texts = ResultTexts(*r.Outcome);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "{}");
  EXPECT_EQ(texts[1], "Skipped because application is restarting; resume after restart.");
  EXPECT_EQ(texts[2], texts[1]);
  EXPECT_EQ(rec.First("agent_end"), R"({"error":null,"reason":"drained_for_restart","waiting_approval":true})");
  EXPECT_EQ(rec.First("done"),
            R"({"end_reason":"drained_for_restart","session_id":"s1","waiting_approval":true})");
}

TEST(DispatchTest, HostFailureAbortsTheBatchAndFailsTheRun) {
  Recorder rec;
  auto host = std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = "host"}, [](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult {
        tools::ToolResult r = tools::ErrorResult("bridge down");
        r.HostFailure = true;
        r.TerminalError = "host bridge lost";
        return r;
      });
  auto model = std::make_shared<FakeStreamer>(
      std::vector<Script>{Use({{"a", "host", "{}"}, {"b", "echo", "{}"}, {"c", "echo", "{}"}, {"d", "echo", "{}"}})});
  RunParams p = BaseParams(model, rec);
  p.Tools = {host, EchoTool()};
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(r.Outcome->EndReason, "error");
  EXPECT_EQ(r.Err->Message(), "host bridge lost");
  auto texts = ResultTexts(*r.Outcome);
  EXPECT_THAT(texts, ElementsAre("bridge down", "Aborted due to previous tool failure in the batch sequence",
                                 "Aborted due to previous tool failure in the batch sequence",
                                 "Aborted due to previous tool failure in the batch sequence"));
  EXPECT_THAT(rec.Core(), ::testing::Contains("turn_end"));
  EXPECT_EQ(rec.Core().back(), "error");
}

TEST(DispatchTest, StrictHeadlessBatchStopKeepsReadOnlyCallsAfterAReadOnlyBlock) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
      Use({{"a", "read", "{}"}, {"b", "read", "{}"}, {"c", "read2", "{}"}, {"d", "write", "{}"}, {"e", "read", "{}"}})});
  RunParams p = BaseParams(model, rec);
  p.Tools = {EchoTool("read"), EchoTool("read2"), EchoTool("write", "write")};
  p.Headless = true;
  int n = 0;
  bool run_end = false;
  p.Hooks = {Hook(kHookPreToolUse, [&](const base::Context&, const HookEventInput&) -> HookHandlerResult {
               return ++n == 1 ? Block("nope") : HookEventOutput{};
             }),
             Hook(kHookRunEnd, [&](const base::Context&, const HookEventInput&) -> HookHandlerResult {
               run_end = true;
               return HookEventOutput{};
             })};
  RunResult r = RunLoop(base::Background(), std::move(p));

  EXPECT_EQ(r.Outcome->EndReason, "completed");
  EXPECT_FALSE(run_end);
  EXPECT_EQ(model->Calls(), 1);
  auto texts = ResultTexts(*r.Outcome);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_THAT(texts[0], HasSubstr(R"("reason":"blocked by hook","source":"policy_deny")"));
  EXPECT_EQ(texts[1], "{}");
  EXPECT_EQ(texts[2], "{}");
  EXPECT_EQ(texts[3], "Aborted due to previous tool failure in the batch sequence");
  EXPECT_EQ(texts[4], "Aborted due to previous tool failure in the batch sequence");
  EXPECT_EQ(rec.First("tool_blocked"), R"({"id":"a","input":{},"name":"read","reason":"blocked by hook","source":"policy_deny"})");
}

// A run drained or cancelled while a tool runs still answers every call of the batch once, in
// the run's own form; a history-backed run keeps its last state.
TEST(DispatchTest, EveryCallOfABatchEndedMidCallGetsOneResult) {
  const std::string skip = "Skipped because application is restarting; resume after restart.";
  const std::string interrupted = "tool interrupted due to app restart; inspect current state before retrying";
  struct Case {
    std::string name;
    bool headless, hosted, history, drain;
    std::string end;
    std::vector<std::string> texts;  // of the batch's results, in order
  } cases[] = {
      {"headless drained", true, false, false, true, "drained_for_restart",
       {interrupted, skip, std::string(kMalformedCallText)}},
      {"hosted cancelled", false, true, false, false, "aborted",
       {"stopped", "Tool execution cancelled", "Tool execution cancelled"}},
      {"hosted history cancelled", false, true, true, false, "aborted",
       {"stopped", "Tool execution cancelled", "Tool execution cancelled"}},
      {"history cancelled", false, false, true, false, "aborted", {}},
      {"cancelled", false, false, false, false, "aborted", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    AssistantMessage batch = ToolReply({{"a", "writer", R"({"k":1})"}, {"b", "echo", "{}"}});
    batch.Content.push_back({.Type = "malformed_tool_use", .ID = "m", .Name = "echo", .Arguments = "{x"});
    auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Script{.result = batch}, Say("never")});
    RunParams p = BaseParams(model, rec);
    base::Signal drain;
    base::CancelFunc cancel;
    p.BindCancel = [&](base::CancelFunc cf) { cancel = cf; };
    if (c.drain) p.Drain = drain;
    auto writer = std::make_shared<FuncTool>(
        tools::ToolSpec{.Name = "writer", .InputSchema = base::RawJSON(R"({"type":"object"})"), .SideEffect = "write"},
        [&](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult {
          if (c.drain) drain.Close();
          cancel();
          return tools::TextResult("stopped");
        });
    p.Tools = {writer, EchoTool()};
    p.HostedSemantics = c.hosted;
    if (c.headless) p.HeadlessLoop = HeadlessOptions{.Policy = {.Surface = "test"}};
    auto hist = std::make_shared<FakeHistory>();
    hist->refuse_cancelled = true;
    if (c.history) p.History = hist;
    RunResult r = RunLoop(base::Background(), std::move(p));

    ASSERT_TRUE(r.Outcome);
    EXPECT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(r.Outcome->EndReason, c.end);
    EXPECT_EQ(ResultTexts(*r.Outcome), c.texts);
    // The calls keep their ids and input however the batch ended.
    std::vector<std::string> calls = {R"(a {"k":1})", "b {}", "m "};
    if (!c.texts.empty()) calls.insert(calls.end(), {"answers a", "answers b", "answers m"});
    EXPECT_EQ(CallsAndAnswers(r.Outcome->RunMessages), calls);
    if (c.headless) {
      // Block form, and the interrupted write counted in the receipt.
      const auto& results = r.Outcome->RunMessages.back();
      ASSERT_EQ(results.UserContent.Blocks.size(), 3u);
      EXPECT_TRUE(results.UserContent.Blocks[0].Content.IsBlocks);
      EXPECT_THAT(*base::ToJSON(*r.Outcome->Receipt), HasSubstr(R"("write_receipts":{"attempted":1,"succeeded":0,"failed":1})"));
    }
    if (c.history) {
      ASSERT_FALSE(hist->flushes.empty());
      EXPECT_EQ(hist->flushes.back(), r.Outcome->Messages);
    }
  }
}

TEST(DispatchTest, UnknownToolsInHostedAndStrictRuns) {
  struct Case {
    bool hosted, strict, with_unknown;
    std::string want;
  } cases[] = {
      {true, false, false, "unsupported call: ghost"},
      {false, true, false, "unsupported call: ghost"},
      {false, true, true, "unsupported call: ghost"},  // declined by UnknownTool
      {false, false, true, "Unsupported tool call: ghost"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Use({{"g", "ghost", "{}"}}), Say("ok")});
    RunParams p = BaseParams(model, rec);
    p.HostedSemantics = c.hosted;
    p.Headless = c.strict;
    if (c.with_unknown) {
      p.UnknownTool = [](const base::Context&, const tools::ToolCall&) { return UnknownToolAnswer{}; };
    }
    RunResult r = RunLoop(base::Background(), std::move(p));
    EXPECT_THAT(ResultTexts(*r.Outcome), ElementsAre(c.want));
    EXPECT_EQ(rec.First("tool_start").empty(), c.strict || c.hosted) << c.want;
  }
}

// The run's own checks: at the approval, each at its entry in the table's order whatever the
// order they are given in (a refusal is blocked like a denial, the first refusal decides), at unknown calls before the handler (a refusal's result answers
// the call, in strict runs too); an ending check ends the run.
TEST(DispatchTest, TheRunsOwnChecksAtTheirPlaces) {
  struct Case {
    std::string name;
    bool strict;
    std::vector<std::string> want;
    std::string end = "completed";
  } cases[] = {
      {"plain", false,
       {R"({"code":"TOOL_POLICY_DENIED","kind":"tool_blocked","message":"first says no","reason":"first says no","source":"policy_deny"})",
        "{}", "the host has no ghost", "Unsupported tool call: spirit"}},
      {"strict", true, {}},
      {"ending", false, {}, "aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
        Use({{"a", "denied", "{}"}, {"b", "echo", "{}"}, {"g", "ghost", "{}"}, {"s", "spirit", "{}"}}), Say("ok")});
    RunParams p = BaseParams(model, rec);
    p.Tools = {EchoTool(), EchoTool("denied", "write")};
    p.Headless = c.strict;
    std::vector<std::string> asked;
    auto check = [&](std::string who, std::string refuses) {
      return [&asked, who, refuses, ending = c.name == "ending"](const base::Context&, const tools::ToolSpec& spec,
                                                                 const tools::ToolCall& call) {
        EXPECT_EQ(spec.Name, call.Name);
        asked.push_back(who + ":" + call.Name);
        if (call.Name != refuses) return GateAnswer::Continue();
        if (ending) return GateAnswer{.What = GateAnswer::Kind::kEnd};
        if (who == "host") return GateAnswer::RefuseWith(tools::ErrorResult("the host has no ghost"));
        return GateAnswer::Refuse(who + " says no", "policy_deny");
      };
    };
    p.Gates = {{CheckID::kRequestPolicy, check("approve", "")},
               {CheckID::kChannelSession, check("first", "denied")},
               {CheckID::kHostUnknown, check("host", "ghost")},
               {CheckID::kBot, check("second", "denied")}};
    RunResult r = RunLoop(base::Background(), std::move(p));
    EXPECT_EQ(r.Outcome->EndReason, c.end);
    if (c.name == "ending") {
      EXPECT_THAT(asked, ElementsAre("first:denied"));
      continue;
    }
    auto texts = ResultTexts(*r.Outcome);
    if (!c.strict) {
      EXPECT_EQ(texts, c.want);
      EXPECT_THAT(asked, ElementsAre("first:denied", "first:echo", "second:echo", "approve:echo", "first:ghost",
                                     "second:ghost", "approve:ghost", "host:ghost", "first:spirit", "second:spirit",
                                     "approve:spirit", "host:spirit"));
    } else {
      // Strict: the refusal stops the batch, as a denial does.
      ASSERT_EQ(texts.size(), 4u);
      EXPECT_THAT(texts[0], ::testing::HasSubstr("blocked by hook"));
      EXPECT_THAT(asked, ElementsAre("first:denied"));
    }
  }
}

// A refusal reads the same at either place: its text is the denial's reason at the approval
// and the call's answer for an unknown call.
TEST(DispatchTest, ARefusalReadsTheSameAtEitherPlace) {
  struct Case {
    std::string name;
    CheckID row;
    bool with_result;
    std::string call;
    std::string want;
  } cases[] = {
      {"reason at the approval", CheckID::kRequestPolicy, false, "echo",
       R"({"code":"TOOL_POLICY_DENIED","kind":"tool_blocked","message":"not today","reason":"not today","source":"policy_deny"})"},
      {"result at the approval", CheckID::kRequestPolicy, true, "echo",
       R"({"code":"TOOL_BLOCKED","kind":"tool_blocked","message":"not today","reason":"not today","source":"host"})"},
      {"reason for an unknown call", CheckID::kHostUnknown, false, "ghost", "not today"},
      {"result for an unknown call", CheckID::kHostUnknown, true, "ghost", "not today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Use({{"a", c.call, "{}"}}), Say("ok")});
    RunParams p = BaseParams(model, rec);
    p.Tools = {EchoTool()};
    p.Gates = {{c.row, [&](const base::Context&, const tools::ToolSpec&, const tools::ToolCall&) {
                  return c.with_result ? GateAnswer::RefuseWith(tools::ErrorResult("not today"), "host")
                                       : GateAnswer::Refuse("not today", "policy_deny");
                }}};
    RunResult r = RunLoop(base::Background(), std::move(p));
    auto texts = ResultTexts(*r.Outcome);
    EXPECT_THAT(texts, ElementsAre(c.want));
  }
}

// A run that holds every gate there is still lets a call through: the chain has room for all.
TEST(DispatchTest, ARunWithEveryGateRunsItsCalls) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Use({{"a", "echo", "{}"}}), Say("ok")});
  RunParams p = BaseParams(model, rec);
  p.Tools = {EchoTool()};
  p.Headless = true;
  p.HostedSemantics = true;
  p.HeadlessLoop = HeadlessOptions{.Policy = {.Surface = "test"}};
  p.Hooks = {Hook(kHookPreToolUse, [](const base::Context&, const HookEventInput&) -> HookHandlerResult {
    return HookEventOutput{};
  })};
  int approvals = 0;
  p.Gates = {{CheckID::kRequestPolicy, [&](const base::Context&, const tools::ToolSpec&, const tools::ToolCall&) {
                ++approvals;
                return GateAnswer::Continue();
              }}};
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(approvals, 1);
  EXPECT_FALSE(rec.First("tool_end").empty());
  EXPECT_EQ(rec.First("tool_blocked"), "");
}

// A pair of neighbouring entries of the table of a call's checks that can both refuse one call,
// and what the earlier one answers: `want` in the result of the reply's last call, or, when
// empty, an ending of the run at that call, with none of the batch answered.
struct PairRow {
  std::string pair;  // "earlier / later"
  AssistantMessage reply;
  std::function<void(RunParams&)> setup;
  std::string want;
};

GateFunc SaysNo(std::string who) {
  return [who](const base::Context&, const tools::ToolSpec&, const tools::ToolCall&) {
    return GateAnswer::Refuse(who + " says no", "policy_deny");
  };
}

HookSpec Blocks(std::string_view phase, std::string reason, std::function<void()> also = {}) {
  return Hook(phase, [reason, also](const base::Context&, const HookEventInput&) -> HookHandlerResult {
    if (also) also();
    return Block(reason);
  });
}

// The reply with its i-th call's arguments no JSON; the last call's when i is past the end.
AssistantMessage Malformed(AssistantMessage m, std::size_t i = SIZE_MAX) {
  ContentBlock& b = i < m.Content.size() ? m.Content[i] : m.Content.back();
  b.Type = "malformed_tool_use";
  b.Arguments = "{oops";
  return m;
}

// A run keeping a budget of calls, of at most `hard` when set; strict when `strict`.
void HeadlessBudget(RunParams& p, std::optional<std::uint64_t> hard, bool strict = false) {
  HeadlessOptions o{.Policy = {.Surface = "test"}};
  o.Policy.ToolCalls.Hard = hard;
  p.HeadlessLoop = o;
  p.Headless = strict;
}

// The kernel's own entries before the approval.
std::vector<PairRow> KernelPairs() {
  const std::string twice = R"({"a":1,"a":2})";
  return {
      // A PreToolUse hook refuses the first call and ends the run's context on the way.
      {"run state / headless malformed call", Malformed(ToolReply({{"a", "echo", "{}"}, {"b", "echo", "{}"}})),
       [](RunParams& p) {
         HeadlessBudget(p, std::nullopt);
         auto cancel = std::make_shared<base::CancelFunc>();
         p.BindCancel = [cancel](base::CancelFunc cf) { *cancel = std::move(cf); };
         p.Hooks = {Blocks(kHookPreToolUse, "no", [cancel] { (*cancel)(); })};
       },
       ""},
      {"headless malformed call / batch stop", Malformed(ToolReply({{"a", "write", "{}"}, {"b", "write", "{}"}})),
       [](RunParams& p) {
         HeadlessBudget(p, std::nullopt, true);
         p.Hooks = {Blocks(kHookPreToolUse, "no")};
       },
       std::string(kMalformedCallText)},
      {"batch stop / malformed arguments", Malformed(ToolReply({{"a", "write", "{}"}, {"b", "write", "{}"}})),
       [](RunParams& p) {
         p.Headless = true;
         p.Hooks = {Blocks(kHookPreToolUse, "no")};
       },
       "Aborted due to previous tool failure in the batch sequence"},
      // Not neighbours, and a malformed call never meets the hard budget: the headless policy
      // answers it first, so it leaves the budget's one call to the next.
      {"headless malformed call / hard budget",
       Malformed(ToolReply({{"a", "echo", "{}"}, {"b", "echo", R"({"n":2})"}}), 0),
       [](RunParams& p) { HeadlessBudget(p, 1); }, R"({"n":2})"},
      {"hard budget / input keys", ToolReply({{"a", "echo", "{}"}, {"b", "echo", twice}}),
       [](RunParams& p) { HeadlessBudget(p, 1); }, std::string(kHardBudgetRefusal)},
      {"input keys / PreToolUse hook", ToolReply({{"a", "echo", twice}}),
       [](RunParams& p) { p.Hooks = {Blocks(kHookPreToolUse, "pre")}; }, "is given more than once"},
      {"PreToolUse hook / PermissionRequest hook", ToolReply({{"a", "echo", "{}"}}),
       [](RunParams& p) { p.Hooks = {Blocks(kHookPermissionRequest, "permission"), Blocks(kHookPreToolUse, "pre")}; },
       R"("reason":"pre")"},
  };
}

// From the last of the kernel's hooks through the run's own checks at the approval and for a
// call of a name without a tool.
std::vector<PairRow> LinkedPairs() {
  return {
      {"PermissionRequest hook / channel session", ToolReply({{"a", "echo", "{}"}}),
       [](RunParams& p) {
         p.Hooks = {Blocks(kHookPermissionRequest, "permission")};
         p.Gates = {{CheckID::kChannelSession, SaysNo("channel")}};
       },
       R"("reason":"permission")"},
      {"channel session / bot", ToolReply({{"a", "echo", "{}"}}),
       [](RunParams& p) { p.Gates = {{CheckID::kBot, SaysNo("bot")}, {CheckID::kChannelSession, SaysNo("channel")}}; },
       "channel says no"},
      {"bot / request policy", ToolReply({{"a", "echo", "{}"}}),
       [](RunParams& p) { p.Gates = {{CheckID::kRequestPolicy, SaysNo("policy")}, {CheckID::kBot, SaysNo("bot")}}; },
       "bot says no"},
      {"request policy / unsupported call", ToolReply({{"a", "ghost", "{}"}}),
       [](RunParams& p) {
         p.HostedSemantics = true;
         p.Gates = {{CheckID::kRequestPolicy, SaysNo("policy")}};
       },
       "policy says no"},
      {"host gate / disabled tools", ToolReply({{"a", "ghost", "{}"}}),
       [](RunParams& p) {
         p.Gates = {{CheckID::kDisabledTools, SaysNo("disabled")}, {CheckID::kHostUnknown, SaysNo("host")}};
       },
       "host says no"},
      {"disabled tools / bot workspace", ToolReply({{"a", "ghost", "{}"}}),
       [](RunParams& p) {
         p.Gates = {{CheckID::kBotWorkspace, SaysNo("workspace")}, {CheckID::kDisabledTools, SaysNo("disabled")}};
       },
       "disabled says no"},
      {"bot workspace / starting servers", ToolReply({{"a", "ghost", "{}"}}),
       [](RunParams& p) {
         p.Gates = {{CheckID::kStartingServers, SaysNo("starting")}, {CheckID::kBotWorkspace, SaysNo("workspace")}};
       },
       "workspace says no"},
  };
}

// For each two neighbouring entries of the table of a call's checks that can both refuse one
// call, the earlier one answers it: the last call of the batch meets both, and its one result is
// the earlier one's. Swapping the two in the table gives the call the later one's answer.
TEST(DispatchTest, OfTwoNeighbouringChecksThatRefuseACallTheEarlierAnswers) {
  std::vector<PairRow> rows = KernelPairs();
  for (PairRow& row : LinkedPairs()) rows.push_back(std::move(row));
  for (const PairRow& row : rows) {
    SCOPED_TRACE(row.pair);
    Recorder rec;
    auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Script{.result = row.reply}, Say("ok")});
    RunParams p = BaseParams(model, rec);
    p.Tools = {EchoTool(), EchoTool("write", "write")};
    row.setup(p);
    RunResult r = RunLoop(base::Background(), std::move(p));
    ASSERT_TRUE(r.Outcome);
    if (row.want.empty()) {
      EXPECT_EQ(r.Outcome->EndReason, kEndAborted);
      EXPECT_THAT(ResultTexts(*r.Outcome), ::testing::IsEmpty());
      continue;
    }
    // Each call has one result; the last call's is the earlier check's.
    std::map<std::string, std::vector<std::string>> by_call;
    for (const provider::Message& m : r.Outcome->RunMessages) {
      if (m.Role != "user" || !m.UserContent.IsBlocks) continue;
      for (const auto& b : m.UserContent.Blocks) by_call[b.ToolUseID].push_back(b.Content.AsText());
      break;
    }
    for (const auto& b : row.reply.Content) EXPECT_EQ(by_call[b.ID].size(), 1u) << b.ID;
    EXPECT_THAT(by_call[row.reply.Content.back().ID], ElementsAre(HasSubstr(row.want)));
  }
}

// A kernel entry of the table of a call's checks, a run that holds it, a batch with a call of
// the built-in tool search and one of a name without a tool (and more where the entry needs
// them), and what each call of the batch is answered: the entry's refusal where its `calls`
// column names the call, the next check's answer or the tool's result where it does not.
struct CallsRow {
  CheckID row;
  AssistantMessage reply;
  std::function<void(RunParams&)> setup;
  std::vector<std::string> want;  // a part of each call's result, in the batch's order
};

std::vector<CallsRow> KernelCallsRows() {
  const Call search{"s", "tool_search", R"({"query":"weather"})"};
  const Call ghost{"g", "ghost", "{}"};
  const std::string skip = "Skipped because application is restarting", malformed(kMalformedCallText),
                    budget(kHardBudgetRefusal);
  const std::string aborted = "Aborted due to previous tool failure in the batch sequence";
  return {
      // A hook refuses the first call and drains the run on the way: no tool runs before the
      // next call, and each later call meets the run state.
      {CheckID::kRunState, ToolReply({{"e", "echo", "{}"}, search, ghost}),
       [](RunParams& p) {
         base::Signal drain;
         p.Drain = drain;
         auto first = std::make_shared<bool>(true);
         p.Hooks = {Hook(kHookPreToolUse, [drain, first](const base::Context&, const HookEventInput&) mutable -> HookHandlerResult {
           if (!std::exchange(*first, false)) return HookEventOutput{};
           drain.Close();
           return Block("no");
         })};
       },
       {R"("reason":"no")", skip, skip}},
      {CheckID::kHeadlessMalformed, Malformed(Malformed(ToolReply({search, ghost}), 0), 1),
       [](RunParams& p) { HeadlessBudget(p, std::nullopt); }, {malformed, malformed}},
      {CheckID::kBatchStop, ToolReply({{"w", "write", "{}"}, search, ghost}),
       [](RunParams& p) {
         p.Headless = true;
         auto first = std::make_shared<bool>(true);
         p.Hooks = {Hook(kHookPreToolUse, [first](const base::Context&, const HookEventInput&) -> HookHandlerResult {
           return std::exchange(*first, false) ? Block("no") : HookEventOutput{};
         })};
       },
       {"blocked by hook", aborted, aborted}},
      {CheckID::kMalformed, Malformed(Malformed(ToolReply({search, ghost}), 0), 1), [](RunParams&) {},
       {R"(Tool call "tool_search" contained invalid JSON)", R"(Tool call "ghost" contained invalid JSON)"}},
      // The budget's one call goes to the first.
      {CheckID::kHardBudget, ToolReply({{"e", "echo", "{}"}, search, ghost}), [](RunParams& p) { HeadlessBudget(p, 1); },
       {"{}", budget, budget}},
      {CheckID::kInputKeys, ToolReply({{"s", "tool_search", R"({"query":"weather","query":"rain"})"}, {"g", "ghost", R"({"a":1,"a":2})"}}),
       [](RunParams&) {}, {"is given more than once", "is given more than once"}},
      {CheckID::kPreToolHook, ToolReply({search, ghost}), [](RunParams& p) { p.Hooks = {Blocks(kHookPreToolUse, "pre")}; },
       {R"("reason":"pre")", R"("reason":"pre")"}},
      // Not the tool search outside strict runs; a listed tool it is asked about, and a call
      // of a name without a tool.
      {CheckID::kPermissionHook, ToolReply({search, ghost, {"e", "echo", "{}"}}),
       [](RunParams& p) { p.Hooks = {Blocks(kHookPermissionRequest, "permission")}; },
       {"weather", R"("reason":"permission")", R"("reason":"permission")"}},
      {CheckID::kUnsupportedCall, ToolReply({search, ghost}), [](RunParams& p) { p.HostedSemantics = true; },
       {"weather", "unsupported call: ghost"}},
  };
}

// Each kernel entry meets the calls its `calls` column names, and only those: changing the
// column of any entry changes what one of its row's calls is answered.
TEST(DispatchTest, EachKernelCheckMeetsTheCallsItsRowNames) {
  const std::vector<CallsRow> rows = KernelCallsRows();
  for (const CallCheck& e : kCallChecks) {
    if (!e.code.kernel) continue;
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const CallsRow& r) { return r.row == e.id; }), 1) << e.name;
  }
  for (const CallsRow& row : rows) {
    SCOPED_TRACE(CallCheckOf(row.row).name);
    Recorder rec;
    auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Script{.result = row.reply}, Say("ok")});
    RunParams p = BaseParams(model, rec);
    auto weather = std::make_shared<FuncTool>(
        tools::ToolSpec{.Name = "weather", .Description = "weather forecast", .Deferred = true},
        [](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult { return tools::TextResult("sunny"); });
    p.Tools = {EchoTool(), EchoTool("write", "write"), weather};
    row.setup(p);
    RunResult r = RunLoop(base::Background(), std::move(p));
    ASSERT_TRUE(r.Outcome);
    std::vector<std::string> texts = ResultTexts(*r.Outcome);
    ASSERT_EQ(texts.size(), row.want.size()) << ::testing::PrintToString(texts);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_THAT(texts[i], HasSubstr(row.want[i])) << i;
  }
}

// The arguments are repeated to the model, a long call's first 4 KiB of them: seven calls of 4 MiB
// once took the turn twice their size.
TEST(DispatchTest, MalformedArgumentsOfAPlainRun) {
  const std::string big = "{" + std::string(std::size_t{4} << 20, 'x');
  struct Row {
    std::string arguments, want;
  } rows[] = {
      {"{oops", R"(Tool call "echo" contained invalid JSON arguments: {oops)"},
      {big, R"(Tool call "echo" contained invalid JSON arguments: )" + big.substr(0, 4096) +
                "... (cut at 4096 of its 4194305 bytes)"},
  };
  for (const Row& row : rows) {
    Recorder rec;
    provider::AssistantMessage reply;
    reply.Content.push_back({.Type = "malformed_tool_use", .ID = "m1", .Name = "echo", .Arguments = row.arguments});
    auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Script{.result = reply}, Say("ok")});
    RunParams p = BaseParams(model, rec);
    p.Tools = {EchoTool()};
    RunResult r = RunLoop(base::Background(), std::move(p));
    EXPECT_THAT(ResultTexts(*r.Outcome), ElementsAre(row.want));
  }
}

TEST(DispatchTest, DeferredToolBecomesVisibleAfterASearch) {
  Recorder rec;
  auto weather = std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = "weather_lookup", .Description = "weather forecast for a city",
                      .InputSchema = base::RawJSON(R"({"type":"object"})"), .Deferred = true},
      [](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult { return tools::TextResult("sunny"); });
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
      Use({{"s1", "tool_search", R"({"query":"weather forecast"})"}}), Use({{"w1", "weather_lookup", "{}"}}), Say("ok")});
  RunParams p = BaseParams(model, rec);
  auto echo = std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = "echo", .PromptSnippet = "repeat things", .PromptGuidelines = {"only when asked"}},
      [](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult { return tools::TextResult(""); });
  p.Tools = {echo, weather};
  p.SystemPrompt = "base";
  RunResult r = RunLoop(base::Background(), std::move(p));

  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].SystemPrompt, "base\n\n# Tool guidelines\n- echo: repeat things\n  - only when asked");
  auto names = [](const provider::StreamRequest& req) {
    std::vector<std::string> out;
    for (const auto& t : req.Tools) out.push_back(t.Name);
    return out;
  };
  EXPECT_THAT(names(reqs[0]), ElementsAre("echo", "tool_search"));
  EXPECT_THAT(names(reqs[1]), ElementsAre("echo", "tool_search", "weather_lookup"));
  EXPECT_EQ(ResultTexts(*r.Outcome, 1), std::vector<std::string>{"sunny"});
}

}  // namespace
}  // namespace molvek::kernel
