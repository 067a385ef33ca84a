/*
 * Checks the regex helpers on fixed strings, and the profile and arguments on roots that
 * buildSeatbeltRoots makes from real folders in a temporary directory. Whole outputs are compared
 * with golden files; since the directory differs from run to run, its path is first replaced by
 * TMP where it can occur. The fixture supplies a workspace and a private folder, and each test
 * adds the files, links and environment its mode needs.
 */
#include "internal/tools/sandbox/seatbelt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::tools::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as empty, so a missing golden shows up as a mismatch in
// ExpectGolden.
std::string Golden(std::string_view name) {
  std::ifstream in(std::string(MOLVEK_TESTDATA_DIR) + "/" + std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// MOLVEK_UPDATE_GOLDEN=1 rewrites the file from what the code gives.
void ExpectGolden(std::string_view name, const std::string& actual) {
  // Only whether the variable is set counts, not its value.
  if (std::getenv("MOLVEK_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before Golden reads it back below.
    std::ofstream(std::string(MOLVEK_TESTDATA_DIR) + "/" + std::string(name)) << actual;
  }
  EXPECT_EQ(actual, Golden(name)) << name;
}

// Goes on after the inserted text, so a replacement that contains from is not replaced again:
// "/t/a:/t/b" with "/t" to "TMP" gives "TMP/a:TMP/b". from must not be empty, as it would be found
// at every position and the loop would not end.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

TEST(SeatbeltRegexTest, EscapesAndPatterns) {
  EXPECT_EQ(legacyRegexEscape("a.b+c*d?e(f)g|h[i]j{k}l^m$n#o&p-q~r\\s"),
            "a\\.b\\+c\\*d\\?e\\(f\\)g\\|h\\[i\\]j\\{k\\}l\\^m\\$n\\#o\\&p\\-q\\~r\\\\s");
  // The two bytes of the accented letter stay as they are, while the lone 0xFF becomes the three
  // bytes of U+FFFD.
  EXPECT_EQ(legacyRegexEscape("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(protectedMetadataRegex("/Users/me/my-app", ".git"), "^/Users/me/my\\-app/(.*/)?\\.git(/.*)?$");
  EXPECT_EQ(protectedMetadataRegex("/", ".git"), "^/(.*/)?\\.git(/.*)?$");
  // Trailing slashes must not matter: kept, they would ask for a doubled slash that real paths do
  // not have.
  EXPECT_EQ(protectedMetadataRegex("/Users/me/my-app//", ".git"), protectedMetadataRegex("/Users/me/my-app", ".git"));
  EXPECT_EQ(pathSubtreeRegex("/a/b.c//"), "^/a/b\\.c(/.*)?$");
  EXPECT_EQ(pathSubtreeRegex("/"), "^/(/.*)?$");
}

class SeatbeltRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One level below "me", so that a test can take "me" as a second root that encloses the
    // workspace.
    ws_ = dir_.Mkdir("me/p");
    priv_ = dir_.Mkdir("priv");
  }
  processContext Context() const { return {.cwd = ws_, .workspace = ws_}; }
  // The profile and arguments with the temp folder written as TMP.
  std::string Text(std::string s) const {
    // Both spellings of the folder are needed: arguments hold it plain, but the profile's patterns
    // hold it escaped, so /tmp/a-b stands there as /tmp/a\-b and a plain search would miss it.
    return Replace(Replace(std::move(s), legacyRegexEscape(dir_.Path()), "TMP"), dir_.Path(), "TMP");
  }

  testutil::TempDir dir_;
  std::string ws_;
  std::string priv_;
};

TEST_F(SeatbeltRootsTest, ReadOnlyGolden) {
  auto roots = buildSeatbeltRoots("ls", {}, {"read-only", "disabled"}, Context(), {}, priv_);
  ASSERT_TRUE(roots) << roots.error().Message();
  const std::string profile = macosSeatbeltPolicy(*roots, "read-only", "disabled", 0);
  // Compared without Text: the private folder appears only as the parameter WRITE_ROOT_0, so no
  // path of this run is in the profile.
  ExpectGolden("read_only.sb", profile);
  // Denial by default does the work here, so the base profile must not contain the word either.
  EXPECT_THAT(Text(profile), Not(HasSubstr("network")));
  const std::vector<std::string> args = seatbeltArgs(*roots, "read-only", profile, "ls", {"-l"});
  EXPECT_THAT(args, ElementsAre("-p", profile, "-DWRITE_ROOT_0=" + priv_, "--", "ls", "-l"));
}

TEST_F(SeatbeltRootsTest, WorkspaceWriteGolden) {
  const std::string home = dir_.Mkdir("home");
  dir_.Mkdir("home/.ssh");
  dir_.Mkdir("home/Library/Application Support/Molvek/skills/s");
  dir_.WriteFile("home/Library/Application Support/Molvek/skills/s/SKILL.md", "x");
  dir_.WriteFile("home/Library/Application Support/notes.md", "x");
  dir_.WriteFile("home/Library/Application Support/notes.txt", "x");
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv gave. HOME is put back before
  // the first assertion, since a failed ASSERT leaves the test at once and would pass the changed
  // value on to later tests.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  processContext pc = Context();
  // The blanks around the path and the empty entry are edge cases of the input; the write root
  // count below pins what comes of them.
  pc.extraWorkspaceRoots = {" " + dir_.Join("me") + " ", ""};
  // Three kinds of skill file: a SKILL.md in its own folder and two loose files that differ only
  // in extension. The golden files show which reads each one opens.
  pc.skillFiles = {home + "/Library/Application Support/Molvek/skills/s/SKILL.md",
                   home + "/Library/Application Support/notes.md", home + "/Library/Application Support/notes.txt"};
  auto roots = buildSeatbeltRoots("ls", {}, {"workspace-write", "proxy"}, pc, {}, priv_);
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(roots) << roots.error().Message();
  ASSERT_EQ(roots->denyRead.size(), 30u);
  // An ASSERT because write[1] is indexed next.
  ASSERT_EQ(roots->write.size(), 3u);
  // The extra root above the workspace protects the workspace's metadata too.
  EXPECT_THAT(roots->write[1].excluded, ElementsAre(ws_ + "/.git", ws_ + "/.agents", ws_ + "/.divud",
                                                     dir_.Join("me/.git"), dir_.Join("me/.agents"),
                                                     dir_.Join("me/.divud")));
  const std::string profile = macosSeatbeltPolicy(*roots, "workspace-write", "proxy", 18080);
  // Needs Text, unlike the read-only profile: the metadata patterns carry the temporary path.
  ExpectGolden("workspace_write.sb", Text(profile));
  const std::vector<std::string> args = seatbeltArgs(*roots, "workspace-write", profile, "ls", {});
  std::string joined;
  // Starts at 2 to pass over "-p" and the profile, which was compared above.
  for (std::size_t i = 2; i < args.size(); ++i) joined += Text(args[i]) + "\n";
  ExpectGolden("workspace_write.args", joined);
}

TEST_F(SeatbeltRootsTest, WorkspaceContainedAdmitsOnlyProgramsInsideTheRoots) {
  // The workspace is given through this link, so its target and the link's own path must both be
  // readable; the two Contains checks below look for them.
  const std::string link = dir_.Join("link");
  ASSERT_EQ(::symlink(ws_.c_str(), link.c_str()), 0);
  const std::string tool = dir_.WriteFile("me/p/bin/tool", "#!/bin/sh\n");
  const std::string outside = dir_.WriteFile("elsewhere/tool", "#!/bin/sh\n");
  processContext pc{.cwd = ws_, .workspace = link};
  // The later of two PATH pairs is searched.
  std::vector<envPair> env{{"PATH", dir_.Join("elsewhere")}, {"PATH", dir_.Join("me/p/bin")}};
  auto roots = buildSeatbeltRoots("tool", {}, {"workspace-contained", "disabled"}, pc, env, priv_);
  ASSERT_TRUE(roots) << roots.error().Message();
  // Parents first (however deep the temporary folder lies), then the link's target and the link
  // itself.
  const std::string real = canonicalOr(dir_.Path());
  ASSERT_FALSE(roots->read.empty());
  EXPECT_EQ(roots->read[0].path, real.substr(0, real.find('/', 1)));
  std::vector<std::string> first;
  // Leaves out the parents, whose number depends on where the temporary folder lies, and keeps up
  // to six of the other roots, with " r" marking the recursive ones.
  for (std::size_t i = 0; first.size() < 6 && i < roots->read.size(); ++i) {
    const std::string& p = roots->read[i].path;
    if (!roots->read[i].recursive && real.starts_with(p + "/")) continue;  // a parent of the test's folder
    first.push_back(Text(p) + (roots->read[i].recursive ? " r" : ""));
  }
  EXPECT_THAT(first, testing::Contains("TMP/me/p r"));
  EXPECT_THAT(first, testing::Contains("TMP/link r"));
  const std::string profile = macosSeatbeltPolicy(*roots, "workspace-contained", "disabled", 0);
  // READ_ROOT_0 is a parent folder, so it gets a literal and no subpath: a command may look at
  // that folder but not read what else lies in it.
  EXPECT_THAT(profile, HasSubstr("(allow file-read* (literal \"/\"))\n(allow file-read* (literal (param \"READ_ROOT_0\")))"));

  // The same name now resolves to the copy outside the workspace, so the refusal comes from where
  // the program lies, not from its name.
  env = {{"PATH", dir_.Join("elsewhere")}};
  auto refused = buildSeatbeltRoots("tool", {}, {"workspace-contained", "disabled"}, pc, env, priv_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "macOS workspace-contained does not allow executable " + outside +
                                           " because it is outside the active workspace and managed system, Homebrew, "
                                           "or Molvek runtime roots");
  // A program found on no PATH entry fails with a message of its own, apart from one found in the
  // wrong place.
  auto missing = buildSeatbeltRoots("no-such-tool", {}, {"workspace-contained", "disabled"}, pc, env, priv_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to resolve macOS sandbox program: no-such-tool");
  (void)tool;
}

// Running uv on a skill's project adds that project as a write root, three in all; --no-sync takes
// it away again and leaves two. The project is named once as a separate argument and once in the
// "--project=" form.
TEST_F(SeatbeltRootsTest, SkillProjectOfUvIsWritableUnlessNoSync) {
  const std::string skill = dir_.Mkdir("skill");
  dir_.WriteFile("skill/SKILL.md", "x");
  dir_.WriteFile("skill/pyproject.toml", "x");
  auto roots = buildSeatbeltRoots("uv", {"run", "--project", skill, "x.py"}, {"workspace-write", "disabled"}, Context(),
                                  {}, priv_);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->write.size(), 3u);
  EXPECT_EQ(roots->write[1].path, skill);
  auto no_sync = buildSeatbeltRoots("uv", {"run", "--no-sync", "--project=" + skill, "x.py"},
                                    {"workspace-write", "disabled"}, Context(), {}, priv_);
  ASSERT_TRUE(no_sync);
  EXPECT_EQ(no_sync->write.size(), 2u);
}

}  // namespace
}  // namespace molvek::tools::sandbox
