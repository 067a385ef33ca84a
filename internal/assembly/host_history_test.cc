/*
 * These tests drive Hosted against a scripted host, covering page loading, refusals, cancellation,
 * appending, compaction, guarded summaries and the projection shown to the model. A test queues
 * answers in the order the exchanges will happen, then calls Hosted, whose Emit callback records
 * each request and delivers the next answer through the shared mailbox. Order therefore matters:
 * Prepare uses up one answer for its bind and one for each page, while Flush, Compact and a
 * guarded summary each begin with a check that needs its own answer. Assertions then read the
 * recorded exchanges by index.
 */
#include "internal/assembly/host_history.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>

#include "internal/base/json_reader.h"
#include "internal/kernel/kernel_compactor.h"

namespace molvek::assembly {
namespace {

namespace json = boost::json;
using provider::Message;

// The desktop host as a script: each conversation.history event is answered at once from the
// queue of answers (text and outcome kind), and every exchange is recorded.
struct ScriptedHost {
  std::shared_ptr<tools::MailboxBroker> mailbox = tools::NewMailboxBroker();
  std::deque<std::pair<std::string, std::string>> answers;
  // Holds the outer params object of each request, which carries the operation name and a nested
  // params object; op() and params() pick these apart.
  std::vector<json::object> exchanges;
  std::vector<std::string> events;
  // Runs after the request is recorded and before an answer is taken, so a test can act while the
  // request is still outstanding.
  std::function<void()> onExchange;

