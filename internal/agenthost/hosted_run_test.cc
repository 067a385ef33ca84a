#include "internal/agenthost/hosted_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <mutex>
#include <thread>

#include "internal/agenthost/agenthost_test_util.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/kernel/kernel_test_util.h"
#include "internal/tools/mailbox.h"

namespace molvek::agenthost {
namespace {

using kernel::testing::Call;
using kernel::testing::FakeStreamer;
using kernel::testing::Say;
using kernel::testing::Script;
using kernel::testing::Use;
using ::testing::HasSubstr;

std::string runParams(std::string_view tools = "[]", std::string_view messages = R"([{"role":"user","content":"hi"}])") {
  return base::Sprintf(R"({"protocol":"orvy.hosted/v1","system_prompt":"sys","messages":%s,)"
                       R"("provider":{"base_url":"http://127.0.0.1:1","model":"m","request_id":" r9 "},"tools":%s})",
                       messages, tools);
}

protocol::Request runRequest(std::string params, std::optional<std::string> id = std::string("run1")) {
  return protocol::Request{.ID = std::move(id), .Method = "hosted.run", .Params = base::RawJSON(std::move(params))};
}

// Records the events; answers every hosted.tool_execute through the mailbox on another thread.
class hostSink final : public EventSink {
 public:
  explicit hostSink(std::shared_ptr<tools::MailboxBroker> mb) : mailbox_(std::move(mb)) {}
  ~hostSink() override {
    for (auto& t : answers_) t.join();
  }
  base::Status SendEvent(std::string_view event, const base::RawJSON& data) override {
    std::lock_guard lock(mu_);
    events.emplace_back(std::string(event), data.str());
    if (event == "hosted.tool_execute") {
      auto v = base::ParseJSON(data.view());
      std::string exec(v->as_object().at("execution_id").as_string());
      answers_.emplace_back([this, exec] {
        auto resp = mailbox_->HandleHostedToolResult(
            base::Background(), protocol::Request{.ID = std::string("t"), .Method = "hosted.tool_result",
                                                  .Params = base::RawJSON(base::Sprintf(
                                                      R"({"execution_id":%q,"content":"sunny"})", exec))});
        EXPECT_FALSE(resp.Error.has_value());
      });
    }
    return base::OkStatus();
  }
  std::vector<std::string> dataOf(std::string_view event) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [e, d] : events) {
      if (e == event) out.push_back(d);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> events;

 private:
  std::shared_ptr<tools::MailboxBroker> mailbox_;
  std::mutex mu_;
  std::vector<std::thread> answers_;
};

std::string field(const std::string& json, std::string_view key) {
  auto v = base::ParseJSON(json);
  const auto* f = v->as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

TEST(HostedRun, Refusals) {
  std::string tools256 = "[";
  for (int i = 0; i < 257; ++i) tools256 += base::Sprintf(R"(%s{"name":"t%d"})", i ? "," : "", i);
  std::string long_name(129, 'a');
  std::string many = "[";
  for (int i = 0; i < 120000; ++i) many += base::Sprintf(R"(%s{"role":"user","content":"m"})", i ? "," : "");
  many += "]";
  const std::string many_params = runParams("[]", many);
  struct row {
    protocol::Request req;
    std::string want;
  } rows[] = {
      {runRequest(runParams(), std::nullopt), "-2 run id required"},
      {runRequest(runParams(), std::string(" \t")), "-2 run id required"},
      {runRequest(""), "-2 invalid hosted run"},
      {runRequest(" null "), "-2 invalid hosted run"},
      {runRequest(R"({"protocol":7})"), "-2 invalid hosted run"},
      {runRequest(R"({"protocol":" orvy.hosted/v1"})"), "-2 unsupported hosted protocol"},
      {runRequest(R"({"PROTOCOL":"orvy.hosted/V1"})"), "-2 unsupported hosted protocol"},
      {runRequest(runParams(tools256 + "]")), "-2 hosted input limit exceeded"},
      {runRequest(base::Sprintf(R"({"protocol":"orvy.hosted/v1","system_prompt":"%s"})", std::string((1 << 20) + 1, 'x'))),
       "-2 hosted input limit exceeded"},
      {runRequest(many_params), "-2 invalid hosted run: json: document too large to parse: it needs more than " +
                                    std::to_string(base::MessageParseBound(many_params.size())) + " bytes of memory"},
      {runRequest(runParams(R"([{"name":"a"},{"name":" a "}])")), "-2 invalid or duplicate host tool name"},
      {runRequest(runParams(R"([{"name":"a b"}])")), "-2 invalid or duplicate host tool name"},
      {runRequest(runParams(R"([{"name":"  "}])")), "-2 invalid or duplicate host tool name"},
      {runRequest(runParams(base::Sprintf(R"([{"name":"%s"}])", long_name))), "-2 invalid or duplicate host tool name"},
      {runRequest(runParams("[]", R"([{"role":"User","content":"x"}])")),
       R"(-2 unsupported hosted message role "User")"},
  };
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Say("never")});
  for (const row& r : rows) {
    auto resp = HandleHostedRun(base::Background(), nullptr, {.Streamer = model}, r.req);
    EXPECT_EQ(answerText(resp), r.want) << r.req.Params.view().substr(0, 120);
  }
  EXPECT_EQ(model->Calls(), 0);
}

// A two-turn run calling a host tool: the answer holds only the added messages, tool events
// carry execution ids and the host's request carries the same id.
TEST(HostedRun, CallsHostToolsAndAnswersTheAddedMessages) {
  auto mailbox = std::make_shared<tools::MailboxBroker>();
  hostSink sink(mailbox);
  auto model = std::make_shared<FakeStreamer>(
      std::vector<Script>{Use({Call{"c1", "weather", R"({"city":"Oslo"})"}}), Say("It is sunny.")});
  std::string tools = base::Sprintf(
      R"([{"name":" weather ","description":"d","input_schema":{"z":1,"a":"<&>"},"write":true},{"name":"%s"}])",
      std::string(128, 'n'));
  auto resp = HandleHostedRun(base::Background(), &sink, {.Mailbox = mailbox, .Streamer = model},
                              runRequest(runParams(tools)));
  ASSERT_FALSE(resp.Error.has_value()) << resp.Error->Message;
  EXPECT_EQ(resp.Result.view(),
            R"({"error":null,"new_messages":[{"role":"assistant","toolCalls":[{"id":"c1","name":"weather",)"
            R"("arguments":"{\"city\":\"Oslo\"}"}]},{"role":"tool","content":"sunny","toolCallId":"c1"},)"
            R"({"role":"assistant","content":"It is sunny."}],"protocol":"orvy.hosted/v1","provider_error":null})");

  auto starts = sink.dataOf("tool_start");
  auto ends = sink.dataOf("tool_end");
  auto asks = sink.dataOf("hosted.tool_execute");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  ASSERT_EQ(asks.size(), 1u);
  std::string exec = field(starts[0], "executionId");
  EXPECT_EQ(exec.size(), 36u);
  EXPECT_EQ(field(ends[0], "executionId"), exec);
  EXPECT_EQ(field(asks[0], "execution_id"), exec);
  EXPECT_EQ(field(asks[0], "call_id"), "c1");

  // The model saw the history, the system prompt, the re-encoded schemas and the headers.
  auto req = model->Requests().at(0);
  EXPECT_EQ(req.SystemPrompt, "sys");
  ASSERT_EQ(req.Tools.size(), 2u);
  EXPECT_EQ(req.Tools[0].Name, "weather");
  EXPECT_EQ(req.Tools[1].InputSchema.view(), R"({"type":"object"})");
  EXPECT_EQ(req.Config.Headers.at("X-Molvek-Session-Id"), "proxy:r9");
  EXPECT_EQ(req.Config.RequestID, "r9");
}

