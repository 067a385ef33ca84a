#include "internal/kernel/history_run.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "internal/base/json_record.h"

namespace molvek::kernel {
namespace {

using provider::AssistantMessage;
using provider::ContentBlock;
using provider::Message;

class FakeHistory : public History {
 public:
  base::Status Compact(const base::Context&, std::string_view summary, int count) override {
    compacts.emplace_back(std::string(summary), count);
    return base::OkStatus();
  }
  base::Status Flush(const base::Context&, const std::vector<Message>& messages) override {
    flushes.push_back(messages);
    if (fail_flush && fail_flush(messages)) return base::Unexpected("disk full");
    return base::OkStatus();
  }
  std::vector<std::string> IDs() override { return ids; }
  base::Result<std::vector<Message>> Project(const base::Context&, const std::vector<Message>& messages) override {
    std::vector<Message> out = messages;
    for (int i = 0; i < extra_projected; ++i) out.push_back(provider::NewUserTextMessage("stored " + std::to_string(i)));
    return out;
  }
  base::Status Validate(const base::Context&) override {
    ++validates;
    return base::OkStatus();
  }

  std::vector<std::pair<std::string, int>> compacts;
  std::vector<std::vector<Message>> flushes;
  std::function<bool(const std::vector<Message>&)> fail_flush;
  std::vector<std::string> ids;
  int extra_projected = 0;
  int validates = 0;
};

class FakeHistoryContext : public HistoryContext {
 public:
  void AfterCompaction(int compacted, int kept, int before) override { after.push_back({compacted, kept, before}); }
  base::Result<std::vector<Message>> PrepareRequest(const base::Context&, const std::vector<Message>& messages, int count,
                                                    const std::vector<std::string>& ids_in) override {
    run_counts.push_back(count);
    ids.push_back(ids_in);
    return messages;
  }
  std::vector<Message> ProjectHistory(const std::vector<Message>& messages) override { return messages; }
  base::Result<bool> Refresh(const base::Context&, int) override { return false; }

  std::vector<std::array<int, 3>> after;
  std::vector<int> run_counts;
  std::vector<std::vector<std::string>> ids;
};

class FakeCompactor : public Compactor {
 public:
  bool ShouldCompact(const std::vector<Message>&, const std::optional<provider::TokenUsage>&) override {
    return std::exchange(fire_next, false);
  }
  base::Result<CompactionResult> Compact(const base::Context&, const std::vector<Message>& messages, std::string_view,
                                         std::string_view reason, const std::optional<CompactionData>&) override {
    seen.push_back(messages);
    if (fail) return base::Unexpected("COMPACTION_SUMMARY_INCOMPLETE");
    CompactionResult r{.Reason = std::string(reason), .Summary = summary};
    r.CompactedCount = std::min<int>(count, static_cast<int>(messages.size()));
    r.Recent.assign(messages.begin() + r.CompactedCount, messages.end());
    return r;
  }
  bool fire_next = false;
  bool fail = false;
  int count = 0;
  std::string summary = "## Goal\nsummary";
  std::vector<std::vector<Message>> seen;
};

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;
  EmitFunc sink() {
    return [this](std::string_view name, const EventValue& v) {
      std::lock_guard lock(mu);
      list.emplace_back(std::string(name), *base::ToJSON(v));
    };
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [n, _] : list) out.push_back(n);
    return out;
  }
  std::string of(std::string_view name) {
    for (auto& [n, v] : list)
      if (n == name) return v;
    return "<none>";
  }
};

AssistantMessage reply(std::vector<ContentBlock> blocks, std::string stop) {
  return AssistantMessage{.Content = std::move(blocks), .StopReason = std::move(stop)};
}
ContentBlock text(std::string t) { return ContentBlock{.Type = "text", .Text = std::move(t)}; }

// Scripted model: one reply (or error) per call; records every request.
struct Script {
  std::deque<base::Result<AssistantMessage>> replies;
  std::vector<provider::StreamRequest> requests;
  std::shared_ptr<provider::Streamer> streamer() {
    return std::make_shared<provider::StreamerFunc>(
        [this](const base::Context&, const provider::StreamRequest& req,
               const provider::StreamEventFunc&) -> base::Result<AssistantMessage> {
          requests.push_back(req);
          if (replies.empty()) return base::Unexpected("script exhausted");
          auto r = std::move(replies.front());
          replies.pop_front();
          return r;
        });
  }
};

