// Whole runs through the handler: the real model driver against the fake Anthropic endpoint,
// the real file tools, and a session manager over a temporary folder.
#include "internal/assembly/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>

#include "internal/assembly/session_store.h"
#include "internal/base/json_reader.h"
#include "internal/session/manager.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::AnthropicStream;

class RecordingSink final : public EventSink {
 public:
  base::Status SendEvent(std::string_view event, const RawJSON& data) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), data.str());
      if (event == "text_delta" && on_text) hook = std::exchange(on_text, nullptr);
    }
    if (hook) hook();
    return base::OkStatus();
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [e, d] : events_) out.push_back(e);
    return out;
  }
  std::string First(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (const auto& [e, d] : events_) {
      if (e == name) return d;
    }
    return "";
  }
  std::function<void()> on_text;  // once, on the first text delta

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The exact text of each member of a JSON object.
std::map<std::string, std::string, std::less<>> RawMembers(std::string_view object) {
  std::map<std::string, std::string, std::less<>> out;
  base::JsonReader r(object);
  EXPECT_TRUE(r.BeginObject());
  std::string_view key;
  for (base::Result<bool> more = r.NextKey(key); more && *more; more = r.NextKey(key)) {
    base::Result<std::string_view> raw = r.SkipValue();
    if (!raw) break;
    out.emplace(std::string(key), std::string(*raw));
  }
  return out;
}

// The exact text of each element of a JSON array.
std::vector<std::string> RawElements(std::string_view array) {
  std::vector<std::string> out;
  base::JsonReader r(array);
  EXPECT_TRUE(r.BeginArray());
  for (base::Result<bool> more = r.NextElement(); more && *more; more = r.NextElement()) {
    base::Result<std::string_view> raw = r.SkipValue();
    if (!raw) break;
    out.emplace_back(*raw);
  }
  return out;
}

// An answer whose run's messages are the conversation's last `count` messages writes them with
// the very bytes of the conversation's.
void ExpectRunMessagesAreTheConversationsText(std::string_view result, std::size_t count) {
  const auto members = RawMembers(result);
  ASSERT_TRUE(members.contains("messages"));
  ASSERT_TRUE(members.contains("run_messages"));
  const std::vector<std::string> all = RawElements(members.at("messages"));
  ASSERT_GE(all.size(), count);
  std::string tail = "[";
  for (std::size_t i = all.size() - count; i < all.size(); ++i) {
    if (tail.size() > 1) tail += ',';
    tail += all[i];
  }
  EXPECT_EQ(members.at("run_messages"), tail + "]");
}

class FakeHandle final : public RunDrainHandle {
 public:
  base::Signal DrainCh() const override { return drain; }
  std::string DrainReason() const override { return ""; }
  void Finish(std::string_view end_reason, bool waiting, std::string_view status) override {
    finished = std::string(end_reason) + "/" + (waiting ? "waiting" : "-") + "/" + std::string(status);
  }
  bool IsWaitingApproval() const override { return waiting_; }
  void SetWaitingApproval(bool w) override { waiting_ = w; }
  base::Signal drain;
  std::string finished;

 private:
  std::atomic<bool> waiting_{false};
};

class FakeCoordinator final : public RunLifecycleRegistrar {
 public:
  base::Result<std::shared_ptr<RunDrainHandle>> RegisterRun(ActiveRunMeta meta, base::CancelFunc) override {
    metas.push_back(meta);
    if (refuse) return std::unexpected(base::Error("engine is draining for restart"));
    return std::shared_ptr<RunDrainHandle>(handle);
  }
  bool refuse = false;
  std::vector<ActiveRunMeta> metas;
  std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();
};

testutil::FakeReply TextReply(const std::vector<std::string>& deltas) {
  return AnthropicStream().MessageStart(10, 1).Text(0, deltas).MessageDelta("end_turn", 5).MessageStop().Reply();
}

