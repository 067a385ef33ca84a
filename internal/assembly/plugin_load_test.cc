/*
 * Runs the loaders on real files in temporary folders and compares the results and error messages.
 * The cases cover front matter parsing, the names and order of loaded skills, manifest errors,
 * links that lead out of a folder, and the size limits. Links and FIFOs are made with POSIX calls,
 * so the tests need a file system that has them.
 */
#include "internal/assembly/plugin_load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

// An empty expected name or description means no such key was taken from the text. Bodies are
// compared after trimming, so line breaks around them don't show.
TEST(SkillFrontmatter, Forms) {
  const struct {
    std::string_view text, name, description, body;
  } cases[] = {
      {"---\nname: deploy\ndescription: 'Ship it'\n---\n\nBody", "deploy", "Ship it", "Body"},
      {"---\r\nName: \"deploy\"\r\ndescription: a: b\r\n---\r\nBody\r\n", "deploy", "a: b", "Body"},
      {"---\nname: a\nname: b\ntags: [x]\nnot a pair\n---", "b", "", ""},
      // Never closed: the whole text is the body.
      {"---\nname: x\nBody", "", "", "---\nname: x\nBody"},
      // Not at the very start.
      {"\n---\nname: x\n---\nBody", "", "", "---\nname: x\n---\nBody"},
      // What follows the closing dashes stays at the start of the body.
      {"---\nname: x\n----more\ntext", "x", "", "-more\ntext"},
      // A later line cannot reopen a header or inject another key.
      {"---\nname: x\n---\n---\nname: y\n---\nBody", "x", "", "---\nname: y\n---\nBody"},
  };
  for (const auto& c : cases) {
    skillFrontmatter fm = parseSkillFrontmatter(c.text);
    EXPECT_EQ(fm.Name, c.name) << c.text;
    EXPECT_EQ(fm.Description, c.description) << c.text;
    EXPECT_EQ(fm.Body, c.body) << c.text;
  }
}

TEST(LoadSkills, FoldersFilesAndParents) {
  testutil::TempDir d;
  d.WriteFile("parent/b-skill/SKILL.md", "B");
  d.WriteFile("parent/A-skill/SKILL.md", "---\nname: first\ndescription: \"Upper\"\n---\nA");
  d.WriteFile("parent/a-skill/SKILL.md", "a");
  d.Mkdir("parent/no-skill");
  d.WriteFile("parent/loose.md", "not a skill folder");
  // c-link points at a real skill folder, yet is not expected below: an entry that is not itself a
  // directory is skipped, so a-skill comes out once.
  ASSERT_EQ(::symlink(d.Join("parent/a-skill").c_str(), d.Join("parent/c-link").c_str()), 0);
  d.WriteFile("notes.md", "plain");
  d.WriteFile("x/Skill.MD", "named by folder");
  // One list mixes a parent folder, a blank entry to be skipped, a Markdown file named directly,
  // and a SKILL.md in other letter case.
  auto skills = LoadSkillsFromDirs({d.Join("parent"), "  ", d.Join("notes.md"), d.Join("x/Skill.MD")});
  ASSERT_TRUE(skills) << skills.error().Message();
  std::vector<std::string> got;
  for (const auto& s : *skills) got.push_back(s.Name + "|" + s.Description + "|" + s.Content);
  // Within parent the order is A-skill, a-skill, b-skill, capitals first, and skills from the
  // other paths follow in list order. Without front matter the name comes from the folder or the
  // file stem.
  EXPECT_EQ(got, (std::vector<std::string>{"first|Upper|A", "a-skill||a", "b-skill||B", "notes||plain",
                                           "x||named by folder"}));
  EXPECT_EQ((*skills)[0].Path, d.Join("parent/A-skill/SKILL.md"));

  auto missing = LoadSkillsFromDirs({d.Join("nope")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "stat skill dir " + d.Join("nope") + ": stat " + d.Join("nope") + ": no such file or directory");
  // The stem of .md is empty and the text has no front matter, so no name is left.
  d.WriteFile(".md", "x");
  auto unnamed = LoadSkillDir(d.Join(".md"));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "skill " + d.Join(".md") + " missing name");
}

TEST(LoadSkills, HostileFiles) {
  testutil::TempDir d;
  // A SKILL.md linked to a file elsewhere would carry that file into the model's prompt.
  d.WriteFile("secret", "TOKEN");
  d.Mkdir("linked");
  ASSERT_EQ(::symlink(d.Join("secret").c_str(), d.Join("linked/SKILL.md").c_str()), 0);
  d.Mkdir("fifo");
  ASSERT_EQ(::mkfifo(d.Join("fifo/SKILL.md").c_str(), 0600), 0);
  // One byte over the cap for a single file, so the read itself must fail; the total budget would
  // still have room.
  d.WriteFile("huge/SKILL.md", std::string(kSkillFileMaxBytes + 1, 'x'));
  for (std::string_view dir : {"linked", "fifo", "huge"}) {
    auto s = LoadSkillsFromDirs({d.Join(dir)});
    ASSERT_FALSE(s) << dir;
    EXPECT_TRUE(s.error().Message().starts_with("read skill " + d.Join(std::string(dir) + "/SKILL.md") + ": "))
        << s.error().Message();
    // The error must not quote the content the link points at.
    EXPECT_EQ(s.error().Message().find("TOKEN"), std::string::npos);
  }
}

