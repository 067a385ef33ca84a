// Two processes on one agents directory: the test re-runs its own binary as the writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/bot/definition.h"
#include "internal/bot/process_test_util.h"
#include "internal/bot/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

// Used by the child's loop and by the parent's expected totals, so both change together.
constexpr int kRounds = 15;
// Both writers use this same key, so they race to open its session and must end up sharing one.
const ChannelConversationKey kChat{"shared", "slack", "T", "C1", ""};

// The writer: creates its own bots, updates the shared one and touches one shared chat.
TEST(BotStoreChild, Run) {
  const char* dir = std::getenv("MOLVEK_BOT_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of the multi-process tests";
  // Has to be set whenever the directory is, since a string cannot be built from a null pointer;
  // SpawnChild sets both.
  const std::string name = std::getenv("MOLVEK_BOT_CHILD_NAME");
  const bool forever = std::getenv("MOLVEK_BOT_CHILD_FOREVER") != nullptr;
  auto store = NewLocalDirStore(std::string(dir) + "/agents");
  const auto ctx = base::Background();
  for (int i = 0; forever || i < kRounds; ++i) {
    // An endless writer creates no bots: it is started several times under one name and would ask
    // for the same id, k-0, again.
    if (!forever) {
      ASSERT_TRUE(store->Create(ctx, {.ID = name + "-" + std::to_string(i), .Name = name}));
    }
    ASSERT_TRUE(store->Update(ctx, "shared", {.Description = name + std::to_string(i)}));
    auto chat = store->ResolveChannelSession(ctx, kChat, {});
    ASSERT_TRUE(chat) << chat.error().Message();
    ASSERT_TRUE(store->TouchConversation(ctx, "shared", chat->first.SessionID, name, true));
    // Sent after one full round, so the shared chat is on disk before the parent kills the child.
    if (forever && i == 0) {
      std::fputs("ready\n", stdout);
      // Output to a pipe is buffered in blocks; without the flush the parent would go on waiting.
      std::fflush(stdout);
    }
  }
}

base::Result<base::Process> SpawnChild(const std::string& dir, const std::string& name, bool forever) {
  std::vector<std::string> env = {"MOLVEK_BOT_CHILD_DIR=" + dir, "MOLVEK_BOT_CHILD_NAME=" + name};
  if (forever) env.push_back("MOLVEK_BOT_CHILD_FOREVER=1");
  return testing_util::SpawnSelf("BotStoreChild.Run", std::move(env));
}

TEST(BotStoreProcesses, TwoWritersLoseNothing) {
  testutil::TempDir dir;
  auto store = NewLocalDirStore(dir.Path() + "/agents");
  const auto ctx = base::Background();
  ASSERT_TRUE(store->Create(ctx, {.ID = "shared", .Name = "Shared"}));
  auto a = SpawnChild(dir.Path(), "a", false);
  auto b = SpawnChild(dir.Path(), "b", false);
  ASSERT_TRUE(a && b);
  // Reading to the end before waiting keeps the child from blocking on a full pipe.
  std::string out_a = *a->Stdout()->ReadAll(ctx, 1 << 20);
  std::string out_b = *b->Stdout()->ReadAll(ctx, 1 << 20);
  EXPECT_TRUE(a->Wait(ctx)->Success()) << out_a;
  EXPECT_TRUE(b->Wait(ctx)->Success()) << out_b;

  EXPECT_EQ(store->List(ctx)->size(), 1u + 2 * kRounds);
  // Creation gives revision 1 and each of the 30 updates adds one, so 31; a lost update would show
  // as a lower number.
  EXPECT_EQ(store->Get(ctx, "shared")->Revision, 1 + 2 * kRounds);
  auto entries = *store->ListConversations(ctx, "shared");
  ASSERT_EQ(entries.size(), 1u);  // one chat, one session
  // Each touch adds one unread message: 2 * 15 = 30.
  EXPECT_EQ(entries[0].UnreadCount, 2 * kRounds);
}

TEST(BotStoreProcesses, KilledWriterLeavesFilesWhole) {
  testutil::TempDir dir;
  auto store = NewLocalDirStore(dir.Path() + "/agents");
  const auto ctx = base::Background();
  ASSERT_TRUE(store->Create(ctx, {.ID = "shared", .Name = "Shared"}));
  // The rounds share one directory, so later children start from whatever the killed one left.
  for (int round = 0; round < 3; ++round) {
    auto child = SpawnChild(dir.Path(), "k", true);
    ASSERT_TRUE(child);
    ASSERT_TRUE(testing_util::WaitForReady(*child, ctx));
    ASSERT_TRUE(child->KillGroup());
    // Shows that the child died by the kill and had not already ended on a failed assertion.
    EXPECT_EQ(child->Wait(ctx)->signal, SIGKILL);
    // The file is read directly, before the store opens it, to see what the kill left.
    auto def = base::ReadFile(dir.Path() + "/agents/shared/molvek-agent.json", 1 << 20);
    ASSERT_TRUE(def);
    EXPECT_TRUE(ParseDefinition(*def)) << *def;
    auto got = store->Get(ctx, "shared");
    ASSERT_TRUE(got) << got.error().Message();
    auto entries = store->ListConversations(ctx, "shared");
    ASSERT_TRUE(entries) << entries.error().Message();
    EXPECT_EQ(entries->size(), 1u);
  }
}

}  // namespace
}  // namespace molvek::bot
