/*
 * Drives the legacy bot migration over real folders on disk and compares the receipt and the
 * copied trees with what each account should get. A fixture lays out the old layout, runs the
 * migration for a named account beneath it and reads back listings and receipts. The accounts
 * share one parent folder, so the order of runs matters: a later account sees what an earlier one
 * claimed. Further tests break a run by a blocked target or a kill and resume it, or disturb the
 * held data folder, and the last exercises the single-file copy alone.
 */
#include "internal/bot/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/bot/process_test_util.h"
#include "internal/testutil/data_folder.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing_util::Shell;

// A legacy data directory with two accounts beside each other under `accounts`.
struct Legacy {
  // Declared before L because L is initialised from its path, and members are initialised in
  // declaration order.
  testutil::TempDir dir;
  std::string L = dir.Path();
  // The cases differ on purpose: alpha has an id unlike its folder name, orgbot belongs to tenant
  // t1 and has no id, and pkg and pkgused have just a key. Of those last two, pkgused also has a
  // state file, and it is the one a personal account is expected to take.
  Legacy() {
    dir.WriteFile("agents/alpha/molvek-agent.json", R"({"id":"alpha-id","name":"Alpha","main_session_id":"s-a"})");
    dir.WriteFile("agents/alpha/AGENTS.md", "alpha");
    dir.WriteFile("agents/alpha/notes/deep/n.txt", "deep");
    dir.WriteFile("agents/orgbot/molvek-agent.json", R"({"name":"Org","owner_kind":"org","tenant_id":"t1"})");
    dir.WriteFile("agents/pkg/molvek-agent.json", R"({"agent_key":"k"})");
    dir.WriteFile("agents/pkgused/molvek-agent.json", R"({"agent_key":"k2"})");
    dir.WriteFile("bot-state/pkgused.json", R"({"id":"pkgused","main_session_id":"s-p"})");
    dir.WriteFile("bot-state/pkgused.MEMORY.md", "pkg memory");
    // Named after the folder, alpha, while the direct-message log further down carries the id,
    // alpha-id. Both have to reach the account, so the copy must match on either name.
    dir.WriteFile("bot-state/alpha.conversations.json",
                  R"({"schema_version":1,"bot_id":"alpha","conversations":[{"session_id":"s-c"}]})");
    dir.WriteFile("sessions/s-a.jsonl", "{}\n");
    dir.WriteFile("sessions/s-p.jsonl", "{}\n");
    dir.WriteFile("bots/channels/dm:alpha-id:zed.jsonl", "{}\n");
    dir.WriteFile("bots/channels/dm:alpha-id:zed.meta.json", "{}");
    // The blank line and the line that is not JSON come first, so a scan that stops at a bad line
    // would miss the message. The mention is padded as " orgbot " and has to match the folder name
    // without its spaces.
    dir.WriteFile(
        "bots/channels/room.jsonl",
        "\nnot json\n{\"id\":\"1\",\"channel_id\":\"room\",\"author_kind\":\"owner\",\"mentions\":[\" orgbot \"],"
        "\"kind\":\"task\",\"content\":\"c\",\"hop\":0,\"created_at\":\"x\"}\n");
    // Its author has no legacy folder, so this log is expected in neither account.
    dir.WriteFile("bots/channels/other.jsonl", "{\"id\":\"2\",\"author_bot_id\":\"nobody\"}\n");
    dir.WriteFile("channels/whatsapp/alpha/creds.json", "creds");
    dir.WriteFile("channels/whatsapp/unrelated/creds.json", "x");
    dir.Mkdir("accounts");
  }
  base::Status Run(const std::string& account, Ownership owner) {
    std::string root = L + "/accounts/" + account;
    return migrateLegacyBotsForAccount(L, root, root + "/bots/agents", root + "/bots/bot-state",
                                       root + "/bots/channels", owner);
  }
  // A receipt that is not there reads as an empty string, which Parse turns into a default receipt
  // with schema version 0.
  std::string Receipt(const std::string& account) {
    auto text = base::ReadFile(L + "/accounts/" + account + "/bots/.legacy-bots-migrated", 1 << 20);
    return text ? *text : "";
  }
  base::Context ctx = base::Background();
  // Each newline becomes a space, so a listing ends in one, as in "alpha pkgused ". A missing
  // folder gives an empty string, because the failed cd stops the command before ls.
  std::string Ls(const std::string& rel) {
    return Shell("cd " + L + "/" + rel + " 2>/dev/null && ls -A | tr '\\n' ' '");
  }
};

