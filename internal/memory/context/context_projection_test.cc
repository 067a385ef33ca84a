/*
 * Checks where a rendered frame lands in the message list and what redaction leaves of the
 * history. The tests build a ContextRuntime over a temporary sessions directory, call its
 * projection methods directly and compare the messages flattened to strings. Runtimes made within
 * one test share the directory and, by default, the session id, so a second one reads what the
 * first wrote to disk; this stands for the next run of a session. Each test gets a fresh fixture
 * and so starts with an empty directory.
 */
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/memory/context/context_runtime.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using provider::Message;

// Different content gives a different rendered text, which the placement code treats as a changed
// frame; redact sets the flag that ObserveHistory reacts to.
ContextFrame frame(std::string content = "Theme\ndark", bool redact = false) {
  ContextEvidence e{.Reference = "r1",
                    .ModelReference = "ctxm_1",
                    .SourceKind = "personal_memory",
                    .ObjectID = "personal-memory:item:a",
                    .Version = "v1",
                    .Freshness = "current",
                    .UsePolicy = "evidence",
                    .DerivedFrom = std::vector<std::string>{}};
  return ContextFrame{.SchemaVersion = 1,
                      .ScopeBinding = "scope",
                      .RunID = "run",
                      .Revision = std::string(64, 'a'),
                      .ExpiresAtMS = 1000,
                      .RedactHistory = redact,
                      .Blocks = std::vector<ContextBlock>{
                          {.ID = "ctxm_1", .Kind = "evidence", .Content = std::move(content), .Evidence = std::vector{e}}}};
}

Message user(std::string t) { return provider::NewUserTextMessage(std::move(t)); }
Message assistant(std::string t) {
  return Message{.Role = "assistant", .AssistantContent = {{.Type = "text", .Text = std::move(t)}}};
}
// Carries text as well as a call with arguments, so a test can see that redaction drops the first
// and empties the second.
Message toolCall(std::string id, std::string name) {
  return Message{.Role = "assistant",
                 .AssistantContent = {{.Type = "text", .Text = "calling"},
                                      {.Type = "tool_use", .ID = std::move(id), .Name = std::move(name),
                                       .Input = base::RawJSON(R"({"q":"secret"})")}},
                 .StopReason = "tool_use"};
}
// Holds nothing but a tool_result block, so latestUserTurn passes over it although its role is
// user.
Message toolResult(std::string id, std::string text) {
  Message m{.Role = "user"};
  m.UserContent.IsBlocks = true;
  m.UserContent.Blocks.push_back({.Type = "tool_result", .ToolUseID = std::move(id), .Content = {.Text = std::move(text)}});
  return m;
}

// The texts of the messages, tool results and tool calls shown by their ids.
std::vector<std::string> texts(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const Message& m : ms) {
    if (m.Role == "assistant") {
      std::string s = "A:";
      // The raw input is part of the string, which makes arguments replaced by {} visible in a
      // comparison.
      for (const auto& b : m.AssistantContent) s += b.Type == "tool_use" ? "call " + b.ID + b.Input.str() : b.Text;
      out.push_back(s);
    } else if (!m.UserContent.IsBlocks) {
      out.push_back(m.UserContent.Text);
    } else {
      std::string s = "R:";
      for (const auto& b : m.UserContent.Blocks) s += b.Type == "tool_result" ? b.Content.AsText() : b.Text;
      out.push_back(s);
    }
  }
  return out;
}

