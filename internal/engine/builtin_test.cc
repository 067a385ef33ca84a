// The method table each mode gets, and the run handler wiring behind the run entries.
#include <boost/json/value.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::Line;
using testing::Req;

// Keeps the names of a call's events, from whatever task sends them.
class RecordingSink final : public StreamSink {
 public:
  base::Status SendEvent(std::string_view event, const RawJSON&) override {
    std::lock_guard lock(mu_);
    names_.emplace_back(event);
    if (event == "text_delta") first_delta.Close();
    return {};
  }
  base::Status SendRawEventLine(std::string_view) override { return {}; }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  base::Signal first_delta;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

std::string RunParams(const testutil::FakeAnthropic& api, std::string_view session_id, std::string_view message) {
  return base::Sprintf(
      R"({"session_id":%s,"message":%s,"provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"}})",
      base::QuoteJSON(session_id), base::QuoteJSON(message), base::QuoteJSON(api.BaseURL()));
}

testutil::FakeReply HelloReply() {
  return testutil::AnthropicStream()
      .MessageStart(10, 1)
      .Text(0, {"Hel", "lo"})
      .MessageDelta("end_turn", 5)
      .MessageStop()
      .Reply();
}

TEST(BuiltinTest, ModelViewMethodsInBothModes) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path()});
  auto stateless = New({.Mode = "stateless"});
  for (Engine* engine : {local.get(), stateless.get()}) {
    EXPECT_FALSE(engine->IsStreamingMethod("session.project-model-view"));
    EXPECT_EQ(Line(engine->Dispatch(base::Background(), Req("v", "session.project-model-view"), nullptr).Response),
              R"({"id":"v","error":{"code":-2,"message":"invalid type: null, expected internally tagged enum SessionModelViewParams"}})");
    EXPECT_EQ(Line(engine
                       ->Dispatch(base::Background(),
                                  Req("r", "session.repair-model-history",
                                      R"({"messages":[{"role":"assistant","content":"x"}]})"),
                                  nullptr)
                       .Response),
              R"({"id":"r","result":{"messages":[],"stats":{"changed":true,"droppedEmptyAssistant":1,"droppedOrphanToolResults":0,"insertedMissingToolResults":0,"normalizedAssistant":0}}})");
  }
}

TEST(BuiltinTest, MethodTableByMode) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path()});
  auto stateless = New({.Mode = "stateless"});
  const std::vector<std::string> local_names = local->NativeMethodNames();
  const std::vector<std::string> stateless_names = stateless->NativeMethodNames();
  for (const char* name : {"ping", "version", "core.status", "agent.run", "prompt.render", "prompt.render-preset",
                           "prompt.render-desktop-slot", "temporal.resolve"}) {
    EXPECT_THAT(local_names, Contains(name));
    EXPECT_THAT(stateless_names, Contains(name));
  }
  EXPECT_FALSE(local->IsStreamingMethod("prompt.render"));
  EXPECT_EQ(Line(stateless->Dispatch(base::Background(), Req("p", "prompt.render", R"({"base_prompt":"b"})"), nullptr)
                     .Response),
            R"({"id":"p","result":{"system_prompt":"b"}})");
  EXPECT_FALSE(local->IsStreamingMethod("temporal.resolve"));
  const std::string resolved = Line(
      stateless
          ->Dispatch(base::Background(),
                     Req("t", "temporal.resolve",
                         R"({"text":"tomorrow","reference_time":"2025-03-05T10:00:00","timezone":"Asia/Shanghai"})"),
                     nullptr)
          .Response);
  EXPECT_THAT(resolved, HasSubstr(R"({"id":"t","result":{"matched":true,"kind":"Date","scope":"Relative",)"));
  for (const char* name :
       {"agent.start", "agent.chat", "tool.list", "tool.execute", "session.load", "session.append-all",
        "python-runtime.prepare", "python-runtime.status", "python-runtime.abandon"}) {
    EXPECT_THAT(local_names, Contains(name));
    EXPECT_THAT(stateless_names, Not(Contains(name)));
    EXPECT_EQ(Line(stateless->Dispatch(base::Background(), Req("u", name), nullptr).Response),
              base::Sprintf(R"({"id":"u","error":{"code":-1,"message":"unknown method: %s"}})", name));
  }
  EXPECT_TRUE(local->IsStreamingMethod("agent.run"));
  EXPECT_TRUE(local->IsStreamingMethod("agent.chat"));
  EXPECT_FALSE(local->IsStreamingMethod("tool.execute"));
  EXPECT_FALSE(local->IsStreamingMethod("python-runtime.prepare"));
  const std::string bare = base::Sprintf(R"({"cwd":%q})", dir.Path());
  EXPECT_EQ(Line(local->Dispatch(base::Background(), Req("r", "python-runtime.status", bare), nullptr).Response),
            R"({"id":"r","result":{"snapshot":null}})");

  // core.status lists the whole table, sorted.
  auto status = base::ParseJSON(Line(local->Dispatch(base::Background(), Req("s", "core.status"), nullptr).Response));
  ASSERT_TRUE(status);
  std::vector<std::string> listed;
  for (const auto& v : status->at("result").at("native_methods").as_array()) listed.emplace_back(v.as_string());
  EXPECT_EQ(listed, local_names);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST(BuiltinTest, ToolMethodsListTheBuiltinTools) {
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path()});
  RecordingSink sink;
  const std::string list =
      Line(e->Dispatch(base::Background(), Req("t", "tool.list", R"({"cwd":"/"})"), &sink).Response);
  EXPECT_TRUE(sink.Names().empty());  // only the reply, never an event
  EXPECT_THAT(list, HasSubstr(R"("name":"read")"));
  EXPECT_THAT(list, HasSubstr(R"("name":"grep")"));
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("t", "tool.execute", "{}"), nullptr).Response),
            R"({"id":"t","error":{"code":-2,"message":"missing params.name"}})");
}

