#include "internal/engine/methods/memory_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/auth/auth_test_util.h"
#include "internal/engine/engine.h"
#include "internal/memory/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

TEST(AccountMemoryRoot, OnlyTheSkillsRootOfOneAccount) {
  struct Case {
    std::string root;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/data/accounts/a1/skills-root", true},
      {"/data/accounts/a1/skills-root/", true},
      {"/data//accounts/./a1/skills-root", true},
      {"/data/accounts/a1", false},
      {"/data/accounts/skills-root", false},
      {"/data/accounts/a1/b/skills-root", false},
      {"/data/accounts/a1/skills-root/..", false},
      {"/data/accounts/../etc/skills-root", false},
      {"/data/accounts-x/a1/skills-root", false},
      {"data/accounts/a1/skills-root", false},
      {"/etc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAccountMemoryRoot("/data/accounts/", c.root), c.want) << c.root;
  EXPECT_FALSE(isAccountMemoryRoot("", "/accounts/a1/skills-root"));
  EXPECT_FALSE(isAccountMemoryRoot("relative", "relative/a1/skills-root"));
}

// The knowledge routes belong to the account's gateway, a vendor cloud: here the loopback stub
// gateway of the sign-in tests serves them, and the sign-in side is the real manager over it.
TEST(MemoryAuthProvider, KnowledgeRefreshesOnceThroughTheSignInManager) {
  auth::testing::StubGateway gw;
  testutil::TempDir dir;
  auto mgr = auth::testing::SignedInManager(gw, dir.Path());

  engineMemoryAuthProvider none(nullptr);
  EXPECT_FALSE(none.CurrentAuth().Authenticated);
  EXPECT_FALSE(none.EnsureValidToken(base::Background(), false));

  auto provider = std::make_shared<engineMemoryAuthProvider>(mgr);
  auto first = provider->EnsureValidToken(base::Background(), false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->TenantID, "ten_acme");
  EXPECT_EQ(first->UserID, "user-1");
  EXPECT_FALSE(first->AccountScopeKey.empty());
  const memory::CloudAuthSnapshot now = provider->CurrentAuth();
  EXPECT_TRUE(now.Authenticated);
  EXPECT_EQ(now.AccessToken, first->AccessToken);
  EXPECT_EQ(now.AccountScopeKey, first->AccountScopeKey);
  EXPECT_EQ(now.ReleaseChannel, mgr->ReleaseChannel());
  EXPECT_EQ(now.PersonalMemoryScopeID, mgr->GetScopeInfo().PersonalMemoryScopeID);

  memory::CloudKnowledgeClient client(provider, std::make_shared<base::HttpClient>());
  memory::jsObj params;
  params.append("q", "dark mode");
  params.append("limit", 5);
  memory::jsObj request;
  request.append("source", "knowledge_document");
  request.append("operation", "search");
  request.append("params", memory::jsValue(std::move(params)));
  const memory::jsValue req(std::move(request));
  const memory::KnowledgeFetchOptions opts{.SpaceID = "sp 1", .AgentKey = "", .AccountScopeKey = ""};

  const std::int64_t refreshes = gw.Count("refresh");
  gw.Control({{"knowledge_401_left", 1}, {"knowledge_reply", {{"ok", true}, {"data", {{"items", {1}}}}}}});
  auto got = client.Fetch(base::Background(), opts, req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(memory::jsText(*memory::jsParse(*got)), R"({"items":[1]})");
  EXPECT_EQ(gw.Count("refresh"), refreshes + 1);
  std::vector<boost::json::object> asked;
  for (const auto& e : gw.Log()) {
    if (e.at("path").as_string().starts_with("/api/knowledge/")) asked.push_back(e.as_object());
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].at("path").as_string(),
            "/api/knowledge/context/search?limit=5&q=dark+mode&source=knowledge_document&space_id=sp+1");
  EXPECT_EQ(asked[0].at("auth").as_string(), "Bearer " + first->AccessToken);
  EXPECT_EQ(asked[1].at("auth").as_string(), "Bearer " + provider->CurrentAuth().AccessToken);
  EXPECT_NE(asked[0].at("auth"), asked[1].at("auth"));
  EXPECT_EQ(asked[1].at("channel").as_string(), mgr->ReleaseChannel());

  // A second 401 after the forced refresh is the answer: one refresh per request, never more.
  gw.Control({{"knowledge_401_left", 2}});
  EXPECT_EQ(client.Fetch(base::Background(), opts, req).error().Message(), "unauthenticated");
  EXPECT_EQ(gw.Count("refresh"), refreshes + 2);
  mgr->Close();
}

TEST(MemoryAuthProvider, TheLocalManagerGetsACloudKnowledgeClient) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path()});
  ASSERT_NE(local->MemoryManager(), nullptr);
  auto client = memory::Manager::CloudKnowledge(local->MemoryManager().get());
  ASSERT_NE(client, nullptr);
  EXPECT_NE(client->auth(), nullptr);
}

}  // namespace
}  // namespace molvek::engine
