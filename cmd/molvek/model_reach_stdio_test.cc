// The model's reach over `molvek stdio`: every store that makes a folder a model works in puts
// that folder in the reach, in the process that made it and in every later one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/format.h"
#include "internal/bot/manager.h"
#include "internal/config/prefs_store.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string CallUntil(Child& c, std::string_view id, std::string_view method, const std::string& params) {
  c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":%s})", base::QuoteJSON(id), base::QuoteJSON(method), params));
  std::string reply;
  AllowPermissionsUntil(c, id, reply);
  return reply;
}

// Each row makes its folder as its store does; then a server configured to start from that
// folder is not started on the host, whatever process is asked. A row whose store forgets its
// folder fails, here and in the next process.
TEST(ModelReachStdio, EveryStoreThatMakesAWorkFolderPutsItInTheReach) {
  testutil::TempDir data, root;
  // A worker that ends at once: the run starts, and fails, its folder already the model's.
  const std::string runtime = root.WriteFile("runtime/node", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  testutil::FakeAnthropic api;
  struct Row {
    std::string store;
    // Made through this process (else by the store's own code in this test, seen by the next).
    bool through_the_process;
    std::function<void(Child&, const std::string&)> make;
  } rows[] = {
      {"a session's run", true,
       [&](Child& c, const std::string& folder) {
         api.SetReplies({DoneReply()});
         c.Send(AgentRunLine("run", api, "s1", "hi", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(folder))));
         std::string done;
         AllowPermissionsUntil(c, "run", done);
         EXPECT_THAT(done, HasSubstr(R"("end_reason":"completed")"));
       }},
      {"a job", true,
       [](Child& c, const std::string& folder) {
         EXPECT_THAT(CallUntil(c, "job", "cron.create",
                               base::Sprintf(R"({"schedule":"0 9 * * *","name":"n","prompt":"p","workspace":%s})",
                                             base::QuoteJSON(folder))),
                     HasSubstr(R"("result":{"id":"cron_)"));
       }},
      {"an imported job", true,
       [](Child& c, const std::string& folder) {
         EXPECT_THAT(CallUntil(c, "import", "cron.import_legacy",
                               base::Sprintf(R"({"jobs":[{"id":"old1","name":"n","prompt":"p","schedule":"0 9 * * *",)"
                                             R"("enabled":true,"created_at":"c","updated_at":"u","workspace":%s}]})",
                                             base::QuoteJSON(folder))),
                     HasSubstr(R"("imported":1)"));
       }},
      {"a workflow run", true,
       [&](Child& c, const std::string& folder) {
         const std::string params = base::Sprintf(
             R"x({"run_id":"eeeeeeee-2222-4333-8444-555555555555","script":"run()","cwd":%s,"state_dir":%s,)x"
             R"("node_executable":%s,"capability_snapshot":{"scope_id":"scope","revision":"rev1","capabilities":[]},)"
             R"("agent_params":{"session_id":"origin"}})",
             base::QuoteJSON(folder), base::QuoteJSON(data.Join("wf-state")), base::QuoteJSON(runtime));
         EXPECT_THAT(CallUntil(c, "wf", "workflow.execute", params), Not(HasSubstr("workflow worker unavailable")));
       }},
      {"a bot", false,
       [&](Child&, const std::string& folder) {
         auto store = bot::NewManager(data.Path())->Store();
         auto made = store->Create(base::Background(), {.Name = "Pinned", .RoleKind = "specialist"});
         ASSERT_TRUE(made) << made.error().Message();
         auto pinned = store->Update(base::Background(), made->ID,
                                     {.WorkspaceBinding = bot::WorkspaceBinding{.Mode = "pinned", .Path = folder}});
         EXPECT_TRUE(pinned) << pinned.error().Message();
       }},
      {"imported preferences", false,
       [&](Child&, const std::string& folder) {
         config::DesktopPrefsStore prefs(data.Path());
         auto imported = prefs.ImportIfEmpty(base::Sprintf(R"({"workspaceGrants":[%s]})", base::QuoteJSON(folder)));
         ASSERT_TRUE(imported) << imported.error().Message();
         EXPECT_TRUE(imported->Imported);
       }},
      {"a workspace grant", false,
       [&](Child&, const std::string& folder) {
         config::DesktopPrefsStore prefs(data.Path());
         EXPECT_TRUE(prefs.GrantWorkspace(folder));
       }},
  };
  // One server per row and one from a folder no store made, each started from its folder.
  std::string config;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i <= std::size(rows); ++i) {
    const std::string folder = root.Mkdir(base::Sprintf("made%d", i));
    const std::string srv = root.WriteFile(base::Sprintf("made%d/srv", i), "#!/bin/sh\nexit 1\n");
    ASSERT_EQ(::chmod(srv.c_str(), 0755), 0);
    config += base::Sprintf("[mcp_servers.s%d]\ncommand = %s\n", i, base::QuoteJSON(srv));
    folders.push_back(folder);
  }
  const std::string config_path = data.WriteFile("config.toml", config);
  const std::string elsewhere = root.Mkdir("elsewhere");
  const std::string check =
      base::Sprintf(R"({"config_path":%s,"cwd":%s})", base::QuoteJSON(config_path), base::QuoteJSON(elsewhere));
  auto inReach = [](const std::string& folder) { return HasSubstr(folder + ", which the model can write"); };
  {
    Child c({"--data-dir", data.Path(), "stdio"});
    for (std::size_t i = 0; i < std::size(rows); ++i) rows[i].make(c, folders[i]);
    const std::string now = CallUntil(c, "check", "mcp.check", check);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      if (rows[i].through_the_process) {
        EXPECT_THAT(now, inReach(folders[i])) << rows[i].store << ": " << now;
      }
    }
    EXPECT_THAT(now, Not(inReach(folders.back())));
    c.CloseStdin();
    c.Wait();
  }
  Child later({"--data-dir", data.Path(), "stdio"});
  const std::string then = CallUntil(later, "check", "mcp.check", check);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_THAT(then, inReach(folders[i])) << rows[i].store << " in a later process: " << then;
  }
  EXPECT_THAT(then, Not(inReach(folders.back())));
  later.CloseStdin();
  later.Wait();
}

}  // namespace
}  // namespace molvek::cli