// The turn loop as it drives a history-backed run, reduced to what these tests exercise:
// replies without tools end the run, tool calls are answered "ok".
RunResult drive(const base::Context& ctx, RunParams p, std::optional<std::uint64_t> budget) {
  historyRun hr(p, budget);
  HistoryEventHold hold(p.Emit);
  const EmitFunc emit = hold.Emit();
  hr.start(p.Hooks, "sess-1", p.Provider.Model);
  std::vector<Message> msgs = p.Messages;
  auto finish = [&](std::string reason, std::optional<base::Error> err) {
    RunOutcome out{.SessionID = "sess-1", .EndReason = reason, .Messages = msgs};
    if (err) {
      out.ErrorMessage = err->Message();
      emit("agent_end", EventValue::Object({{"error", EventValue::String(err->Message())},
                                            {"reason", EventValue::String("error")}}));
      emit("error", EventValue::Object({{"message", EventValue::String(err->Message())},
                                        {"session_id", EventValue::String("sess-1")}}));
    } else {
      emit("agent_end", EventValue::Object({{"reason", EventValue::String(reason)}}));
      emit("done", EventValue::Object({{"reason", EventValue::String(reason)}}));
    }
    return FinishHistoryRun(ctx, hr, hold, RunResult{.Outcome = std::move(out), .Err = std::move(err)});
  };
  emit("agent_start", EventValue::Null());
  for (int turn = 1; turn <= 10; ++turn) {
    if (auto st = hr.beforeTurn(ctx, msgs, p.SystemPrompt, emit); !st) return finish("error", st.error());
    emit("turn_start", EventValue::Int(turn));
    auto r = hr.sample(ctx, msgs, p.SystemPrompt, {}, p.Provider, *p.Streamer, [](const provider::StreamEvent&) {},
                       emit);
    if (!r) return finish("error", r.error());
    if (r->StopReason == provider::kStopMaxTokens) {
      const outputLimitStep step = hr.planOutputLimit(msgs, *r);
      if (step == outputLimitStep::outputLimitContinue) {
        emit("turn_end", EventValue::Int(turn));
        continue;
      }
      if (step == outputLimitStep::outputLimitFail) {
        if (auto kept = hr.retainedOutput(msgs)) {
          emit("message_complete", EventValue::Of(*kept));
          hr.setRetainedEmitted();
        }
        emit("turn_end", EventValue::Int(turn));
        return finish("error", incompleteOutputError());
      }
    } else if (hr.continuing()) {
      hr.foldContinuation(msgs, *r);
    }
    emit("message_complete", EventValue::Of(*r));
    msgs.push_back(Message{.Role = "assistant", .AssistantContent = r->Content, .StopReason = r->StopReason});
    if (auto st = hr.afterAssistant(ctx, msgs, r->Usage); !st) return finish("error", st.error());
    emit("turn_end", EventValue::Int(turn));
    std::vector<provider::UserContentBlock> results;
    for (const auto& b : r->Content) {
      if (b.Type != "tool_use") continue;
      provider::UserContentBlock res{.Type = "tool_result", .ToolUseID = b.ID};
      res.Content.Text = "ok";
      results.push_back(res);
    }
    if (results.empty()) return finish("completed", std::nullopt);
    msgs.push_back(Message{.Role = "user", .UserContent = {.IsBlocks = true, .Blocks = results}});
  }
  return finish("max_turns", std::nullopt);
}

struct Fixture {
  std::shared_ptr<FakeHistory> hist = std::make_shared<FakeHistory>();
  std::shared_ptr<FakeCompactor> comp = std::make_shared<FakeCompactor>();
  Script script;
  Events events;
  RunParams params() {
    RunParams p;
    p.SystemPrompt = "SYS";
    p.Provider.Model = "m";
    p.Messages = {provider::NewUserTextMessage("first"), Message{.Role = "assistant", .AssistantContent = {text("a1")}},
                  provider::NewUserTextMessage("second")};
    p.Streamer = script.streamer();
    p.Emit = events.sink();
    p.History = hist;
    p.Compaction = RunCompaction{.Compactor = comp};
    p.ModelMaxOutputTokens = 1234;
    return p;
  }
};