legacyBotMigrationReceipt Parse(const std::string& text) {
  auto r = base::FromJSON<legacyBotMigrationReceipt>(text);
  return r ? *r : legacyBotMigrationReceipt{};
}

TEST(LegacyMigration, TwoAccountsReceiptsClaimsAndCopies) {
  Legacy f;
  ASSERT_TRUE(f.Run("personal-1", {"personal", ""}));
  auto r1 = Parse(f.Receipt("personal-1"));
  EXPECT_EQ(r1.SchemaVersion, 3);
  // The receipt lists alpha by the id in its definition, not by its folder name. pkg is absent
  // since nothing in the fixture shows it in use.
  EXPECT_THAT(r1.MigratedBotIDs, ElementsAre("alpha-id", "pkgused"));
  EXPECT_TRUE(r1.PendingDirs.empty());
  EXPECT_THAT(f.Receipt("personal-1"), HasSubstr("{\n  \"schema_version\": 3,\n  \"migrated_at\": \""));
  EXPECT_EQ(f.Ls("accounts/personal-1/bots/agents"), "alpha pkgused ");
  // diff prints nothing and succeeds for equal trees, so the output is exactly "same"; a missing,
  // extra or changed file alters it.
  EXPECT_EQ(Shell("diff -r " + f.L + "/agents/alpha " + f.L + "/accounts/personal-1/bots/agents/alpha && echo same"),
            "same\n");
  // The expected order is byte order, with uppercase MEMORY before lowercase json, as ls sorts in
  // the C locale.
  EXPECT_EQ(f.Ls("accounts/personal-1/bots/bot-state"), "alpha.conversations.json pkgused.MEMORY.md pkgused.json ");
  // room.jsonl stays behind because its message mentions just orgbot, which this account may not
  // take.
  EXPECT_EQ(f.Ls("accounts/personal-1/bots/channels"), "dm:alpha-id:zed.jsonl dm:alpha-id:zed.meta.json whatsapp ");
  EXPECT_EQ(f.dir.ReadFile("accounts/personal-1/bots/channels/whatsapp/alpha/creds.json"), "creds");
  EXPECT_EQ(f.Ls("accounts/personal-1/bots/channels/whatsapp"), "alpha ");

  // The organisation account takes its own bot; alpha is taken by its sibling already.
  ASSERT_TRUE(f.Run("org-t1", {"org", "t1"}));
  // orgbot's definition has no id, so its folder name stands in the receipt.
  EXPECT_THAT(Parse(f.Receipt("org-t1")).MigratedBotIDs, ElementsAre("orgbot"));
  EXPECT_EQ(f.Ls("accounts/org-t1/bots/agents"), "orgbot ");
  EXPECT_EQ(f.Ls("accounts/org-t1/bots/channels"), "room.jsonl ");

  // A final receipt ends the migration for good.
  std::string before = f.Receipt("personal-1");
  // The file is added to the legacy side after the final receipt. The next run must succeed, leave
  // the receipt byte for byte as it was, time included, and not copy the file.
  ASSERT_TRUE(base::WriteFile(f.L + "/agents/alpha/new.txt", "later"));
  ASSERT_TRUE(f.Run("personal-1", {"personal", ""}));
  EXPECT_EQ(f.Receipt("personal-1"), before);
  EXPECT_FALSE(*base::Exists(f.L + "/accounts/personal-1/bots/agents/alpha/new.txt"));

  // An anonymous account takes only bots whose sessions it holds.
  ASSERT_TRUE(f.Run("anonymous", {"personal", ""}));
  EXPECT_THAT(Parse(f.Receipt("anonymous")).MigratedBotIDs, ElementsAre());
}