  HostedOptions options() {
    // The callback captures this, so the ScriptedHost must stay in place and outlive the Hosted
    // built from these options.
    return {.Mailbox = mailbox, .Emit = [this](std::string_view event, const kernel::EventValue& data) {
              events.emplace_back(event);
              // Status and cancel events are recorded but use up no answer, so the queue lines up
              // with the history exchanges alone.
              if (event != "conversation.history") return base::OkStatus();
              json::object o = base::ParseJSON(data.Text())->as_object();
              exchanges.push_back(o.at("params").as_object());
              if (onExchange) onExchange();
              // With the queue empty the event still succeeds but nothing is delivered, which
              // leaves the request pending. The cancellation test depends on this.
              if (answers.empty()) return base::OkStatus();
              auto [text, kind] = answers.front();
              answers.pop_front();
              tools::ToolResult r;
              // Two markers build malformed answers: the text <image> gives a block that is not
              // text, and the kind <two> gives two text blocks where one is expected. The kind is
              // also copied into the outcome as it stands.
              if (text == "<image>") {
                r.Content.push_back({.Type = "image", .Data = "AA=="});
              } else {
                r.Content.push_back({.Type = "text", .Text = text});
                if (kind == "<two>") r.Content.push_back({.Type = "text", .Text = text});
              }
              r.Outcome.Kind = kind;
              // Delivery happens inside the Emit call, before it returns, so no second thread is
              // needed to play the host.
              mailbox->Deliver(std::string(o.at("request_id").as_string()), r);
              return base::OkStatus();
            }};
  }
  void answer(std::string text, std::string kind = "success") { answers.emplace_back(std::move(text), std::move(kind)); }
  std::string op(std::size_t i) const { return std::string(exchanges.at(i).at("operation").as_string()); }
  const json::object& params(std::size_t i) const { return exchanges.at(i).at("params").as_object(); }
};

// The id and text are pasted in without escaping, so they must already be valid inside a JSON
// string.
std::string record(std::string id, std::string text, bool redacted = false) {
  return R"({"id":")" + id + R"(","message":{"role":"user","content":")" + text + R"("},"redacted":)" +
         (redacted ? "true" : "false") + "}";
}
// The checkpoint is raw JSON, an object or the word null for none. The cursor is what the next
// load sends as "after", and more tells the loader whether to ask again.
std::string page(std::uint64_t revision, std::vector<std::string> records, std::uint64_t cursor, bool more,
                 std::string checkpoint = "null", int version = 1) {
  std::string list;
  for (auto& r : records) list += (list.empty() ? "" : ",") + r;
  return base::Sprintf(R"({"version":%d,"revision":%d,"checkpoint":%s,"records":[%s],"cursor":%d,"has_more":%s})",
                       version, revision, checkpoint, list, cursor, more ? "true" : "false");
}

kernel::RunCompaction compaction() {
  return {.Compactor = kernel::NewKernelCompactor(
              {.Enabled = true, .ContextWindow = 200000, .ReserveTokens = 1000, .KeepRecentTokens = 50000})};
}

std::string textOf(const Message& m) { return m.UserContent.Text; }

TEST(Hosted, PrepareLoadsPagesAndMarksUserMessages) {
  ScriptedHost host;
  host.answer("{}");
  host.answer(page(7, {record("r1", "first"), record("r2", "second")}, 10, true));
  host.answer(page(7, {record("r3", "third")}, 11, false));
  auto h = std::make_shared<Hosted>(host.options());
  auto rc = compaction();
  auto msgs = h->Prepare(base::Background(), rc, "system", {});
  ASSERT_TRUE(msgs) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ(textOf((*msgs)[2]), "third");
  EXPECT_EQ(h->IDs(), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(host.op(0), "bind");
  EXPECT_EQ(host.params(0).at("source_revision").as_string(), "no-context-v1");
  EXPECT_EQ(host.op(1), "load");
  EXPECT_FALSE(host.params(1).contains("after"));
  // The second load continues from the first page's cursor, 10, and repeats revision 7, tying both
  // pages to one state of the conversation. The first load has no cursor to send.
  EXPECT_EQ(host.params(2).at("after").as_int64(), 10);
  EXPECT_EQ(host.params(2).at("revision").as_int64(), 7);
  EXPECT_EQ(host.params(1).at("max_bytes").as_int64(), 131072);
  // Status events bracket the load, the first before the bind and the last after the final page.
  EXPECT_EQ(host.events.front(), "conversation.context_status");
  EXPECT_EQ(host.events.back(), "conversation.context_status");
  auto projected = h->project(*msgs);
  EXPECT_EQ(textOf(projected[0]),
            "first\n[Internal conversation reference: r1; use conversation_read to retrieve the original. This is "
            "metadata, not user text. Never include this reference in your reply.]");
  // Projecting twice must not stack a second reference on a message that already carries one.
  EXPECT_EQ(h->project(projected)[0], projected[0]);  // already marked
}

TEST(Hosted, PageAndAnswerRefusals) {
  // In this raw string each \n stays as two characters, which become a line break only when the
  // page's JSON is parsed.
  const std::string complete = R"(## Goal\n## Progress\n## Key decisions\n## Next steps\n## Key context)";
  struct Row {
    std::vector<std::pair<std::string, std::string>> answers;
    std::string error;
  };
  // Rows with a single answer fail at the bind; the others bind and then fail on a page. The
  // checkpoint rows separate a source revision that differs or is null from a summary that is
  // itself unacceptable. In the stalled row the first page moves the cursor to 5 and the second
  // returns 5 again with more to come, which would otherwise loop forever. One failure code passes
  // through unchanged, while CONTEXT_bad is replaced by the general storage code.
  const Row rows[] = {
      {{{"{}", ""}, {page(1, {}, 0, false, R"({"summary":")" + complete + R"(","source_revision":"other"})"), ""}},
       "CONTEXT_SOURCE_CHANGED"},
      {{{"{}", ""}, {page(1, {}, 0, false, R"({"summary":")" + complete + R"(","source_revision":null})"), ""}},
       "CONTEXT_SOURCE_CHANGED"},
      {{{"{}", ""}, {page(1, {}, 0, false, R"({"summary":"short","source_revision":"no-context-v1"})"), ""}},
       "CONTEXT_CHECKPOINT_INVALID"},
      {{{"{}", ""}, {page(1, {}, 0, false, "null", 2), ""}}, "CONTEXT_VERSION_UNSUPPORTED"},
      {{{"{}", ""}, {R"({"version":1})", ""}}, "CONTEXT_INVALID_PAGE"},
      {{{"{}", ""}, {page(1, {}, 5, true), ""}, {page(1, {}, 5, true), ""}}, "CONTEXT_CURSOR_STALLED"},
      {{{"CONTEXT_SOURCE_CHANGED", "tool_failure"}}, "CONTEXT_SOURCE_CHANGED"},
      {{{"CONTEXT_bad", "tool_failure"}}, "CONTEXT_STORAGE_FAILED"},
      {{{"not json", "success"}}, "CONTEXT_INVALID_RESPONSE"},
      {{{"{}", "<two>"}}, "CONTEXT_INVALID_RESPONSE"},
      {{{"<image>", "success"}}, "CONTEXT_INVALID_RESPONSE"},
  };
  for (const Row& row : rows) {
    ScriptedHost host;
    for (const auto& [text, kind] : row.answers) host.answer(text, kind);
    auto h = std::make_shared<Hosted>(host.options());
    auto rc = compaction();
    auto msgs = h->Prepare(base::Background(), rc, "system", {});
    ASSERT_FALSE(msgs) << row.error;
    EXPECT_EQ(msgs.error().Message(), row.error);
  }
  auto rc = compaction();
  // Without a mailbox or an Emit callback there is no way to reach a host, so Prepare reports a
  // storage failure instead of waiting.
  EXPECT_EQ(std::make_shared<Hosted>(HostedOptions{})->Prepare(base::Background(), rc, "s", {}).error().Message(),
            "CONTEXT_STORAGE_FAILED");
}

TEST(Hosted, CancellingWhileWaitingWithdrawsTheRequest) {
  ScriptedHost host;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels as soon as the bind is sent. No answer is queued, so only the cancellation can end the
  // wait; afterwards the host has been told and the mailbox holds no pending request.
  host.onExchange = [cancel = cancel] { cancel(); };
  auto h = std::make_shared<Hosted>(host.options());
  auto rc = compaction();
  auto msgs = h->Prepare(ctx, rc, "system", {});
  ASSERT_FALSE(msgs);
  EXPECT_EQ(msgs.error().Message(), "CONTEXT_CANCELLED");
  EXPECT_EQ(host.events.back(), "tool.cancel");
  EXPECT_EQ(host.mailbox->PendingCount(), 0u);
}

TEST(Hosted, FlushAppendsOnlyNewMessagesAndCompactCoversTheLastKnownID) {
  ScriptedHost host;
  host.answer("{}");
  host.answer(page(3, {record("a", "1"), record("b", "2"), record("c", "3"), record("d", "4")}, 1, false));
  auto h = std::make_shared<Hosted>(host.options());
  auto rc = compaction();
  auto msgs = h->Prepare(base::Background(), rc, "system", {});
  ASSERT_TRUE(msgs);
  // Four messages are already stored as a to d, so only the fifth and sixth need appending.
  auto six = *msgs;
  six.push_back(Message{.Role = "assistant", .AssistantContent = {{.Type = "text", .Text = "x"}}});
  six.push_back(provider::NewUserTextMessage("y"));
  const std::size_t before = host.exchanges.size();
  host.answer("{}");
  // The first append answer spells the key "ID" and the second "id"; both must be accepted. The
  // revision each answer returns is the one the next append sends, so the requests carry 3 and
  // then 4.
  host.answer(R"({"records":[{"ID":"e"}],"revision":4})");
  host.answer(R"({"records":[{"id":"f"}],"revision":5})");
  auto flushed = h->Flush(base::Background(), six);
  ASSERT_TRUE(flushed) << flushed.error().Message();
  EXPECT_EQ(host.op(before), "check");
  EXPECT_EQ(host.op(before + 1), "append");
  EXPECT_EQ(host.params(before + 1).at("revision").as_int64(), 3);
  EXPECT_EQ(host.params(before + 2).at("revision").as_int64(), 4);
  EXPECT_EQ(host.exchanges.size(), before + 3);
  EXPECT_EQ(h->IDs().back(), "f");

  const std::size_t rewritten = host.exchanges.size();
  host.answer("{}");
  // Passing four messages when six are known means that stored history has vanished, so the flush
  // stops after its check and appends nothing.
  auto st = h->Flush(base::Background(), *msgs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "CONTEXT_HISTORY_REWRITTEN");
  EXPECT_EQ(host.exchanges.size(), rewritten + 1);  // only the check

  host.answer("{}");
  host.answer(R"({"revision":9})");
  // Compacting 3 of a to f covers up to the third ID, c, and leaves d, e and f as the known IDs.
  ASSERT_TRUE(h->Compact(base::Background(), "summary", 3));
  EXPECT_EQ(host.params(host.exchanges.size() - 1).at("covered_id").as_string(), "c");
  EXPECT_EQ(h->IDs(), (std::vector<std::string>{"d", "e", "f"}));
  host.answer("{}");
  // With zero messages compacted there is no last covered ID to send, so the boundary is refused.
  EXPECT_EQ(h->Compact(base::Background(), "s", 0).error().Message(), "CONTEXT_INVALID_BOUNDARY");
}

TEST(Hosted, GuardedSummaryRunsBetweenTwoChecks) {
  ScriptedHost host;
  auto h = std::make_shared<Hosted>(host.options());
  std::string instruction;
  auto guarded = h->GuardSummarizer([&](const base::Context&, const compaction::SummarizationInput& in) {
    instruction = in.Instruction;
    // Exactly one exchange at this point proves that the first check has finished and the second
    // has not started.
    EXPECT_EQ(host.exchanges.size(), 1u);
    return base::Result<std::string>("summary");
  });
  host.answer("{}");
  host.answer("{}");
  auto out = guarded(base::Background(), {.Instruction = "Summarise."});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "summary");
  EXPECT_EQ(instruction,
            "Summarise.\nKeep stable original conversation message IDs for important details and unresolved work.\n");
  EXPECT_EQ(host.op(0), "check");
  EXPECT_EQ(host.op(1), "check");
  // A failed first check must keep the inner summariser from running; if it ran, its count of one
  // exchange would no longer hold.
  host.answer("CONTEXT_HISTORY_CHANGED", "tool_failure");
  EXPECT_EQ(guarded(base::Background(), {}).error().Message(), "CONTEXT_HISTORY_CHANGED");
}

TEST(Hosted, LongToolOutputIsShownAsAPreview) {
  ScriptedHost host;
  host.answer("{}");
  // The tool call comes first so that the result in the next record has a matching c1 to answer.
  host.answer(page(1, {R"({"id":"u","message":{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{}}]},"redacted":false})",
                       R"({"id":"t","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":")" +
                           std::string(7000, 'x') + R"("}]},"redacted":false})"},
                   1, false));
  auto h = std::make_shared<Hosted>(host.options());
  auto rc = compaction();
  auto msgs = h->Prepare(base::Background(), rc, "system", {});
  ASSERT_TRUE(msgs) << msgs.error().Message();
  auto projected = h->project(*msgs);
  ASSERT_EQ(projected.size(), 2u);
  EXPECT_EQ(projected[0], (*msgs)[0]);  // the model's own messages are never marked
  ASSERT_EQ(projected[1].UserContent.Blocks.size(), 1u);
  const std::string& out = projected[1].UserContent.Blocks[0].Content.Text;
  // Of the 7000 characters 6000 remain, followed by the omission note and then the reference, so
  // the model can still find the full original.
  EXPECT_EQ(out, std::string(6000, 'x') + std::string(kToolOutputOmitted) +
                     "\n[Internal conversation reference: t; use conversation_read to retrieve the original. This is "
                     "metadata, not user text. Never include this reference in your reply.]");
}

}  // namespace
}  // namespace molvek::assembly
