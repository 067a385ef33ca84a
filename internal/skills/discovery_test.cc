/*
 * Checks skill discovery against a real folder tree that mixes ordinary skills with links, FIFOs,
 * oversized files and odd names. The fixture builds the tree and All() names its four roots;
 * listings, lookups by name and the JSON methods then run over it. A listing reads just the start
 * of a file and a lookup reads the whole of it, so the two can disagree about a name, and several
 * entries exist to show that. The last tests cover the path helpers and a data folder that is
 * swapped while it is held.
 */
#include "internal/skills/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/testutil/data_folder.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The folders of a data directory with user skills, a project, a built-in folder and a
// command folder, with the shadowed names, links and special files a workspace may plant.
class SkillFolders : public ::testing::Test {
 protected:
  // Runs before each test of the fixture on a fresh temporary folder, so a test may overwrite
  // these files without disturbing the others.
  void SetUp() override {
    user_ = dir_.Mkdir("data/skills");
    dir_.WriteFile("data/skills/deploy/SKILL.md", "---\nname: deploy\ndescription: user deploy\n---\nUser body");
    // The folder name has a space and is no valid skill name; the front matter supplies one.
    dir_.WriteFile("data/skills/My Skill/SKILL.md", "---\nname: my-skill\n---\n");
    // Without a name in the front matter the folder name is the fallback, and the capital in this
    // one makes it invalid, so the skill is dropped.
    dir_.WriteFile("data/skills/Nameless/SKILL.md", "---\ndescription: no name\n---\n");
    dir_.WriteFile("data/skills/a/SKILL.md", "---\nname: b\n---\n");
    // A number is not taken as a name, so this skill falls back to its folder name, num. The blank
    // name below gets no such fallback and its skill is dropped.
    dir_.WriteFile("data/skills/num/SKILL.md", "---\nname: 42\n---\n");
    dir_.WriteFile("data/skills/blank/SKILL.md", "---\nname:\n---\n");
    dir_.WriteFile("data/skills/no-file/README.md", "x");
    dir_.WriteFile("data/skills/.shared.md", "Shared text");
    // A front matter past 64 KiB: the listing sees the folder name, a lookup the name.
    dir_.WriteFile("data/skills/huge/SKILL.md",
                   "---\npad: " + std::string(70000, 'x') + "\nname: big-name\n---\nbig body");
    dir_.WriteFile("outside/secret.md", "---\nname: leak\n---\nSECRET");
    dir_.WriteFile("outside/linked-skill/SKILL.md", "---\nname: linked\n---\n");
    // A link to a folder does not count as a folder entry, so the scan skips it before it looks
    // for a SKILL.md.
    link(dir_.Join("outside/linked-skill"), "data/skills/linked");
    dir_.Mkdir("data/skills/leak");
    // Here the folder is real and the file is the link. Its target lies outside the root, so the
    // open beneath the root must refuse it.
    link(dir_.Join("outside/secret.md"), "data/skills/leak/SKILL.md");
    dir_.Mkdir("data/skills/abs-leak");
    link("/etc/passwd", "data/skills/abs-leak/SKILL.md");
    dir_.Mkdir("data/skills/inner-link");
    // This target resolves to data/skills/.shared.md, still inside the root, so it is followed.
    // The skill is named after its own folder because the shared text has no front matter.
    link("../.shared.md", "data/skills/inner-link/SKILL.md");
    dir_.Mkdir("data/skills/fifo");
    // Opening a FIFO for reading normally waits for a writer, so a scan that did so would hang
    // here.
    EXPECT_EQ(::mkfifo(dir_.Join("data/skills/fifo/SKILL.md").c_str(), 0600), 0);

    project_ = dir_.Mkdir("work/.agents/skills");
    dir_.WriteFile("work/.agents/skills/deploy/SKILL.md", "---\nname: deploy\ndescription: project deploy\n---\n");
    dir_.WriteFile("work/.agents/skills/proj-only/SKILL.md", "Plain first line\n");

    builtin_ = dir_.Mkdir("data/builtin-skills");
    // python_tools stands below the closing ---, in the body, so a listing does not see it and a
    // lookup does.
    dir_.WriteFile("data/builtin-skills/builtin-one/SKILL.md",
                   "---\nname: builtin-one\ndescription: seeded\n---\npython_tools:\n  - package: ruff\n");

    commands_ = dir_.Mkdir("commands");
    dir_.WriteFile("commands/deploy.md", "---\ndescription: command deploy\n---\n");
    // Both .md suffixes are stripped, which gives the name notes.
    dir_.WriteFile("commands/notes.md.md", "---\ndisable-model-invocation: true\n---\nNotes");
    // The extension matches in any case, but only a lower-case .md is stripped, so the fallback
    // name stays "Report.MD". A listing drops that as invalid before it opens the file; a lookup
    // reads the file and finds report-x.
    dir_.WriteFile("commands/Report.MD", "---\nname: report-x\n---\nReport");
    dir_.WriteFile("commands/plain.txt", "x");
    dir_.Mkdir("commands/folder.md");
    link(dir_.Join("outside/secret.md"), "commands/outlink.md");
    // Followed because it stays inside the folder. The command takes its name from the link,
    // inlink, and its switch from the front matter of notes.md.md.
    link("notes.md.md", "commands/inlink.md");
    EXPECT_EQ(::mkfifo(dir_.Join("commands/pipe.md").c_str(), 0600), 0);
  }