// A read of notes.txt, then an answer.
std::vector<testutil::FakeReply> ReadNotesThenAnswer() {
  return {AnthropicStream()
              .MessageStart(12, 1)
              .ToolUse(0, "toolu_1", "read", {R"({"file_path":)", R"("notes.txt"})"})
              .MessageDelta("tool_use", 9)
              .MessageStop()
              .Reply(),
          TextReply({"It is 42."})};
}

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    mgr_ = session::NewManager({.DataDir = data_.Path()});
    HandlerOptions o;
    o.DataDir = data_.Path();
    o.DefaultWorkspace = [this] { return work_.Path(); };
    o.SessionStore = NewManagerSessionStore(mgr_);
    o.RunLifecycle = &coord_;
    o.ProcessEpoch = [] { return "epoch-1"; };
    o.OnRunLifecycle = [this](const base::Context&, const RunLifecycleEvent& e) {
      lifecycle_.push_back(e.SessionID + (e.Finished ? ":end:" + e.EndReason : ":start"));
      if (e.Finished) end_texts_.push_back(e.LastAssistantText);
    };
    handler_ = NewHandler(std::move(o));
  }

  protocol::Request Req(std::optional<std::string> id, std::string_view extra) {
    std::string params = R"({"session_id":"s1","base_url":")" + api_.BaseURL() +
                         R"(","api_key":"sk-ant-test","model":"claude-test-1","api_protocol":"anthropic")";
    if (!extra.empty()) params += "," + std::string(extra);
    params += "}";
    return {.ID = std::move(id), .Method = "agent.run", .Params = RawJSON(params)};
  }

  boost::json::array SessionMessages() {
    auto r = mgr_->HandleLoad(base::Background(), RawJSON(R"({"session_id":"s1"})"));
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    return boost::json::parse(r->view()).as_object().at("messages").as_array();
  }

  testutil::TempDir data_, work_;
  testutil::FakeAnthropic api_;
  std::shared_ptr<session::Manager> mgr_;
  FakeCoordinator coord_;
  std::vector<std::string> lifecycle_;
  std::vector<std::string> end_texts_;  // the last text each end notice carried
  std::unique_ptr<Handler> handler_;
};

TEST_F(HandlerTest, RunStreamsAnswersAndAppendsTheTurn) {
  api_.SetReply(TextReply({"Hel", "lo <there>"}));
  RecordingSink sink;
  protocol::Response resp = handler_->HandleAgentRun(base::Background(), Req("req-1", R"("message":"hi")"), &sink);

  ASSERT_FALSE(resp.Error) << resp.Error->Message;
  EXPECT_EQ(resp.ID, "req-1");
  const std::string& result = resp.Result.str();
  // Keys in byte order; HTML characters escaped.
  EXPECT_THAT(result, ::testing::StartsWith(R"({"compaction_checkpoint":null,"end_reason":"completed","error":null,)"
                                            R"("error_retry":null,"messages":[)"));
  EXPECT_THAT(result, HasSubstr(R"("session_id":"s1","usage":{)"));
  EXPECT_THAT(result, HasSubstr(R"(Hello \u003cthere\u003e)"));
  EXPECT_THAT(result, Not(HasSubstr("waiting_approval")));
  auto obj = boost::json::parse(result).as_object();
  EXPECT_EQ(obj.at("messages").as_array().size(), 2u);
  EXPECT_EQ(obj.at("run_messages").as_array().size(), 1u);
  ExpectRunMessagesAreTheConversationsText(result, 1);

  std::vector<std::string> names = sink.Names();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "agent_start");
  EXPECT_THAT(names, Contains("turn_start"));
  EXPECT_THAT(names, Contains("text_delta"));
  EXPECT_EQ(names[names.size() - 2], "agent_end");
  EXPECT_EQ(names.back(), "done");
  EXPECT_EQ(sink.First("agent_start"), "");  // no data member

  boost::json::array log = SessionMessages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("role"), "user");
  EXPECT_EQ(log[0].at("content"), "hi");
  EXPECT_EQ(log[1].at("role"), "assistant");
  EXPECT_THAT(boost::json::serialize(log[1]), HasSubstr("Hello <there>"));

  ASSERT_EQ(coord_.metas.size(), 1u);
  EXPECT_EQ(coord_.metas[0].RunID, "req-1");
  EXPECT_EQ(coord_.metas[0].Kind, "chat");
  EXPECT_EQ(coord_.metas[0].ProcessEpoch, "epoch-1");
  EXPECT_EQ(coord_.handle->finished, "completed/-/completed");
  EXPECT_THAT(lifecycle_, ElementsAre("s1:start", "s1:end:completed"));
  EXPECT_THAT(end_texts_, ElementsAre("Hello <there>"));

  // The next run of the session sees the stored turn.
  api_.SetReply(TextReply({"again"}));
  resp = handler_->HandleAgentRun(base::Background(), Req("req-2", R"("message":"more")"), nullptr);
  ASSERT_FALSE(resp.Error) << resp.Error->Message;
  auto reqs = api_.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].body, HasSubstr("Hello <there>"));
  EXPECT_EQ(SessionMessages().size(), 4u);
  // After the stored turn, the conversation the answer writes begins with it.
  EXPECT_EQ(boost::json::parse(resp.Result.str()).at("messages").as_array().size(), 4u);
  ExpectRunMessagesAreTheConversationsText(resp.Result.str(), 1);
}