TEST(LegacyMigration, SkipReasonsAndHostileNames) {
  testutil::TempDir empty;
  // A data directory without an agents folder is a success, not an error, and the receipt is still
  // written, along with the folders above it.
  ASSERT_TRUE(migrateLegacyBotsForAccount(empty.Path(), empty.Path() + "/acc", empty.Path() + "/acc/bots/agents",
                                          empty.Path() + "/acc/bots/bot-state", empty.Path() + "/acc/bots/channels",
                                          {"personal", ""}));
  std::string receipt = empty.ReadFile("acc/bots/.legacy-bots-migrated");
  // The empty id list is written as [] while the empty pending list is left out, so the skip
  // reason is the last key before the closing brace.
  EXPECT_THAT(receipt, HasSubstr("\"migrated_bot_ids\": [],\n  \"skipped_reason\": \"no_legacy_agents_dir\"\n}\n"));

  Legacy f;
  // A link in place of a legacy bot folder, or inside one, is never followed.
  f.dir.WriteFile("secret/key", "private");
  // Three places for a link: instead of a bot folder, as a file in a bot folder, and as a folder
  // deeper in the tree. The run must still succeed, so links are passed over without an error.
  ASSERT_EQ(::symlink(f.dir.Join("secret").c_str(), f.dir.Join("agents/linked").c_str()), 0);
  ASSERT_EQ(::symlink(f.dir.Join("secret/key").c_str(), f.dir.Join("agents/alpha/key").c_str()), 0);
  ASSERT_EQ(::symlink(f.dir.Join("secret").c_str(), f.dir.Join("agents/alpha/notes/sec").c_str()), 0);
  ASSERT_TRUE(f.Run("personal-1", {"personal", ""}));
  EXPECT_EQ(f.Ls("accounts/personal-1/bots/agents"), "alpha pkgused ");
  EXPECT_EQ(f.Ls("accounts/personal-1/bots/agents/alpha"), "AGENTS.md molvek-agent.json notes ");
  EXPECT_EQ(f.Ls("accounts/personal-1/bots/agents/alpha/notes"), "deep ");

  // Nothing but org candidates left for a tenant-less org account: no candidates.
  Legacy g;
  // What remains is orgbot, owned by tenant t1, and the unused pkg. Neither fits tenant x, and
  // since the agents folder exists the reason differs from the one for a missing folder.
  ASSERT_TRUE(base::RemoveAll(g.L + "/agents/alpha"));
  ASSERT_TRUE(base::RemoveAll(g.L + "/agents/pkgused"));
  ASSERT_TRUE(g.Run("org-x", {"org", "x"}));
  EXPECT_EQ(Parse(g.Receipt("org-x")).SkippedReason, "no_legacy_candidates");
}

