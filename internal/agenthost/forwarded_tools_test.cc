#include "internal/agenthost/forwarded_tools.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/agenthost/agenthost_test_util.h"
#include "internal/agenthost/services.h"
#include "internal/registry/created.h"
#include "internal/registry/manager.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/callback_tool.h"

namespace molvek::agenthost {
namespace {

std::string textOf(const tools::ExecuteResult& r) {
  return r.result.Content.empty() ? "" : r.result.Content[0].Text;
}
bool failed(const tools::ExecuteResult& r) { return r.result.Outcome.Kind == "tool_failure"; }

// Runs the tool on another thread; the question it sends is answered by the test.
struct pendingCall {
  pendingCall(Services& s, tools::ToolPtr tool, std::string input, std::string principal = "alice") {
    auto sent = emit.sent.get_future();
    s.BindEmit("r1", std::ref(emit));
    auto ctx = tools::WithCallbackScope(base::Background(), {.RunID = "r1", .Principal = principal});
    worker = std::thread([tool, ctx, input = std::move(input), this] {
      result = tool->Execute(ctx, {.Name = tool->Spec().Name, .Input = base::RawJSON(input)});
    });
    std::tie(event, data) = sent.get();
    id = requestIDOf(data);
  }
  ~pendingCall() {
    if (worker.joinable()) worker.join();
  }
  tools::ExecuteResult& wait() {
    worker.join();
    return result;
  }
  capturedEmit emit;
  std::thread worker;
  std::string event, data, id;
  tools::ExecuteResult result;
};

protocol::Response answer(Services& s, std::string_view principal, std::string method, const std::string& id,
                          std::string_view result) {
  return s.HandleSidebandAs(principal, respondRequest(std::move(method), R"({"request_id":")" + id +
                                                                             R"(","result":)" + std::string(result) +
                                                                             "}"))
      .first;
}

TEST(ChannelSendMessageTool, RefusesBadInputWithoutAsking) {
  auto s = NewServices(nullptr);
  auto tool = NewChannelSendMessageTool(s, "r1", "s1");
  EXPECT_EQ(tool->Spec().Name, "channel_send_message");
  EXPECT_TRUE(tool->Spec().Write);
  for (auto [input, want] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "invalid channel_send_message params"},
           {R"({"channel":"feishu","text":"  "})", "channel_send_message needs channel and text"},
           {R"({"channel":7,"text":"hi"})", "channel_send_message needs channel and text"}}) {
    auto r = tool->Execute(base::Background(), {.Name = "channel_send_message", .Input = base::RawJSON(input)});
    EXPECT_TRUE(failed(r));
    EXPECT_EQ(textOf(r), want);
  }
  auto none = NewChannelSendMessageTool(nullptr, "r1", "s1")
                  ->Execute(base::Background(), {.Input = base::RawJSON(R"({"channel":"c","text":"t"})")});
  EXPECT_EQ(textOf(none), "channel_send_message failed: channel_send_message broker unavailable");
}

TEST(ChannelSendMessageTool, AsksTheHostAndTakesOnlyTheAskersAnswer) {
  auto s = NewServices(nullptr);
  auto tool = NewChannelSendMessageTool(s, "r1", "s1");
  const std::string m = "channel_send_message.send.respond";
  struct Row {
    std::string reply, text;
  } rows[] = {
      {R"({"channel_ref":"c1","message_id":"m1","duplicate":true})",
       "Message was already sent; skipped the duplicate.\n- channel: slack\n- conversation_ref: c1\n- message_id: m1"},
      {R"({"message_id":"m1"})", "Message sent.\n- channel: slack\n- conversation_ref: \n- message_id: m1"},
      {R"({"text":"done","message_id":"m1"})", "done"},
      {R"({"ok":true,"z":"<&>"})", R"({"ok":true,"z":"\u003c\u0026\u003e"})"},
  };
  for (const Row& r : rows) {
    pendingCall call(*s, tool, R"({"channel":"slack","text":"hi","extra":1,"session_id":"forged"})");
    EXPECT_EQ(call.event, "channel_send_message.send");
    EXPECT_NE(call.data.find(R"("extra":1)"), std::string::npos);
    EXPECT_NE(call.data.find(R"("session_id":"s1")"), std::string::npos) << call.data;
    // Another principal's answer is refused as an unknown id; the asker's is taken.
    EXPECT_EQ(answerText(answer(*s, "mallory", m, call.id, r.reply)),
              "-2 unknown channel_send_message request: " + call.id);
    EXPECT_EQ(answerText(answer(*s, "alice", m, call.id, r.reply)), R"("ok")");
    auto& got = call.wait();
    EXPECT_FALSE(failed(got));
    EXPECT_EQ(textOf(got), r.text);
  }
}

TEST(ChannelSendMessageTool, NativeSenderGoesFirst) {
  auto s = NewServices(nullptr);
  s->NativeChannelSend = [](const base::Context&, const boost::json::object& p)
      -> base::Result<std::pair<boost::json::object, bool>> {
    if (p.at("channel").as_string() == "broken") return base::Unexpected("adapter down");
    return std::pair{boost::json::object{{"channel_ref", "c9"}, {"message_id", "m9"}}, true};
  };
  auto tool = NewChannelSendMessageTool(s, "r1", "s1");
  EXPECT_EQ(textOf(tool->Execute(base::Background(), {.Input = base::RawJSON(R"({"channel":"x","text":"t"})")})),
            "Message sent.\n- channel: x\n- conversation_ref: c9\n- message_id: m9");
  EXPECT_EQ(textOf(tool->Execute(base::Background(), {.Input = base::RawJSON(R"({"channel":"broken","text":"t"})")})),
            "channel_send_message failed: adapter down");
}

