/*
 * Runs path resolution, workspace-bound writes, atomic writes and backups against real files and
 * symlinks in temporary directories. The parameterised tests open a handle first and write through
 * it later, so a test can alter the tree in between and see what the handle still allows. A file
 * outside the workspace holds "secret"; its content and the entry count of its folder show whether
 * a write got out. The remaining tests use plain paths, or a recording backup that notes which
 * entry point was called.
 */
#include "internal/tools/files/workspace.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/workspace_backup.h"

namespace molvek::tools {
namespace {

using testutil::TempDir;

// Keeps HOME changed for one scope. The optional tells an unset HOME from an empty one, so the
// destructor can put back either state.
class ScopedHome {
 public:
  explicit ScopedHome(const char* home) {
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // variable is replaced.
    if (const char* old = ::getenv("HOME")) old_ = old;
    ::setenv("HOME", home, 1);
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

// In the first row the blanks are trimmed, `~` becomes /Users/u, and `//` and `a/..` fold away.
// `~bob` is no home reference here: it stays an ordinary name below the cwd.
TEST(ResolvePathTest, Cases) {
  ScopedHome home("/Users/u");
  struct Case {
    const char* raw;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"  ~/notes//a/../b.txt  ", "/w", "/Users/u/notes/b.txt"},
      {"~", "/w", "/Users/u"},
      {"~\\x", "/w", "/Users/u/x"},
      {"~bob/x", "/w", "/w/~bob/x"},
      {"src/../../shared/x.txt", "/w/p", "/w/shared/x.txt"},
      {"/x//y/./", "/w", "/x/y"},
      {"a.txt", " /w/ ", "/w/a.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvePath(c.raw, c.cwd), c.want) << c.raw;
  EXPECT_EQ(ResolvePath("a.txt", ""), base::Join(*base::Getwd(), "a.txt"));
}

// The legacy rule is a bare join: one slash between the parts, dot segments kept, and an empty cwd
// gives "/a" instead of falling back to the process's directory.
TEST(ResolvePathTest, LegacyRule) {
  EXPECT_EQ(LegacyResolvePath("src", "/w/"), "/w/src");
  EXPECT_EQ(LegacyResolvePath("src", "/w"), "/w/src");
  EXPECT_EQ(LegacyResolvePath("", "/w"), "/w");
  EXPECT_EQ(LegacyResolvePath("./a/../b", "/w"), "/w/./a/../b");
  EXPECT_EQ(LegacyResolvePath("/abs/./x", "/w"), "/abs/./x");
  EXPECT_EQ(LegacyResolvePath("a", ""), "/a");
}

// Every mutation test runs twice: with openat2 and with the walk that kernels without it take.
class MutationTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ForceNoOpenat2ForTest(GetParam());
    ws_ = dir_.Mkdir("ws");
    out_ = dir_.Mkdir("out");
    secret_ = dir_.WriteFile("out/x.txt", "secret");
  }
  // The switch lives outside the fixture, so without this reset later tests in the process would
  // inherit the walk.
  void TearDown() override { ForceNoOpenat2ForTest(false); }
  TempDir dir_;
  std::string ws_, out_, secret_;
};

TEST_P(MutationTest, OpenErrors) {
  auto rel = OpenWorkspaceMutation("rel/ws", "rel/ws/a");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "workspace must be absolute");

  ASSERT_EQ(::symlink(ws_.c_str(), dir_.Join("alias").c_str()), 0);
  ASSERT_EQ(::symlink("ws", dir_.Join("relalias").c_str()), 0);
  // A workspace that is itself a link is refused, whether the link is absolute or relative, even
  // though both lead to the real folder.
  for (const char* alias : {"alias", "relalias"}) {
    auto linked = OpenWorkspaceMutation(dir_.Join(alias), dir_.Join(std::string(alias) + "/a.txt"));
    ASSERT_FALSE(linked) << alias;
    EXPECT_EQ(linked.error().Message(), "workspace directory changed");
  }

