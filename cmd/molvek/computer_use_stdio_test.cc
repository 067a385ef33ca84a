// Computer use from the host's side: a stdio run's computer tool acts through a stand-in
// driver found through CUA_DRIVER_PATH, its session state reaches the event stream, and the
// system prompt carries the computer-use section only while a driver is found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/json_record.h"
#include "internal/cua/controller.h"
#include "internal/cua/driver_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The section as a JSON string's content.
std::string escapedSection() {
  std::string q = base::ToJSON(std::string(cua::computerUsePromptText()), base::JsonWriteOptions{.escape_html = false}).value();
  return q.substr(1, q.size() - 2);
}

TEST(MolvekComputerUseTest, StdioRunActsThroughTheDriver) {
  testutil::TempDir data, runtime;
  cua::testing::StandInDriver d;
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "computer", R"({"action":"call_tool","mcp_tool":"get_window_state","mcp_args":{}})"),
                  ToolCallReply("toolu_2", "computer", R"({"action":"status"})"), DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"}, {"CUA_DRIVER_PATH=" + d.Path(), "XDG_RUNTIME_DIR=" + runtime.Path()});
  c.Send(AgentRunLine("r1", api, "s1", "go"));
  const std::string lines = RunLines(c, "r1");
  EXPECT_THAT(lines, HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(lines, HasSubstr(R"({"id":null,"event":"computer_use_activity","data":{"sessionId":"s1","active":true,"mode":"background_tree")"));
  EXPECT_THAT(lines, HasSubstr(R"("currentAction":"get_window_state")"));

  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[0].body, HasSubstr(escapedSection()));
  // The action's answer, then the state with its frame.
  EXPECT_THAT(reqs[1].body, HasSubstr(R"(\"action\":\"get_window_state\",\"frame\":{\"action\":\"get_window_state\")"));
  EXPECT_THAT(reqs[1].body, HasSubstr(R"(\"window_id\":12345678901234567890)"));
  EXPECT_THAT(reqs[2].body, HasSubstr(R"(\"frameId\":\"f_1\")"));
  EXPECT_THAT(reqs[2].body, HasSubstr(R"(\"installed\":true)"));
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;
  // The engine stopped the driver on its way out.
  EXPECT_TRUE(d.LivePids().empty());
}

// The driver's processes (the version probe, the daemon, the proxy) are started with none of
// molvek's secrets: no provider key or token of its environment, no setting of its own, not
// the run's provider key; so neither their arguments nor what the driver logs can hold one.
TEST(MolvekComputerUseTest, TheDriverGetsNoSecretOfMolvek) {
  testutil::TempDir data, runtime;
  cua::testing::StandInDriver d;
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "computer", R"({"action":"call_tool","mcp_tool":"get_window_state","mcp_args":{}})"),
                  ToolCallReply("toolu_2", "computer", R"({"action":"call_tool","mcp_tool":"end_session","mcp_args":{}})"),
                  DoneReply()});
  const std::vector<std::string> secrets = {"ANTHROPIC_API_KEY=sk-ant-secret-one", "OPENAI_API_KEY=sk-secret-two",
                                            "ANTHROPIC_AUTH_TOKEN=secret-three", "GITHUB_AUTH_TOKEN=secret-four",
                                            "MOLVEK_HTTP_TOKEN=secret-five", "MOLVEK_VAULT_KEY=secret-six",
                                            "QUENLO_API_TOKEN=secret-seven"};
  std::vector<std::string> env = {"CUA_DRIVER_PATH=" + d.Path(), "XDG_RUNTIME_DIR=" + runtime.Path(),
                                  "DRIVER_MAY_SEE=visible"};
  env.insert(env.end(), secrets.begin(), secrets.end());
  Child c({"--data-dir", data.Path(), "stdio"}, env);
  c.Send(AgentRunLine("r1", api, "s1", "go"));
  EXPECT_THAT(RunLines(c, "r1"), HasSubstr(R"("end_reason":"completed")"));
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;

  const std::string started = d.Started();
  ASSERT_EQ(d.Count("version"), 1u);
  ASSERT_EQ(d.Count("serve"), 1u);
  ASSERT_EQ(d.Count("mcp"), 1u);
  // The environment is an allow-list: what a driver needs goes through, anything else does not.
  EXPECT_THAT(started, HasSubstr(R"("CUA_DRIVER_EMBEDDED":"1")"));
  EXPECT_THAT(started, Not(HasSubstr("DRIVER_MAY_SEE")));
  EXPECT_THAT(d.Log(), HasSubstr("end_session"));
  for (const std::string& kv : secrets) {
    const std::string name = kv.substr(0, kv.find('=')), value = kv.substr(kv.find('=') + 1);
    EXPECT_THAT(started, Not(HasSubstr(value))) << name;
    EXPECT_THAT(started, Not(HasSubstr("\"" + name + "\""))) << name;
    EXPECT_THAT(d.Log(), Not(HasSubstr(value))) << name;
  }
  EXPECT_THAT(started, Not(HasSubstr("test-key")));  // the run's provider key
}

TEST(MolvekComputerUseTest, WithoutADriverNoSectionAndNotInstalled) {
  testutil::TempDir data, runtime;
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "computer", R"({"action":"status"})"),
                  ToolCallReply("toolu_2", "computer", R"({"action":"call_tool","mcp_tool":"click"})"), DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"}, {"CUA_DRIVER_PATH=", "MOLVEK_BIN=", "XDG_RUNTIME_DIR=" + runtime.Path()});
  c.Send(AgentRunLine("r1", api, "s1", "go"));
  const std::string lines = RunLines(c, "r1");
  EXPECT_THAT(lines, HasSubstr(R"("end_reason":"completed")"));
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("native_computer_use")));
  EXPECT_THAT(reqs[1].body, HasSubstr(R"(\"installed\":false)"));
  EXPECT_THAT(reqs[2].body, HasSubstr("cua-driver binary not found (checked CUA_DRIVER_PATH"));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