TEST_F(HandlerTest, ToolCallReadsARealFileAndContinues) {
  testutil::TempDir files;
  files.WriteFile("notes.txt", "the secret is 42\n");
  api_.SetReplies(ReadNotesThenAnswer());
  RecordingSink sink;
  protocol::Response resp = handler_->HandleAgentRun(
      base::Background(), Req("req-t", R"("message":"what is the secret?","cwd":")" + files.Path() + "\""), &sink);
  ASSERT_FALSE(resp.Error) << resp.Error->Message;
  EXPECT_THAT(resp.Result.str(), HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(sink.First("tool_end"), HasSubstr("the secret is 42"));
  auto reqs = api_.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("name":"read")"));
  EXPECT_THAT(reqs[1].body, HasSubstr("the secret is 42"));
  // user, assistant tool call, tool result, assistant answer
  EXPECT_EQ(SessionMessages().size(), 4u);
  EXPECT_EQ(coord_.metas.at(0).Workspace, files.Path());
  // The run's messages, written from the conversation's last ones, are those messages byte for
  // byte.
  const std::string& result = resp.Result.str();
  auto obj = boost::json::parse(result).as_object();
  const boost::json::array& all = obj.at("messages").as_array();
  ASSERT_EQ(all.size(), 4u);
  std::string tail = "[";
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (i > 1) tail += ',';
    tail += boost::json::serialize(all[i]);
  }
  EXPECT_EQ(boost::json::serialize(obj.at("run_messages")), tail + "]");
  EXPECT_THAT(result, HasSubstr(R"(,"run_messages":[{"role":"assistant","content":[{"type":"tool_use",)"));
  ExpectRunMessagesAreTheConversationsText(result, 3);
  EXPECT_THAT(end_texts_, ElementsAre("It is 42."));
}

// Every road that keeps a run's turn in its session (the run itself, a cron job, a bot's channel
// turn, a sub-agent's runner, a run with step checkpoints) judges the log's room before each
// model call: a log with room for one reply but not for a step and a reply after it ends the run
// before its second call, never after the model was paid for what the log could not keep.
TEST_F(HandlerTest, EveryRoadThatKeepsTheTurnJudgesTheRoomBeforeEachCall) {
  testutil::TempDir files;
  files.WriteFile("notes.txt", "the secret is 42\n");
  constexpr std::size_t kRoom = std::size_t{34} << 20;
  const std::string pad(std::size_t{3} << 20, 'p');
  struct Road {
    std::string session, params;
  } roads[] = {
      {"run", ""},
      {"cron", R"("persist_session":false,"parent_run":{"kind":"cron"},)"},
      {"channel", R"("persist_session":false,"channel_turn":true,)"},
      {"subagent", R"("persist_session":false,"parent_run":{"kind":"sub-agent"},)"},
      {"steps", R"("step_checkpoint":true,)"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.session);
    // A log of one line of zero bytes (a hole), kRoom short of the bound.
    ASSERT_TRUE(base::MkdirAll(mgr_->ResolveSessionsDir(""), 0700));
    const std::string log = mgr_->ResolveSessionsDir("") + "/" + road.session + ".jsonl";
    ASSERT_TRUE(base::WriteFile(log, "", 0600));
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(session::kMaxSessionFileBytes - kRoom - 1)), 0);
    ASSERT_TRUE(base::AppendFile(log, "\n"));
    api_.SetReplies({AnthropicStream()
                         .MessageStart(12, 1)
                         .Text(0, {pad})
                         .ToolUse(1, "toolu_1", "read", {R"({"file_path":)", R"("notes.txt"})"})
                         .MessageDelta("tool_use", 9)
                         .MessageStop()
                         .Reply(),
                     TextReply({"It is 42."})});
    const std::size_t before = api_.server().Requests().size();
    // The conversation comes with the run, so the log is not read.
    const std::string params = "{" + road.params + R"("session_id":")" + road.session + R"(","base_url":")" +
                               api_.BaseURL() + R"(","api_key":"sk-ant-test","model":"claude-test-1",)" +
                               R"("api_protocol":"anthropic","messages":[{"role":"user","content":"earlier"}],)" +
                               R"("message":"what is the secret?","cwd":")" + files.Path() + "\"}";
    protocol::Response resp = handler_->HandleAgentRun(
        base::Background(), {.ID = "r-" + road.session, .Method = "agent.run", .Params = RawJSON(params)}, nullptr);
    EXPECT_EQ(api_.server().Requests().size(), before + 1);
    const std::string answer = resp.Error ? resp.Error->Message : resp.Result.str();
    EXPECT_NE(answer.find("has no room for this turn: its log holds"), std::string::npos) << answer.substr(0, 300);
  }
}

