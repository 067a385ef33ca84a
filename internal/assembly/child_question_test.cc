// A host-prepared child of a parent run asks the user a question: it reaches the parent's event
// stream with the child's session, only the parent's principal sees and answers it, and the
// child's reply, which the parent's model reads, carries the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <re2/re2.h>

#include "internal/agenthost/services.h"
#include "internal/assembly/handler.h"
#include "internal/assembly/session_store.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/session/manager.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/collab/clarification.h"
#include "internal/tools/mailbox.h"

namespace molvek::assembly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kQuestion =
    R"({"questions":[{"id":"db","header":"Database","question":"Which store?","options":[{"label":"SQLite","description":"local file"},{"label":"Postgres","description":"server"}]}]})";

testutil::FakeReply say(std::string_view text) {
  return testutil::AnthropicStream().MessageStart().Text(0, {std::string(text)}).MessageDelta("end_turn", 4).MessageStop().Reply();
}

// Events of the parent's stream, waited for by content.
class waitingSink final : public EventSink {
 public:
  base::Status SendEvent(std::string_view event, const RawJSON& data) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(event) + " " + data.str());
    cv_.notify_all();
    return base::OkStatus();
  }
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // The first event holding every needle; the run ending first fails the wait.
  std::string WaitFor(std::initializer_list<std::string_view> needles) {
    std::unique_lock lock(mu_);
    for (std::size_t next = 0;; cv_.wait(lock)) {
      for (; next < events_.size(); ++next) {
        bool all = true;
        for (std::string_view n : needles) all = all && events_[next].find(n) != std::string::npos;
        if (all) return events_[next];
      }
      if (finished_) return "";
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool finished_ = false;
};

std::string field(const std::string& event, const RE2& re) {
  std::string out;
  RE2::PartialMatch(event, re, &out);
  return out;
}

TEST(ChildQuestion, ReachesTheParentsUserAndItsAnswerTheChild) {
  testutil::TempDir data, work;
  testutil::FakeAnthropic api;
  api.SetReplies({testutil::AnthropicToolCallReply("toolu_p1", "sub_agent", R"({"task":"choose a store"})"),
                  testutil::AnthropicToolCallReply("toolu_c1", "ask_user_question", kQuestion), say("child chose the answer"),
                  say("parent done")});
  auto host = agenthost::NewServices(nullptr);
  HandlerOptions ho;
  ho.DataDir = data.Path();
  ho.DefaultWorkspace = [&] { return work.Path(); };
  ho.SessionStore = NewManagerSessionStore(session::NewManager({.DataDir = data.Path()}));
  ho.AgentHost = host;
  auto handler = NewHandler(std::move(ho));

  const base::Context alice = tools::WithCallbackScope(base::Background(), {.Principal = "alice"});
  const base::Context bob = tools::WithCallbackScope(base::Background(), {.Principal = "bob"});
  const std::string params = R"({"session_id":"p1","message":"go","native_tools":["sub_agent"],"base_url":")" +
                             api.BaseURL() + R"(","api_key":"sk-ant-test","model":"claude-test-1","api_protocol":"anthropic"})";
  waitingSink sink;
  auto run = std::async(std::launch::async, [&] {
    protocol::Response r =
        handler->HandleAgentRun(alice, {.ID = "r1", .Method = "agent.run", .Params = RawJSON(params)}, &sink);
    sink.Finish();
    return r;
  });

  // The host prepares an in-place child that may ask (the duplicate yields one tool).
  const std::string prepare = sink.WaitFor({"sub_agent.prepare ", "request_id"});
  ASSERT_FALSE(prepare.empty());
  const std::string prepare_id = field(prepare, RE2(R"re("request_id":"([^"]+)")re"));
  auto [answered, handled] = host->HandleSidebandAs(
      "alice", {.ID = "h1",
                .Method = "sub_agent.prepare.respond",
                .Params = RawJSON(base::Sprintf(
                    R"({"request_id":%s,"result":{"child_session_id":"p1-kid","cwd":%s,"system_prompt":"You are the child.","native_tools":["ask_user_question","ask_user_question"]}})",
                    base::QuoteJSON(prepare_id), base::QuoteJSON(work.Path())))});
  ASSERT_TRUE(handled);
  ASSERT_FALSE(answered.Error) << answered.Error->Message;

  const std::string asked = sink.WaitFor({"structured_user_clarification_request"});
  ASSERT_FALSE(asked.empty());
  EXPECT_THAT(asked, HasSubstr(R"(\"sessionId\":\"p1-kid\")"));
  const std::string request_id = field(asked, RE2(R"re(\\"requestId\\":\\"([^"\\]+)\\")re"));
  ASSERT_FALSE(request_id.empty()) << asked;

  auto broker = tools::SharedClarificationBroker();
  const std::string answer = base::Sprintf(
      R"({"requestId":%s,"answers":[{"id":"db","selected":["Postgres"]}]})", base::QuoteJSON(request_id));
  const protocol::Request respond{.ID = "a1", .Method = "structured_clarification.respond", .Params = RawJSON(answer)};
  const protocol::Request list{.ID = "l1", .Method = "structured_clarification.list_pending", .Params = RawJSON("{}")};
  // Another token holder neither sees nor answers it.
  EXPECT_THAT(tools::HandleClarificationListPending(bob, *broker, list).Result.str(), Not(HasSubstr(request_id)));
  EXPECT_TRUE(tools::HandleClarificationRespond(bob, *broker, respond).Error);
  EXPECT_THAT(tools::HandleClarificationListPending(alice, *broker, list).Result.str(), HasSubstr(request_id));
  const protocol::Response ok = tools::HandleClarificationRespond(alice, *broker, respond);
  EXPECT_FALSE(ok.Error) << ok.Error->Message;

  const protocol::Response done = run.get();
  ASSERT_FALSE(done.Error) << done.Error->Message;
  EXPECT_THAT(done.Result.str(), HasSubstr("parent done"));
  const auto requests = api.server().Requests();
  ASSERT_EQ(requests.size(), 4u);
  // The child offered one question tool, read the answer, and the parent read the child's reply.
  EXPECT_THAT(requests[1].body, HasSubstr("You are the child."));
  const std::string& child_tools = requests[1].body;
  EXPECT_EQ(child_tools.find(R"("name":"ask_user_question")"), child_tools.rfind(R"("name":"ask_user_question")"));
  EXPECT_THAT(requests[2].body, HasSubstr(R"(\"selected\":[\"Postgres\"])"));
  EXPECT_THAT(requests[3].body, HasSubstr("child chose the answer"));
  EXPECT_EQ(broker->PendingCount(), 0u);
}

}  // namespace
}  // namespace molvek::assembly
