/*
 * Tests scope naming, path resolution and the meta file against real folders, links and git
 * repositories in temporary folders. Hashes are compared with the system's sha256sum, so the
 * expected values do not come from the code under test. Resolution depends on HOME, which
 * HomeScope replaces for the length of a test. The tests need a shell with git and sha256sum on
 * the path.
 */
#include "internal/findings/scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::findings {
namespace {

// What the system's sha256sum says of a text: the first 16 digits.
std::string Sha256Sum(const std::string& text) {
  // The text stands between single quotes and so must not contain one. printf is used because it
  // adds no newline, which would change the hash.
  const std::string cmd = "printf '%s' '" + text + "' | sha256sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // sha256sum prints the digest first, so the leading 16 characters are the prefix wanted.
  return std::string(buf, n).substr(0, 16);
}

void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Points HOME at a folder and puts the old value back when it goes out of scope. The environment
// belongs to the whole process, so tests using this must not run side by side in threads.
class HomeScope {
 public:
  explicit HomeScope(const std::string& home) {
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeScope() { ::setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(Scope, HashMatchesSha256sum) {
  EXPECT_EQ(sha256HexPrefix("/Users/dev/work/app"), "f52b21c2592acdb5");
  EXPECT_EQ(sha256HexPrefix("/Users/dev/work/app"), Sha256Sum("/Users/dev/work/app"));
}

TEST(Scope, SanitizeAndDirNames) {
  const std::string letters120(120, 'a');
  const std::pair<std::string, std::string> rows[] = {
      {"ops-bot", "ops-bot"},   {"Ops Team/α", "Ops_Team"}, {"..hidden..", "hidden"},
      {"a...b", "a_.b"},        {"   ", "unknown"},         {"../../etc", "etc"},
      {"a\xff" "b", "a_b"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(SanitizeScopeSegment(in), want) << in;
  // All three letters turn into underscores and are trimmed away, which leaves the 12-digit hash
  // form.
  const std::string only = SanitizeScopeSegment("αβγ");
  EXPECT_EQ(only.size(), 12u);
  EXPECT_EQ(only, Sha256Sum("αβγ").substr(0, 12));
  const std::string long_seg = SanitizeScopeSegment(letters120);
  EXPECT_EQ(long_seg, std::string(87, 'a') + "_" + Sha256Sum(letters120).substr(0, 8));
  // The bot folder is sanitised as a whole: the hash is over the bot_ form.
  Scope bot{.Kind = "bot", .ID = "bot:" + long_seg};
  const std::string dir = ScopeDir(bot);
  // The segment already has 96 characters and "bot_" brings it to 100, so it is cut and hashed
  // again to 96.
  EXPECT_EQ(dir.size(), 96u);
  EXPECT_TRUE(dir.starts_with("bot_aaa"));
  EXPECT_TRUE(parseScopeDirName(dir).ok);
  EXPECT_EQ(ScopeDir(PersonalScope()), "personal");
  EXPECT_EQ(ScopeDir(Scope{}), "personal");
  EXPECT_EQ(ScopeDir(Scope{.ID = "workspace:f52b21c2592acdb5"}), "workspace_f52b21c2592acdb5");
  // Nothing a bot id holds climbs out of the root.
  for (std::string id : {"../x", "..", "/abs", "a/../../b", "\n..\n"}) {
    const std::string d = ScopeDir(Scope{.ID = "bot:" + SanitizeScopeSegment(id)});
    EXPECT_EQ(d.find('/'), std::string::npos);
    EXPECT_EQ(d.find(".."), std::string::npos);
  }
}

TEST(Scope, ParseDirName) {
  const std::pair<std::string, bool> rows[] = {
      {"personal", true},      {"bot_a.b", true},      {"workspace_f52b21c2592acdb5", true},
      {"workspace_F52B21C2592ACDB5", false}, {"bot_", false}, {"bot_x_", false}, {"bot_.x", false},
      {".scope.json", false},  {"bot_" + std::string(93, 'a'), false}, {"bot_" + std::string(92, 'a'), true},
      {"", false},             {"..", false},          {"bot_a..b", false}, {"other", false},
  };
  // The rows with 92 and 93 letters sit on either side of the limit, as the four characters of
  // "bot_" count too.
  for (const auto& [name, ok] : rows) EXPECT_EQ(parseScopeDirName(name).ok, ok) << name;
  EXPECT_EQ(parseScopeDirName("bot_a.b").suffix, "a.b");
  EXPECT_FALSE(isWithinRoot("/a/b", "/a/b"));
  // The paths share their leading text but not a whole folder name, so a plain prefix test would
  // get this wrong.
  EXPECT_FALSE(isWithinRoot("/a/b", "/a/bc"));
  EXPECT_FALSE(isWithinRoot("/a/b", "/a/b/../c"));
  EXPECT_TRUE(isWithinRoot("/a/b", "/a/b/c"));
}

TEST(Scope, CanonicalRootsOnRealTrees) {
  testutil::TempDir tmp;
  // Expected roots are compared as text and the code resolves links, so a temporary folder that
  // itself lies behind a link must be resolved first.
  const std::string base_dir = *base::RealPath(tmp.Path());
  const std::string repo = base::Join(base_dir, "repo");
  Shell("git init -q " + repo + " && mkdir -p " + repo + "/src/deep && touch " + repo + "/src/file.txt");
  // A worktree needs a commit to check out, hence the empty one. The identity is passed on the
  // command line so that the test does not depend on the user's git settings.
  Shell("cd " + repo + " && git -c user.email=a@b -c user.name=a commit -q --allow-empty -m i && git worktree add -q " +
      base_dir + "/wt 2>/dev/null");
  Shell("mkdir -p " + base_dir + "/wt/sub && ln -s " + repo + "/src " + base_dir + "/link");
  EXPECT_EQ(CanonicalWorkspaceRoot(repo + "/src/deep"), repo);
  EXPECT_EQ(CanonicalWorkspaceRoot(repo + "/src/file.txt"), repo);
  // Neither missing nor x exists; src is the deepest part that resolves, and the climb to .git
  // goes on from there.
  EXPECT_EQ(CanonicalWorkspaceRoot(repo + "/src/missing/x"), repo);
  EXPECT_EQ(CanonicalWorkspaceRoot(base_dir + "/wt/sub"), base_dir + "/wt");  // .git is a file there
  EXPECT_EQ(CanonicalWorkspaceRoot(base_dir + "/link/deep"), repo);
  // Covers blanks, a ".." step and a trailing slash on a path that does not exist. It holds only
  // while no folder above the temporary one contains .git.
  EXPECT_EQ(CanonicalWorkspaceRoot(" " + base_dir + "/nothing/../plain/ "), base_dir + "/plain");
  EXPECT_EQ(CanonicalWorkspaceRoot("  "), "");
  EXPECT_EQ(resolveSymlinksBestEffort(base_dir + "/link/not/yet"), repo + "/src/not/yet");
  HomeScope home(base_dir);
  EXPECT_EQ(CanonicalWorkspaceRoot("~/plain"), base_dir + "/plain");
  EXPECT_EQ(CanonicalWorkspaceRoot("~"), base_dir);
  EXPECT_EQ(CanonicalWorkspaceRoot("~\\plain"), base_dir + "/plain");
  // A user name after the tilde is not expanded, and its first letters are not cut off as if they
  // were "~/".
  EXPECT_NE(CanonicalWorkspaceRoot("~user/x"), base_dir + "/user/x");
}

// Gives the same answer for every bot id, so a test can choose between a pinned project, no pin
// and a pin on the scratch folder.
class FixedBot : public BotWorkspaceResolver {
 public:
  explicit FixedBot(std::optional<std::string> path) : path_(std::move(path)) {}
  std::optional<std::string> PinnedWorkspacePath(const base::Context&, std::string_view) const override {
    return path_;
  }

 private:
  std::optional<std::string> path_;
};

TEST(Scope, Resolution) {
  testutil::TempDir tmp;
  const std::string home = *base::RealPath(tmp.Path());
  HomeScope h(home);
  const std::string scratch = base::Join(home, "Calvenor", "default");
  const std::string project = base::Join(home, "project");
  ASSERT_TRUE(base::MkdirAll(scratch));
  ASSERT_TRUE(base::MkdirAll(project + "/.git"));
  const auto ctx = base::Background();
  FixedBot pinned(project), unpinned(std::nullopt), scratch_bot(scratch);

  EXPECT_EQ(ResolveScopeWithDefaultScratch(ctx, "", "", nullptr, ""), PersonalScope());
  EXPECT_EQ(ResolveScopeWithDefaultScratch(ctx, scratch, "", nullptr, ""), PersonalScope());
  // The scratch path is discarded first, and only then is the bot's pinned project used.
  Scope ws = ResolveScopeWithDefaultScratch(ctx, scratch, "ops", &pinned, "");
  EXPECT_EQ(ws.Kind, "workspace");
  EXPECT_EQ(ws.ID, "workspace:" + Sha256Sum(project));
  EXPECT_EQ(ws.Label, "project");
  EXPECT_EQ(ws.Root, project);
  Scope bot{.Kind = "bot", .ID = "bot:ops", .Label = "ops"};
  EXPECT_EQ(ResolveScopeWithDefaultScratch(ctx, scratch, "ops", &unpinned, ""), bot);
  // A pin on the scratch folder counts as no pin, so the bot's own scope remains, with the blanks
  // around its id removed.
  EXPECT_EQ(ResolveScopeWithDefaultScratch(ctx, "", " ops ", &scratch_bot, ""), bot);
  // The folder a does not exist, yet the climb from it reaches the project's .git, so the id is
  // the same as for the pinned project.
  EXPECT_EQ(ResolveScopeWithDefaultScratch(ctx, project + "/a", "ops", &unpinned, "").ID, ws.ID);
  // A folder below the scratch folder is a workspace of its own.
  EXPECT_EQ(ResolveScopeWithDefaultScratch(ctx, scratch + "/sub", "", nullptr, "").Kind, "workspace");
  // The configured root: /w/default is scratch, /w is not.
  const std::string w = base::Join(home, "w");
  EXPECT_TRUE(IsDefaultScratchWorkspace(w + "/default", w));
  EXPECT_FALSE(IsDefaultScratchWorkspace(w, w));
  // The home candidate comes first, then the configured one; neither folder under w has to exist.
  EXPECT_EQ(DefaultScratchWorkspaceRoots(w), (std::vector<std::string>{scratch, w + "/default"}));
}

TEST(Scope, MetaFile) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Join("workspace_f52b21c2592acdb5");
  ASSERT_TRUE(base::MkdirAll(dir));
  // The label holds characters that the encoder escapes, so the comparison below fixes the exact
  // bytes. The root hashes to the folder's suffix, which lets the file be read back.
  Scope ws{.Kind = "workspace", .ID = "workspace:f52b21c2592acdb5", .Label = "a<b>&c", .Root = "/Users/dev/work/app"};
  ensureScopeMetaLocked(dir, ws, MetaWriteMode::kFindings);
  const std::string path = base::Join(dir, ".scope.json");
  EXPECT_EQ(*base::ReadFile(path, 1000),
            "{\n  \"kind\": \"workspace\",\n  \"id\": \"workspace:f52b21c2592acdb5\",\n  \"label\": "
            "\"a\\u003cb\\u003e\\u0026c\",\n  \"root\": \"/Users/dev/work/app\"\n}\n");
  EXPECT_EQ(base::Stat(path)->Perm(), 0600u);
  auto back = readScopeMeta(dir, "workspace_f52b21c2592acdb5", "workspace", "f52b21c2592acdb5");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ws);

  // A meta that is a link is never read and never replaced.
  const std::string bot_dir = tmp.Join("bot_ops");
  ASSERT_TRUE(base::MkdirAll(bot_dir));
  const std::string target = tmp.Join("target.json");
  ASSERT_TRUE(base::WriteFile(target, R"({"kind":"bot","id":"bot:ops","label":"ops"})"));
  ASSERT_EQ(::symlink(target.c_str(), base::Join(bot_dir, ".scope.json").c_str()), 0);
  EXPECT_FALSE(readScopeMeta(bot_dir, "bot_ops", "bot", "ops"));
  // The label differs from the one in the target, so only the link stops a rewrite. Both the link
  // and the file behind it must stay as they were.
  ensureScopeMetaLocked(bot_dir, Scope{.Kind = "bot", .ID = "bot:ops", .Label = "x"}, MetaWriteMode::kBoard);
  EXPECT_TRUE(base::Lstat(base::Join(bot_dir, ".scope.json"))->IsSymlink());
  EXPECT_EQ(*base::ReadFile(target, 1000), R"({"kind":"bot","id":"bot:ops","label":"ops"})");

  // The board form makes its folders (0700).
  const std::string fresh = tmp.Join("boards/personal");
  // Neither boards nor personal exists yet, so this call has to create the folders as well as the
  // file.
  ensureScopeMetaLocked(fresh, PersonalScope(), MetaWriteMode::kBoard);
  EXPECT_EQ(base::Stat(fresh)->Perm(), 0700u);
  EXPECT_EQ(base::Stat(base::Join(fresh, ".scope.json"))->Perm(), 0600u);
}

TEST(Scope, ReadMetaAcceptance) {
  testutil::TempDir tmp;
  struct Row {
    std::string name, kind, suffix, meta;
    std::optional<Scope> want;
  };
  // The personal row shows that a wrong id and label are ignored, while the second row is refused
  // because its label leads to another folder. An empty bot label falls back to the suffix and the
  // root is dropped. The workspace root with a trailing slash matches once cleaned, and the last
  // row is over the size limit of 65536 bytes.
  const Row rows[] = {
      {"personal", "personal", "", R"({"kind":"personal","id":"whatever","label":"x"})", PersonalScope()},
      {"bot_ops", "bot", "ops", R"({"kind":"bot","id":"bot:ops","label":"other-bot"})", std::nullopt},
      {"bot_ops", "bot", "ops", R"({"kind":"bot","id":"bot:ops","label":"","root":"/x"})",
       Scope{.Kind = "bot", .ID = "bot:ops", .Label = "ops"}},
      {"bot_ops", "bot", "ops", R"({"kind":"bot","id":"bot:ops","label":"o\nps"})", std::nullopt},
      {"bot_ops", "bot", "ops", R"({"kind":"workspace","id":"bot:ops"})", std::nullopt},
      {"workspace_f52b21c2592acdb5", "workspace", "f52b21c2592acdb5",
       R"({"kind":"workspace","id":"workspace:f52b21c2592acdb5","root":"/Users/dev/work/app/"})",
       Scope{.Kind = "workspace", .ID = "workspace:f52b21c2592acdb5", .Label = "app", .Root = "/Users/dev/work/app"}},
      {"workspace_f52b21c2592acdb5", "workspace", "f52b21c2592acdb5",
       R"({"kind":"workspace","id":"workspace:f52b21c2592acdb5","root":"/elsewhere"})", std::nullopt},
      {"personal", "personal", "", std::string(70000, ' ') + "{}", std::nullopt},
  };
  for (const Row& r : rows) {
    // Rows with the same name share a folder, and each one overwrites the meta left by the row
    // before.
    const std::string dir = tmp.Join(r.name);
    ASSERT_TRUE(base::MkdirAll(dir));
    ASSERT_TRUE(base::WriteFile(base::Join(dir, ".scope.json"), r.meta));
    EXPECT_EQ(readScopeMeta(dir, r.name, r.kind, r.suffix), r.want) << r.meta.substr(0, 80);
  }
}

}  // namespace
}  // namespace molvek::findings