TEST_F(HandlerTest, RefusedRegistrationAnswersInternalError) {
  coord_.refuse = true;
  api_.SetReply(TextReply({"never"}));
  protocol::Response resp = handler_->HandleAgentRun(base::Background(), Req("req-d", R"("message":"hi")"), nullptr);
  ASSERT_TRUE(resp.Error);
  EXPECT_EQ(resp.ID, "req-d");
  EXPECT_EQ(resp.Error->Code, protocol::ErrInternal);
  EXPECT_EQ(resp.Error->Message, "engine is draining for restart");
  EXPECT_TRUE(api_.server().Requests().empty());
  EXPECT_TRUE(SessionMessages().empty());
  EXPECT_TRUE(lifecycle_.empty());
}

TEST_F(HandlerTest, AssemblyErrorsAnswerInvalidParams) {
  protocol::Response resp = handler_->HandleAgentRun(
      base::Background(), {.ID = "e1", .Method = "agent.run", .Params = RawJSON("  ")}, nullptr);
  ASSERT_TRUE(resp.Error);
  EXPECT_EQ(resp.Error->Code, protocol::ErrInvalidParams);
  EXPECT_EQ(resp.Error->Message, "missing params");
  EXPECT_TRUE(coord_.metas.empty());

  // A wrapped RunError answers its own code and message.
  base::Error wrapped = base::Wrap(RunError(-4, "conflict here"), "outer");
  const auto* d = base::As<RunErrorDetail>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, -4);
  EXPECT_EQ(d->Message, "conflict here");
}

TEST_F(HandlerTest, ChatSuppressesTheTerminalAnswer) {
  api_.SetReply(TextReply({"chatty"}));
  RecordingSink sink;
  Handler::ChatAnswer a = handler_->HandleAgentChat(base::Background(), Req("c1", R"("message":"hi")"), &sink);
  EXPECT_TRUE(a.Suppress);
  EXPECT_FALSE(a.Response.Error);
  EXPECT_TRUE(a.Response.Result.empty());
  EXPECT_EQ(sink.Names().back(), "done");
  EXPECT_EQ(SessionMessages().size(), 2u);

  a = handler_->HandleAgentChat(base::Background(), Req("c2", R"("preset":"none")"), &sink);
  EXPECT_FALSE(a.Suppress);
  ASSERT_TRUE(a.Response.Error);
  EXPECT_EQ(a.Response.Error->Message, "missing params.messages or params.message");
}

