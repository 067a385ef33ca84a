#include "internal/base/own_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/testutil/acl.h"
#include "internal/testutil/dead_pid.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::base {
namespace {

using testutil::TempDir;

constexpr uid_t kOtherUser = 65534;  // nobody

unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777u;
}

// A folder of this user is made or tightened; one another user made, or one holding an entry
// another user owns, is refused with that entry's name and left exactly as it was.
TEST(MakePrivateDirTest, TightensOursAndRefusesAnotherUsersFolder) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> plant;  // what stands under "data" before the call
    bool needs_other_user;
    std::string error;  // "" when the call succeeds
    bool tightened;
    std::string folder = "data";          // the folder asked for
    std::vector<std::string> stores = {};  // its store folders set to 0700
  } cases[] = {
      {"missing", [](const TempDir&) {}, false, "", false},
      {"already private", [](const TempDir& t) { ::mkdir(t.Join("data").c_str(), 0700); }, false, "", false},
      {"open to others",
       [](const TempDir& t) {
         t.Mkdir("data/sessions");
         ::chmod(t.Join("data").c_str(), 0777);
       },
       false, "", true},
      {"another user's folder",
       [](const TempDir& t) {
         t.WriteFile("data/sessions/demo.jsonl", "{}\n");
         ::chmod(t.Join("data").c_str(), 0777);
         (void)::chown(t.Join("data").c_str(), kOtherUser, kOtherUser);
       },
       true, "data is owned by another user", false},
      {"another user's sessions folder",
       [](const TempDir& t) {
         t.Mkdir("data/sessions");
         ::chmod(t.Join("data").c_str(), 0777);
         (void)::chown(t.Join("data/sessions").c_str(), kOtherUser, kOtherUser);
       },
       true, "data/sessions is owned by another user", false},
      {"another user's file in it",
       [](const TempDir& t) {
         t.WriteFile("data/demo.sid", "x");
         (void)::chown(t.Join("data/demo.sid").c_str(), kOtherUser, kOtherUser);
       },
       true, "data/demo.sid is owned by another user", false},
      {"another user's link",
       [](const TempDir& t) {
         t.Mkdir("mine");
         ::symlink(t.Join("mine").c_str(), t.Join("data").c_str());
         (void)::lchown(t.Join("data").c_str(), kOtherUser, kOtherUser);
       },
       true, "data is a symbolic link owned by another user", false},
      {"a file", [](const TempDir& t) { t.WriteFile("data", "x"); }, false, "data: not a directory", false},
      {"a store folder open to others",
       [](const TempDir& t) {
         t.Mkdir("data/logs");
         t.Mkdir("data/sessions");
         ::chmod(t.Join("data").c_str(), 0700);
         ::chmod(t.Join("data/logs").c_str(), 0777);
         ::chmod(t.Join("data/sessions").c_str(), 0755);
       },
       false, "", false, "data", {"data/logs"}},
      {"a parent others may write", [](const TempDir& t) { ::chmod(t.Mkdir("up").c_str(), 0777); }, false,
       "up is writable by other users", false, "up/data"},
      {"a parent another group may write",
       [](const TempDir& t) {
         ::chmod(t.Mkdir("up").c_str(), 0770);
         (void)::chown(t.Join("up").c_str(), ::geteuid(), kOtherUser);
       },
       true, "up is writable by other users", false, "up/data"},
      {"a sticky parent others may write", [](const TempDir& t) { ::chmod(t.Mkdir("up").c_str(), 01777); }, false, "",
       false, "up/data"},
      {"a parent the user's own group may write", [](const TempDir& t) { ::chmod(t.Mkdir("up").c_str(), 0770); }, false,
       "", false, "up/data"},
      {"a parent whose access list lets another user write",
       [](const TempDir& t) { ASSERT_TRUE(testutil::GrantUser(t.Mkdir("up"), kOtherUser, 7)); }, false, "up is writable by other users", false,
       "up/data"},
      {"a parent whose access list lets another user read",
       [](const TempDir& t) { ASSERT_TRUE(testutil::GrantUser(t.Mkdir("up"), kOtherUser, 5)); }, false, "", false, "up/data"},
      {"a store folder whose access list lets another user write",
       [](const TempDir& t) {
         ::chmod(t.Mkdir("data").c_str(), 0700);
         ASSERT_TRUE(testutil::GrantUser(t.Mkdir("data/logs"), kOtherUser, 7));
       },
       false, "", false, "data", {"data/logs"}},
      {"a parent of another user",
       [](const TempDir& t) { (void)::chown(t.Mkdir("up").c_str(), kOtherUser, kOtherUser); }, true,
       "up is owned by another user", false, "up/data"},
      {"a link on the way of another user",
       [](const TempDir& t) {
         t.Mkdir("mine");
         ::symlink(t.Join("mine").c_str(), t.Join("via").c_str());
         (void)::lchown(t.Join("via").c_str(), kOtherUser, kOtherUser);
       },
       true, "via is a symbolic link owned by another user", false, "via/data"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.needs_other_user && ::geteuid() != 0) continue;  // only root can hand a folder to another user
    TempDir t;
    k.plant(t);
    const std::string before = testutil::TreeOf(t.Path());
    const unsigned mode_before = ModeOf(t.Join(k.folder));
    auto got = MakePrivateDir(t.Join(k.folder));
    if (!k.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::EndsWith(t.Join(k.error)));
      EXPECT_EQ(testutil::TreeOf(t.Path()), before);
      EXPECT_EQ(ModeOf(t.Join(k.folder)), mode_before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->tightened, k.tightened);
    EXPECT_EQ(ModeOf(t.Join(k.folder)), 0700u);
    std::vector<std::string> stores;
    for (const std::string& rel : k.stores) {
      stores.push_back(t.Join(rel));
      EXPECT_EQ(ModeOf(t.Join(rel)), 0700u) << rel;
    }
    EXPECT_EQ(got->stores_tightened, stores);
    struct stat held{}, named{};
    ASSERT_EQ(::fstat(got->dir.Fd(), &held), 0);
    ASSERT_EQ(::stat(t.Join(k.folder).c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino) << "the folder judged is the folder held";
  }
}