TEST(LoadPlugins, ManifestAndSkillPaths) {
  testutil::TempDir d;
  // The first two skills have paths outside the folder, but inline content or a prompt means the
  // path is not looked at. The capital in Name and the unknown key extra must be accepted too.
  d.WriteFile("p/plugin.json", R"({"Name":"lint","skills":[{"name":"inline","content":"c","path":"../x.md"},
      {"name":"prompted","prompt":"p","path":"/etc/passwd"},{"name":"file","path":"a/../b.md"}],
      "hooks":[{"command":"true"}],"extra":1})");
  d.WriteFile("p/b.md", "---\nname: ignored\n---\nfile body");
  auto b = LoadPluginsFromDirs({" ", d.Join("p")});
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->size(), 1u);
  const PluginBundle& p = (*b)[0];
  EXPECT_EQ(p.Name, "lint");
  EXPECT_EQ(p.SourceDir, d.Join("p"));
  EXPECT_EQ(p.Skills[0].Content, "c");
  EXPECT_EQ(p.Skills[1].Content, "");
  // Unlike a skill loaded from a skill path, this one keeps the front matter in its content, and
  // the manifest's name wins over the file's.
  EXPECT_EQ(p.Skills[2].Content, "---\nname: ignored\n---\nfile body");
  EXPECT_EQ(p.Skills[2].Name, "file");
  EXPECT_EQ(p.Hooks[0].SourcePath, d.Join("p/plugin.json"));

  // %m in the expected messages stands for this path, which is not known until run time.
  const std::string manifest = d.Join("q/plugin.json");
  const struct {
    std::string_view json, want;
  } cases[] = {
      {R"({"name":"  "})", "plugin manifest %m missing required field: name"},
      {R"({"name":"q","skills":[{"path":"../x.md"}]})", R"(plugin q skill path "../x.md" must be relative inside plugin directory)"},
      {R"({"name":"q","skills":[{"path":"/etc/x.md"}]})", R"(plugin q skill path "/etc/x.md" must be relative inside plugin directory)"},
      {R"({"name":"q","skills":[{"path":"..notes.md"}]})", R"(plugin q skill path "..notes.md" must be relative inside plugin directory)"},
      {R"({"name":"q","hooks":[{"timeout_sec":1.5}]})",
       "parse %m: field hooks.timeout_sec: expected an integer, got 1.5"},
      {R"({"name":"q",)", "parse %m: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    d.WriteFile("q/plugin.json", c.json);
    auto got = LoadPluginDir(d.Join("q"));
    ASSERT_FALSE(got) << c.json;
    std::string want(c.want);
    if (auto at = want.find("%m"); at != std::string::npos) want.replace(at, 2, manifest);
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(LoadPlugins, LinksOutOfTheFolder) {
  testutil::TempDir d, outside;
  outside.WriteFile("secret.md", "TOKEN");
  outside.WriteFile("plugin.json", R"({"name":"planted"})");
  d.WriteFile("p/plugin.json", R"({"name":"p","skills":[{"name":"s","path":"docs/s.md"}]})");
  // The text docs/s.md passes the path check in LoadPluginDir, so it is the read through
  // ConfinedDir that must fail.
  ASSERT_EQ(::symlink(outside.Path().c_str(), d.Join("p/docs").c_str()), 0);
  auto linked_dir = LoadPluginDir(d.Join("p"));
  ASSERT_FALSE(linked_dir);
  EXPECT_TRUE(linked_dir.error().Message().starts_with("plugin p read skill " + d.Join("p/docs/s.md") + ": "))
      << linked_dir.error().Message();
  d.WriteFile("r/plugin.json", R"({"name":"r","skills":[{"name":"s","path":"s.md"}]})");
  // Here the last part of the path is the link, not a folder on the way to it.
  ASSERT_EQ(::symlink(outside.Join("secret.md").c_str(), d.Join("r/s.md").c_str()), 0);
  EXPECT_FALSE(LoadPluginDir(d.Join("r")));
  // A manifest that is a link is refused too.
  d.Mkdir("m");
  ASSERT_EQ(::symlink(outside.Join("plugin.json").c_str(), d.Join("m/plugin.json").c_str()), 0);
  auto manifest = LoadPluginDir(d.Join("m"));
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().Message().starts_with("read " + d.Join("m/plugin.json") + ": "));
  // Many skills of at most the file cap cannot add up past the budget.
  for (int i = 0; i < 16; ++i) d.WriteFile("many/s" + std::to_string(100 + i) + "/SKILL.md", std::string(1 << 20, 'x'));
  // Each skill costs 1048576 + 4096 = 1052672 bytes. Fifteen leave 987136 of 16777216, so the
  // sixteenth is refused. Numbering from 100 keeps the names equally long, which makes s115 the
  // last in order.
  auto many = LoadSkillsFromDirs({d.Join("many")});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "read skill " + d.Join("many/s115/SKILL.md") + ": skills together are larger than " +
                                        std::to_string(kSkillsTotalMaxBytes) + " bytes");
  // Makes 4097 empty files: the first 4096 use up the budget at 4096 bytes each, and one more goes
  // over it.
  for (int i = 0; i <= 4096; ++i) d.WriteFile("empty/s" + std::to_string(10000 + i) + "/SKILL.md", "");
  auto empty = LoadSkillsFromDirs({d.Join("empty")});
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Message(), ::testing::EndsWith(": skills together are larger than 16777216 bytes"));
  // A huge manifest fails before it is read whole.
  d.WriteFile("h/plugin.json", std::string(kPluginManifestMaxBytes + 1, ' '));
  EXPECT_FALSE(LoadPluginDir(d.Join("h")));
}

}  // namespace
}  // namespace molvek::assembly