TEST(HistoryRunTest, ThresholdCompactionPutsTheSummaryInFront) {
  Fixture f;
  f.script.replies.push_back(reply({text("reading"), {.Type = "tool_use", .ID = "c1", .Name = "read",
                                                       .Input = base::RawJSON("{}")}},
                                   "tool_use"));
  f.script.replies.push_back(reply({text("done")}, "end_turn"));
  f.comp->fire_next = true;  // the first reply crosses the threshold
  f.comp->count = 2;
  RunParams p = f.params();
  p.Compaction->RecoveryHint = "re-read parser.py";
  RunResult r = drive(base::Background(), std::move(p), std::nullopt);
  ASSERT_TRUE(r.Outcome);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Outcome->EndReason, "completed");

  ASSERT_EQ(f.hist->compacts.size(), 1u);
  EXPECT_EQ(f.hist->compacts[0], (std::pair<std::string, int>{"## Goal\nsummary", 2}));
  EXPECT_EQ(f.events.of("compaction"),
            R"({"compacted_message_count":2,"reason":"threshold","recent_message_count":3,"summary":"## Goal\nsummary"})");
  ASSERT_EQ(f.script.requests.size(), 2u);
  EXPECT_EQ(f.script.requests[0].Config.MaxTokens, 1234);
  const auto& second = f.script.requests[1].Messages;
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].UserContent.Text,
            "<compaction-summary>\nThis is a compacted summary of the earlier conversation. It is not a new user "
            "request. It only restores historical context.\n\n## Goal\nsummary\n</compaction-summary>\n\n"
            "<recovery_hint>\nre-read parser.py\n</recovery_hint>");
  EXPECT_EQ(second[1].UserContent.Text, "second");
  // The final flush holds the compacted conversation.
  EXPECT_EQ(f.hist->flushes.back(), r.Outcome->Messages);
  EXPECT_EQ(r.Outcome->Messages.size(), 4u);
  EXPECT_EQ(f.events.names().back(), "done");
}

TEST(HistoryRunTest, ContinuesAReplyCutByMaxTokens) {
  Fixture f;
  f.script.replies.push_back(reply({text("Hello, wo")}, "max_tokens"));
  f.script.replies.push_back(reply({text("rld<invoke name=\"x\">")}, "max_tokens"));
  f.script.replies.push_back(reply({text("rld!")}, "end_turn"));
  RunResult r = drive(base::Background(), f.params(), std::nullopt);
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  ASSERT_EQ(f.script.requests.size(), 3u);
  const auto& req2 = f.script.requests[1].Messages;
  EXPECT_EQ(req2[req2.size() - 2].AssistantContent[0].Text, "Hello, wo");
  EXPECT_EQ(req2.back().UserContent.Text, "<runtime_continuation>\n" + std::string(kPlainContinuationText) +
                                              "\n</runtime_continuation>");
  // The second cut ended inside a tool-call tag: that text was dropped and the next request
  // asks for smaller tool calls.
  EXPECT_EQ(f.script.requests[2].Messages.back().UserContent.Text,
            "<runtime_tool_continuation>\n" + std::string(kToolContinuationText) + "\n</runtime_tool_continuation>");
  const Message& last = r.Outcome->Messages.back();
  ASSERT_EQ(last.AssistantContent.size(), 1u);
  EXPECT_EQ(last.AssistantContent[0].Text, "Hello, world!");
  EXPECT_EQ(r.Outcome->Messages.size(), 4u);
  // No flush while the segment was pending: turn 1 start, after the folded reply, final.
  EXPECT_EQ(f.hist->flushes.size(), 3u);
}

TEST(HistoryRunTest, FourthCutFailsAndReportsTheJoinedText) {
  Fixture f;
  for (const char* t : {"a", "b", "c", "d"}) f.script.replies.push_back(reply({text(t)}, "max_tokens"));
  RunResult r = drive(base::Background(), f.params(), std::nullopt);
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->EndReason, "error");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "Provider returned an incomplete response (finish_reason=max_tokens; max_attempts=3)");
  int completes = 0;
  for (auto& [n, v] : f.events.list) {
    if (n != "message_complete") continue;
    ++completes;
    EXPECT_EQ(v, R"({"content":[{"type":"text","text":"abcd"}],"stop_reason":"max_tokens"})");
  }
  EXPECT_EQ(completes, 1);
  EXPECT_EQ(f.hist->flushes.back().back().AssistantContent[0].Text, "abcd");
}