TEST_F(HandlerTest, CancelledRunEndsAborted) {
  base::Signal release;
  api_.SetReply(AnthropicStream().MessageStart(10, 1).Text(0, {"partial"}).Stall(release).Reply());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RecordingSink sink;
  sink.on_text = [cancel = cancel] { cancel(); };
  protocol::Response resp = handler_->HandleAgentRun(ctx, Req(std::nullopt, R"("message":"hi")"), &sink);
  release.Close();
  ASSERT_FALSE(resp.Error) << resp.Error->Message;
  EXPECT_EQ(resp.ID, std::nullopt);
  EXPECT_THAT(resp.Result.str(), HasSubstr(R"("end_reason":"aborted")"));
  EXPECT_EQ(coord_.handle->finished, "aborted/-/dismissed");
  // Without a request id the run gets a fresh recovery id.
  ASSERT_EQ(coord_.metas.size(), 1u);
  EXPECT_THAT(coord_.metas[0].RunID, ::testing::MatchesRegex("run-[0-9a-f]{16}"));
}

// The handler binds the hosted run's tests: its hard wall-clock limit ends a run as a budget
// end, and the caller's cancellation as aborted.
TEST_F(HandlerTest, HostedRunsTellTheHardLimitFromTheCallersCancellation) {
  base::Signal release;
  api_.SetReply(AnthropicStream().MessageStart(10, 1).Text(0, {"partial"}).Stall(release).Reply());
  const std::string hosted = R"({"message":"hi","hosted_provider":{"base_url":")" + api_.BaseURL() +
                             R"(","api_key":"sk-ant-test","model":"claude-test-1","api_protocol":"anthropic"})";
  RecordingSink sink;
  protocol::Response hit = handler_->HandleAgentRun(
      base::Background(),
      {.ID = "h1", .Method = "agent.run", .Params = RawJSON(hosted + R"(,"run_policy":{"wall_clock_ms":{"hard":50}}})")},
      &sink);
  ASSERT_FALSE(hit.Error) << hit.Error->Message;
  EXPECT_THAT(hit.Result.str(), HasSubstr(R"("run_outcome":{"outcome":"budget","end_reason":"budget")"));
  EXPECT_THAT(hit.Result.str(), HasSubstr(R"("hard_triggered":"wall_clock")"));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  RecordingSink cancelling;
  cancelling.on_text = [cancel = cancel] { cancel(); };
  protocol::Response aborted = handler_->HandleAgentRun(
      ctx, {.ID = "h2", .Method = "agent.run", .Params = RawJSON(hosted + "}")}, &cancelling);
  release.Close();
  ASSERT_FALSE(aborted.Error) << aborted.Error->Message;
  EXPECT_THAT(aborted.Result.str(), HasSubstr(R"("run_outcome":{"outcome":"aborted","end_reason":"aborted")"));
  EXPECT_THAT(aborted.Result.str(), HasSubstr(R"("hard_triggered":null)"));
}

// A step-checkpoint run writes each step as it completes and names what it wrote in its answer;
// the user message goes first, on its own.
TEST_F(HandlerTest, StepCheckpointRunReportsWhatItPersisted) {
  testutil::TempDir files;
  files.WriteFile("notes.txt", "the secret is 42\n");
  api_.SetReplies(ReadNotesThenAnswer());
  RecordingSink sink;
  protocol::Response resp = handler_->HandleAgentRun(
      base::Background(),
      Req("req-s", R"("message":"secret?","step_checkpoint":true,"cwd":")" + files.Path() + "\""), &sink);
  ASSERT_FALSE(resp.Error) << resp.Error->Message;
  auto result = boost::json::parse(resp.Result.view()).as_object();
  EXPECT_EQ(result.at("persisted_message_count").as_int64(), 3);
  ASSERT_EQ(result.at("persisted_record_ids").as_array().size(), 3u);
  EXPECT_TRUE(coord_.metas.at(0).StepCheckpoint);
  boost::json::array stored = SessionMessages();
  ASSERT_EQ(stored.size(), 4u);  // not appended a second time at the end
  EXPECT_THAT(boost::json::serialize(stored[0]), HasSubstr("secret?"));

  // Without step checkpoints the answer has neither member.
  api_.SetReply(TextReply({"ok"}));
  resp = handler_->HandleAgentRun(base::Background(), Req("req-p", R"("message":"plain")"), &sink);
  ASSERT_FALSE(resp.Error) << resp.Error->Message;
  EXPECT_THAT(resp.Result.str(), ::testing::Not(HasSubstr("persisted_")));
}

}  // namespace
}  // namespace molvek::assembly
