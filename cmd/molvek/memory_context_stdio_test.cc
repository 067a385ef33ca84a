// Runs with a memory context frame through a real molvek stdio child, the fake model endpoint
// and a local memory root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/file.h"

namespace molvek::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The answer to the request, skipping the events in between.
std::string Answer(Child& c, std::string_view id) {
  // Reading consumes the stream: events and answers to other ids that come before the wanted one
  // are dropped and can't be looked at later. A test that must react to events, such as the hosted
  // history one, therefore needs its own loop.
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    auto o = Obj(line);
    if (Str(o.if_contains("id")) == id && !o.contains("event")) return line;
  }
  // A child that closes its output without answering gives this marker instead of a line, so the
  // caller's substring check fails with it as the actual value.
  return "<eof>";
}

// Sends one request and waits for its answer. The id and method are quoted here, but params goes
// in as it stands and must already be valid JSON.
std::string Call(Child& c, std::string_view id, std::string_view method, std::string_view params) {
  c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":%s})", base::QuoteJSON(id), base::QuoteJSON(method), params));
  return Answer(c, id);
}

// The user texts of a model request, in order.
std::vector<std::string> UserTexts(const testutil::CapturedRequest& req) {
  std::vector<std::string> out;
  auto body = Obj(req.body);
  for (const auto& m : body.at("messages").as_array()) {
    const auto& o = m.as_object();
    // A missing role or content of another role is passed over; the order of what remains is the
    // order in the request.
    if (Str(o.if_contains("role")) != "user") continue;
    const auto& content = o.at("content");
    // Content comes either as a plain string or as a list of blocks. Each text block becomes its
    // own entry, so one message may yield several, and blocks of other types, such as tool
    // results, yield none.
    if (content.is_string()) {
      out.emplace_back(content.as_string());
    } else {
      for (const auto& b : content.as_array()) {
        const auto& bo = b.as_object();
        if (Str(bo.if_contains("type")) == "text") out.push_back(Str(bo.if_contains("text")));
      }
    }
  }
  return out;
}

std::vector<std::string> ToolNames(const testutil::CapturedRequest& req) {
  std::vector<std::string> out;
  auto body = Obj(req.body);
  // A request without tools gives an empty list rather than a failure, which is why callers check
  // the size before indexing.
  if (const auto* tools = body.if_contains("tools")) {
    for (const auto& t : tools->as_array()) out.push_back(Str(t.as_object().if_contains("name")));
  }
  return out;
}

// Holds what must outlive a single child: the data directory and the fake endpoint stay the same
// when a test starts a second process. data is declared first because root and sessions are built
// from it.
struct MemoryContextStdio : ::testing::Test {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  std::string root = data.Join("accounts/acc1/skills-root");
  std::string sessions = data.Join("sessions");

  // The memory file has to lie under root, the directory that configure() later names as the local
  // store.
  void SetUp() override {
    data.WriteFile("accounts/acc1/skills-root/.claude/memory/user.md", "- Prefers dark mode in every editor\n");
  }
  Child start() {
    return Child({"--data-dir", data.Path(), "stdio"}, {"MOLVEK_ACCOUNT_DATA_ROOT=" + data.Path(), "MOLVEK_USER_DATA_DIR="});
  }
  // Needed once for each new child, before the first run() that should see local memory; the
  // restart test calls it again for its second process. The scope "s1" must match the one run()
  // sends.
  void configure(Child& c) {
    EXPECT_THAT(Call(c, "cfg", "memory.configure",
                     R"({"backend":"local_dir","root":)" + base::QuoteJSON(root) + R"(,"scope_binding":"s1"})"),
                HasSubstr(R"("configured":true)"));
    EXPECT_THAT(Call(c, "mig", "memory.local.ensure_migrated", R"({"schema_version":1,"scope_binding":"s1"})"),
                HasSubstr(R"("result")"));
  }
  // The session id "sess1" appears both in the run and in its context_assembly, and it names the
  // log that anchorLog() reads. The parameter fragment ends in a comma, so a non-empty extra must
  // be whole JSON members ending in a comma too.
  std::string run(Child& c, std::string_view id, std::string_view message, std::string_view extra = {}) {
    c.Send(AgentRunLine(id, api, "sess1", message,
                        std::string(R"("sessions_dir":)") + base::QuoteJSON(sessions) +
                            R"(,"context_assembly":{"local_memory":true,"scope_binding":"s1","session_id":"sess1"},)" +
                            std::string(extra)));
    return Answer(c, id);
  }
  // A log that can't be read comes back as empty text. Every text starts with the empty one, so
  // tests must check the earlier log's content before using it as a prefix.
  std::string anchorLog() const { return base::ReadFile(sessions + "/context-frames/sess1.jsonl", 1 << 24).value_or(""); }
};

