// The host tool gate from the host's side: a stdio child and a serve-http child ask tool.gate
// questions of their runs, and only the rightful answer settles them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json/value.hpp>

#include <csignal>
#include <deque>
#include <string>
#include <vector>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/json_record.h"
#include "internal/base/process.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

// A fragment of the run's params. It ends in a comma because further fields are joined on behind
// it. The three settings cover a question before a tool runs, one after it ran, and one for a tool
// the run does not know.
constexpr std::string_view kGate = R"("host_tool_gate":{"before":["run_shell"],"after":["read"],"unknown":true},)";

// The result that an answer with allow=false has to carry; its text is what the model then reads
// as the outcome of the tool call.
std::string deny(std::string_view text) {
  return base::Sprintf(R"({"content":[{"type":"text","text":%s}],"outcome":{"kind":"tool_failure"}})", base::QuoteJSON(text));
}

// The child's lines, with those set aside while waiting for the reply to an answer: a run goes on
// as soon as its gate is answered, so its own lines may come before that reply or after it.
struct Lines {
  // Borrowed, so the Child must outlive this object. While lines are held, reading from the Child
  // directly would miss them and break the order.
  Child& c;
  std::deque<std::string> held;

  void Send(std::string_view line) { c.Send(line); }
  // Held lines are older than anything still to be read, so they go out first.
  std::string Next() {
    if (held.empty()) return c.Next();
    std::string line = std::move(held.front());
    held.pop_front();
    return line;
  }
  // Looks through the held lines and then reads on, setting other lines aside in their order of
  // arrival. It reads from the child and not through Next, which would hand back the lines just
  // set aside and loop forever.
  std::string ReplyTo(std::string_view id) {
    const std::string prefix = base::Sprintf(R"({"id":%s,)", base::QuoteJSON(id));
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (!it->starts_with(prefix)) continue;
      // The text is moved out before erase destroys the element, and the loop is left at once
      // because erase invalidates the iterator.
      std::string line = std::move(*it);
      held.erase(it);
      return line;
    }
    for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
      if (line.starts_with(prefix)) return line;
      held.push_back(std::move(line));
    }
    return "<eof>";
  }
};

// The next line of the run with that event (or its reply); lines of others are skipped.
boost::json::object nextOf(Lines& c, std::string_view run, std::string_view event) {
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    auto o = Obj(line);
    if (Str(o.if_contains("id")) != run) continue;
    // A line without an event is the run's reply, and it is returned whatever was asked for: a run
    // that ends early then shows up as a wrong line instead of being read past. An empty event
    // name is how a caller asks for the reply. Lines passed over are gone for later calls.
    if (!o.contains("event") || Str(o.if_contains("event")) == event) return o;
  }
  ADD_FAILURE() << "end of output before " << event;
  return {};
}

// Gives an empty string when the line has no data object, as with the run's reply, so the caller's
// comparison fails with a readable message instead of an exception.
std::string gateID(const boost::json::object& line) {
  const auto* data = line.if_contains("data");
  return data && data->is_object() ? Str(data->as_object().if_contains("request_id")) : "";
}

// The rest must start with a comma. Left empty, the answer carries nothing but the request id.
std::string respond(std::string_view id, std::string_view request_id, std::string_view rest = {}) {
  return base::Sprintf(R"({"id":%s,"method":"tool.gate.respond","params":{"request_id":%s%s}})", base::QuoteJSON(id),
                       base::QuoteJSON(request_id), rest);
}

