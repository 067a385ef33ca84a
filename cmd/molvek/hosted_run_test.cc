// hosted.run from the hosting service's side: a real `molvek hosted-stdio` child, the fake
// model endpoint and a host that answers the run's tool calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <string>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/json_record.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

// The id and the provider URL are quoted here, but messages and tools go into the line as they
// stand, so a caller must pass text that is already valid JSON. The default "[]" offers the model
// no tools.
std::string hostedRunLine(std::string_view id, testutil::FakeAnthropic& api, std::string_view messages,
                          std::string_view tools = "[]") {
  return base::Sprintf(
      R"({"id":%s,"method":"hosted.run","params":{"protocol":"orvy.hosted/v1","system_prompt":"be brief",)"
      R"("messages":%s,"provider":{"base_url":%s,"authorization":"Bearer k","model":"claude-test-1","request_id":"q1"},"tools":%s}})",
      base::QuoteJSON(id), messages, base::QuoteJSON(api.BaseURL() + "/messages"), tools);
}

// Lines of the run up to its reply; returns the reply.
boost::json::object until(Child& c, std::string_view id, std::string_view event, std::vector<boost::json::object>& seen) {
  // Lines with another id are dropped without being kept in seen. The answers to the host's own
  // requests, such as "t1" or the cancel "c", pass by this way.
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    auto o = Obj(line);
    if (Str(o.if_contains("id")) != id) continue;
    seen.push_back(o);
    // A line without an "event" member is the run's reply, and it ends the wait even when a named
    // event was asked for, so a run that stops early cannot hang the test. Passing "" for event
    // reads on to the reply.
    if (!o.contains("event") || Str(o.if_contains("event")) == event) return o;
  }
  ADD_FAILURE() << "end of output before " << event;
  return {};
}

// Gives "" when the line has no data object, so a reply returned in place of the expected event
// yields an empty execution id and trips the caller's ASSERT.
std::string dataField(const boost::json::object& line, std::string_view key) {
  const auto* d = line.if_contains("data");
  return d && d->is_object() ? Str(d->as_object().if_contains(key)) : "";
}