TEST_F(MemoryContextStdio, TheFrameJoinsTheRunAndKeepsItsAnchorAcrossRuns) {
  // The first run takes two replies, the tool call and then the closing answer; the third is for
  // the second run.
  api.SetReplies({ToolCallReply("call_1", "context_search", R"({"query":"dark mode"})"), DoneReply(), DoneReply()});
  Child c = start();
  configure(c);
  const std::string first = run(c, "r1", "which theme do I like?");
  EXPECT_THAT(first, HasSubstr(R"("result")")) << first;
  auto reqs = api.server().Requests();
  // One request leads to the tool call and the next carries its result, so both must exist before
  // reqs[0] and reqs[1] are used.
  ASSERT_GE(reqs.size(), 2u);
  // The context tools come first, and the frame stands before the user's turn.
  const auto tools = ToolNames(reqs[0]);
  ASSERT_GE(tools.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(tools.begin(), tools.begin() + 3),
            (std::vector<std::string>{"context_list", "context_read", "context_search"}));
  const auto texts = UserTexts(reqs[0]);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].starts_with("<context-frame>")) << texts[0];
  EXPECT_EQ(texts[1], "which theme do I like?");
  // The model's search answered, and the model went on to its answer.
  const std::string result = ToolResultOf(reqs[1], "call_1");
  // Nobody is signed in, so personal memory answers as unavailable; the run still goes on.
  EXPECT_THAT(result, HasSubstr(R"(\"kind\":\"context_result\",\"operation\":\"search\")")) << result;
  EXPECT_THAT(first, HasSubstr(R"("end_reason":"completed")")) << first;

  // Taken before the second run, to compare with the log after it.
  const std::string log = anchorLog();
  ASSERT_FALSE(log.empty());
  const std::string frameText = texts[0];
  // The next run of the session shows the same frame at the same place and keeps the log.
  const std::string second = run(c, "r2", "and again?");
  EXPECT_THAT(second, HasSubstr(R"("result")")) << second;
  reqs = api.server().Requests();
  const auto again = UserTexts(reqs.back());
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0], frameText);
  // A prefix and not equality, since the second run may add lines of its own.
  EXPECT_TRUE(anchorLog().starts_with(log));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

TEST_F(MemoryContextStdio, ATornAnchorLogKeepsItsAnchorsAfterARestart) {
  api.SetReplies({DoneReply(), DoneReply()});
  {
    Child c = start();
    configure(c);
    EXPECT_THAT(run(c, "r1", "hello"), HasSubstr(R"("result")"));
    // The process dies mid-append: the log ends in a fragment of a line.
    ASSERT_TRUE(c.Signal(SIGKILL));
    // Waits until the killed process is gone, so nothing writes to the log while it is read and
    // altered below. The exit status is ignored because a killed child does not succeed.
    c.Wait();
  }
  const std::string whole = anchorLog();
  ASSERT_TRUE(whole.ends_with("\n"));
  // The log's own first 40 bytes play the part of the cut-off append. As the whole log ends in a
  // newline, the fragment starts on a line of its own and the earlier lines stay intact.
  ASSERT_TRUE(base::WriteFile(sessions + "/context-frames/sess1.jsonl", whole + whole.substr(0, 40), 0600));
  Child c = start();
  configure(c);
  EXPECT_THAT(run(c, "r2", "hello again"), HasSubstr(R"("result")"));
  // The anchors before the torn line stand: the frame is shown where it stood, and the log
  // was not thrown away.
  EXPECT_TRUE(anchorLog().starts_with(whole));
  // Both children talked to the same endpoint, so the first request comes from the killed process
  // and the last from the restarted one.
  const auto reqs = api.server().Requests();
  const auto before = UserTexts(reqs.front());
  const auto texts = UserTexts(reqs.back());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], before[0]);
  EXPECT_TRUE(texts[0].starts_with("<context-frame>"));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