TEST(LegacyMigration, FailedRunResumesFromThePendingReceipt) {
  Legacy f;
  std::string root = f.L + "/accounts/personal-1";
  // The target state folder is a file: the copy fails after alpha's folder is in place.
  f.dir.WriteFile("accounts/personal-1/bots/bot-state", "blocker");
  f.dir.WriteFile("accounts/personal-1/bots/agents/alpha/AGENTS.md", "kept, never replaced");
  auto st = f.Run("personal-1", {"personal", ""});
  ASSERT_FALSE(st);
  // alpha's target existed, so only pkgused was taken; its receipt is pending.
  auto pending = Parse(f.Receipt("personal-1"));
  // Pending entries are folder names, whereas the migrated list holds ids; for pkgused the two are
  // the same.
  EXPECT_THAT(pending.PendingDirs, ElementsAre("pkgused"));
  EXPECT_TRUE(pending.MigratedBotIDs.empty());

  ASSERT_TRUE(base::Remove(root + "/bots/bot-state"));
  // What the resumed copy must give: the target as it is plus every missing file (cp -rn).
  ASSERT_EQ(Shell("mkdir -p " + f.L + "/expect && cp -r " + root + "/bots/agents/pkgused " + f.L +
                  "/expect/ && cp -rn " + f.L + "/agents/pkgused/. " + f.L + "/expect/pkgused/ && echo ok"),
            "ok\n");
  ASSERT_TRUE(f.Run("personal-1", {"personal", ""}));
  auto final_receipt = Parse(f.Receipt("personal-1"));
  // pkgused has a target folder by now, just as alpha has, but the pending receipt marks it as
  // this account's own unfinished copy. alpha was there before the first run and stays unclaimed.
  EXPECT_THAT(final_receipt.MigratedBotIDs, ElementsAre("pkgused"));
  EXPECT_TRUE(final_receipt.PendingDirs.empty());
  EXPECT_EQ(Shell("diff -r " + f.L + "/expect/pkgused " + root + "/bots/agents/pkgused && echo same"), "same\n");
  EXPECT_EQ(f.dir.ReadFile("accounts/personal-1/bots/bot-state/pkgused.MEMORY.md"), "pkg memory");
  EXPECT_EQ(f.dir.ReadFile("accounts/personal-1/bots/agents/alpha/AGENTS.md"), "kept, never replaced");
  EXPECT_EQ(Shell("find " + root + " -name '.bot-copy-*' | wc -l"), "0\n");
}

// The migrating process: one run over the legacy folder it is given.
TEST(LegacyMigrationChild, Run) {
  const char* legacy = std::getenv("MOLVEK_LEGACY_CHILD_DIR");
  if (legacy == nullptr) GTEST_SKIP() << "runs only as a child of the kill test";
  std::string root = std::string(legacy) + "/accounts/personal-1";
  ASSERT_TRUE(migrateLegacyBotsForAccount(legacy, root, root + "/bots/agents", root + "/bots/bot-state",
                                          root + "/bots/channels", {"personal", ""}));
}

TEST(LegacyMigration, KilledRunResumesFromThePendingReceipt) {
  Legacy f;
  // The 4000 small files stretch the copy so that the kill can land between the pending receipt
  // and the final one.
  for (int i = 0; i < 4000; ++i) f.dir.WriteFile("agents/alpha/bulk/f" + std::to_string(i), std::to_string(i));
  const std::string root = f.L + "/accounts/personal-1";
  const std::string marker = root + "/bots/.legacy-bots-migrated";
  auto child = testing_util::SpawnSelf("LegacyMigrationChild.Run", {"MOLVEK_LEGACY_CHILD_DIR=" + f.L});
  ASSERT_TRUE(child);
  // Kill it once the pending receipt is written, in the middle of the copy.
  bool pending = false;
  // At most 20000 polls with 500 microseconds of sleep between them, so about 10 seconds plus the
  // reads. A marker that does not exist yet just means another poll.
  for (int i = 0; i < 20000 && !pending; ++i) {
    auto text = base::ReadFile(marker, 1 << 20);
    // The key is left out when the list is empty, so its presence in the text tells a pending
    // receipt from a final one.
    pending = text && text->find("pending_dirs") != std::string::npos;
    if (!pending) ::usleep(500);
  }
  // The kill comes before the check of pending, so a failed wait does not leave the child running.
  ASSERT_TRUE(child->KillGroup());
  (void)child->Wait(f.ctx);
  ASSERT_TRUE(pending) << "the child never wrote its pending receipt";
  EXPECT_THAT(Parse(f.Receipt("personal-1")).PendingDirs, ElementsAre("alpha", "pkgused"));  // killed mid-copy
  ASSERT_TRUE(f.Run("personal-1", {"personal", ""}));
  auto done = Parse(f.Receipt("personal-1"));
  EXPECT_THAT(done.MigratedBotIDs, ElementsAre("alpha-id", "pkgused"));
  EXPECT_TRUE(done.PendingDirs.empty());
  EXPECT_EQ(Shell("diff -r " + f.L + "/agents/alpha " + root + "/bots/agents/alpha && echo same"), "same\n");
}