TEST(EmitSkillTool, ValidatesThenAsksTheHost) {
  auto s = NewServices(nullptr);
  auto tool = NewEmitSkillTool(s, "r1", "s1");
  auto bad = tool->Execute(base::Background(),
                           {.Input = base::RawJSON(R"({"mode":"skill","name":"../Evil","body":"b"})")});
  EXPECT_TRUE(failed(bad));
  EXPECT_EQ(textOf(bad), std::string("emit_skill failed: Invalid skill name \"../Evil\". ") +
                             std::string(registry::kEmitNameRule));
  EXPECT_EQ(textOf(tool->Execute(base::Background(), {.Input = base::RawJSON(R"({"mode":"skill","name":"ab"})")})),
            "emit_skill needs mode, name and body");

  pendingCall call(*s, tool, R"({"mode":" skill","name":"ab","body":" b ","references":{"x.md":"t"}})");
  EXPECT_EQ(call.event, "emit_skill.write");
  EXPECT_EQ(call.data, R"({"body":" b ","description":null,"mode":" skill","name":"ab","references":{"x.md":"t"},)"
                       R"("request_id":")" + call.id + R"(","session_id":"s1"})");
  EXPECT_EQ(answerText(answer(*s, "bob", "emit_skill.write.respond", call.id, R"({"text":"x"})")),
            "-2 unknown emit_skill write request: " + call.id);
  EXPECT_EQ(answerText(answer(*s, "alice", "emit_skill.write.respond", call.id, R"({"text":"Written."})")), R"("ok")");
  EXPECT_EQ(textOf(call.wait()), "Written.");
}

TEST(CoreRegistryEmitSkillTool, WritesAnnouncesAndRefuses) {
  testutil::TempDir dir;
  auto none = NewCoreRegistryEmitSkillTool({});
  EXPECT_EQ(textOf(none->Execute(base::Background(), {})), "emit_skill registry unavailable");
  auto mgr = std::make_shared<registry::Manager>(nullptr);
  auto unconfigured = NewCoreRegistryEmitSkillTool({.Registry = mgr});
  EXPECT_EQ(textOf(unconfigured->Execute(base::Background(), {})), "emit_skill registry not configured");
  ASSERT_FALSE(mgr->HandleConfigure(base::Background(),
                                    {.ID = std::string("1"),
                                     .Method = "registry.configure",
                                     .Params = base::RawJSON(R"({"backend":"local_dir","root":")" + dir.Path() + R"("})")})
                   .Error);

  std::vector<std::string> events;
  auto emit = [&](std::string_view e, const base::RawJSON& d) { events.push_back(std::string(e) + " " + d.str()); };
  auto tool = NewCoreRegistryEmitSkillTool({.Registry = mgr, .RequestID = "r1", .SessionID = "s1", .Emit = emit});
  auto run = [&](std::string input) { return tool->Execute(base::Background(), {.Input = base::RawJSON(input)}); };
  EXPECT_EQ(textOf(run(R"({"mode":"tool","name":"ab","body":"b"})")), "`mode` must be either \"skill\" or \"agent\".");
  EXPECT_EQ(textOf(run(R"({"mode":"skill","name":"ab","body":null})")), "emit_skill needs mode, name and body");
  EXPECT_EQ(textOf(run(R"({"mode":"skill","name":"ab","body":"b","references":{"../../x":"t"}})")),
            "emit_skill failed: Invalid reference path \"../../x\".");

  auto ok = run(R"({"mode":"skill","name":" deploy-app ","body":12,"description":true,"references":{"a.md":"A","n":1}})");
  ASSERT_FALSE(failed(ok)) << textOf(ok);
  EXPECT_TRUE(textOf(ok).starts_with("Created skill `deploy-app` at " + dir.Join("skills/deploy-app") + "."));
  EXPECT_NE(textOf(ok).find("SKILL.md written (2 chars)."), std::string::npos);
  EXPECT_EQ(dir.ReadFile("skills/deploy-app/SKILL.md"), "---\nname: deploy-app\ndescription: true\n---\n\n12\n");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), R"(emit_skill.written {"agent_id":null,"dir":"skills/deploy-app","mode":"skill",)"
                           R"("name":"deploy-app","overwritten":false,"session_id":"s1"})");
  auto listed = registry::ListCreatedBySession(base::Background(), **mgr->Store(), "s1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);  // "ab" was refused before anything was written

  // The run's creator mode wins over the model's; an empty mode is an agent.
  auto creator = NewCoreRegistryEmitSkillTool(
      {.Registry = mgr, .SessionID = "s1", .Facts = {.CreatorMode = "agent", .Language = "zh-HK"}});
  auto agent = creator->Execute(base::Background(), {.Input = base::RawJSON(R"({"mode":"skill","name":"coach","body":"b"})")});
  EXPECT_TRUE(textOf(agent).starts_with("Created agent `coach` (")) << textOf(agent);
  EXPECT_NE(textOf(agent).find("\"我的智能體\""), std::string::npos);
  mgr->Close();
}

}  // namespace
}  // namespace molvek::agenthost