TEST(BuiltinTest, HeadlessAgentRunChecksParamsFirst) {
  testutil::TempDir dir;
  auto headless = New({.DataDir = dir.Path(), .Headless = true});
  struct Case {
    std::string params;
    std::string message;
  } cases[] = {
      {"", "missing params"},
      {"null", "missing params"},
      {"{}", "agent.run requires params.session_id"},
      {R"({"session_id":"  "})", "agent.run requires params.session_id"},
      {R"({"session_id":7})", "agent.run requires params.session_id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Line(headless->Dispatch(base::Background(), Req("h", "agent.run", c.params), nullptr).Response),
              base::Sprintf(R"({"id":"h","error":{"code":-2,"message":"%s"}})", c.message))
        << c.params;
  }
  // Without the headless flag the same parameters reach the run handler.
  testutil::TempDir dir2;
  auto plain = New({.DataDir = dir2.Path()});
  EXPECT_THAT(Line(plain->Dispatch(base::Background(), Req("h", "agent.run", "{}"), nullptr).Response),
              Not(HasSubstr("agent.run requires params.session_id")));
}

TEST(BuiltinTest, RunHandlerIsWiredFromTheEngine) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path(), .DefaultWorkspace = dir.Path(), .ProcessEpoch = "epoch-test"});
  const assembly::HandlerOptions& o = local->RunHandler().Options();
  EXPECT_FALSE(o.Stateless);
  EXPECT_EQ(o.DataDir, dir.Path());
  EXPECT_NE(o.SessionStore, nullptr);
  EXPECT_EQ(o.NativeToolExtensions.size(), 2u);
  EXPECT_EQ(o.RunLifecycle, local->RunCoord());
  EXPECT_EQ(o.ProcessEpoch(), "epoch-test");
  EXPECT_EQ(o.DefaultWorkspace(), dir.Path());
  EXPECT_EQ(o.ResolveSessionsDir(""), dir.Path() + "/sessions");
  ASSERT_TRUE(o.GoBackground);
  ASSERT_TRUE(o.PublishProcessEvent);

  // A run's process events reach every subscriber as Event lines with a null id.
  auto sub = local->SubscribeProcessEvents(4);
  o.PublishProcessEvent("run.thing", kernel::EventValue::Object({{"a", kernel::EventValue::String("<b>")}}));
  o.OnRunEvent("hook.started", kernel::EventValue::Int(1));
  EXPECT_EQ(**sub.Events->TryRecv(), R"({"id":null,"event":"run.thing","data":{"a":"\u003cb\u003e"}})");
  EXPECT_EQ(**sub.Events->TryRecv(), R"({"id":null,"event":"hook.started","data":1})");
  sub.Unsubscribe();

  auto stateless = New({.Mode = "stateless"});
  const assembly::HandlerOptions& so = stateless->RunHandler().Options();
  EXPECT_TRUE(so.Stateless);
  EXPECT_EQ(so.SessionStore, nullptr);
  EXPECT_TRUE(so.NativeToolExtensions.empty());
  EXPECT_EQ(so.RunLifecycle, nullptr);
  EXPECT_FALSE(so.PublishProcessEvent);
  EXPECT_FALSE(so.OnRunEvent);
}