TEST(HistoryRunTest, FailedFinalFlushRewritesTheHeldEvents) {
  Fixture f;
  f.script.replies.push_back(reply({text("fine")}, "end_turn"));
  f.hist->fail_flush = [n = 0](const std::vector<Message>&) mutable { return ++n == 3; };  // the final one
  RunResult r = drive(base::Background(), f.params(), std::nullopt);
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->EndReason, "error");
  EXPECT_EQ(r.Outcome->ErrorMessage, "disk full");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "disk full");
  const auto names = f.events.names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "agent_end");
  EXPECT_EQ(names.back(), "error");
  EXPECT_EQ(f.events.list[names.size() - 2].second, R"({"error":"disk full","reason":"error"})");
  EXPECT_EQ(f.events.list.back().second, R"({"message":"disk full","session_id":"sess-1"})");
}

TEST(HistoryRunTest, OverflowCompactsOnceAndRetries) {
  Fixture f;
  f.script.replies.push_back(base::Unexpected("prompt is too long: 300000 tokens > 200000 maximum"));
  f.script.replies.push_back(reply({text("short now")}, "end_turn"));
  f.comp->count = 2;
  RunParams p = f.params();
  p.Messages[0] = provider::NewUserTextMessage(std::string(2000, 'x'));
  RunResult r = drive(base::Background(), std::move(p), std::nullopt);
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  ASSERT_EQ(f.script.requests.size(), 2u);
  EXPECT_EQ(f.hist->compacts.size(), 1u);
  EXPECT_EQ(f.script.requests[1].Messages.size(), 2u);  // the summary and "second"

  // When the summary makes the request no smaller, it is not retried.
  Fixture same;
  same.script.replies.push_back(base::Unexpected("prompt is too long"));
  same.comp->count = 1;
  RunResult r1 = drive(base::Background(), same.params(), std::nullopt);
  ASSERT_TRUE(r1.Err);
  EXPECT_EQ(r1.Err->Message(), "prompt is too long");
  EXPECT_EQ(same.script.requests.size(), 1u);
  EXPECT_EQ(same.hist->compacts.size(), 1u);

  // Every request over a zero budget: one compaction, one retry, then the overflow error.
  Fixture g;
  g.comp->count = 1;
  RunResult r2 = drive(base::Background(), g.params(), budgetLimit(1000, 1000));
  ASSERT_TRUE(r2.Err);
  EXPECT_EQ(r2.Err->Message(), kOverflowMessage);
  EXPECT_TRUE(g.script.requests.empty());
  EXPECT_EQ(g.comp->seen.size(), 1u);

  // A failing compaction leaves the provider's own error.
  Fixture h;
  h.script.replies.push_back(base::Unexpected("context window exceeded"));
  h.comp->fail = true;
  RunResult r3 = drive(base::Background(), h.params(), std::nullopt);
  ASSERT_TRUE(r3.Err);
  EXPECT_EQ(r3.Err->Message(), "context window exceeded");
}

TEST(HistoryRunTest, ThresholdCompactionFailureIsReported) {
  Fixture f;
  f.script.replies.push_back(reply({{.Type = "tool_use", .ID = "c1", .Name = "read", .Input = base::RawJSON("{}")}},
                                   "tool_use"));
  f.comp->fire_next = true;
  f.comp->fail = true;
  RunResult r = drive(base::Background(), f.params(), std::nullopt);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "CONTEXT_COMPACTION_FAILED: COMPACTION_SUMMARY_INCOMPLETE");
}

TEST(HistoryRunTest, CompactedCountPastTheListIsClamped) {
  Fixture f;
  f.hist->extra_projected = 3;  // the projection is longer than the in-memory list
  f.comp->count = 5;
  auto ctxt = std::make_shared<FakeHistoryContext>();
  RunParams p = f.params();
  p.HistoryContext = ctxt;
  historyRun hr(p, std::nullopt);
  std::vector<Message> msgs = p.Messages;
  auto res = hr.compact(base::Background(), msgs, "SYS", "overflow", f.events.sink());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->CompactedCount, 5);
  EXPECT_TRUE(msgs.empty());
  ASSERT_EQ(ctxt->after.size(), 1u);
  EXPECT_EQ(ctxt->after[0], (std::array<int, 3>{5, 1, 3}));
}