// In the held data folder the legacy folders are walked and the copies made beneath it: a
// folder put in its place gets nothing, a link planted at a target folder is not written
// through, and another user's file in a legacy folder is refused by name.
TEST(LegacyMigration, BeneathTheHeldDataFolder) {
  for (const testutil::HeldFolderRow& r : testutil::HeldFolderRows()) {
    SCOPED_TRACE(r.name);
    Legacy f;
    testutil::TempDir aside;
    // Held after the fixture has written its files, so the legacy content is in place before the
    // rows disturb the folder.
    ASSERT_TRUE(testutil::HoldPrivateDataFolder(f.L));
    std::string held = f.L, bad;
    if (r.name == "swapped") {
      // From here held names the real data, and f.L the empty folder put in its place.
      held = aside.Join("moved");
      ASSERT_TRUE(testutil::SwapHeldFolder(f.L, held));
    } else if (r.name == "planted link") {
      bad = f.L + "/accounts/personal-1/bots/bot-state";
      // Creates just the parents, so the link itself stands where the state folder would go.
      ASSERT_TRUE(base::MkdirAll(base::Dir(bad), 0700));
      ASSERT_EQ(::symlink(aside.Path().c_str(), bad.c_str()), 0);
    } else {
      bad = f.L + "/agents/alpha/AGENTS.md";
      // Changing a file's owner to another user needs root privilege on Linux.
      ASSERT_EQ(::chown(bad.c_str(), 65534, 65534), 0);
    }
    auto st = f.Run("personal-1", {"personal", ""});
    if (r.err.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(Shell("ls -A " + f.L), "") << "the folder put in its place gets nothing";
      EXPECT_EQ(Shell("cd " + held + "/accounts/personal-1/bots/agents && ls -A | tr '\n' ' '"), "alpha pkgused ");
      // rmdir succeeds on an empty folder alone. The rename then puts the data back at f.L before
      // the fixtures are destroyed, aside first and f after it.
      ASSERT_EQ(::rmdir(f.L.c_str()), 0);
      ASSERT_EQ(::rename(held.c_str(), f.L.c_str()), 0);
      continue;
    }
    ASSERT_FALSE(st);
    // The path must be followed directly by the row's error text, so the message has to name the
    // very entry that was refused.
    EXPECT_THAT(st.error().Message(), HasSubstr(bad + r.err));
    EXPECT_EQ(Shell("ls -A " + aside.Path()), "") << "nothing is written through the link";
    if (r.name == "another user's file") {
      EXPECT_FALSE(*base::Exists(f.L + "/accounts/personal-1/bots/agents/alpha/AGENTS.md"));
    }
  }
}

TEST(LegacyMigration, CopyFileIfMissingNeverReplaces) {
  testutil::TempDir dir;
  std::string src = dir.WriteFile("src", "new");
  std::string dst = dir.WriteFile("dst", "old");
  // An existing target is a success that changes nothing, which is what lets a resumed run go over
  // files it has already copied.
  ASSERT_TRUE(copyFileIfMissing(src, dst));
  EXPECT_EQ(dir.ReadFile("dst"), "old");
  // The folder sub does not exist yet; the copy has to create it.
  ASSERT_TRUE(copyFileIfMissing(src, dir.Join("sub/fresh")));
  EXPECT_EQ(dir.ReadFile("sub/fresh"), "new");
  ASSERT_EQ(::symlink(src.c_str(), dir.Join("link").c_str()), 0);
  // A link as the source is an error here, unlike in a tree copy, which skips it.
  EXPECT_FALSE(copyFileIfMissing(dir.Join("link"), dir.Join("via-link")));
  EXPECT_FALSE(*base::Exists(dir.Join("via-link")));
  // grep -c prints 0 when nothing matches, so this proves that no temporary folder is left in
  // either place.
  EXPECT_EQ(Shell("ls -A " + dir.Path() + " " + dir.Join("sub") + " | grep -c bot-copy"), "0\n");
}

}  // namespace
}  // namespace molvek::bot