TEST(MolvekHostedRunTest, MultiTurnRunWithHostTools) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  // One scripted reply per model call: two turns that ask for the tool, then one that finishes the
  // run.
  api.SetReplies({ToolCallReply("toolu_1", "lookup", R"({"q":"x"})"), ToolCallReply("toolu_2", "lookup", R"({"q":"y"})"),
                  DoneReply()});
  Child c({"hosted-stdio"}, {"QUENLO_DATA_DIR=" + data.Path()});
  // No run is active yet, so the next line can only be this answer and needs no filtering by id.
  c.Send(R"({"id":"k","method":"hosted.capabilities"})");
  EXPECT_THAT(c.Next(), HasSubstr(R"("single_run":true)"));
  c.Send(hostedRunLine("r1", api, R"([{"role":"user","content":"find"},{"role":"assistant","content":"ok"},{"role":"user","content":"go"}])",
                       R"([{"name":"lookup","description":"Looks up","input_schema":{"type":"object"}}])"));
  std::vector<boost::json::object> seen;
  for (int i = 1; i <= 2; ++i) {
    // seen is shared by both rounds and the final wait, so afterwards it holds the run's whole
    // output in order of arrival.
    auto ask = until(c, "r1", "hosted.tool_execute", seen);
    const std::string exec = dataField(ask, "execution_id");
    ASSERT_FALSE(exec.empty());
    // The execution id read from the event has to go back in the params, as it names the call
    // being answered. The text differs per round ("found 1", "found 2"), so a mixed-up result
    // would show in the messages below.
    c.Send(base::Sprintf(R"({"id":"t%d","method":"hosted.tool_result","params":{"execution_id":%s,"content":"found %d"}})", i,
                         base::QuoteJSON(exec), i));
  }
  auto reply = until(c, "r1", "", seen);
  std::string starts, ends;
  // starts grows while the lines are replayed, so at each hosted.tool_execute it holds only the
  // ids announced before that line. The event spells its key execution_id, the start and end
  // events executionId.
  for (const auto& o : seen) {
    const std::string ev = Str(o.if_contains("event"));
    if (ev == "tool_start") starts += dataField(o, "executionId") + ";";
    if (ev == "tool_end") ends += dataField(o, "executionId") + ";";
    if (ev == "hosted.tool_execute") {
      EXPECT_THAT(starts, HasSubstr(dataField(o, "execution_id"))) << "announced after its start";
    }
  }
  // Equal strings mean the same executions ended in the order they started; the two semicolons
  // then show that there were two of them.
  EXPECT_EQ(starts, ends);
  EXPECT_EQ(std::count(starts.begin(), starts.end(), ';'), 2);
  // new_messages holds what the run added, five messages here, and none of the three that were
  // sent in.
  EXPECT_EQ(*base::ToJSON(reply.at("result")),
            R"({"error":null,"new_messages":[{"role":"assistant","toolCalls":[{"id":"toolu_1","name":"lookup","arguments":"{\"q\":\"x\"}"}]},)"
            R"({"role":"tool","content":"found 1","toolCallId":"toolu_1"},)"
            R"({"role":"assistant","toolCalls":[{"id":"toolu_2","name":"lookup","arguments":"{\"q\":\"y\"}"}]},)"
            R"({"role":"tool","content":"found 2","toolCallId":"toolu_2"},)"
            R"({"role":"assistant","content":"done"}],"protocol":"orvy.hosted/v1","provider_error":null})");
  auto reqs = api.server().Requests();
  // One request for each model turn. The check is fatal because the next line indexes the list.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("be brief")"));
}

TEST(MolvekHostedRunTest, ProviderFailuresAndCancellation) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  Child c({"hosted-stdio"}, {"QUENLO_DATA_DIR=" + data.Path()});
  // The three runs share one child, which takes one run at a time, so each reply is read before
  // the next run is sent.
  std::vector<boost::json::object> seen;

  api.SetReply(testutil::FakeReply::Json(402, R"({"code":"tenant_quota_hard_limit"})"));
  c.Send(hostedRunLine("q", api, R"([{"role":"user","content":"hi"}])"));
  auto reply = until(c, "q", "", seen);
  // The code from the error body reaches the host with its underscores turned into spaces, after
  // the status.
  EXPECT_EQ(Str(reply.at("result").as_object().if_contains("provider_error")), "HTTP 402: tenant quota hard limit")
      << *base::ToJSON(reply);

  api.SetReply(testutil::AnthropicErrorReply(503, "overloaded_error", "busy"));
  c.Send(hostedRunLine("f", api, R"([{"role":"user","content":"hi"}])"));
  reply = until(c, "f", "", seen);
  // Here the provider's own text, "busy", is not passed on; the host gets a general message with
  // the status.
  EXPECT_EQ(Str(reply.at("result").as_object().if_contains("provider_error")), "Provider request failed (HTTP 503)")
      << *base::ToJSON(reply);

  // A run waiting for its host tool ends when the host cancels it.
  api.SetReply(ToolCallReply("toolu_1", "lookup", "{}"));
  c.Send(hostedRunLine("w", api, R"([{"role":"user","content":"hi"}])", R"([{"name":"lookup"}])"));
  // Waiting for this event before cancelling makes sure that the run has reached its tool call.
  until(c, "w", "hosted.tool_execute", seen);
  c.Send(R"({"id":"c","method":"request.cancel","params":{"target_id":"w"}})");
  reply = until(c, "w", "", seen);
  // A cancelled run still answers with a result, not with an error member.
  EXPECT_TRUE(reply.contains("result")) << *base::ToJSON(reply);
}

}  // namespace
}  // namespace molvek::cli