// A headless stdio run asks before run_shell, after read, and for a tool it does not know; the
// host's answers decide what the model sees.
TEST(MolvekHostGateTest, StdioHostDecidesGatedCalls) {
  testutil::TempDir data, work;
  work.WriteFile("notes.txt", "the file's own text\n");
  testutil::FakeAnthropic api;
  // Each scripted reply but the last calls one tool, so request n + 1 to the model carries the
  // result of call n. The checks on the request bodies below rely on that.
  api.SetReplies({ToolCallReply("toolu_1", "run_shell", R"({"command":"echo allowed-ran"})"),
                  ToolCallReply("toolu_2", "run_shell", R"({"command":"echo must-not-run"})"),
                  ToolCallReply("toolu_3", "read", R"({"file_path":"notes.txt"})"),
                  ToolCallReply("toolu_4", "mystery", R"({"q":1})"), DoneReply()});
  Child child({"--data-dir", data.Path(), "stdio"}, {"QUENLO_HEADLESS=1"});
  Lines c{child};
  c.Send(AgentRunLine("r1", api, "s1", "go",
                      std::string(kGate) + base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));

  // The question before a call shows the name and the params but no result, as nothing has run
  // yet. Over stdio the ids count up from toolgate-1.
  auto q1 = nextOf(c, "r1", "tool.gate");
  EXPECT_EQ(*base::ToJSON(q1.at("data")),
            R"({"name":"run_shell","params":{"command":"echo allowed-ran"},"phase":"before","request_id":"toolgate-1"})");
  // Hostile answers first: a refusal without a valid result, an unknown id, then the allow.
  c.Send(respond("a0", "toolgate-1", R"(,"allow":false,"result":"x")"));
  EXPECT_EQ(c.ReplyTo("a0"), R"({"id":"a0","error":{"code":-2,"message":"tool.gate.respond with allow=false requires a valid result"}})");
  c.Send(respond("a1", "toolgate-77"));
  EXPECT_EQ(c.ReplyTo("a1"), R"({"id":"a1","error":{"code":-2,"message":"unknown tool gate request: toolgate-77"}})");
  c.Send(respond("a2", "toolgate-1", R"(,"allow":true)"));
  EXPECT_EQ(c.ReplyTo("a2"), R"({"id":"a2","result":"ok"})");

  auto q2 = nextOf(c, "r1", "tool.gate");
  ASSERT_EQ(gateID(q2), "toolgate-2");
  c.Send(respond("a3", "toolgate-2", R"(,"allow":false,"result":)" + deny("refused by the host")));
  EXPECT_EQ(c.ReplyTo("a3"), R"({"id":"a3","result":"ok"})");

  // In the after phase the tool has already run and the question includes its output. The answer
  // has no allow field; its result takes the place of the tool's own.
  auto q3 = nextOf(c, "r1", "tool.gate");
  const std::string after = *base::ToJSON(q3.at("data"));
  EXPECT_THAT(after, HasSubstr(R"("phase":"after")"));
  EXPECT_THAT(after, HasSubstr("the file's own text"));
  c.Send(respond("a4", gateID(q3), R"(,"result":{"content":[{"type":"text","text":"the host's version"}],"outcome":{"kind":"success"}})"));
  EXPECT_EQ(c.ReplyTo("a4"), R"({"id":"a4","result":"ok"})");

  // This tool is in neither list, so the question comes from the unknown setting.
  auto q4 = nextOf(c, "r1", "tool.gate");
  EXPECT_EQ(*base::ToJSON(q4.at("data")), R"({"name":"mystery","params":{"q":1},"phase":"before","request_id":"toolgate-4"})");
  c.Send(respond("a5", "toolgate-4", R"(,"allow":false,"result":)" + deny("the host has no mystery")));
  EXPECT_EQ(c.ReplyTo("a5"), R"({"id":"a5","result":"ok"})");

  auto reply = nextOf(c, "r1", "");
  EXPECT_THAT(*base::ToJSON(reply), HasSubstr(R"("end_reason":"completed")"));
  auto reqs = api.server().Requests();
  // Four tool calls and the closing reply make five model requests. Checked before indexing, since
  // a shorter list would be read out of bounds.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_THAT(reqs[1].body, HasSubstr("allowed-ran"));
  EXPECT_THAT(reqs[2].body, HasSubstr("refused by the host"));
  EXPECT_THAT(reqs[3].body, HasSubstr("the host's version"));
  // The host's version replaces the file's text and is not added to it; the original must not
  // reach the model.
  EXPECT_THAT(reqs[3].body, ::testing::Not(HasSubstr("the file's own text")));
  EXPECT_THAT(reqs[4].body, HasSubstr("the host has no mystery"));

  // agent.cancel ends a waiting gate; a late answer finds nothing.
  api.SetReplies({ToolCallReply("toolu_5", "run_shell", R"({"command":"echo never"})"), DoneReply()});
  c.Send(AgentRunLine("r2", api, "s2", "go", std::string(kGate) + base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
  // The cancel is sent after the question has arrived, so it meets a gate that is really waiting.
  // The id is toolgate-5 because the count goes on from the four questions of the first run.
  const std::string id = gateID(nextOf(c, "r2", "tool.gate"));
  ASSERT_EQ(id, "toolgate-5");
  c.Send(R"({"id":"x","method":"agent.cancel","params":{"target_id":"r2"}})");
  // Gathers all lines up to the run's reply. As the loop stops there, the check on "x" also
  // demands that the cancel is answered before the run ends.
  std::string rest;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    rest += line + "\n";
    if (line.starts_with(R"({"id":"r2","result")") || line.starts_with(R"({"id":"r2","error")")) break;
  }
  EXPECT_THAT(rest, HasSubstr(R"({"id":"x","result":"cancelled"})"));
  EXPECT_THAT(rest, HasSubstr(R"({"id":"r2","result":{"compaction_checkpoint":null,"end_reason":"aborted")"));
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("never\n")));
  // A withdrawn question gives the same error as an id that was never issued, such as toolgate-77
  // above.
  c.Send(respond("late", id));
  EXPECT_EQ(c.ReplyTo("late"), R"({"id":"late","error":{"code":-2,"message":"unknown tool gate request: toolgate-5"}})");
  child.CloseStdin();
  const std::string err = child.Stderr();
  EXPECT_TRUE(child.Wait().Success()) << err;
}

using curlStream = CurlStream;

// A served gate has 32 hex digits in its id where stdio has a counter. On a mismatch the id stays
// empty, so callers assert that it is not before using it.
std::string randomGateID(const std::string& line) {
  std::string id;
  EXPECT_TRUE(RE2::PartialMatch(line, R"re("request_id":"(toolgate-[0-9a-f]{32})")re", &id)) << line;
  return id;
}

// The newline ends the HTTP body; the stdio lines above are compared without one. Both ids go in
// without escaping, so they must be plain text.
std::string unknownGate(std::string_view answer_id, std::string_view id) {
  return base::Sprintf(R"({"id":"%s","error":{"code":-2,"message":"unknown tool gate request: %s"}})", answer_id, id) + "\n";
}

// Another token holder cannot settle a run's gate question, the rightful one can; the host
// tool it lets through waits as a pending tool callback in /metrics until its answer.
TEST(MolvekHostGateTest, ServedGateBelongsToTheAskingToken) {
  auto curl = base::LookPath("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "lookup", R"({"q":"x"})"), DoneReply()});
  // Adds a second valid token beside the one that starts the run, so the refusal below is about
  // who owns the gate and not about a failed login.
  ServedHTTP s(data, {"--tokens", "other=other-secret"}, {"--mode", "stateless"});
  ASSERT_FALSE(s.url.empty());
  auto rpc = [&](std::string body, std::string_view token) { return s.Call("POST", "/rpc", std::move(body), token).body; };
  // The run's events stream through curl while the answers go out as separate requests, so both
  // can be open at once.
  curlStream run(*curl, s, AgentRunLine("h1", api, "s-h1", "go",
                                        R"("host_tool_gate":{"before":["lookup"]},"tools":[{"name":"lookup","description":"Looks up","input_schema":{"type":"object"}}],)"));
  const std::string id = randomGateID(run.until(R"("event":"tool.gate")"));
  ASSERT_FALSE(id.empty());
  // The other token gets the very words used for an unknown id, and so does not learn that the
  // gate exists. The gate stays open, as the next answer shows.
  EXPECT_EQ(rpc(respond("o1", id, R"(,"allow":false,"result":)" + deny("hijacked")), "other-secret"), unknownGate("o1", id));
  EXPECT_EQ(rpc(respond("t1", id, R"(,"allow":true)"), kServedToken), "{\"id\":\"t1\",\"result\":\"ok\"}\n");
  // The first valid answer removes the question, so even its owner cannot answer twice.
  EXPECT_EQ(rpc(respond("t2", id), kServedToken), unknownGate("t2", id));

  std::string exec;
  // Passing the gate does not finish the call: the host runs this tool itself, and the run now
  // waits for a result under the execution id.
  const std::string announced = run.until("hosted.tool_execute");
  ASSERT_TRUE(RE2::PartialMatch(announced, R"re("execution_id":"([^"]+)")re", &exec)) << announced;
  const std::string waiting = s.Call("GET", "/metrics").body;
  // The newlines on both sides pin a whole sample line, so a value such as 10 would not match.
  EXPECT_THAT(waiting, HasSubstr("\ncore_pending_tool_callbacks 1\n"));
  ExpectPromtoolAccepts(waiting);
  EXPECT_THAT(rpc(base::Sprintf(R"({"id":"t3","method":"hosted.tool_result","params":{"execution_id":"%s","output":"found it"}})", exec),
                  kServedToken),
              HasSubstr(R"("ok":true)"));
  // Moves the stream on to the response event first, so the end_reason checked next is read from
  // there on.
  run.until("event: runtime.response");
  EXPECT_THAT(run.until(R"("end_reason")"), HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(s.Call("GET", "/metrics").body, HasSubstr("\ncore_pending_tool_callbacks 0\n"));
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].body, HasSubstr("found it"));
  EXPECT_THAT(reqs[1].body, ::testing::Not(HasSubstr("hijacked")));
  s.child.CloseStdin();
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
}

// A drain ends a gate that waits for the host without an error: the run ends drained and the
// question is withdrawn.
TEST(MolvekHostGateTest, DrainEndsAWaitingGate) {
  auto curl = base::LookPath("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  testutil::TempDir data, work;
  work.WriteFile("notes.txt", "served text\n");
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "read", R"({"file_path":"notes.txt"})"), DoneReply()});
  ServedHTTP s(data);
  ASSERT_FALSE(s.url.empty());
  curlStream run(*curl, s, AgentRunLine("h2", api, "s-h2", "go",
                                        R"("surface":"interactive-chat","host_tool_gate":{"before":["read"]},)" +
                                            base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
  // The drain may start once the question has been seen; earlier, there might be no waiting gate
  // to end.
  const std::string id = randomGateID(run.until(R"("event":"tool.gate")"));
  ASSERT_FALSE(id.empty());
  base::HttpResponse d = s.Call("POST", "/v1/runtime/drain", R"({"reason":"user_restart","grace_ms":5000})");
  EXPECT_EQ(d.status, 200) << d.body;
  // Reads to the end of the stream, so the drained run has to close it by itself.
  const std::string tail = run.rest();
  EXPECT_THAT(tail, HasSubstr(R"("end_reason":"drained_for_restart","error":null)"));
  // The gate stands before the read and was never answered, so the file's text must not show up
  // anywhere in the rest of the stream.
  EXPECT_THAT(tail, ::testing::Not(HasSubstr("served text")));
  EXPECT_EQ(s.Call("POST", "/rpc", respond("t3", id)).body, unknownGate("t3", id));
  s.child.CloseStdin();
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
