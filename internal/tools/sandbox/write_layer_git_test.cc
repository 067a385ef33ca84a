/*
 * Checks which paths of a .git folder are withheld from a merge, first by name alone and then on
 * real folders. The folder tests play both sides of an overlay by hand: one temporary folder
 * stands for the root as it was, another for what a command wrote, so no sandbox has to run. The
 * callback passed to holdGitCommandFiles records each relative path and decides its fate, by
 * moving it or by answering an empty string. The assertions then compare those records with the
 * layerMerge fields and with what is left in the upper folder.
 */
#include "internal/tools/sandbox/write_layer_git.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::tools::sandbox {
namespace {

using ::testing::UnorderedElementsAre;

// Position decides, not the bare name: "modules/a/config" is held, while "modules/config" is not,
// and "refs/heads/config" is just a branch called config. The "modules/a/b/modules/c/config" row
// covers a submodule name with a slash in it and a submodule nested inside another.
TEST(WriteLayerGit, NamesWhatGitReadsAsCommands) {
  const struct {
    const char* rel;
    bool held;
  } cases[] = {
      {"config", true},
      {"config.worktree", true},
      {"commondir", true},
      {"hooks", true},
      {"hooks/pre-commit", true},
      {"modules/a/config", true},
      {"modules/a/b/modules/c/config", true},
      {"modules/a/hooks/post-checkout", true},
      {"worktrees/w/config.worktree", true},
      {"worktrees/w/commondir", true},
      {"worktrees/w/gitdir", true},
      {"objects/info/alternates", true},
      {"info/attributes", true},
      {"sequencer/todo", true},
      {"rebase-merge/git-rebase-todo", true},
      {"rebase-merge/git-rebase-todo.backup", true},
      {"rebase-apply/git-rebase-todo", true},
      {"HEAD", false},
      {"ORIG_HEAD", false},
      {"COMMIT_EDITMSG", false},
      {"index", false},
      {"packed-refs", false},
      {"refs/heads/config", false},
      {"logs/refs/heads/hooks", false},
      {"objects/ab/config", false},
      {"info/exclude", false},
      {"modules/config", false},
      {"worktrees/w/HEAD", false},
      {"sequencer/opts", false},
      {"rebase-merge/done", false},
  };
  for (const auto& c : cases) EXPECT_EQ(heldInGitFolder(c.rel), c.held) << c.rel;
}

// A real layer folder over a root holding a repository: what is held leaves it, the rest stays.
TEST(WriteLayerGit, SetsAsideWhatIsHeldAndLeavesTheRest) {
  testutil::TempDir root, upper, aside;
  root.WriteFile(".git/HEAD", "ref: refs/heads/main\n");
  for (const char* f : {".git/config", ".git/hooks/pre-commit", ".git/modules/s/config", ".git/modules/s/HEAD",
                        ".git/objects/ab/cdef", ".git/refs/heads/main", ".git/index", ".git/rebase-merge/git-rebase-todo",
                        "a.txt"}) {
    upper.WriteFile(f, "x\n");
  }
  // Neither link has a held name itself, but git would look through it for files such as
  // info/attributes or a submodule's config, so the link goes as a whole. Its target need not
  // exist.
  ASSERT_EQ(::symlink("/elsewhere", upper.Join(".git/info").c_str()), 0);
  ASSERT_EQ(::symlink("/elsewhere", upper.Join(".git/modules/t").c_str()), 0);
  std::vector<std::string> moved;
  layerMerge m;
  holdGitCommandFiles(upper.Path(), root.Path(), [&](const std::string& path, const std::string& rel) {
    // Recorded before the rename, so the size gives each item its own name in aside, starting at
    // "1".
    moved.push_back(rel);
    return ::rename(path.c_str(), aside.Join(std::to_string(moved.size())).c_str()) == 0 ? aside.Path() : std::string();
  }, m);
  // The hooks folder is reported once as a whole, not as hooks/pre-commit, whereas modules/s loses
  // its config and keeps its HEAD.
  EXPECT_THAT(moved, UnorderedElementsAre(".git/config", ".git/hooks", ".git/modules/s/config", ".git/info",
                                          ".git/modules/t", ".git/rebase-merge/git-rebase-todo"));
  EXPECT_EQ(m.gitHeld.size(), 6u);
  EXPECT_TRUE(m.gitTodoHeld);
  EXPECT_EQ(m.gitHeldKept, aside.Path());
  for (const char* f : {".git/modules/s/HEAD", ".git/objects/ab/cdef", ".git/refs/heads/main", ".git/index", "a.txt"}) {
    EXPECT_TRUE(*base::Exists(upper.Join(f))) << f;
  }
  // A repository the root did not hold before is the planted-repository sweep's to judge.
  testutil::TempDir bare;
  layerMerge none;
  holdGitCommandFiles(upper.Path(), bare.Path(), [](const std::string&, const std::string&) { return std::string(); },
                      none);
  EXPECT_TRUE(none.gitHeld.empty());
}

}  // namespace
// Submodules nested past any real depth are held whole, and the walk stays shallow.
TEST(WriteLayerGit, ModulesNestedWithoutEndAreHeldWhole) {
  testutil::TempDir root, upper;
  root.WriteFile(".git/HEAD", "ref: refs/heads/main\n");
  std::string deep = ".git/modules";
  for (int i = 0; i < 100; ++i) deep += "/m";
  upper.WriteFile(deep + "/HEAD", "x\n");
  std::vector<std::string> moved;
  layerMerge m;
  holdGitCommandFiles(upper.Path(), root.Path(), [&](const std::string&, const std::string& rel) {
    moved.push_back(rel);
    return std::string();  // nowhere to keep it: removed
  }, m);
  ASSERT_EQ(moved.size(), 1u);
  // ".git/modules" has one slash and each "/m" adds one, so 65 means the walk stopped at the 64th
  // of the 100 nested folders and took everything below it in one piece.
  EXPECT_EQ(std::count(moved[0].begin(), moved[0].end(), '/'), 65) << moved[0];
  // The callback moved nothing, so holdGitCommandFiles itself must have deleted the folder after
  // the empty answer.
  EXPECT_FALSE(std::filesystem::exists(upper.Join(moved[0])));
}

}  // namespace molvek::tools::sandbox
