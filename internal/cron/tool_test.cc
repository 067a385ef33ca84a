/*
 * Exercises the cron manager through the tools it hands to a run, and directly, checking result
 * texts, event counts and stored state. Each test builds a Fixture: a temporary directory, a
 * manager made with a null executor, and a log of published events. The run helper asks the
 * manager for its tools, picks one by name, executes it and returns the outcome kind and text.
 * Tests that use the temporary store bind it with ConfigureLocalDir before the first tool call.
 */
#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/cron/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cron {
namespace {

using testing::HasSubstr;

struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<Manager> m = NewManager(nullptr);
  std::vector<std::string> events;
  std::mutex mu;
  std::condition_variable cv;

  Fixture() {
    // The lock lets the manager publish from a thread other than the test's. Only the payload is
    // kept, so tests compare strings such as "{}" and cannot tell event names apart.
    m->SetEventPublisher([this](std::string_view, const base::RawJSON& data) {
      std::lock_guard lock(mu);
      events.push_back(data.str());
      cv.notify_all();
    });
  }
  // Here n is the total since the fixture was made, not the number of new events. The predicate is
  // tested before sleeping, so an event that arrived early still counts. A failed ASSERT returns
  // from this helper only; the calling test goes on.
  void waitEvents(std::size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; }));
  }
  // The environment is rebuilt on each call, so bot applies to that call alone while jobs persist
  // in the manager. An unknown name gives null, which callers dereference unchecked, so pass a
  // name from the catalogue.
  std::shared_ptr<tools::Tool> tool(std::string_view name, std::string bot = "") {
    tools::ExecEnv env;
    env.BotID = std::move(bot);
    env.Workspace = "/w";
    for (auto& t : m->ToolsExtension()(base::Background(), env, "")) {
      if (t->Spec().Name == name) return t;
    }
    return nullptr;
  }
  std::pair<std::string, std::string> run(std::string_view name, std::string_view input, std::string bot = "") {
    auto t = tool(name, std::move(bot));
    tools::ExecuteResult r = t->Execute(base::Background(), tools::ToolCall{.Input = base::RawJSON(std::string(input))});
    return {r.result.Outcome.Kind, tools::AsText(r.result)};
  }
};

TEST(Tools, CatalogueSpecsAndFailures) {
  Fixture f;
  ASSERT_TRUE(f.m->ConfigureLocalDir(f.dir.Join("core-cron")));
  EXPECT_TRUE(f.tool("cron_create")->Spec().Deferred);
  EXPECT_EQ(f.tool("cron_list")->Spec().SideEffect, "read_only");
  // Texts are compared whole. Input that does not parse must end in the same message as a missing
  // name. "/a/../etc" is absolute, so it is the '..' rule that rejects it.
  struct Case {
    std::string tool, input, want;
  } cases[] = {
      {"cron_create", "not json", "Missing required parameter: name"},
      {"cron_create", R"({"prompt":"p","schedule":"* * * * *"})", "Missing required parameter: name"},
      {"cron_create", R"({"name":"n","prompt":"p","schedule":"  "})", "Parameter `schedule` must not be empty"},
      {"cron_create", R"({"name":"n","prompt":"p","schedule":"* * *"})",
       "Invalid cron schedule: expected 5 fields (minute hour day month weekday), got 3"},
      {"cron_create", R"({"name":"n","prompt":"p","schedule":"* * * * *","session_mode":"x"})",
       "Invalid session_mode: invalid cron input: session_mode must be 'bot_scheduled', 'isolated' or 'bot_main'"},
      {"cron_create", R"({"name":"n","prompt":"p","schedule":"* * * * *","workspace":"rel"})",
       "Invalid workspace: workspace must be an absolute path"},
      {"cron_create", R"({"name":"n","prompt":"p","schedule":"* * * * *","workspace":"/a/../etc"})",
       "Invalid workspace: workspace must not contain '..' segments"},
      {"cron_create", R"({"name":"n","prompt":"p","schedule":"* * * * *","delivery":{"channel":""}})",
       "Invalid delivery: delivery.channel must not be empty"},
      {"cron_delete", "{}", "Missing required parameter: id"},
      {"cron_delete", R"({"id":"nope"})", "Scheduled task not found: nope"},
  };
  for (const Case& c : cases) {
    auto [kind, text] = f.run(c.tool, c.input);
    EXPECT_EQ(kind, "tool_failure") << c.input;
    EXPECT_EQ(text, c.want) << c.input;
  }
  EXPECT_TRUE(f.events.empty());
  // Unlike cron_create, cron_list accepts unparsable input and answers as if no filter were given.
  auto [kind, text] = f.run("cron_list", "garbage");
  EXPECT_EQ(text, R"({"jobs":[],"message":"No scheduled tasks.","ok":true,"total":0})");
}

