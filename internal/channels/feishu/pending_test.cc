/*
 * Exercises the store through its public methods, with a fake clock where time matters and a
 * temporary folder where the file does. One test follows a record from adding to expiry and fills
 * the store past its cap, one runs a table of inbound messages through Match, and one makes saving
 * fail. The last starts this same test binary as a child that writes without pause, kills it, and
 * checks that the file left behind still loads.
 */
#include "internal/channels/feishu/pending.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels::feishu {
namespace {

using namespace std::chrono_literals;

// The blanks around the bot id and summary are deliberate: later lookups by "bot-1" succeed only
// if Add trims.
PendingConfirm Ask(std::string msg, std::vector<std::string> targets = {}) {
  return {.BotID = " bot-1 ", .SessionID = "s1", .ChatID = "oc_1", .ChatType = "group", .MessageID = std::move(msg),
          .TargetOpenIDs = std::move(targets), .Summary = " ok? "};
}

TEST(PendingTest, AddExpiryAndCap) {
  testutil::TempDir dir;
  testutil::FakeClock clock;
  // The bots folder does not exist yet, so the first save has to create it.
  const std::string path = dir.Path() + "/bots/feishu-pending.json";
  PendingConfirmStore store(path, clock);
  auto r = store.Add(Ask("om_1", {"ou_a", " ou_a ", "", "ou_b"}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->BotID, "bot-1");
  EXPECT_EQ(r->TargetOpenIDs, (std::vector<std::string>{"ou_a", "ou_b"}));
  // Four characters of "cfm-" and 16 hex digits from eight random bytes.
  EXPECT_EQ(r->ID.size(), 20u);
  EXPECT_EQ(r->ID.rfind("cfm-", 0), 0u);
  EXPECT_EQ(r->CreatedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r->ExpiresAt, "2026-01-05T03:04:05Z");
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0600u);
  auto text = base::ReadFile(path, 1 << 20);
  ASSERT_TRUE(text);
  // Thirteen characters reach through the space after the colon, just before the list itself.
  EXPECT_EQ(text->substr(0, 13), "{\n  \"items\": ");
  EXPECT_EQ(text->back(), '\n');

  EXPECT_EQ(store.Add({.MessageID = "x"}).error().Message(), "bot_id is required");
  EXPECT_EQ(store.Add({.BotID = "b"}).error().Message(), "message_id or target_open_ids is required");

  // One minute short of 72 hours still matches; the next step lands exactly on ExpiresAt, which
  // already counts as expired.
  clock.Advance(71h + 59min);
  EXPECT_TRUE(store.Match("bot-1", "oc_1", "group", "ou_a", "", "om_1", "", ""));
  clock.Advance(1min);
  EXPECT_FALSE(store.Match("bot-1", "oc_1", "group", "ou_a", "", "om_1", "", ""));
  // The store read again from its file starts without the expired record.
  PendingConfirmStore again(path, clock);
  EXPECT_FALSE(again.Match("bot-1", "oc_1", "group", "ou_a", "", "om_1", "", ""));

  // These are om_0 to om_512, one more than the cap of 512, so only om_0 is pushed out.
  for (int i = 0; i < 513; ++i) ASSERT_TRUE(store.Add(Ask("om_" + std::to_string(i))));
  EXPECT_FALSE(store.Match("bot-1", "", "group", "ou_x", "", "om_0", "", ""));
  EXPECT_TRUE(store.Match("bot-1", "", "group", "ou_x", "", "om_1", "", ""));
  EXPECT_TRUE(store.Match("bot-1", "", "group", "ou_x", "", "om_512", "", ""));
}

TEST(PendingTest, MatchTable) {
  testutil::FakeClock clock;
  // No path, so nothing in this test touches the disk.
  PendingConfirmStore store("", clock);
  ASSERT_TRUE(store.Add(Ask("om_t", {"ou_a"})));
  auto open = store.Add(Ask("om_any"));
  ASSERT_TRUE(open);
  PendingConfirm threaded = Ask("om_th", {"ou_a"});
  threaded.RootID = "om_root";
  ASSERT_TRUE(store.Add(threaded));
  // Two questions to the same person, the older tied to a chat and the newer to none, to tell the
  // preference for the same chat from the fallback to the newest.
  PendingConfirm dm_other = Ask("om_dm1", {"ou_d"});
  dm_other.ChatID = "oc_dm";
  auto dm1 = store.Add(dm_other);
  PendingConfirm dm_newer = Ask("om_dm2", {"ou_d"});
  dm_newer.ChatID = "";
  auto dm2 = store.Add(dm_newer);
  ASSERT_TRUE(dm1 && dm2);
  struct Case {
    const char* name;
    std::string chat, type, sender, owner, parent, root, thread;
    std::string want;  // message id of the match, empty for none
  };
  // The stranger's reply points at om_t but is refused because that question has targets. "P2P" in
  // capitals shows that the chat type is matched without regard to case, and the plain group
  // message shows that being a target is not enough outside a direct chat.
  const std::vector<Case> cases = {
      {"reply from a stranger", "oc_1", "group", "ou_x", "", "om_t", "", "", ""},
      {"reply from the owner", "oc_1", "group", "ou_own", "ou_own", "om_t", "", "", "om_t"},
      {"reply from a target", "oc_1", "group", "ou_a", "", "", "om_t", "", "om_t"},
      {"no targets: anyone", "oc_1", "group", "ou_x", "", "om_any", "", "", "om_any"},
      {"thread of a root", "oc_1", "group", "ou_a", "", "", "", "om_root", "om_th"},
      {"plain dm prefers this chat", "oc_dm", "P2P", "ou_d", "", "", "", "", "om_dm1"},
      {"plain dm takes the newest", "oc_elsewhere", "p2p", "ou_d", "", "", "", "", "om_dm2"},
      {"plain group message", "oc_dm", "group", "ou_d", "", "", "", "", ""},
      {"other bot", "oc_1", "group", "ou_a", "", "om_t", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string bot = std::string(c.name) == "other bot" ? "bot-2" : " bot-1 ";
    auto m = store.Match(bot, c.chat, c.type, c.sender, c.owner, c.parent, c.root, c.thread);
    EXPECT_EQ(m ? m->MessageID : "", c.want) << c.name;
  }
  EXPECT_EQ(store.Resolve("bot-1", open->ID).value_or(false), true);
  // Resolving again is a plain false, not an error.
  auto again = store.Resolve("bot-1", open->ID);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  store.RemoveByBot(" bot-1 ");
  EXPECT_FALSE(store.Match("bot-1", "oc_1", "group", "ou_a", "", "om_t", "", ""));
}

// A save that fails leaves nothing behind that could match later.
TEST(PendingTest, FailedSavesLeaveNoRecord) {
  testutil::TempDir dir;
  testutil::FakeClock clock;
  // A regular file stands where the store needs a folder, so creating the folder fails, even for
  // root.
  ASSERT_TRUE(base::WriteFile(dir.Path() + "/file", "x"));
  PendingConfirmStore store(dir.Path() + "/file/feishu-pending.json", clock);
  ASSERT_FALSE(store.Add(Ask("om_1")));
  EXPECT_FALSE(store.Match("bot-1", "oc_1", "group", "ou_a", "", "om_1", "", ""));

  const std::string path = dir.Path() + "/none/feishu-pending.json";
  store.ConfigureFilePath(path);
  // Neither pointing the store at a path nor removing nothing may create the file.
  EXPECT_FALSE(base::Exists(path).value_or(true));
  store.RemoveByBot("bot-1");
  EXPECT_FALSE(base::Exists(path).value_or(true));
}

// A process killed with SIGKILL while it adds and resolves leaves a file that loads.
TEST(PendingTest, KilledWriterLeavesALoadableFile) {
  const char* self = std::getenv("MOLVEK_PENDING_CHILD");
  // Only the child has this variable set, and it stays in the endless loop until it is killed.
  if (self != nullptr) {
    PendingConfirmStore store(self);
    for (int i = 0;; ++i) {
      auto r = store.Add(Ask("om_" + std::to_string(i), {"ou_a"}));
      // Records with even numbers are resolved and odd ones stay, so both kinds of save are under
      // way and om_1 is left to look for.
      if (r && i % 2 == 0) (void)store.Resolve("bot-1", r->ID);
    }
  }
  testutil::TempDir dir;
  const std::string path = dir.Path() + "/feishu-pending.json";
  base::SpawnOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=PendingTest.KilledWriterLeavesALoadableFile"};
  // Resolved here because /proc/self means whichever process opens it.
  auto exe = base::RealPath("/proc/self/exe");
  ASSERT_TRUE(exe);
  o.argv[0] = *exe;
  o.extra_env = {"MOLVEK_PENDING_CHILD=" + path};
  o.std_out = base::Stdio::Null();
  auto p = base::Spawn(o);
  ASSERT_TRUE(p) << p.error().Message();
  // Waits up to two seconds, 200 times 10 ms, for the first save, then lets the child run on so
  // that the kill falls amid its writes.
  for (int i = 0; i < 200 && !base::Exists(path).value_or(false); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  ::kill(p->Pid(), SIGKILL);
  (void)p->Wait(base::Background());
  auto text = base::ReadFile(path, 64 << 20);
  ASSERT_TRUE(text);
  auto file = base::ParseJSON(*text);
  ASSERT_TRUE(file) << *text;
  // Stands in for a write cut short. Opening the store must sweep it away, along with any
  // temporary file the child left, so that one entry remains.
  ASSERT_TRUE(base::WriteFile(dir.Path() + "/.feishu-pending-deadbeef", "partial"));
  PendingConfirmStore store(path);
  EXPECT_TRUE(store.Match("bot-1", "oc_1", "group", "ou_a", "", "om_1", "", ""));
  auto left = base::ReadDir(dir.Path());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->at(0).name, "feishu-pending.json");
}

}  // namespace
}  // namespace molvek::channels::feishu