class Projection : public ::testing::Test {
 protected:
  // The ids given here only fill the runtime's own list. The tests call projectFrameHistory
  // directly, which takes its ids and the useIDs choice as arguments and does not read that list.
  std::unique_ptr<ContextRuntime> rt(bool persist, std::vector<std::string> ids = {}, bool hasIDs = false,
                                     std::int64_t offset = 0, std::string session = "s1") {
    ContextScope scope{.SessionsDir = dir_.Path(), .SessionID = std::move(session), .WindowOffset = offset,
                       .PersistFrameStore = persist, .HistoryRecordIDs = std::move(ids), .HasHistoryRecordID = hasIDs};
    // The fixed clock stands at 999, just below the frame's ExpiresAtMS of 1000, so results do not
    // depend on the real time.
    auto r = NewContextRuntime(frame(), nullptr, scope, [] { return std::uint64_t{999}; });
    // ASSERT_TRUE cannot be used in a function that returns a value.
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  testutil::TempDir dir_;
  const std::string f_ = RenderFrame(frame());
};

TEST_F(Projection, WithoutAnchorLogTheFrameGoesBeforeTheLatestUserTurn) {
  auto r = rt(false);
  EXPECT_EQ(texts(r->projectFrameHistory({user("u1"), assistant("a"), user("u2")}, f_, 3, false, {})),
            (std::vector<std::string>{"u1", "A:a", f_, "u2"}));
  EXPECT_EQ(texts(r->projectFrameHistory({}, f_, 0, false, {})), (std::vector<std::string>{f_}));
  // The last message is a tool result and no user turn, so the frame goes before u1 at index 0.
  EXPECT_EQ(texts(r->projectFrameHistory({user("u1"), toolCall("t1", "x"), toolResult("t1", "out")}, f_, 3, false, {})),
            (std::vector<std::string>{f_, "u1", "A:callingcall t1{\"q\":\"secret\"}", "R:out"}));
}

TEST_F(Projection, ByRecordTheFrameKeepsItsAnchorAcrossRequestsAndRuns) {
  const std::vector<Message> ms{user("u1"), assistant("a"), user("u2")};
  const std::vector<std::string> ids{"r1", "r2", "X"};
  auto r = rt(true, ids, true);
  // The latest user turn is at index 2 and has the id X, so the new anchor is before_record X.
  EXPECT_EQ(texts(r->projectFrameHistory(ms, f_, 3, true, ids)), (std::vector<std::string>{"u1", "A:a", f_, "u2"}));
  ASSERT_EQ(r->anchors().size(), 1u);
  EXPECT_EQ(r->anchors()[0].coordinate, (anchorCoordinate{.coordinate = "before_record", .record_id = "X"}));
  auto more = ms;
  more.push_back(assistant("b"));
  more.push_back(user("u3"));
  auto moreIDs = ids;
  moreIDs.insert(moreIDs.end(), {"r4", "r5"});
  // u3 is now the latest turn, yet the frame stays before u2: its anchor still resolves and shows
  // the same text, so nothing is appended and the log keeps one entry.
  EXPECT_EQ(texts(r->projectFrameHistory(more, f_, 5, true, moreIDs)),
            (std::vector<std::string>{"u1", "A:a", f_, "u2", "A:b", "u3"}));
  EXPECT_EQ(r->store()->load().size(), 1u);
  // The next run of the session finds it in the log at the same place.
  auto next = rt(true, moreIDs, true);
  EXPECT_EQ(texts(next->projectFrameHistory(more, f_, 5, true, moreIDs)),
            (std::vector<std::string>{"u1", "A:a", f_, "u2", "A:b", "u3"}));
  EXPECT_EQ(next->store()->load().size(), 1u);
}

TEST_F(Projection, ByRecordAFrameWhoseRecordLeftIsReanchoredAtTheWindowStart) {
  auto r = rt(true, {"r1", "X"}, true);
  r->projectFrameHistory({user("u1"), user("u2")}, f_, 2, true, {"r1", "X"});
  // Stands for a compaction that removed both old messages and their ids. X no longer resolves,
  // and window_start puts the frame at index 1, behind the summary.
  const std::vector<Message> compacted{user("<compaction-summary>old</compaction-summary>"), user("u3")};
  const std::vector<std::string> ids{"", "r9"};
  const auto want = std::vector<std::string>{"<compaction-summary>old</compaction-summary>", f_, "u3"};
  EXPECT_EQ(texts(r->projectFrameHistory(compacted, f_, 2, true, ids)), want);
  auto log = r->store()->load();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].coordinate.coordinate, "window_start");
  // The window_start anchor resolves on the repeated request, so no further one is added.
  EXPECT_EQ(texts(r->projectFrameHistory(compacted, f_, 2, true, ids)), want);
  EXPECT_EQ(r->store()->load().size(), 1u);
}

TEST_F(Projection, EqualPositionsGoInSequenceOrderAndOlderEpochsShowThePlaceholder) {
  auto r = rt(true, {"X"}, true);
  r->projectFrameHistory({user("u1")}, f_, 1, true, {"X"});
  // Raised by hand without a scrub: the stored anchor keeps epoch 0 and its text, and the epoch
  // comparison in insertPlaced alone has to withhold it.
  r->mutableHistory().epoch = 1;  // a redaction started since
  const std::string f2 = RenderFrame(frame("Theme\nlight"));
  // The log cannot take the new anchor: it is placed for this run only, after the stored one.
  ASSERT_TRUE(base::Remove(r->store()->path()));
  // A directory in place of the log file makes the append fail, which leads appendAnchor to its
  // in-memory anchor. Both anchors resolve to index 0, so the sequence decides their order.
  ASSERT_TRUE(base::MkdirAll(r->store()->path()));
  EXPECT_EQ(texts(r->projectFrameHistory({user("u1")}, f2, 1, true, {"X"})),
            (std::vector<std::string>{std::string(kFrameWithheld), f2, "u1"}));
  EXPECT_EQ(r->anchors().back().sequence, kTransientAnchorSequence);
}