  // The target is stored as given, so a relative one is resolved from the folder that holds the
  // link.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), dir_.Join(rel).c_str()), 0) << rel;
  }

  // The roots stand in scanning order, so deploy in the user folder hides the project's deploy and
  // the command of that name.
  DiscoveryOptions All() const {
    return {.UserSkillsDir = user_,
            .ProjectSkillsDir = project_,
            .ExtraDirs = {builtin_},
            .CommandsDirs = {{commands_, "agent"}}};
  }

  testutil::TempDir dir_;
  std::string user_, project_, builtin_, commands_;
};

std::vector<std::string> Lines(const std::vector<SkillSummary>& list, std::string_view root_prefix) {
  std::vector<std::string> out;
  for (const SkillSummary& s : list) {
    std::string path = s.file_path;
    // The extra 1 removes the slash after the prefix, which leaves a path that does not depend on
    // the temporary folder.
    if (path.starts_with(root_prefix)) path = path.substr(root_prefix.size() + 1);
    // "off" means that automatic invocation is disabled. An empty description leaves a trailing
    // blank, which the expected lines contain.
    out.push_back(s.name + " " + s.source + " " + path + " " + (s.disable_auto_invocation ? "off" : "on") + " " +
                  s.description);
  }
  return out;
}

TEST_F(SkillFolders, DiscoveryOrderShadowingAndHostileEntries) {
  // Within a root the order is that of the folder names in bytes, not of the skill names: "My
  // Skill" comes before "a" because capitals sort first, and the skill b stands where its folder a
  // does.
  EXPECT_THAT(Lines(DiscoverSummaries(All()), dir_.Path()),
              ElementsAre("my-skill user data/skills/My Skill/SKILL.md on ", "b user data/skills/a/SKILL.md on ",
                          "deploy user data/skills/deploy/SKILL.md on user deploy",
                          "huge user data/skills/huge/SKILL.md on ", "inner-link user data/skills/inner-link/SKILL.md on ",
                          "num user data/skills/num/SKILL.md on ",
                          "proj-only project work/.agents/skills/proj-only/SKILL.md on ",
                          "builtin-one agent data/builtin-skills/builtin-one/SKILL.md on seeded",
                          "inlink agent commands/inlink.md off ", "notes agent commands/notes.md.md off "));
}

// On kernels without openat2 no link is followed at all, inside the folder or out.
TEST_F(SkillFolders, WithoutOpenat2NoLinkIsFollowed) {
  // The switch stays on until it is set back, so the results are collected first and checked
  // afterwards. A failed ASSERT in between would return early and leave it on for later tests.
  base::ForceNoOpenat2ForTest(true);
  auto list = DiscoverSummaries(All());
  auto leak = GetSkill("leak", All());
  auto deploy = GetSkill("deploy", All());
  base::ForceNoOpenat2ForTest(false);
  EXPECT_THAT(Lines(list, dir_.Path()),
              ElementsAre("my-skill user data/skills/My Skill/SKILL.md on ", "b user data/skills/a/SKILL.md on ",
                          "deploy user data/skills/deploy/SKILL.md on user deploy",
                          "huge user data/skills/huge/SKILL.md on ", "num user data/skills/num/SKILL.md on ",
                          "proj-only project work/.agents/skills/proj-only/SKILL.md on ",
                          "builtin-one agent data/builtin-skills/builtin-one/SKILL.md on seeded",
                          "notes agent commands/notes.md.md off "));
  EXPECT_FALSE(leak);
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->content, "User body");
}