TEST(Tools, CreateListDelete) {
  Fixture f;
  ASSERT_TRUE(f.m->ConfigureLocalDir(f.dir.Join("core-cron")));
  // The segment "..x" merely begins with two dots, so the rule against '..' segments lets it pass.
  // Without a bot the session mode defaults to isolated.
  auto [k1, made] = f.run("cron_create", R"({"name":"a","prompt":"p","schedule":"0 9 * * *","workspace":"/w/..x"})");
  EXPECT_EQ(k1, "success");
  EXPECT_THAT(made, HasSubstr(R"("session_mode":"isolated")"));
  EXPECT_THAT(made, HasSubstr(R"("message":"Scheduled task created: a (cron_)"));
  // The run's bot is stored trimmed, and having one changes the default mode to bot_scheduled.
  auto [k2, in_bot] = f.run("cron_create", R"({"name":"b","prompt":"p","schedule":"0 9 * * *"})", " bot1 ");
  EXPECT_THAT(in_bot, HasSubstr(R"("bot_id":"bot1","consecutive_errors":0,"created_at":)"));
  EXPECT_THAT(in_bot, HasSubstr(R"("session_mode":"bot_scheduled")"));
  // Naming an agent displaces the run's bot: bot1 is passed in, yet the job must not carry it.
  auto [k3, agent] = f.run("cron_create", R"({"name":"c","prompt":"p","schedule":"0 9 * * *","agentId":"ag"})", "bot1");
  EXPECT_THAT(agent, HasSubstr(R"("agent_id":"ag")"));
  EXPECT_THAT(agent, testing::Not(HasSubstr("bot_id")));
  EXPECT_EQ(f.events, (std::vector<std::string>{"{}", "{}", "{}"}));

  // Only b matches: a was created without a bot and c belongs to an agent, so the total is 1 of 3.
  auto [k4, listed] = f.run("cron_list", R"({"botId":"bot1"})");
  EXPECT_THAT(listed, testing::StartsWith(R"({"jobs":[{"bot_id":"bot1")"));
  EXPECT_THAT(listed, HasSubstr(R"("total":1)"));
  auto jobs = *f.m->ListJobs(base::Background());
  auto [k5, all] = f.run("cron_list", "{}");
  // The message sits inside a JSON string, so "\\n" matches a backslash and an n, not a line
  // break. Jobs are listed in creation order, which makes jobs[0] a and jobs[1] b.
  EXPECT_THAT(all, HasSubstr(base::Sprintf(
                       "Scheduled tasks (3):\\n1. a (%s) schedule=0 9 * * * status=enabled last_run=never "
                       "consecutive_errors=0\\n2. b (%s) schedule=0 9 * * * status=enabled last_run=never "
                       "consecutive_errors=0 bot_id=bot1\\n3. c",
                       jobs[0].ID, jobs[1].ID)));
  auto [k6, deleted] = f.run("cron_delete", base::Sprintf(R"({"id":" %s "})", jobs[1].ID));
  EXPECT_EQ(deleted, base::Sprintf(R"({"id":"%s","message":"Scheduled task deleted: b","ok":true})", jobs[1].ID));
}

TEST(Tools, RunsNotStartedByTheOwnerKeepToTheirBot) {
  Fixture f;
  ASSERT_TRUE(f.m->ConfigureLocalDir(f.dir.Join("core-cron")));
  // With the check answering false, the run is held to its own bot, b1, and to the fixture's
  // workspace, /w.
  f.m->SetOwnerCheck([](const tools::ExecEnv&) { return false; });
  auto [k1, other] = f.run("cron_create", R"({"name":"a","prompt":"p","schedule":"0 9 * * *","bot_id":"boss"})", "b1");
  EXPECT_EQ(other, "Invalid bot_id: boss is not the bot of this run");
  auto [k2, ws] = f.run("cron_create", R"({"name":"a","prompt":"p","schedule":"0 9 * * *","workspace":"/etc"})", "b1");
  EXPECT_EQ(ws, "Invalid workspace: /etc is not the workspace of this run");
  auto [k3, own] = f.run("cron_create", R"({"name":"a","prompt":"p","schedule":"0 9 * * *","workspace":"/w"})", "b1");
  EXPECT_EQ(k3, "success");
  // A single job shows that the two refused creates stored nothing.
  EXPECT_TRUE(f.m->ListJobs(base::Background())->size() == 1);
}

TEST(Tools, UnboundToolsUseTheDefaultStore) {
  Fixture f;
  // This must precede the create: with no directory configured, the job is written under
  // MOLVEK_HOME, and the override keeps it inside the temporary directory.
  base::testenv::ScopedEnv home("MOLVEK_HOME", f.dir.Join("home").c_str());
  auto [kind, text] = f.run("cron_create", R"({"name":"a","prompt":"p","schedule":"0 9 * * *"})");
  EXPECT_EQ(kind, "success");
  EXPECT_TRUE(f.events.empty());
  EXPECT_THAT(f.dir.ReadFile("home/cron-jobs.json"), HasSubstr("\"name\": \"a\""));
}

TEST(Manager, NoExecutorDisablesAfterFiveFirings) {
  Fixture f;
  ASSERT_TRUE(f.m->ConfigureLocalDir(f.dir.Join("core-cron")));
  Job j = *f.m->CreateJob(base::Background(), {.Name = "n", .Prompt = "p", .Schedule = "* * * * *", .BotID = "b"});
  EXPECT_EQ(j.SessionMode, "bot_scheduled");
  // The create already published one event, so the first firing waits for 2 and the fifth for 6.
  // Waiting inside the loop has each outcome written before the next trigger.
  for (std::size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(f.m->TriggerJob(base::Background(), j.ID));
    f.waitEvents(1 + i);  // the outcome is announced once it is written
  }
  Job now = **f.m->GetJob(base::Background(), j.ID);
  EXPECT_FALSE(now.Enabled);
  EXPECT_EQ(now.ConsecutiveErrors, 5u);
  EXPECT_EQ(now.LastRunError, "cron executor is not configured");
  EXPECT_EQ(now.LastRunErrorCode, "executor_unavailable");
  // Deleting the bot disables only enabled jobs of it.
  ASSERT_TRUE(f.m->UpdateJob(base::Background(), j.ID, {.Enabled = true, .ResetErrors = true}));
  EXPECT_EQ((**f.m->GetJob(base::Background(), j.ID)).ConsecutiveErrors, 0u);
  // The order matters: the first call trims the name and disables one job, the second finds it
  // already disabled and counts 0, and a blank name matches no bot.
  EXPECT_EQ(*f.m->DisableJobsByBot(base::Background(), " b "), 1u);
  EXPECT_EQ(*f.m->DisableJobsByBot(base::Background(), "b"), 0u);
  EXPECT_EQ(*f.m->DisableJobsByBot(base::Background(), " "), 0u);
  EXPECT_EQ(f.m->GetJob(base::Background(), " ").error().Message(), "invalid cron input: missing id");
  EXPECT_EQ(f.m->ConfigureLocalDir("rel").error().Message(),
            "invalid cron input: cron.configure local_dir requires an absolute root");
  f.m->Close();
  EXPECT_TRUE(base::Is(f.m->ListJobs(base::Background()).error(), ErrNotConfigured));
}

}  // namespace
}  // namespace molvek::cron