  // The third target begins with the workspace's own path, so a bare prefix comparison would let
  // it through; the `..` has to be resolved first.
  for (const std::string& target : {ws_, dir_.Join("out/y.txt"), ws_ + "/../out/y.txt"}) {
    auto r = OpenWorkspaceMutation(ws_, target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().Message(), "target is outside the bound workspace");
  }
  // The link's own name lies inside the workspace; its destination is what gets it refused.
  ASSERT_EQ(::symlink(secret_.c_str(), (ws_ + "/escape.txt").c_str()), 0);
  auto escape = OpenWorkspaceMutation(ws_, ws_ + "/escape.txt");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().Message(), "target is outside the bound workspace");
}

TEST_P(MutationTest, NameSourceAndPath) {
  ASSERT_EQ(::symlink(ws_.c_str(), dir_.Join("alias").c_str()), 0);
  // Here the link is in the target, not in the workspace argument, so it is accepted and mapped
  // back below the real root. Neither `a` nor `b.txt` exists yet.
  auto via_alias = OpenWorkspaceMutation(ws_, dir_.Join("alias/a/b.txt"));
  ASSERT_TRUE(via_alias) << via_alias.error().Message();
  EXPECT_EQ((*via_alias)->Name(), "a/b.txt");
  EXPECT_EQ((*via_alias)->Source(), "a/b.txt");
  EXPECT_EQ((*via_alias)->Path(), ws_ + "/a/b.txt");

  dir_.WriteFile("ws/real.txt", "r");
  ASSERT_EQ(::symlink("real.txt", (ws_ + "/link.txt").c_str()), 0);
  auto link = OpenWorkspaceMutation(ws_, ws_ + "/link.txt");
  ASSERT_TRUE(link);
  // Name is the entry a write replaces, Source the file that entry leads to. They differ only when
  // the entry is a link.
  EXPECT_EQ((*link)->Name(), "link.txt");
  EXPECT_EQ((*link)->Source(), "real.txt");

  auto climb = OpenWorkspaceMutation(ws_ + "/", ws_ + "/x/../y.txt");
  ASSERT_TRUE(climb);
  EXPECT_EQ((*climb)->Path(), ws_ + "/y.txt");
  EXPECT_TRUE((*climb)->Close());
}

TEST_P(MutationTest, WritesThroughTheRoot) {
  auto m = OpenWorkspaceMutation(ws_, ws_ + "/deep/er/new.txt");
  ASSERT_TRUE(m);
  ASSERT_TRUE(WriteFileAtomic(ws_ + "/deep/er/new.txt", "hello", m->get()));
  EXPECT_EQ(dir_.ReadFile("ws/deep/er/new.txt"), "hello");
  // Just the owner bits are compared, so the umask's effect on group and others does not matter.
  EXPECT_EQ(base::Stat(ws_ + "/deep")->Perm() & 0700, 0700u);

  // A link inside the workspace is followed for the old bits, and replaced by a file.
  dir_.WriteFile("ws/real.txt", "r");
  ::chmod((ws_ + "/real.txt").c_str(), 0750);
  ASSERT_EQ(::symlink("real.txt", (ws_ + "/link.txt").c_str()), 0);
  auto link = OpenWorkspaceMutation(ws_, ws_ + "/link.txt");
  ASSERT_TRUE(link);
  ASSERT_TRUE(WriteFileAtomic(ws_ + "/link.txt", "new", link->get()));
  EXPECT_EQ(dir_.ReadFile("ws/real.txt"), "r");
  // Lstat, because Stat would follow a link that was still there and report the 0750 of real.txt,
  // hiding a failed replacement.
  EXPECT_EQ(base::Lstat(ws_ + "/link.txt")->Perm(), 0750u);
  EXPECT_TRUE(base::Lstat(ws_ + "/link.txt")->IsRegular());
}

TEST_P(MutationTest, SwappedDirectoryIsRefused) {
  dir_.Mkdir("ws/sub");
  // The handle is opened while `sub` is a real folder; the swap comes afterwards, so the check
  // made at opening cannot catch it.
  auto m = OpenWorkspaceMutation(ws_, ws_ + "/sub/x.txt");
  ASSERT_TRUE(m);
  ASSERT_EQ(::rename((ws_ + "/sub").c_str(), (ws_ + "/sub.old").c_str()), 0);
  for (const std::string& link : {out_, std::string("../out")}) {
    ASSERT_EQ(::symlink(link.c_str(), (ws_ + "/sub").c_str()), 0);
    auto st = WriteFileAtomic(ws_ + "/sub/x.txt", "pwned", m->get());
    EXPECT_FALSE(st) << link;
    EXPECT_EQ(dir_.ReadFile("out/x.txt"), "secret");
    // Removed so that the next round can create its link under the same name.
    ASSERT_EQ(::unlink((ws_ + "/sub").c_str()), 0);
  }
  // One entry means that no temporary file was left outside either.
  EXPECT_EQ(base::ReadDir(out_)->size(), 1u);
}

// A writer against a racer that keeps swapping the target's folder for links out of the
// workspace: every write lands inside or fails, and the outside file never changes. The writer
// keeps writing for as long as the racer runs, so the two overlap however the threads are
// scheduled; nothing here depends on how many writes won or lost.
TEST_P(MutationTest, RenameRaceNeverEscapes) {
  dir_.Mkdir("ws/sub");
  auto m = OpenWorkspaceMutation(ws_, ws_ + "/sub/x.txt");
  ASSERT_TRUE(m);
  const std::string sub = ws_ + "/sub";
  const std::string parked = ws_ + "/sub.parked";
  std::atomic<bool> racing{true};
  std::jthread racer([&] {
    for (int i = 0; i < 2000; ++i) {
      // A failed rename skips the round before any link is made. The round still counts, so the
      // loop ends after 2000 passes.
      if (::rename(sub.c_str(), parked.c_str()) != 0) continue;
      (void)::symlink(i % 2 == 0 ? out_.c_str() : "../out", sub.c_str());
      (void)::unlink(sub.c_str());
      (void)::rename(parked.c_str(), sub.c_str());
    }
    racing = false;
  });
  // Tests the flag after the write, so at least one write happens even if the racer finishes
  // first.
  do {
    (void)WriteFileAtomic(sub + "/x.txt", "inside", m->get());
    EXPECT_EQ(dir_.ReadFile("out/x.txt"), "secret");
  } while (racing.load());
  // Joined before the final checks, so that no rename is under way while they read the tree.
  racer.join();
  EXPECT_EQ(dir_.ReadFile("out/x.txt"), "secret");
  EXPECT_EQ(base::ReadDir(out_)->size(), 1u);
  // With the racer gone the same handle writes inside.
  ASSERT_TRUE(WriteFileAtomic(sub + "/x.txt", "after", m->get()));
  EXPECT_EQ(dir_.ReadFile("ws/sub/x.txt"), "after");
}

// The parameter means "without openat2", hence true is named Walk.
INSTANTIATE_TEST_SUITE_P(Openat2, MutationTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "Openat2"; });