// A store's file is opened through no link, as a regular file of this user only: a planted
// link, FIFO or file of another user is refused before a byte is read, written or cut.
TEST(OpenOwnFileTest, OpensOnlyTheUsersOwnRegularFiles) {
  for (const bool walk : {false, true}) {  // openat2, and the walk of kernels without it
    SCOPED_TRACE(walk ? "walk" : "openat2");
    ForceNoOpenat2ForTest(walk);
    ScopeExit reset([] { ForceNoOpenat2ForTest(false); });
    TempDir t;
    const std::string data = t.Mkdir("data");
    auto claimed = MakePrivateDir(data);
    ASSERT_TRUE(claimed) << claimed.error().Message();
    HoldDataFolder(data, std::move(claimed->dir));
    const std::string victim = t.WriteFile("victim", "kept\n");
    ::chmod(victim.c_str(), 0600);
    struct Case {
      std::string name;
      std::function<void()> plant;
      std::string file;  // relative to data
      int flags;
      bool needs_other_user;
      std::string error;  // "" when the open succeeds
    } cases[] = {
        {"the user's own file", [&] { ::chmod(t.WriteFile("data/own", "x").c_str(), 0600); }, "own", O_RDONLY, false, ""},
        {"a new file", [] {}, "new", O_WRONLY | O_CREAT | O_EXCL, false, ""},
        {"a group-writable file of the user", [&] { ::chmod(t.WriteFile("data/group", "x").c_str(), 0660); }, "group",
         O_RDONLY, false, ""},
        {"a missing file", [] {}, "missing", O_RDONLY, false, "no such file or directory"},
        {"a planted final link", [&] { ::symlink(victim.c_str(), t.Join("data/link").c_str()); }, "link",
         O_WRONLY | O_APPEND | O_CREAT, false, "data/link is a symbolic link"},
        {"a link on the way",
         [&] {
           t.Mkdir("elsewhere");
           t.WriteFile("elsewhere/x.jsonl", "{}\n");
           ::symlink(t.Join("elsewhere").c_str(), t.Join("data/sessions").c_str());
         },
         "sessions/x.jsonl", O_RDWR | O_APPEND | O_CREAT, false, "data/sessions/x.jsonl lies behind a symbolic link"},
        {"a FIFO", [&] { ::mkfifo(t.Join("data/fifo").c_str(), 0600); }, "fifo", O_RDONLY, false,
         "data/fifo is not a regular file"},
        {"a file others may write", [&] { ::chmod(t.WriteFile("data/loose", "x").c_str(), 0666); }, "loose",
         O_WRONLY | O_TRUNC, false, "data/loose is writable by other users"},
        {"another user's file",
         [&] {
           const std::string f = t.WriteFile("data/theirs", "planted\n");
           ::chmod(f.c_str(), 0600);
           (void)::chown(f.c_str(), kOtherUser, kOtherUser);
         },
         "theirs", O_WRONLY | O_TRUNC, true, "data/theirs is owned by another user"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      if (k.needs_other_user && ::geteuid() != 0) continue;
      k.plant();
      const std::string path = base::Join(data, k.file);
      const auto before = testutil::TreeOf(t.Path());
      auto got = OpenOwnFile(path, k.flags, 0600);
      if (k.error.empty()) {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(ModeOf(path) & 002, 0u) << "no one else may write it";
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(k.error));
      if ((k.flags & O_ACCMODE) != O_RDONLY) {
        // A whole-file write is refused alike, before its temporary file is made.
        auto written = WriteOwnFileAtomic(path, "replaced\n", {.create_dirs = true});
        ASSERT_FALSE(written);
        EXPECT_THAT(written.error().Message(), ::testing::HasSubstr(k.error));
      }
      EXPECT_EQ(testutil::TreeOf(t.Path()), before) << "nothing made, written or cut";
    }
    EXPECT_EQ(t.ReadFile("victim"), "kept\n");
    if (::geteuid() == 0) {
      // A folder another user made, though the file in it is ours, takes no whole-file write.
      const std::string theirs = t.Mkdir("data/theirs-dir");
      (void)::chown(theirs.c_str(), kOtherUser, kOtherUser);
      auto written = WriteOwnFileAtomic(base::Join(theirs, "b.json"), "{}\n");
      ASSERT_FALSE(written);
      EXPECT_THAT(written.error().Message(), ::testing::HasSubstr("data/theirs-dir is owned by another user"));
      EXPECT_FALSE(Exists(base::Join(theirs, "b.json")).value());
    }
    auto written = WriteOwnFileAtomic(base::Join(data, "boards/personal/b.json"), "{}\n", {.create_dirs = true});
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(t.ReadFile("data/boards/personal/b.json"), "{}\n");
    EXPECT_EQ(ModeOf(t.Join("data/boards/personal/b.json")), 0600u);
    EXPECT_FALSE(WriteOwnFileAtomic(base::Join(data, "boards/personal/b.json"), "x", {.replace = false}));

    // The folder is held: one renamed away and replaced by another keeps the stores' files.
    ASSERT_EQ(::rename(data.c_str(), t.Join("moved").c_str()), 0);
    t.Mkdir("data");
    auto f = OpenOwnFile(base::Join(data, "after-swap"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE(Exists(t.Join("moved/after-swap")).value());
    EXPECT_FALSE(Exists(t.Join("data/after-swap")).value());
    // So do its folders, locks, renames and removals.
    ASSERT_TRUE(OpenOwnDir(base::Join(data, "made/deeper"), /*create=*/true));
    ASSERT_TRUE(OpenOwnLock(base::Join(data, "made/x.lock")));
    ASSERT_TRUE(RenameOwnFile(base::Join(data, "after-swap"), base::Join(data, "renamed")));
    EXPECT_TRUE(OwnEntryExists(base::Join(data, "renamed")).value());
    ASSERT_TRUE(RemoveOwnFile(base::Join(data, "renamed")));
    ASSERT_TRUE(RenameOwnFile(base::Join(data, "made/x.lock"), base::Join(data, "made/deeper/x.lock")));
    auto info = LstatOwnEntry(base::Join(data, "made/deeper/x.lock"));
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_TRUE(info->IsRegular());
    EXPECT_TRUE(IsNotExist(LstatOwnEntry(base::Join(data, "made/x.lock")).error()));
    ASSERT_TRUE(SyncOwnDir(base::Join(data, "made")));
    // Its listings and sweeps too: a dead writer's temporary in the folder held goes.
    const std::string dead =
        t.WriteFile(Sprintf("moved/made/.a.json.tmp.%d.0011223344556677", testutil::DeadPid()), "x");
    ASSERT_TRUE(testutil::MakeStale(dead));
    auto listed = ReadOwnDirAtMost(base::Join(data, "made"), 1);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(listed->size(), 2u) << "past the bound, one more name than asked";
    EXPECT_EQ(SweepOwnDeadTempFiles(base::Join(data, "made")).value_or(-1), 1);
    EXPECT_FALSE(Exists(dead).value());
    EXPECT_EQ(SweepOwnDeadTempFiles(base::Join(data, "missing")).value_or(-1), 0);
    ASSERT_TRUE(OpenOwnDir(base::Join(data, "tree/a/b"), /*create=*/true));
    EXPECT_FALSE(RemoveOwnTree(base::Join(data, "tree"), ".."));
    ASSERT_TRUE(RemoveOwnTree(data, "tree"));
    ASSERT_TRUE(RemoveOwnTree(data, "tree"));
    EXPECT_TRUE(Exists(t.Join("moved/made/deeper/x.lock")).value());
    EXPECT_FALSE(Exists(t.Join("moved/made/x.lock")).value());
    EXPECT_FALSE(Exists(t.Join("moved/tree")).value());
    EXPECT_FALSE(Exists(t.Join("moved/renamed")).value());
    // A link is named as what it is in the folder held, whatever stands at the name now.
    t.Mkdir("data/sessions");
    auto linked = OpenOwnFile(base::Join(data, "link"), O_RDONLY);
    ASSERT_FALSE(linked);
    EXPECT_THAT(linked.error().Message(), ::testing::EndsWith("data/link is a symbolic link"));
    linked = OpenOwnFile(base::Join(data, "sessions/x.jsonl"), O_RDONLY);
    ASSERT_FALSE(linked);
    EXPECT_THAT(linked.error().Message(), ::testing::EndsWith("data/sessions/x.jsonl lies behind a symbolic link"));
    ASSERT_EQ(::rmdir(t.Join("data/sessions").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_empty(t.Join("data")));
  }
}

// A second name of the held folder is the held folder: a root named through the user's own link
// to it is kept as a name beneath the held folder, and what it opens after a swap lands in the
// folder held. A store folder that is the user's own link to the user's own folder is followed
// once and held; a link to a folder holding the data folder refuses its store alone.
TEST(HoldDataFolderTest, ASecondNameIsTheFolderAndAnOwnStoreLinkIsFollowed) {
  TempDir t;
  const std::string data = t.Mkdir("data");
  auto claimed = MakePrivateDir(data);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  ASSERT_EQ(::symlink(data.c_str(), t.Join("second").c_str()), 0);
  const std::string dotfiles = t.Mkdir("dotfiles/skills");
  ASSERT_EQ(::chmod(dotfiles.c_str(), 0700), 0);
  t.WriteFile("dotfiles/skills/a/SKILL.md", "own skill\n");
  ASSERT_EQ(::symlink(dotfiles.c_str(), t.Join("data/skills").c_str()), 0);
  ASSERT_EQ(::symlink(t.Path().c_str(), t.Join("data/agents").c_str()), 0);
  HoldDataFolder(data, std::move(claimed->dir));
  for (const char* store : {"skills", "agents", "sessions"}) FollowOwnStoreLink(store);

  struct Case {
    std::string path;
    bool within;
    std::string name;  // HeldDataName
  } const cases[] = {
      {t.Join("second"), true, data},
      {t.Join("second/registry"), true, base::Join(data, "registry")},
      {t.Join("second/registry/not/yet"), true, base::Join(data, "registry/not/yet")},
      {t.Join("second/../data/x"), true, base::Join(data, "x")},
      {t.Join("dotfiles"), false, t.Join("dotfiles")},
      {t.Path(), false, t.Path()},
      {"relative/second", false, "relative/second"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(WithinHeldDataFolder(k.path), k.within);
    EXPECT_EQ(HeldDataName(k.path), k.name);
  }
  EXPECT_TRUE(IsHeldDataFolder(t.Join("second")));
  EXPECT_FALSE(IsHeldDataFolder(t.Join("second/registry")));

  auto skill = ReadOwnFile(base::Join(data, "skills/a/SKILL.md"), 1 << 10);
  ASSERT_TRUE(skill) << skill.error().Message();
  EXPECT_EQ(*skill, "own skill\n");
  auto agents = OpenOwnDir(base::Join(data, "agents/a1"), /*create=*/true);
  ASSERT_FALSE(agents);
  EXPECT_THAT(agents.error().Message(), ::testing::HasSubstr("data/agents is a symbolic link to a folder that holds the data folder"));
  EXPECT_FALSE(Exists(t.Join("a1")).value());

  const std::string kept = HeldDataName(t.Join("second/registry"));
  ASSERT_EQ(::rename(data.c_str(), t.Join("moved").c_str()), 0);
  t.Mkdir("data");
  ASSERT_TRUE(WriteOwnFileAtomic(base::Join(kept, "skills/b/SKILL.md"), "later\n", {.create_dirs = true}));
  ASSERT_TRUE(WriteOwnFileAtomic(base::Join(data, "skills/b/SKILL.md"), "later\n", {.create_dirs = true}));
  EXPECT_EQ(t.ReadFile("moved/registry/skills/b/SKILL.md"), "later\n");
  EXPECT_EQ(t.ReadFile("dotfiles/skills/b/SKILL.md"), "later\n");
  EXPECT_TRUE(std::filesystem::is_empty(t.Join("data"))) << "nothing lands in the folder put in its place";
  // The second name leads to the new folder now: not the held one, and a folder a caller names
  // through it lies in no root the held folder is.
  EXPECT_FALSE(WithinHeldDataFolder(t.Join("second/registry")));
  EXPECT_FALSE(FolderWithin(t.Join("second/registry"), data));
  EXPECT_TRUE(FolderWithin(base::Join(data, "registry"), data)) << "opened beneath the folder held";
}

// A folder a caller names lies in a root by the folders both lead to now: through a link into
// the root it does, through a link out of it or a name that merely starts alike it does not; a
// root not made yet holds only its own missing names.
TEST(FolderWithinTest, DecidesByTheFoldersTheNamesLeadTo) {
  TempDir t;
  const std::string root = t.Mkdir("root");
  t.Mkdir("root/in");
  t.Mkdir("elsewhere");
  t.Mkdir("rootx");
  ASSERT_EQ(::symlink(root.c_str(), t.Join("to-root").c_str()), 0);
  ASSERT_EQ(::symlink(t.Join("elsewhere").c_str(), t.Join("root/out").c_str()), 0);
  t.WriteFile("root/in/plain.toml", "");
  t.WriteFile("elsewhere/far.toml", "");
  ASSERT_EQ(::symlink(t.Join("elsewhere/far.toml").c_str(), t.Join("root/link.toml").c_str()), 0);
  struct Case {
    std::string path, root;
    bool within;
  } const cases[] = {
      {t.Join("root"), root, true},
      {t.Join("root/in/not/yet"), root, true},
      {t.Join("to-root/in"), root, true},
      {t.Join("root/out"), root, false},
      {t.Join("root/out/x"), root, false},
      {t.Join("root/in/plain.toml"), root, true},
      {t.Join("root/link.toml"), root, false},
      {t.Join("rootx"), root, false},
      {t.Join("elsewhere"), root, false},
      {t.Join("root/new/a"), t.Join("root/new"), true},
      {t.Join("root/newer/a"), t.Join("root/new"), false},
      {t.Join("root/in"), t.Join("root/new"), false},
      {"relative", root, false},
  };
  for (const Case& k : cases) EXPECT_EQ(FolderWithin(k.path, k.root), k.within) << k.path << " in " << k.root;
}

// The store primitives open a path in the held data folder beneath it and one elsewhere (a store
// the user configured outside it) by its name: a link on the way is refused in the held folder
// and followed outside, as the plain calls follow it.
TEST(StorePrimitivesTest, InTheHeldFolderBeneathItAndElsewhereByName) {
  TempDir t;
  const std::string data = t.Mkdir("data");
  auto claimed = MakePrivateDir(data);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  HoldDataFolder(data, std::move(claimed->dir));
  const std::string real = t.Mkdir("real");
  t.WriteFile("real/f", "text");
  ASSERT_EQ(::symlink(real.c_str(), t.Join("data/via").c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), t.Join("via").c_str()), 0);
  for (const std::string& top : {data, t.Path()}) {
    SCOPED_TRACE(top);
    const bool held = top == data;
    const std::string via = base::Join(top, "via");
    EXPECT_EQ(ReadStoreFile(base::Join(via, "f"), 64).has_value(), !held);
    EXPECT_EQ(ReadStoreDir(via).has_value(), !held);
    EXPECT_EQ(StoreEntryExists(base::Join(via, "f")).value_or(false), !held);
    EXPECT_EQ(MakeStoreDirs(base::Join(via, "made")).has_value(), !held);
    EXPECT_TRUE(LstatStoreEntry(via).value().IsSymlink());
    ASSERT_TRUE(MakeStoreDirs(base::Join(top, "own/a"), 0700));
    t.WriteFile(base::Join(top, "own/a/x").substr(t.Path().size() + 1), "x");
    ASSERT_TRUE(RenameStoreFile(base::Join(top, "own/a/x"), base::Join(top, "own/a/y")));
    ASSERT_TRUE(SyncStoreDir(base::Join(top, "own/a")));
    EXPECT_EQ(ReadStoreFile(base::Join(top, "own/a/y"), 64).value_or(""), "x");
    ASSERT_TRUE(RemoveStoreFile(base::Join(top, "own/a/y")));
    EXPECT_TRUE(RemoveStoreFile(base::Join(top, "own/a/y"))) << "a missing file is success";
    EXPECT_FALSE(StoreEntryExists(base::Join(top, "own/a/y")).value_or(true));
  }
  EXPECT_TRUE(Exists(t.Join("real/made")).value()) << "outside, the link is followed";
}

}  // namespace
}  // namespace molvek::base