TEST(HostedRun, ToolSchemasAreReencoded) {
  struct row {
    std::string in, out;
  } rows[] = {
      {"", R"({"type":"object"})"},
      {" null ", R"({"type":"object"})"},
      {"{}", "{}"},
      {R"({"z":{"b":1.50,"a":[1e2]},"a":"<&> "})", R"({"a":"\u003c\u0026\u003e\u2028","z":{"a":[100],"b":1.5}})"},
  };
  for (const row& r : rows) EXPECT_EQ(hostedToolSchema(base::RawJSON(r.in)), r.out) << r.in;
}

TEST(HostedRun, ProviderFailuresAreReportedInTheAnswer) {
  struct row {
    std::string err;
    std::string answer;
  } rows[] = {
      {R"(HTTP 402: {"code":"tenant_quota_hard_limit"})",
       R"({"error":"HTTP 402: tenant quota hard limit","new_messages":null,"protocol":"orvy.hosted/v1","provider_error":"HTTP 402: tenant quota hard limit"})"},
      {"anthropic: HTTP 503 overloaded",
       R"x({"error":"Provider request failed (HTTP 503)","new_messages":null,"protocol":"orvy.hosted/v1","provider_error":"Provider request failed (HTTP 503)"})x"},
  };
  for (const row& r : rows) {
    auto model = std::make_shared<FakeStreamer>(
        std::vector<Script>{Script{.result = base::Unexpected(base::Error(r.err))}});
    auto resp = HandleHostedRun(base::Background(), nullptr, {.Streamer = model, .Retry = provider::RetryPolicy{}},
                                runRequest(runParams()));
    EXPECT_EQ(resp.Result.view(), r.answer) << r.err;
    EXPECT_EQ(model->Calls(), 1);
  }
}

TEST(HostedRun, CancellationEndsTheRun) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Script{.wait_for_cancel = true}});
  std::thread canceller([&] {
    while (model->Calls() == 0) std::this_thread::yield();
    cancel();
  });
  auto resp = HandleHostedRun(ctx, nullptr, {.Streamer = model}, runRequest(runParams()));
  canceller.join();
  ASSERT_FALSE(resp.Error.has_value());
  EXPECT_THAT(std::string(resp.Result.view()), HasSubstr(R"("new_messages":null)"));
}

}  // namespace
}  // namespace molvek::agenthost