TEST_F(MemoryContextStdio, RefusedContextParameters) {
  // configure() is left out on purpose: the well-formed third row is refused only because no store
  // is set up.
  Child c = start();
  struct Row {
    std::string extra;
    std::string error;
  };
  // A blank scope counts as missing. The fourth row gets the exclusivity error although the store
  // isn't configured either, so that conflict is reported first.
  const Row rows[] = {
      {R"("context_assembly":{"scope_binding":"s1","session_id":"sess1","foo":1},)",
       R"({"code":-2,"message":"invalid params.context_assembly: unknown field \"foo\""})"},
      {R"("context_assembly":{"scope_binding":" ","session_id":"sess1"},)",
       R"({"code":-2,"message":"params.context_assembly requires scope_binding and session_id"})"},
      {R"("context_assembly":{"scope_binding":"s1","session_id":"sess1"},)",
       R"({"code":-2,"message":"MEMORY_STORE_NOT_CONFIGURED"})"},
      {R"("context_assembly":{"scope_binding":"s1","session_id":"s"},"context_frame":{},)",
       R"({"code":-2,"message":"params.context_assembly and params.context_frame are mutually exclusive"})"},
      {R"("memory_scope_binding":"",)", R"({"code":-2,"message":"MEMORY_GOVERNANCE_INVALID_SCOPE"})"},
      {R"("memory_scope_binding":5,)", R"({"code":-2,"message":"invalid params.memory_scope_binding"})"},
      {R"("memory_scope_binding":"s1",)",
       R"({"code":-2,"message":"params.memory_scope_binding requires params.context_frame"})"},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string id = "x" + std::to_string(++n);
    c.Send(AgentRunLine(id, api, "sess1", "hi", row.extra));
    // The expected text runs to the closing brace of the error object, so code and message must
    // match in full. All rows share one child, which must keep serving after each refusal.
    EXPECT_THAT(Answer(c, id), HasSubstr(R"("error":)" + row.error)) << row.extra;
  }
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

// The host keeps the conversation: the run loads it, sends its reply back and finishes.
TEST(HostedHistoryStdio, TheRunLoadsAppendsThroughTheMailboxAndFinishes) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  api.SetReplies({DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"});
  // The request carries no user message; the only user text comes from the record returned for
  // "load".
  c.Send(base::Sprintf(
      R"({"id":"h1","method":"agent.run","params":{"hosted_history":{"version":1},"persist_session":false,)"
      R"("context_window":100000,"model_max_output_tokens":8192,"hosted_provider":{"base_url":%s,"api_key":"test-key",)"
      R"("model":"claude-test-1","api_protocol":"anthropic_messages"}}})",
      base::QuoteJSON(api.BaseURL())));
  std::vector<std::string> ops;
  std::string result;
  int appended = 0;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    auto o = Obj(line);
    // The final answer to the run ends the loop. Other lines that are not history events,
    // including answers to the "t" requests, fall through to the next check and are skipped.
    if (Str(o.if_contains("id")) == "h1" && !o.contains("event")) {
      result = line;
      break;
    }
    if (Str(o.if_contains("event")) != "conversation.history") continue;
    const auto& d = o.at("data").as_object();
    const std::string op = Str(d.at("params").as_object().if_contains("operation"));
    ops.push_back(op);
    // Operations other than load and append, such as bind, get an empty object.
    std::string answer = "{}";
    if (op == "load") {
      answer = R"({"version":1,"revision":1,"checkpoint":null,"records":[{"id":"u1","message":{"role":"user","content":"hello"},"redacted":false}],"cursor":1,"has_more":false})";
    } else if (op == "append") {
      // The loaded history is at revision 1, so the first append answers with record "a1" and
      // revision 2.
      ++appended;
      answer = base::Sprintf(R"({"records":[{"id":"a%d"}],"revision":%d})", appended, appended + 1);
    }
    // request_id ties the reply to the waiting operation. The answer is quoted, so output is a
    // string holding JSON and not an object.
    c.Send(base::Sprintf(R"({"id":"t%d","method":"hosted.tool_result","params":{"execution_id":%s,"output":%s}})",
                         static_cast<int>(ops.size()), base::QuoteJSON(Str(d.if_contains("request_id"))),
                         base::QuoteJSON(answer)));
  }
  EXPECT_THAT(result, HasSubstr(R"("end_reason":"completed")")) << result;
  // Bind, load and one append make three, so at least one more operation must follow.
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(ops[0], "bind");
  EXPECT_EQ(ops[1], "load");
  EXPECT_NE(std::find(ops.begin(), ops.end(), "append"), ops.end());
  EXPECT_EQ(appended, 1);
  // The model saw the host's message with its reference marker.
  const auto texts = UserTexts(api.server().Requests().at(0));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("hello\n[Internal conversation reference: u1;"));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
