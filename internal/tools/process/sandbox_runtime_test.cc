/*
 * Checks the sandbox home, per-session and per-execution folders, the environment redirection, and
 * the path and skill-project helpers against real folders on disk. The first test also changes
 * MOLVEK_USER_DATA_DIR, which the whole process shares, so it clears the variable before and after
 * use. Expected paths are built from each test's temporary folder, since the helpers return
 * absolute paths.
 */
#include "internal/tools/process/sandbox_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::tools {
namespace {

using ::testing::MatchesRegex;

// Temporary folders may themselves lie below a symbolic link, so an expected path must be resolved
// before it is compared with a resolved result.
std::string Real(const std::string& p) { return EvalSymlinks(p).value_or(p); }

TEST(SandboxRuntime, HomeAndSessionFolders) {
  ::unsetenv("MOLVEK_USER_DATA_DIR");
  EXPECT_EQ(sandboxHome("", "/w", "macos-sandbox"), "/w/.molvek/macos-sandbox");
  EXPECT_EQ(sandboxHome("/rt", "/w", "macos-sandbox"), "/rt/.molvek/macos-sandbox");
  ::setenv("MOLVEK_USER_DATA_DIR", "/data", 1);
  // The variable wins over both folders and already names the data folder, so no .molvek part is
  // added.
  EXPECT_EQ(sandboxHome("/rt", "/w", "macos-sandbox"), "/data/macos-sandbox");
  ::unsetenv("MOLVEK_USER_DATA_DIR");

  testutil::TempDir dir;
  auto a = sandboxRuntimeDir(dir.Path(), "s1", "Linux");
  auto b = sandboxRuntimeDir(dir.Path(), "s1", "Linux");
  auto c = sandboxRuntimeDir(dir.Path(), "s2", "Linux");
  // An empty session id gets no session folder: its execution folder lies directly below sessions.
  auto none = sandboxRuntimeDir(dir.Path(), "", "Linux");
  ASSERT_TRUE(a && b && c && none);
  const std::string sessions = dir.Path() + "/runtime/sessions";
  EXPECT_THAT(a->path, MatchesRegex(sessions + "/session-" + sha256Hex("s1") + "/execution-[0-9a-f]{32}"));
  EXPECT_EQ(base::Dir(a->path), base::Dir(b->path));
  EXPECT_NE(a->path, b->path);
  EXPECT_NE(base::Dir(a->path), base::Dir(c->path));
  EXPECT_EQ(base::Dir(none->path), sessions);
  // Only this user reaches a command's private folder or the folders that hold it.
  for (const std::string& p : {b->path, base::Dir(b->path), sessions}) {
    // The mask 07777 also covers the setuid, setgid and sticky bits, so exactly 0700 is required.
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // Removing one execution must leave the session folder, which still holds the folder of b.
  a->remove();
  EXPECT_FALSE(base::Exists(a->path).value_or(true));
  EXPECT_TRUE(base::Exists(base::Dir(a->path)).value_or(false));

  // A session folder that cannot be made.
  dir.WriteFile("blocked", "");
  // A regular file stands where the home folder should be, so creating folders below it fails with
  // ENOTDIR, error 20 on Linux.
  auto bad = sandboxRuntimeDir(dir.Join("blocked"), "s", "Linux");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to create Linux sandbox private runtime root " + dir.Join("blocked") +
                                       "/runtime/sessions/session-" + sha256Hex("s") + ": Not a directory (os error 20)");
}

TEST(SandboxRuntime, EnvironmentRedirection) {
  testutil::TempDir dir;
  const std::string d = dir.Path();
  std::vector<envPair> env{{"TMPDIR", "/a"}, {"HOME", "/home/u"}, {"TMPDIR", "/b"}};
  auto wrote = redirectSandboxEnvironment(env, d, "workspace-write", "Linux");
  ASSERT_TRUE(wrote);
  // The first TMPDIR is rewritten in place, the second keeps /b, and missing names are appended in
  // a fixed order. HOME is untouched in this mode.
  EXPECT_EQ(*wrote, (std::vector<envPair>{{"TMPDIR", d + "/tmp"},
                                          {"HOME", "/home/u"},
                                          {"TMPDIR", "/b"},
                                          {"TMP", d + "/tmp"},
                                          {"TEMP", d + "/tmp"},
                                          {"TMPPREFIX", d + "/tmp/zsh"},
                                          {"XDG_CACHE_HOME", d + "/cache"},
                                          {"UV_CACHE_DIR", d + "/cache/uv"}}));
  // The profile folder is made even in workspace-write mode, where HOME does not point to it.
  EXPECT_TRUE(base::Exists(d + "/profile").value_or(false));
  auto contained = redirectSandboxEnvironment(env, d, "workspace-contained", "Linux");
  ASSERT_TRUE(contained);
  EXPECT_EQ((*contained)[1], (envPair{"HOME", d + "/profile"}));
}

TEST(SandboxRuntime, AbsolutePathsAndSkillProjects) {
  testutil::TempDir dir;
  const std::string real = Real(dir.Mkdir("target"));
  ASSERT_EQ(::symlink(real.c_str(), dir.Join("out").c_str()), 0);
  // Only out exists, as a link to target; the missing rest, new/file.txt, is appended to the
  // resolved part unchanged.
  EXPECT_EQ(sandboxAbsolutePath("out/new/file.txt", dir.Path()), real + "/new/file.txt");
  EXPECT_EQ(sandboxAbsolutePath("/nonexistent-root/x", "/"), "/nonexistent-root/x");

  EXPECT_EQ(uvRunProjectDir("/w", "uv", {"run", "--project", "skills/report", "python", "x.py"}), "/w/skills/report");
  EXPECT_EQ(uvRunProjectDir("/w", "uv", {"run", "--project"}), "");
  EXPECT_EQ(uvRunProjectDir("/w", "uv", {"pip", "install"}), "");
  EXPECT_EQ(uvRunProjectDir("/w", "uv", {"sync", "--project=/abs"}), "/abs");
  // Arguments after -- belong to the command being run, so a --project there is not uv's own.
  EXPECT_EQ(uvRunProjectDir("/w", "uv", {"run", "--", "--project", "x"}), "");

  dir.WriteFile("skill/SKILL.md", "x");
  // SKILL.md alone is not enough; the folder counts as a skill project once pyproject.toml is
  // there too.
  EXPECT_FALSE(isSkillProjectDir(dir.Join("skill")));
  dir.WriteFile("skill/pyproject.toml", "x");
  EXPECT_TRUE(isUVRunWithSkillProject(dir.Path(), "uv", {"run", "--project", "skill", "python", "x.py"}));
}

}  // namespace
}  // namespace molvek::tools