TEST(BuiltinTest, RunStartedWhileDrainingIsRefused) {
  testutil::TempDir dir;
  testutil::FakeAnthropic api;
  api.SetReply(HelloReply());
  auto e = New({.DataDir = dir.Path()});
  e->DrainActiveRuns(base::Background(), "user_restart", 1);
  for (const char* method : {"agent.run", "agent.start", "agent.chat"}) {
    DispatchOutcome out = e->Dispatch(base::Background(), Req("r", method, RunParams(api, "s1", "hi")), nullptr);
    EXPECT_FALSE(out.NoTerminalResponse) << method;
    EXPECT_EQ(Line(out.Response), R"({"id":"r","error":{"code":-3,"message":"engine is draining for restart"}})")
        << method;
  }
  EXPECT_TRUE(api.server().Requests().empty());
}

TEST(BuiltinTest, AgentChatStreamsAndWritesNoReply) {
  testutil::TempDir dir;
  testutil::FakeAnthropic api;
  api.SetReply(HelloReply());
  auto e = New({.DataDir = dir.Path()});
  RecordingSink sink;
  DispatchOutcome out = e->Dispatch(base::Background(), Req("c", "agent.chat", RunParams(api, "s1", "hi")), &sink);
  EXPECT_TRUE(out.NoTerminalResponse) << Line(out.Response);
  const auto names = sink.Names();
  EXPECT_THAT(names, Contains("agent_start"));
  EXPECT_THAT(names, Contains("text_delta"));
  EXPECT_THAT(names, Contains("agent_end"));

  // One that fails before its run answers the error as usual.
  DispatchOutcome bad = e->Dispatch(base::Background(), Req("c", "agent.chat", R"({"messages":"x"})"), &sink);
  EXPECT_FALSE(bad.NoTerminalResponse);
  EXPECT_THAT(Line(bad.Response), HasSubstr(R"("error":{"code":-2,)"));
}

TEST(BuiltinTest, AgentCancelEndsARunAborted) {
  testutil::TempDir dir;
  testutil::FakeAnthropic api;
  base::Signal release;
  api.SetReply(testutil::AnthropicStream().MessageStart().Text(0, {"par"}).Stall(release).MessageStop().Reply());
  auto e = New({.DataDir = dir.Path()});
  RecordingSink sink;
  DispatchOutcome out;
  std::atomic<bool> finished{false};
  std::jthread run([&] {
    out = e->Dispatch(base::Background(), Req("r1", "agent.run", RunParams(api, "s1", "hi")), &sink);
    finished = true;
    sink.first_delta.Close();  // a run that ends early must not leave the test waiting
  });
  sink.first_delta.Wait();
  ASSERT_FALSE(finished) << Line(out.Response);
  EXPECT_EQ(e->ActiveRuns().size(), 1u);
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("c", "agent.cancel", R"({"target_id":"r1"})"), nullptr).Response),
            R"({"id":"c","result":"cancelled"})");
  run.join();
  release.Close();
  EXPECT_THAT(Line(out.Response), HasSubstr(R"("end_reason":"aborted")"));
  EXPECT_TRUE(e->ActiveRuns().empty());
}

}  // namespace
}  // namespace molvek::engine