TEST_F(SkillFolders, LookupReadsWholeFilesAndFindsFinalNames) {
  const DiscoveryOptions o = All();
  const struct {
    std::string name;
    std::string want;  // content, source and file path below the temp folder; "" when not found
  } cases[] = {
      {"deploy", "User body|user|data/skills/deploy/SKILL.md"},
      {"b", "|user|data/skills/a/SKILL.md"},
      {"a", ""},
      {"big-name", "big body|user|data/skills/huge/SKILL.md"},
      {"huge", ""},
      {"leak", ""},
      {"linked", ""},
      {"fifo", ""},
      {"abs-leak", ""},
      {"inner-link", "Shared text|user|data/skills/inner-link/SKILL.md"},
      {"report-x", "Report|agent|commands/Report.MD"},
      {"notes", "Notes|agent|commands/notes.md.md"},
      {"outlink", ""},
      {"pipe", ""},
      {"../outside/secret", ""},
      {std::string("deploy\0x", 8), ""},
      {"", ""},
  };
  // The final name counts: "a" is not found because that skill calls itself b, and "huge" is not
  // found because the whole file reveals big-name. The name with a NUL is built with its length of
  // 8, so that it is not cut to "deploy" and matched.
  for (const auto& c : cases) {
    auto s = GetSkill(c.name, o);
    std::string got;
    if (s) got = s->content + "|" + s->source + "|" + s->file_path.substr(dir_.Path().size() + 1);
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto builtin = GetSkill("builtin-one", o);
  ASSERT_TRUE(builtin);
  // No executable is given in the file, so it takes the name of the package.
  EXPECT_EQ(*base::ToJSON(builtin->python_runtime), R"({"tools":[{"package":"ruff","executable":"ruff"}],"scripts":[]})");
  // A file past the lookup's cap is skipped.
  dir_.WriteFile("data/skills/deploy/SKILL.md", "---\nname: deploy\n---\n" + std::string(kMaxSkillFileBytes, 'x'));
  // The 21 bytes of front matter push the file past the cap. The lookup does not fail on it but
  // goes on to the next root, where the project has a deploy of its own.
  auto shadowed = GetSkill("deploy", o);
  ASSERT_TRUE(shadowed);
  EXPECT_EQ(shadowed->source, "project");
}

TEST_F(SkillFolders, Methods) {
  // The blanks and the newline around the path are trimmed by the constructor.
  Handler h("  " + dir_.Join("data") + "\n");
  auto call = [&](bool get, std::string params) {
    protocol::Request req{.ID = "1", .Method = get ? "skills.get" : "skills.discover", .Params = base::RawJSON(params)};
    protocol::Response r = get ? h.HandleGet(base::Background(), req) : h.HandleDiscover(base::Background(), req);
    return *base::ToJSON(r);
  };
  // No parameters: the data directory's skills folder is the user folder.
  EXPECT_THAT(call(false, ""), HasSubstr(R"("name":"deploy","description":"user deploy")"));
  // The six are my-skill, b, deploy, huge, inner-link and num.
  EXPECT_THAT(call(false, ""), HasSubstr(R"("total":6})"));
  const std::string empty_list = R"({"id":"1","result":{"skills":[],"total":0}})";
  // An empty user_dir means no user folder, unlike an absent one, which gives the default.
  EXPECT_EQ(call(false, R"({"user_dir":""})"), empty_list);
  EXPECT_EQ(call(false, R"({"user_dir":"/nonexistent/x","extra_dirs":[1,null]})"), empty_list);
  EXPECT_EQ(call(false, R"({"user_dir":"\u0000"})"), empty_list);
  // The 15 bytes start with a NUL. If the path were cut there, user_ itself would be left and its
  // skills would be listed.
  EXPECT_EQ(call(false, R"({"user_dir":)" + base::QuoteJSON(user_ + std::string("\0/../../outside", 15)) + "}"), empty_list);
  // A source other than exactly "user" or "agent" becomes "project", and entries without a dir or
  // of another type are dropped. The folder is given twice, but its three names are listed once.
  const std::string commands = base::Sprintf(R"({"user_dir":"","commands_dirs":[{"dir":%q,"source":"builtin"},{"dir":%q,"source":"USER"},{"source":"user"},7]})",
                                             commands_, commands_);
  EXPECT_EQ(call(false, commands),
            base::Sprintf(R"({"id":"1","result":{"skills":[{"name":"deploy","description":"command deploy","file_path":"%s/deploy.md","source":"project","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}},)"
                          R"({"name":"inlink","description":"","file_path":"%s/inlink.md","source":"project","disable_auto_invocation":true,"python_runtime":{"tools":[],"scripts":[]}},)"
                          R"({"name":"notes","description":"","file_path":"%s/notes.md.md","source":"project","disable_auto_invocation":true,"python_runtime":{"tools":[],"scripts":[]}}],"total":3}})",
                          commands_, commands_, commands_));
  for (const std::string& bad : {std::string(""), std::string("{}"), std::string(R"({"name":7})"), std::string("[1]"),
                                 std::string("nonsense"), std::string("null")}) {
    EXPECT_EQ(call(true, bad), R"({"id":"1","error":{"code":-2,"message":"missing params.name"}})") << bad;
  }
  EXPECT_EQ(call(true, R"({"name":"a"})"), R"({"id":"1","error":{"code":-2,"message":"skill not found: a"}})");
  // The source follows the role in the request, not the place: the project folder passed as
  // user_dir yields "user".
  EXPECT_EQ(call(true, base::Sprintf(R"({"name":"deploy","user_dir":%q})", project_)),
            base::Sprintf(R"({"id":"1","result":{"name":"deploy","description":"project deploy","file_path":"%s/deploy/SKILL.md","content":"","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}}})",
                          project_));
  // Results go out as every method result does, with HTML characters escaped.
  dir_.WriteFile("data/skills/html/SKILL.md", "---\ndescription: <b>&</b>\n---\n");
  EXPECT_THAT(call(true, R"({"name":"html"})"), HasSubstr(R"("description":"\u003cb\u003e\u0026\u003c/b\u003e")"));
}