TEST(HistoryRunTest, CompactionThatRemovesNothing) {
  Fixture f;
  auto ctxt = std::make_shared<FakeHistoryContext>();
  RunParams p = f.params();
  p.HistoryContext = ctxt;
  historyRun hr(p, std::nullopt);
  std::vector<Message> msgs = p.Messages;
  ASSERT_TRUE(hr.compact(base::Background(), msgs, "", "overflow", f.events.sink()));
  EXPECT_TRUE(f.events.list.empty());
  EXPECT_TRUE(ctxt->after.empty());
  ASSERT_TRUE(hr.compact(base::Background(), msgs, "", "threshold", f.events.sink()));
  EXPECT_EQ(f.events.of("compaction"), R"({"compacted_message_count":0,"reason":"threshold","recent_message_count":3})");
  EXPECT_EQ(ctxt->after.size(), 1u);
  EXPECT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(f.hist->compacts.empty());

  // A blocking PreCompact hook stops it before anything is flushed.
  p.Hooks = {HookSpec{.Key = "k", .EventName = std::string(kHookPreCompact), .Handler = [](const base::Context&, const HookEventInput&) {
                        return HookHandlerResult(HookEventOutput{.Blocked = true});
                      }}};
  historyRun blocked(p, std::nullopt);
  blocked.start(p.Hooks, "s", "m");
  const auto flushes = f.hist->flushes.size();
  auto res = blocked.compact(base::Background(), msgs, "", "threshold", nullptr);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Reason, "threshold");
  EXPECT_EQ(f.hist->flushes.size(), flushes);
}

TEST(HistoryRunTest, RequestIDsArePaddedAndShiftedBehindTheSummary) {
  Fixture f;
  f.hist->ids = {"r1"};
  auto ctxt = std::make_shared<FakeHistoryContext>();
  RunParams p = f.params();
  p.HistoryContext = ctxt;
  historyRun plain(p, std::nullopt);
  ASSERT_TRUE(plain.requestMessages(base::Background(), p.Messages));
  p.Compaction->Data = CompactionData{.Summary = "old summary"};
  historyRun summarised(p, std::nullopt);
  ASSERT_TRUE(summarised.requestMessages(base::Background(), p.Messages));
  ASSERT_EQ(ctxt->ids.size(), 2u);
  EXPECT_EQ(ctxt->ids[0], (std::vector<std::string>{"r1", "", ""}));
  EXPECT_EQ(ctxt->ids[1], (std::vector<std::string>{"", "r1", "", ""}));
  EXPECT_EQ(ctxt->run_counts, (std::vector<int>{3, 3}));

  const std::vector<Message> one = {provider::NewUserTextMessage("x")};
  EXPECT_EQ(prependSummary(one, CompactionData{.Summary = " \n "}, "hint"), one);
  auto with = prependSummary(one, CompactionData{.Summary = "s"}, "  ");
  ASSERT_EQ(with.size(), 2u);
  EXPECT_TRUE(with[0].UserContent.Text.ends_with("\ns\n</compaction-summary>"));
}

TEST(HistoryRunTest, HoldAndRewriteTerminalEvents) {
  Events ev;
  HistoryEventHold hold(ev.sink());
  EmitFunc emit = hold.Emit();
  emit("turn_end", EventValue::Int(1));
  emit("agent_end", EventValue::Object({{"reason", EventValue::String("completed")}}));
  emit("done", EventValue::Object({{"reason", EventValue::String("completed")}}));
  emit("usage", EventValue::Int(7));
  EXPECT_EQ(ev.names(), std::vector<std::string>{"turn_end"});
  auto held = rewriteTerminalEvents(hold.TakeHeld(), "s9", "boom");
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(*base::ToJSON(held[0].Data), R"({"error":"boom","reason":"error"})");
  EXPECT_EQ(held[1].Name, "error");
  EXPECT_EQ(*base::ToJSON(held[1].Data), R"({"message":"boom","session_id":"s9"})");
  EXPECT_EQ(held[2].Name, "usage");
  EXPECT_EQ(*base::ToJSON(held[2].Data), "7");
}

TEST(HistoryRunTest, TruncatedToolCallTexts) {
  EXPECT_TRUE(textHasTruncatedToolCall("x <INVOKE name=a>"));
  EXPECT_FALSE(textHasTruncatedToolCall("<invoke a></invoke>"));
  EXPECT_TRUE(textHasTruncatedToolCall("[TOOL_CALL] {"));
  EXPECT_TRUE(textHasTruncatedToolCall("<minimax:tool_call><minimax:tool_call></minimax:tool_call>"));
  EXPECT_FALSE(textHasTruncatedToolCall("plain"));
  EXPECT_EQ(budgetLimit(0, 0), std::nullopt);
  EXPECT_EQ(budgetLimit(100, 100), 0u);
  EXPECT_EQ(budgetLimit(100, 30), 70u);
}

}  // namespace
}  // namespace molvek::kernel