TEST(AtomicWriteTest, ModesAndErrors) {
  TempDir dir;
  // Under this mask a plain create with 0644 would end as 0600, so the 0644 expected below shows
  // that the mode does not depend on the umask.
  const mode_t old_mask = ::umask(077);
  const std::string fresh = dir.Join("a/b/new.txt");
  ASSERT_TRUE(WriteFileAtomic(fresh, "x", nullptr));
  ::umask(old_mask);
  EXPECT_EQ(base::Stat(fresh)->Perm(), 0644u);

  const std::string exec = dir.WriteFile("run.sh", "old");
  ::chmod(exec.c_str(), 04755);
  // An existing file passes its 0755 on to the replacement; the 0644 above is for new files.
  ASSERT_TRUE(WriteFileAtomic(exec, "new", nullptr));
  EXPECT_EQ(base::Stat(exec)->Perm(), 0755u);
  EXPECT_EQ(dir.ReadFile("run.sh"), "new");

  const std::string folder = dir.Mkdir("folder");
  auto st = WriteFileAtomic(folder, "x", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), folder + " is a directory, not a regular file");

  // A look-up failure other than a missing file is returned as it is.
  dir.WriteFile("file", "f");
  // The parent is a regular file, so the look-up fails with "not a directory" and must not be
  // taken for a new file.
  auto nested = WriteFileAtomic(dir.Join("file/x.txt"), "x", nullptr);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "stat " + dir.Join("file/x.txt") + ": not a directory");
  // No temporary file is left behind.
  const auto entries = base::ReadDir(dir.Path());
  for (const auto& e : *entries) EXPECT_FALSE(e.name.starts_with(".molvek-write-")) << e.name;
}

