/*
 * Checks the path helpers that permission rules rest on: textual clean-up, link resolution, glob
 * matching, letter-case folding and containment. Tests that need real folders build them, and
 * links to them, under a TempDir and compare results with the target's canonical form.
 * Table-driven tests stream the inputs into the failure message, so a bad row can be told from its
 * neighbours. The case probe is shared state, so code that replaces it must put the previous one
 * back before later tests run.
 */
#include "internal/permission/path_match.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/path.h"
#include "internal/permission/text.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::permission {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// The temp folder itself may lie behind a link (as /tmp can); tests compare real forms.
std::string Real(const std::string& p) { return fs::canonical(p).string(); }

TEST(PathMatchTest, LogicalNormalize) {
  struct Case {
    std::string_view in, want;
  };
  // A ".." cancels the name before it: in "a/../../b" the first removes "a", the second has
  // nothing left to remove and stays, giving "../b". In an absolute path the root absorbs it, so
  // "/../x" is "/x". A relative path that cancels out becomes empty, not ".".
  const Case cases[] = {
      {"/a/./b/../c/", "/a/c"}, {"a/../../b", "../b"}, {"/../x", "/x"}, {"////", "/"},
      {"", ""},                 {"a/..", ""},          {"../../a", "../../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(logicalNormalize(c.in), c.want) << c.in;
}

TEST(PathMatchTest, ExpandTilde) {
  const char* home = std::getenv("HOME");
  // Stops the test here when HOME is unset, since building a std::string from a null pointer is
  // undefined.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(expandTilde("~/.ssh/**"), std::string(home) + "/.ssh/**");
  EXPECT_EQ(expandTilde("/x/~"), "/x/~");
}

TEST(PathMatchTest, CanonicalPathThroughSymlinkAndMissingTail) {
  TempDir dir;
  dir.Mkdir("real/sub");
  fs::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  const std::string real = Real(dir.Join("real"));
  // Neither "missing" nor "new.txt" exists: the link in the existing part is resolved and the
  // missing tail is put back unchanged.
  EXPECT_EQ(canonicalPath(dir.Join("link/missing/new.txt"), "/"), real + "/missing/new.txt");
  EXPECT_EQ(canonicalPath("link/sub", dir.Path()), real + "/sub");
  // "real" and "link" are siblings, so "link/.." is the temp folder whether it is taken as text or
  // after following the link.
  EXPECT_EQ(canonicalPath("link/../link/x", dir.Path()), real + "/x");
  // canonicalize needs the whole path to exist and yields nothing for a missing leaf, unlike the
  // ancestor form on the next line.
  EXPECT_EQ(canonicalize(dir.Join("link/none")), std::nullopt);
  EXPECT_EQ(canonicalizeExistingAncestor(dir.Join("link/a/b")), real + "/a/b");
  // A symlink tree: a link inside the linked folder leading back out.
  fs::create_directory_symlink(dir.Join("real/sub"), dir.Join("real/inner"));
  // Two links are followed in turn: "link" leads to "real", then "real/inner" leads to "real/sub";
  // "f" is missing and kept.
  EXPECT_EQ(canonicalPath(dir.Join("link/inner/f"), "/"), real + "/sub/f");
}

TEST(PathMatchTest, GlobMatch) {
  struct Case {
    std::string_view glob, path;
    bool want;
  };
  const Case cases[] = {
      {"/w/*", "/w/a", true},          {"/w/*", "/w/a/b", false},         {"/w/*", "/w", false},
      {"/w/**", "/w/", true},          {"/w/**", "/w/a/b", true},         {"/w/**", "/w", false},
      {"/w/**/x", "/w/x", true},       {"/w/**/x", "/w/a/b/x", true},     {"/w/**/x", "/w/ax", false},
      {"/w/[!a]*", "/w/b1", true},     {"/w/[!a]*", "/w/a1", false},      {"/w/[]x", "/w/]x", false},
      {"/w/[]x", "/w/x", false},       {"/w/{a,b}.txt", "/w/a.txt", true}, {"/w/{a,b}.txt", "/w/b.txt", true},
      {"/w/{a,b}.txt", "/w/c.txt", false}, {"/w/{a*}", "/w/a*", true},    {"/w/{a*}", "/w/ab", false},
      {"/w/[x", "/w/[x", true},        {"/w/[x", "/w/x", false},          {"/w/{x", "/w/{x", true},
      {"/w/?", "/w/é", true},          {"/w/?", "/w/ab", false},          {"/w/a.b", "/w/aXb", false},
      {"/文档/*.md", "/文档/说明.md", true}, {"/w/[a-c]", "/w/b", true},     {"/W/*", "/w/a", false},
      {"/w/**", "/w/a\nb", true},      {"/w/*", "/w/\xff", true},          {"/w/\xff", "/w/\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.glob, c.path), c.want) << c.glob << " ~ " << c.path;
}

TEST(PathMatchTest, GlobMatchConcurrent) {
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The counter is shared by reference, but t is copied because the loop changes it while
    // earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string glob = "/c" + std::to_string((i + t) % 17) + "/**";
        if (!globMatch(glob, "/c" + std::to_string((i + t) % 17) + "/x/y")) ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so every increment is done before the count is read. It also
  // ends the threads while "wrong" is alive; as the later local, it would otherwise be destroyed
  // before them.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PathMatchTest, LiteralGlobMatchesOnlyItself) {
  const std::string glob = LiteralGlob("/w/*/[a]{b,c}?.txt");
  EXPECT_TRUE(globMatch(glob, "/w/*/[a]{b,c}?.txt"));
  // Read as an ordinary glob, the text would match this path, with "*" as "x", "[a]" as "a" and
  // "{b,c}" as "b".
  EXPECT_FALSE(globMatch(glob, "/w/x/ab?.txt"));
  EXPECT_FALSE(globMatch(LiteralGlob("/w/*"), "/w/secret"));
  EXPECT_TRUE(globMatch(LiteralGlob("/w/*"), "/w/*"));
  EXPECT_EQ(LiteralGlob("/w/plain.txt"), "/w/plain.txt");
}

TEST(PathMatchTest, LiteralGlobThroughNormalisation) {
  TempDir dir;
  dir.Mkdir("real/a[1]");
  fs::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  // The escaping must survive normalisation, which here also has to follow a link lying in front
  // of the escaped "a[1]".
  const std::string glob = normalizePattern(LiteralGlob(dir.Join("link/a[1]/*")));
  EXPECT_TRUE(globMatch(glob, normalizePattern(dir.Join("real/a[1]/*"))));
  EXPECT_FALSE(globMatch(glob, normalizePattern(dir.Join("real/a[1]/other"))));
  // If "[1]" became a character class again, the pattern would match the folder "a1".
  EXPECT_FALSE(globMatch(glob, normalizePattern(dir.Join("real/a1/*"))));
}

// The /private links of the system the rules were written for, recreated under a temp root.
TEST(PathMatchTest, PatternPrefixFollowsPrivateLinks) {
  TempDir dir;
  dir.Mkdir("private/etc");
  fs::create_directory_symlink(dir.Join("private/etc"), dir.Join("etc"));
  const std::string real_etc = Real(dir.Join("private/etc"));
  EXPECT_EQ(canonicalizeAbsolutePatternPrefix(dir.Join("etc") + "/**"), real_etc + "/**");
  EXPECT_EQ(canonicalizeAbsolutePatternPrefix(dir.Join("etc") + "/a/*.conf"), real_etc + "/a/*.conf");
  EXPECT_EQ(canonicalizeAbsolutePatternPrefix(dir.Join("etc/hosts")), real_etc + "/hosts");
  // Only an absolute pattern with a literal folder before its first wildcard can change; these two
  // come back as given.
  EXPECT_EQ(canonicalizeAbsolutePatternPrefix("relative/*"), "relative/*");
  EXPECT_EQ(canonicalizeAbsolutePatternPrefix("/*/x"), "/*/x");
  // Both sides go through the same normalisation, so a rule for the link form matches the real
  // path and the other way round.
  EXPECT_TRUE(globMatch(normalizePattern(dir.Join("etc") + "/**"), normalizePattern(dir.Join("private/etc/hosts"))));
  // "new.conf" does not exist, yet the rule applies, because the link above it is resolved.
  EXPECT_TRUE(globMatch(normalizePattern(dir.Join("private/etc") + "/**"), normalizePattern(dir.Join("etc/new.conf"))));
}

// Makes a case-sensitive disk answer as an insensitive one, so that folding can be tested on
// either. Answers other than kSensitive pass through unchanged.
class FakeInsensitiveVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_ = SetCaseSensitivityProbe([](const std::string& path) {
      const VolumeCase real = DefaultCaseSensitivity(path);
      return real == VolumeCase::kSensitive ? VolumeCase::kInsensitive : real;
    });
  }
  void TearDown() override { SetCaseSensitivityProbe(prev_); }
  // The probe in force before SetUp, put back by TearDown.
  CaseSensitivityProbe prev_;
};

TEST_F(FakeInsensitiveVolume, ComparisonKeysFoldCase) {
  TempDir dir;
  dir.Mkdir("Work");
  EXPECT_EQ(pathComparisonKey(dir.Join("Work")), pathComparisonKey(dir.Join("work")));
  // A missing path takes the answer of its deepest existing ancestor.
  EXPECT_EQ(pathComparisonKey(dir.Join("Work/Missing/ÄB")), ToLower(dir.Join("Work/Missing/ÄB")));
  // Neither "WORK" nor "a.txt" need exist; both sides are folded before globMatch, which itself
  // compares case exactly.
  EXPECT_TRUE(globMatch(normalizePattern(dir.Join("Work") + "/**"), normalizePattern(dir.Join("WORK/a.txt"))));
}

TEST(PathMatchTest, ComparisonKeyKeepsCaseOnSensitiveVolume) {
  EXPECT_EQ(pathComparisonKey("/Some/Missing/Path"), "/Some/Missing/Path");
  // With no answer at any level the path keeps its case. The check below is an EXPECT, so a
  // failure still reaches the line that restores the probe.
  const auto probe = SetCaseSensitivityProbe([](const std::string&) { return VolumeCase::kUnknown; });
  EXPECT_EQ(pathComparisonKey("/A"), "/A");
  SetCaseSensitivityProbe(probe);
}

TEST(PathMatchTest, RelativeToRootToleratesCaseOfSameDirectory) {
  TempDir dir;
  dir.Mkdir("Work");
  // Two spellings of one directory, as a case-insensitive volume would show them.
  fs::create_directory_symlink(dir.Join("Work"), dir.Join("work"));
  auto rel = relativeToRoot(dir.Join("Work"), dir.Join("work/a.txt"));
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "a.txt");
  EXPECT_TRUE(isPathInsideRoot(dir.Join("Work"), dir.Join("work/a.txt")));
  // These are two separate directories, so names that differ only in case must not be enough for
  // containment.
  dir.Mkdir("WORK2");
  dir.Mkdir("work2");
  EXPECT_FALSE(isPathInsideRoot(dir.Join("WORK2"), dir.Join("work2/a.txt")));
}

TEST(PathMatchTest, Containment) {
  struct Case {
    std::string_view root, target;
    bool want;
  };
  // Containment goes by whole segments: "..x" is an ordinary name and stays inside, while "wsx"
  // merely begins with the same letters as "ws".
  const Case cases[] = {
      {"/nonexistent/ws", "/nonexistent/ws", true},        {"/nonexistent/ws", "/nonexistent/ws/..x", true},
      {"/nonexistent/ws", "/nonexistent/ws/../x", false}, {"/nonexistent/ws", "relative", false},
      {"/nonexistent/ws", "/nonexistent/wsx", false},     {"/nonexistent/ws", "/nonexistent/ws/a/b", true},
      {"/", "/anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isPathInsideRoot(c.root, c.target), c.want) << c.root << " " << c.target;
  // Here the target comes first and the boundary second, the reverse of isPathInsideRoot.
  EXPECT_TRUE(pathIsInsideBoundary("no/such", "no/such"));
  EXPECT_TRUE(pathIsInsideBoundary("/b/x", "/b"));
  EXPECT_FALSE(pathIsInsideBoundary("/bx", "/b"));
  EXPECT_FALSE(pathIsInsideBoundary("rel", "/b"));
}

TEST(PathMatchTest, SameDirectory) {
  TempDir dir;
  dir.Mkdir("d");
  dir.WriteFile("f", "x");
  EXPECT_TRUE(sameDirectory(dir.Join("d"), dir.Join("d/.")));
  // An existing regular file fails even against itself, because both sides must be directories.
  EXPECT_FALSE(sameDirectory(dir.Join("f"), dir.Join("f")));
  EXPECT_FALSE(sameDirectory(dir.Join("none"), dir.Join("none")));
}

TEST(PathMatchTest, ResolvePath) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // The outer spaces go first, then the path is joined to the base and cleaned: "/ws/src/../a.txt"
  // becomes "/ws/a.txt".
  EXPECT_EQ(ResolvePath("  src/../a.txt ", "/ws"), "/ws/a.txt");
  EXPECT_EQ(ResolvePath("/x//y/.", "/ws"), "/x/y");
  EXPECT_EQ(ResolvePath("~", "/ws"), base::Clean(home));
  EXPECT_EQ(ResolvePath("~/k", "/ws"), base::Join(std::string(home), "k"));
  // Only "~" alone or before a slash means the home folder; "~x" is an ordinary relative name.
  EXPECT_EQ(ResolvePath("~x", "/ws"), "/ws/~x");
}

}  // namespace
}  // namespace molvek::permission
