/*
 * Checks the sub-agent helpers and the runner's refusals from the outside. The text, source-map
 * and credential helpers are called directly, while the policy and refusal cases build an engine
 * over a temporary data folder and hand its raw pointer to a SubAgentRunner. The engine is
 * declared before the runner, so it outlives it. The refusal case also depends on MOLVEK_API_KEY,
 * which is set first and unset partway through.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/engine/engine.h"
#include "internal/engine/subagent_runner.h"
#include "internal/permission/policy_engine.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

namespace json = boost::json;
using base::testenv::ScopedEnv;

TEST(SubAgentRunner, SummaryCollapsesWhiteSpaceAndKeeps200CodePoints) {
  std::string long_task;
  for (int i = 0; i < 30; ++i) long_task += "line\u00e9 ten\n";  // 300 code points with breaks
  const std::string s = summarizeSubAgentText(long_task);
  EXPECT_EQ(s.find('\n'), std::string::npos);
  std::size_t points = 0;
  // Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. The two
  // bytes of é, C3 A9, count as one, so a limit applied to bytes would fail here.
  for (unsigned char ch : s) points += (ch & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(points, 200u);
  EXPECT_EQ(summarizeSubAgentText("  a \t b\n\nc  "), "a b c");
}

TEST(SubAgentRunner, SourceMapsAndProviderCredentials) {
  // The whole object is compared, so a blank child name must leave childName out rather than store
  // an empty string.
  EXPECT_EQ(buildSubAgentSourceMap("inbound", "p", "c", "  ", "sync"),
            (json::object{{"channel", "sub_agent"}, {"direction", "inbound"}, {"parentSessionId", "p"},
                          {"childId", "c"}, {"mode", "sync"}}));
  EXPECT_EQ(buildSubAgentSourceMap("outbound", "p", "c", " w ", "async").at("childName"), "w");
  struct Row {
    std::string params;
    bool has;
  };
  // At the top level a model needs a base_url beside it, while a model inside provider is enough
  // alone. Blank strings and empty objects count as absent.
  for (const Row& row : std::vector<Row>{
           {R"({"model":"m","base_url":"http://x"})", true},
           {R"({"model":"m"})", false},
           {R"({"provider":{"model":"m"}})", true},
           {R"({"provider":{"model":" "}})", false},
           {R"({"hosted_provider":{"id":"x"}})", true},
           {R"({"hosted_provider":{}})", false},
           {R"({})", false},
       }) {
    EXPECT_EQ(parentHasProviderCredentials(base::ParseJSON(row.params)->as_object()), row.has) << row.params;
  }
}

// A child asks as its parent does: only a parent that never asks makes a child that never asks.
TEST(SubAgentRunner, ChildApprovalFollowsTheParentsEffectivePolicy) {
  testutil::TempDir dir, work;
  auto e = New({.DataDir = dir.Path()});
  SubAgentRunner runner(e.get());
  permission::Engine& policy = *e->Policy()->Policy;
  struct Row {
    std::string parent_policy;
    std::optional<std::string> child_override;
    std::string child_effective;
  };
  // A parent that never asks leaves an explicit override on the child. An on-request parent leaves
  // none, yet the child's effective policy is still on-request.
  for (const Row& row : std::vector<Row>{{"never", "never", "never"}, {"on-request", std::nullopt, "on-request"}}) {
    SCOPED_TRACE(row.parent_policy);
    const std::string parent = "parent-" + row.parent_policy, child = parent + "-sub-c1";
    policy.SetSessionApprovalPolicy(parent, row.parent_policy);
    runner.applyChildPolicy(parent, child, work.Path());
    EXPECT_EQ(policy.SessionApprovalPolicy(child), row.child_override);
    EXPECT_EQ(policy.EffectiveApprovalPolicy(child), row.child_effective);
    ASSERT_TRUE(policy.SessionBinding(child).has_value());
    runner.clearChildApprovalPolicy(child);
    EXPECT_FALSE(policy.SessionApprovalPolicy(child).has_value());
  }
}

TEST(SubAgentRunner, RefusalsWriteNothing) {
  ScopedEnv key("MOLVEK_API_KEY", "sk-test");
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path()});
  SubAgentRunner runner(e.get());
  struct Row {
    agenthost::NativeSubAgentSyncRequest req;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{.ParentSessionID = " ", .Task = "t"}, "sub_agent requires parent_session_id"},
      {{.ParentSessionID = "p", .ChildID = "c1", .Task = " \n "}, "sub_agent needs a non-empty task."},
      {{.ParentSessionID = "p", .ChildID = "c1", .Task = "t", .Tools = {"read_file", "sub_agent"}},
       "Unknown child tools: sub_agent"},
  };
  for (const Row& row : rows) {
    auto [reply, err] = runner.RunSync(base::Background(), row.req);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(err, row.err);
  }
  // The child session id is the parent id, "-sub-" and the child id, so "p" and "c1" give
  // "p-sub-c1". A missing record passes as well as one without a status.
  auto meta = e->SessionManager()->LookupSessionConversation("", "p-sub-c1");
  EXPECT_FALSE(meta && meta->contains("subAgentStatus")) << (meta ? boost::json::serialize(*meta) : "");
  // This request also has a blank parent, so the result shows that the missing engine is reported
  // first.
  EXPECT_EQ(SubAgentRunner(nullptr).RunSync(base::Background(), rows[0].req).second,
            "sub_agent native runner unavailable");
  ScopedEnv none("MOLVEK_API_KEY", nullptr);
  EXPECT_EQ(runner.RunSync(base::Background(), {.ParentSessionID = "p", .Task = "t"}).second,
            "no LLM provider credentials configured for sub_agent");
  // Credentials are still unset here, so the message shows that the missing parent request id is
  // reported before them.
  auto [started, async_err] = runner.StartAsync(base::Background(), "k", {.ParentSessionID = "p", .Task = "t"});
  EXPECT_EQ(async_err, "sub_agent requires parent_session_id and parent_request_id");
}

}  // namespace
}  // namespace molvek::engine