TEST(AtomicWriteTest, TempName) {
  const std::string n = AtomicTempName();
  // Prefix 14, random part 26, ".tmp" 4: 44 characters in all.
  ASSERT_EQ(n.size(), 14u + 26u + 4u);
  EXPECT_TRUE(n.starts_with(".molvek-write-") && n.ends_with(".tmp"));
  for (char c : n.substr(14, 26)) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << c;
  EXPECT_NE(AtomicTempName(), n);
}

// Records which of the two entry points ran. `opened` holds the text read through the opener, or a
// marker in angle brackets when opening failed.
class RecordingBackup : public FileBackup {
 public:
  base::Status SaveBeforeWrite(std::string_view path) override {
    plain.emplace_back(path);
    // Fails on purpose: SaveBackup is expected to return normally all the same.
    return std::unexpected(base::Error("boom"));
  }
  base::Status SaveBeforeWriteFrom(std::string_view canonical, const BackupOpener& opener) override {
    from.emplace_back(canonical);
    auto f = opener();
    opened = f ? *f->ReadAll(100) : "<" + std::string(base::IsNotExist(f.error()) ? "missing" : "error") + ">";
    return {};
  }
  std::vector<std::string> plain, from;
  std::string opened;
};

TEST(SaveBackupTest, PlainAndThroughTheRoot) {
  TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  dir.WriteFile("ws/real.txt", "old");
  ASSERT_EQ(::symlink("real.txt", (ws + "/link.txt").c_str()), 0);
  auto backup = std::make_shared<RecordingBackup>();
  std::vector<std::string> asked;
  BackupResolver resolver = [&](std::string_view w) -> std::shared_ptr<FileBackup> {
    asked.emplace_back(w);
    return w.empty() ? nullptr : backup;
  };
  SaveBackup(nullptr, ws, ws + "/a", nullptr);
  SaveBackup(resolver, "", ws + "/a", nullptr);
  SaveBackup(resolver, ws, ws + "/a", nullptr);
  // Only the third call gets here: the first has no resolver, and the second's empty workspace
  // resolves to no backup.
  EXPECT_EQ(backup->plain, std::vector<std::string>{ws + "/a"});

  auto m = OpenWorkspaceMutation(ws, ws + "/link.txt");
  ASSERT_TRUE(m);
  SaveBackup(resolver, ws, ws + "/link.txt", m->get());
  // The backup is filed under the link's path, while the opener reads the old content through the
  // link.
  EXPECT_EQ(backup->from, std::vector<std::string>{ws + "/link.txt"});
  EXPECT_EQ(backup->opened, "old");
  auto fresh = OpenWorkspaceMutation(ws, ws + "/new.txt");
  SaveBackup(resolver, ws, ws + "/new.txt", fresh->get());
  EXPECT_EQ(backup->opened, "<missing>");
  // Four of the five calls ask the resolver; the one with a null resolver cannot.
  EXPECT_EQ(asked.size(), 4u);
}

}  // namespace
}  // namespace molvek::tools
