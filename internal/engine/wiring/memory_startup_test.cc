#include "internal/engine/wiring/memory_startup.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/auth/auth_test_util.h"
#include "internal/engine/engine.h"
#include "internal/memory/manager.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using namespace std::chrono_literals;

// The ticker on a fake clock: signed out it keeps no thread; a sign-in starts it and a tick
// binds memory to the account's folder; a sign-out stops it and the next sign-in starts it
// again; closing the engine ends it.
TEST(MemorySyncTicker, RunsOnlyWhileSignedInAndStopsWithTheEngine) {
  auth::testing::StubGateway gw;
  testutil::TempDir dir;
  testutil::FakeClock clock;
  const auto saved = newMemorySyncTicker;
  newMemorySyncTicker = [&clock]() -> const base::Clock& { return clock; };
  auto eng = New({.DataDir = dir.Path()});
  memory::Manager* m = eng->MemoryManager().get();
  ASSERT_NE(m, nullptr);
  auto fresh = [](std::chrono::nanoseconds left) { return left == kMemorySyncInterval; };

  StartMemorySyncTicker(*eng, base::Background());
  EXPECT_FALSE(MemorySyncTickerRunning(*eng));
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_FALSE(memory::Manager::IsConfigured(m));

  auth::Manager& auth = *eng->AuthManager();
  auto sign_in = [&] {
    gw.Control({{"codes", boost::json::array{"good-code"}}});  // each code is redeemed once
    auto start = auth.StartBrowserLogin(base::Background(), {.BaseURL = gw.url});
    ASSERT_TRUE(start);
    ASSERT_TRUE(auth.RedeemBrowserLogin(base::Background(),
                                        {.code = "good-code", .state = start->state, .base_url = gw.url}));
  };
  sign_in();
  const std::string scope = auth.GetScopeInfo().PersonalMemoryScopeID;
  ASSERT_FALSE(scope.empty());
  EXPECT_TRUE(MemorySyncTickerRunning(*eng));
  ASSERT_TRUE(clock.WaitForSleep(fresh));
  // The sign-in step binds the account's folder at once; the next tick keeps it there.
  EXPECT_EQ(memory::Manager::ActiveLocalScope(m), scope);
  clock.Advance(kMemorySyncInterval);
  ASSERT_TRUE(clock.WaitForSleep(fresh));
  EXPECT_EQ(memory::Manager::ActiveLocalScope(m), scope);
  EXPECT_EQ(m->status().root, auth.AccountsRootDir() + "/" + scope + "/skills-root");

  ASSERT_TRUE(auth.Logout(base::Background()));
  EXPECT_FALSE(MemorySyncTickerRunning(*eng));
  while (clock.Sleepers() != 0) std::this_thread::sleep_for(1ms);  // the stopped loop ends
  sign_in();
  EXPECT_TRUE(MemorySyncTickerRunning(*eng));
  ASSERT_TRUE(clock.WaitForSleep(fresh));

  ASSERT_TRUE(eng->Close(base::Background()));
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_FALSE(MemorySyncTickerRunning(*eng));
  newMemorySyncTicker = saved;
}

// A sign-in change withdraws the confirmations of other scopes and moves the store.
TEST(MemorySignIn, CancelsOtherScopesAndMovesTheStore) {
  testutil::TempDir dir;
  auto eng = New({.DataDir = dir.Path()});
  memory::Manager* m = eng->MemoryManager().get();
  auto broker = memory::Manager::ConfirmBroker(m);
  const std::string now_scope = eng->AuthManager()->GetScopeInfo().PersonalMemoryScopeID;
  std::optional<bool> answer;
  std::jthread asking([&] {
    answer = memory::ConfirmBroker::Request(broker.get(), base::Background(),
                                            {.ScopeBinding = now_scope, .SessionID = "s", .RunID = "r",
                                             .Operation = "forget", .Detail = "", .Changes = {}, .Principal = ""});
  });
  while (memory::ConfirmBroker::Pending(broker.get(), {}).empty()) std::this_thread::sleep_for(1ms);
  memorySignInChanged(*eng, true, now_scope);  // the same scope keeps it
  EXPECT_EQ(memory::ConfirmBroker::Pending(broker.get(), {}).size(), 1u);
  memorySignInChanged(*eng, true, " acc-2 ");
  asking.join();
  EXPECT_EQ(answer, false);
  EXPECT_EQ(memory::Manager::ActiveLocalScope(m), "acc-2");
  EXPECT_EQ(m->status().root, eng->AuthManager()->AccountsRootDir() + "/acc-2/skills-root");
  ASSERT_TRUE(eng->Close(base::Background()));
}

TEST(DefaultSkillDirs, ConfiguredRootElseTheDataDirectory) {
  testutil::TempDir dir;
  auto eng = New({.DataDir = dir.Path()});
  EXPECT_EQ(DefaultSkillDirs(*eng), std::make_pair(dir.Join("skills"), dir.Join("builtin-skills")));
  dir.WriteFile("config.toml", "skills_root = \"  /srv/skills-root \"\n");
  EXPECT_EQ(DefaultSkillDirs(*eng), std::make_pair(std::string("/srv/skills-root/skills"),
                                                   std::string("/srv/skills-root/builtin-skills")));
  ASSERT_TRUE(eng->Close(base::Background()));
}

}  // namespace
}  // namespace molvek::engine