TEST_F(Projection, ByAbsoluteIndexAFrameIsCarriedIntoTheWindow) {
  {
    auto first = rt(true);
    // As the first request of the run, this anchors at the latest user turn: absolute index 0 + 2.
    EXPECT_EQ(texts(first->projectFrameHistory({user("u1"), assistant("a"), user("u2"), assistant("b")}, f_, 4, false, {})),
              (std::vector<std::string>{"u1", "A:a", f_, "u2", "A:b"}));
    // A changed frame later in the run goes to the end.
    const std::string f2 = RenderFrame(frame("Theme\nlight"));
    EXPECT_EQ(texts(first->projectFrameHistory({user("u1"), assistant("a"), user("u2"), assistant("b")}, f2, 4, false, {})),
              (std::vector<std::string>{"u1", "A:a", f_, "u2", "A:b", f2}));
    // Drops the anchor of f2 from the log, leaving the one of f_ at index 2 as the newest for the
    // next run.
    ASSERT_TRUE(first->store()->retain([](const contextAnchor& a) { return a.sequence == 0; }));
  }
  ASSERT_TRUE(rt(true)->store()->retain([](const contextAnchor&) { return true; }));
  // The window now starts at 5, past the stored index 2, so the frame counts as carried and is
  // anchored at 5, which is position 0 here.
  auto later = rt(true, {}, false, 5);
  EXPECT_EQ(texts(later->projectFrameHistory({user("u6"), assistant("c")}, f_, 2, false, {})),
            (std::vector<std::string>{f_, "u6", "A:c"}));
  auto log = later->store()->load();
  // Placing by index prunes nothing: the old anchor at 2 stays in the log beside the new one at 5.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].coordinate.absolute_index, 5);
}

TEST_F(Projection, RedactDerivedHistory) {
  const std::string receipt = R"({"kind":"context_governance_receipt","status":"committed"})";
  // The same receipt text is returned under two tool names, so the name alone decides which result
  // is kept.
  const std::vector<Message> ms{toolCall("t1", "context_manage"), toolResult("t1", receipt), toolCall("t2", "other"),
                                toolResult("t2", receipt), assistant("fact")};
  auto out = redactDerivedHistory(ms);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"A:call t1{}", "R:" + receipt, "A:call t2{}",
                                                  "R:" + std::string(kToolResultWithheld),
                                                  "A:" + std::string(kAssistantWithheld)}));
  EXPECT_EQ(out[0].StopReason, "tool_use");
  EXPECT_EQ(out[0].AssistantContent.size(), 1u);
  // A lone record of tool results (as the host marks one redacted) withholds even receipts.
  EXPECT_EQ(texts(redactDerivedHistory({toolResult("t1", receipt)})),
            (std::vector<std::string>{"R:" + std::string(kToolResultWithheld)}));
}

TEST_F(Projection, ProjectHistoryRange) {
  const std::vector<Message> ms{user("<compaction-summary>s</compaction-summary>"), user("u1"), assistant("a1"),
                                user("u2"), assistant("a2")};
  auto r = rt(false);
  // Two messages after the summary are covered: u1 stays because it is the user's own text, and a1
  // is withheld.
  r->mutableHistory().redactedThrough = 2;
  r->mutableHistory().redactSummary = false;
  EXPECT_EQ(texts(r->ProjectHistory(ms)),
            (std::vector<std::string>{"<compaction-summary>s</compaction-summary>", "u1",
                                      "A:" + std::string(kAssistantWithheld), "u2", "A:a2"}));
  r->mutableHistory().redactSummary = true;
  EXPECT_EQ(texts(r->ProjectHistory(ms))[0], kSummaryWithheld);
  // The redaction survives into the next run of the session.
  ContextFrame redacting = frame("Theme\ndark", true);
  // The changes made to r were in memory only, so this runtime starts at epoch 0. Observing a
  // redacting frame raises it to 1 and writes the file that b loads, although neither has a frame
  // store.
  auto a = rt(false);
  a->ObserveHistory(redacting, 3);
  auto b = rt(false);
  EXPECT_EQ(b->history().redactedThrough, 3);
  EXPECT_EQ(b->history().epoch, 1u);
  EXPECT_TRUE(b->history().redactSummary);
}

}  // namespace
}  // namespace molvek::memory
