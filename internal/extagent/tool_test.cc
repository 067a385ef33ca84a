// The drivers here are stand-in runners written for these tests.
#include "internal/extagent/tool.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::extagent {
namespace {

struct Answer {
  std::string text, details;
  bool failed;
};

Answer Call(tools::Tool& t, std::string input) {
  tools::ExecuteResult r = t.Execute(base::Background(), {.ID = "c1", .Name = "external_agent", .Input = base::RawJSON(input)});
  EXPECT_FALSE(r.error);
  return {tools::AsText(r.result), r.result.Details.str(), tools::IsError(r.result)};
}

std::shared_ptr<Manager> ReadyManager(const testutil::TempDir& dir, Drivers d) {
  store s(dir.Path());
  ExternalAgentSettings on = DefaultSettings();
  on.Enabled = true;
  on.TosAcknowledgedAt = "2026-01-01T00:00:00Z";
  EXPECT_TRUE(s.saveSettings({{"divud", on}}));
  EXPECT_TRUE(s.saveStatuses(
      {{"divud", {.Installed = true, .SignedIn = true, .ResolvedExecutable = "/bin/sh", .CheckedAt = "2026-01-02T03:04:05Z"}}}));
  return NewManager({.HomeDir = dir.Path(), .Now = [] { return std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}; },
                     .drivers = std::move(d)});
}

TEST(ExternalAgentTool, WithoutAManagerEverythingIsUnavailable) {
  SetGlobalExternalAgentManager(nullptr);
  auto t = NewExternalAgentTool(nullptr, "/w", "s", "");
  EXPECT_EQ(t->Spec().Name, "external_agent");
  for (std::string in : {R"({"action":"run","prompt":"x"})", R"({"action":"nope"})", "not json", R"({"action":1})"}) {
    Answer a = Call(*t, in);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.text, "external_agent service is unavailable in this runtime") << in;
  }
}

TEST(ExternalAgentTool, Actions) {
  testutil::TempDir dir;
  RunRequest seen;
  bool fail = false;
  Drivers d;
  d.runDivud = [&](const base::Context&, const std::string&, const ExternalAgentSettings&, const RunRequest& r,
                   const runHooks& h) {
    seen = r;
    h.onSessionID("th<1>");
    if (fail) return executorOutcome{.Output = "half", .Err = base::Error("boom & bust")};
    return executorOutcome{.ExternalSessionID = "th<1>", .Output = "a < b & c", .Summary = "done"};
  };
  auto mgr = ReadyManager(dir, d);
  SetGlobalExternalAgentManager(mgr);
  const std::string work = base::RealPath(dir.Path()).value();
  ASSERT_TRUE(base::MkdirAll(work + "/x"));
  auto t = NewExternalAgentTool(nullptr, " " + work + " ", " s1 ", "");
  auto other = NewExternalAgentTool(mgr, "/elsewhere", "s2", "b2");

  struct Case {
    std::string input, want;
  } refusals[] = {
      {R"({"action":1})",
       "invalid external_agent input: field action: expected a string, got a number"},
      {R"({"action":" Walk "})", "unsupported external_agent action \" Walk \": expected run, followup, status, or stop"},
      {R"({"action":"followup","prompt":"p"})", "action=followup requires external_session_id"},
      {R"({"action":"FOLLOWUP"})", "action=followup requires non-empty prompt"},
      {R"({"action":"stop"})", "action=stop requires invocation_id"},
      {R"({"action":"stop","invocation_id":"ext_x"})", "external agent invocation \"ext_x\" not found"},
      {R"({"action":"status","invocation_id":" ext_x "})", "invocation \"ext_x\" not found"},
      {R"({"action":"run","prompt":"p","agent":"codex"})",
       "unsupported external agent \"codex\": only \"divud\" and \"claude_code\" are supported"},
  };
  for (const Case& c : refusals) {
    Answer a = Call(*t, c.input);
    EXPECT_TRUE(a.failed) << c.input;
    EXPECT_EQ(a.text, c.want) << c.input;
  }

  Answer ran = Call(*t, R"({" ACTION":"x","Action":"  RUN ","prompt":" do it ","external_session_id":" th0 ","timeout_sec":30})");
  ASSERT_FALSE(ran.failed) << ran.text;
  EXPECT_EQ(seen.Agent, "auto");
  EXPECT_EQ(seen.CWD, work);
  EXPECT_EQ(seen.SessionID, "s1");
  EXPECT_EQ(seen.ExternalSessionID, "th0");
  EXPECT_EQ(seen.TimeoutSec, 30);
  const std::string id = mgr->ListInvocations("", "").front().InvocationID;
  EXPECT_EQ(ran.text, "{\"invocationId\":\"" + id +
                          "\",\"agentId\":\"divud\",\"externalSessionId\":\"th\\u003c1\\u003e\",\"status\":\"completed\","
                          "\"summary\":\"done\",\"output\":\"a \\u003c b \\u0026 c\",\"toolCount\":0,\"durationMs\":0}");
  EXPECT_EQ(ran.details, ran.text);

  fail = true;
  Answer failed = Call(*t, R"({"action":"followup","prompt":"again","external_session_id":"th<1>","cwd":"x"})");
  ASSERT_TRUE(failed.failed);
  EXPECT_EQ(seen.CWD, work + "/x");
  const std::string id2 = mgr->ListInvocations("", "").front().InvocationID;
  EXPECT_EQ(failed.text, "{\"agentId\":\"divud\",\"durationMs\":0,\"error\":\"boom \\u0026 bust\",\"externalSessionId\":\"\","
                         "\"invocationId\":\"" + id2 +
                             "\",\"output\":\"half\",\"status\":\"failed\",\"summary\":\"half\",\"toolCount\":0}");
  EXPECT_EQ(failed.details, "");

  // Status of one, the session's list, and the other session's view of them.
  Answer one = Call(*t, R"({"action":"status","invocation_id":")" + id + "\"}");
  ASSERT_FALSE(one.failed);
  EXPECT_TRUE(one.text.starts_with("{\"invocationId\":\"" + id + "\",\"sessionId\":\"s1\",\"botId\":\"\""));
  EXPECT_NE(one.text.find("\"recentEvents\":[{\"ts\":\"2026-01-02T00:00:00Z\",\"kind\":\"status\",\"summary\":\"Starting Divud\"}"),
            std::string::npos);
  Answer list = Call(*t, R"({"action":"status"})");
  EXPECT_TRUE(list.text.starts_with("{\"invocations\":[{\"invocationId\":\"" + id2 + "\""));
  EXPECT_EQ(list.details, "");
  EXPECT_EQ(Call(*other, R"({"action":"status"})").text, "{\"invocations\":[]}");
  EXPECT_EQ(Call(*other, R"({"action":"status","invocation_id":")" + id + "\"}").text,
            "invocation \"" + id + "\" not found");
  EXPECT_EQ(Call(*other, R"({"action":"stop","invocation_id":")" + id + "\"}").text,
            "external agent invocation \"" + id + "\" not found");

  // Stopping a finished one changes nothing.
  Answer stopped = Call(*t, R"({"action":"stop","invocation_id":")" + id + "\"}");
  ASSERT_FALSE(stopped.failed);
  EXPECT_TRUE(stopped.text.starts_with("{\"invocation\":{\"invocationId\":\"" + id + "\""));
  EXPECT_TRUE(stopped.text.ends_with("]},\"stopped\":true}"));
  EXPECT_NE(stopped.text.find("\"status\":\"completed\""), std::string::npos);
  SetGlobalExternalAgentManager(nullptr);
}

}  // namespace
}  // namespace molvek::extagent