TEST(SkillPaths, DefaultFolderAndExtensions) {
  const char* home = std::getenv("HOME");
  // A copy is kept because the pointer from getenv may not survive the setenv below.
  const std::string saved = home ? home : "";
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(defaultUserSkillsDir(), "/h/.wembra/skills");
  ::unsetenv("HOME");
  EXPECT_EQ(defaultUserSkillsDir(), "/tmp/.wembra/skills");
  if (home) ::setenv("HOME", saved.c_str(), 1);
  for (const char* md : {"a.md", "A.MD", "x.y.Md", ".md"}) EXPECT_TRUE(hasMarkdownExtension(md)) << md;
  // In "a.md/" the last dot or slash is the slash, so there is no extension.
  for (const char* other : {"md", "a.mdx", "a.md/", "a.txt", "a"}) EXPECT_FALSE(hasMarkdownExtension(other)) << other;
  EXPECT_FALSE(readSortedEntries(""));
}

// The user's skills folder in the held data folder is read beneath it: a folder put in the
// held one's place shows none of its skills.
TEST(SkillPaths, TheUserFolderInTheHeldDataFolderIsReadBeneathIt) {
  testutil::TempDir dir;
  const std::string data = dir.Join("data");
  ASSERT_TRUE(testutil::HoldPrivateDataFolder(data));
  dir.WriteFile("data/skills/held/SKILL.md", "---\nname: held\n---\n");
  // From here the path data names another folder, while the held one lives on elsewhere. The
  // planted skill is written by path and so lands in the newcomer.
  ASSERT_TRUE(testutil::SwapHeldFolder(data, dir.Join("moved")));
  dir.WriteFile("data/skills/planted/SKILL.md", "---\nname: planted\n---\n");
  std::vector<std::string> names;
  for (const SkillSummary& s : DiscoverSummaries({.UserSkillsDir = base::Join(data, "skills")})) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("held"));
}

}  // namespace
}  // namespace molvek::skills
