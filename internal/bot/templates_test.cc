/*
 * Exercises the path from a template folder on disk to a listed summary or a created bot: finding
 * and parsing the manifest, checking the template id, copying bundled skills and reusing an
 * existing bot. Most tests build a fresh Fixture, whose temporary folder holds valid templates
 * beside ones that must be skipped or refused, and call ListTemplates, CreateFromTemplate or
 * readInstalledTemplate on it. Expected values are exact JSON and exact error texts, so a change
 * of wording or of key order in the code under test shows up here. Two pieces of state outlive a
 * single object: the replacement-skills hook, which the fixture sets and clears, and the held data
 * folder, which the reading test sets halfway through.
 */
#include "internal/bot/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/errors.h"
#include "internal/bot/process_test_util.h"
#include "internal/bot/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

using base::testenv::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::Shell;

// The padding and repeats are deliberate input. The creation test expects " Daily " to become
// "Daily", the seed to lose its outer spaces, and the tools read, write, read to shrink to read,
// write. The listing test expects the icon " W " to come back as "W". The id differs from the
// folder name writer, so the tests can tell which of the two a result carries.
constexpr std::string_view kWriter = R"({
  "schema_version": 3, "id": "writer-tpl", "version": "2.0.0", "agent_key": "writer", "source": "builtin",
  "icon": " W ",
  "appearance": {"shape": "dogear", "palette": "mint", "default_name": "Writer"},
  "delegation": {"description": "Writes things", "discoverable": false},
  "dependencies": [{"kind": "plugin", "id": "calendar"}, {"kind": "skill", "id": "style"},
                   {"kind": "connector", "id": "gmail", "required": false, "reason": "mail"}],
  "tool_policy": {"only_tools": ["read", "write", "read"]},
  "memory_seed": "  Seed text  ",
  "greeting": "Hello!",
  "suggested_routines": [{"id": "daily", "title": " Daily ", "prompt": "Sum up", "schedule": "0 9 * * *"}]
})";

// Member order matters: store is built from dir.Path(), so dir must be declared first, and the
// environment variable is already set when the store is constructed. Destruction runs the other
// way, so the store goes before the folder that it works in.
struct Fixture {
  testutil::TempDir dir;
  ScopedEnv master{"MOLVEK_VAULT_MASTER_KEY", "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"};
  std::shared_ptr<LocalDirStore> store = NewLocalDirStore(dir.Path() + "/agents");
  base::Context ctx = base::Background();

  Fixture() {
    dir.WriteFile("agents/writer/molvek-agent.json", kWriter);
    // The front matter between the --- lines and the spaces around the body must not reach the
    // bot; the creation test expects a system prompt of exactly "You write.".
    dir.WriteFile("agents/writer/AGENTS.md", "---\nname: x\n---\n\n  You write.\n");
    dir.WriteFile("agents/writer/skills/style/SKILL.md", "style");
    dir.WriteFile("agents/writer/skills/style/ref/a.txt", "aaa");
    dir.WriteFile("agents/writer/.agents/skills/extra/SKILL.md", "extra");
    dir.WriteFile("outside/secret.txt", "secret");
    // Three links lead out of the template: a file and a folder inside a skill, and a whole skills
    // root under .claude. Creation still succeeds with them present, but none of them may turn up
    // in the new bot's folder.
    Link(dir.Join("outside/secret.txt"), "agents/writer/skills/style/leak.txt");
    Link(dir.Join("outside"), "agents/writer/skills/style/outdir");
    Link(dir.Join("outside"), "agents/writer/.claude/skills");
    // This template uses the other accepted manifest name and leaves out most fields. Its icon is
    // a number, which drops the icon from the summary and does not reject the manifest.
    dir.WriteFile("agents/researcher/wembra-agent.json",
                  R"({"id":"res","version":"1","name":"Researcher","description":" Finds things ","icon":7})");
    dir.WriteFile("agents/hidden/molvek-agent.json", R"({"name":"Hidden","hidden":true})");
    // Here hidden is a string, not a boolean. The manifest is refused as invalid, so a mistyped
    // flag neither hides the template quietly nor lets it be listed.
    dir.WriteFile("agents/badhidden/molvek-agent.json", R"({"name":"Bad","hidden":"yes"})");
    dir.WriteFile("agents/replaced/molvek-agent.json", R"({"name":"Old","agent_key":"legacy-x"})");
    dir.WriteFile("agents/empty/molvek-agent.json", "{}");
    dir.WriteFile("agents/primary/molvek-agent.json", R"({"name":"P","role_kind":"primary"})");
    dir.WriteFile("agents/v3def/molvek-agent.json",
                  R"({"name":"Defined","role_kind":"specialist","schema_version":3})");
    dir.WriteFile("agents/bothlink/wembra-agent.json", R"({"name":"Both"})");
    // The folder has a valid wembra-agent.json as well as a molvek-agent.json that is a link. The
    // reading test expects an error about the linked file, so a bad first choice does not fall
    // back to the second name.
    Link(dir.Join("agents/writer/molvek-agent.json"), "agents/bothlink/molvek-agent.json");
    Link(dir.Join("agents/writer"), "agents/linked");
    // The hook answers only for a path ending in /builtin-skills, and maps the agent key legacy-x
    // to one skill file. That is the key the replaced template carries, which is why the listing
    // leaves that template out.
    SetLegacyReplacementSkills([](std::string_view builtin) {
      std::map<std::string, std::vector<std::string>> m;
      if (builtin.ends_with("/builtin-skills")) m["legacy-x"] = {std::string(builtin) + "/x/SKILL.md"};
      return m;
    });
  }
  // The hook is set through a free function and would stay in force after this object is gone, so
  // it is cleared here to keep later tests from seeing legacy-x as replaced.
  ~Fixture() { SetLegacyReplacementSkills(nullptr); }
  // ASSERT macros need a function that returns void and cannot stand in a constructor, hence this
  // helper. A failed assertion leaves Link only; the constructor that called it carries on with
  // the test already marked as failed.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(dir.Join(rel))));
    ASSERT_EQ(::symlink(target.c_str(), dir.Join(rel).c_str()), 0) << rel;
  }
};

// A store template is official by the slug the store installed it by, never by the author it
// names of itself nor by the scope its own template block declares.
TEST(Templates, AStoreTemplateIsOfficialByItsSlugNeverByItsAuthor) {
  testutil::TempDir dir;
  ScopedEnv master{"MOLVEK_VAULT_MASTER_KEY", "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"};
  // The four manifests differ in slug and declared scope. An acme slug stays community whether the
  // manifest names an author or declares itself official. A builtin slug gives official when
  // nothing is declared, yet a declared community scope still holds. A declaration can therefore
  // lower the scope but not raise it.
  dir.WriteFile("agents/claims/molvek-agent.json",
                R"({"schema_version":3,"id":"c","version":"1","name":"C","source":"store","author":" Mol vek ","store_slug":"acme.c"})");
  dir.WriteFile("agents/declares/molvek-agent.json",
                R"({"schema_version":3,"id":"d","version":"1","name":"D","source":"store","store_slug":"acme.d",)"
                R"("template":{"scope":"official"}})");
  dir.WriteFile("agents/narrows/molvek-agent.json",
                R"({"schema_version":3,"id":"n","version":"1","name":"N","source":"store","store_slug":"builtin.n",)"
                R"("template":{"scope":"community"}})");
  dir.WriteFile("agents/shipped/molvek-agent.json",
                R"({"schema_version":3,"id":"s","version":"1","name":"S","source":"store","store_slug":"builtin.s"})");
  auto store = NewLocalDirStore(dir.Path() + "/agents");
  auto list = ListTemplates(base::Background(), store.get(), "en");
  ASSERT_TRUE(list) << list.error().Message();
  std::map<std::string, std::string> scopes;
  // The map is keyed by the folder name, which is what ID holds, and not by the manifest's own id
  // such as "c". Keeping the whole JSON lets each check look for the scope exactly as it is
  // serialized.
  for (const auto& t : *list) scopes[t.ID] = *base::ToJSON(t);
  EXPECT_THAT(scopes["claims"], HasSubstr(R"("scope":"community")"));
  EXPECT_THAT(scopes["declares"], HasSubstr(R"("scope":"community")"));
  EXPECT_THAT(scopes["narrows"], HasSubstr(R"("scope":"community")"));
  EXPECT_THAT(scopes["shipped"], HasSubstr(R"("scope":"official")"));
}

TEST(Templates, ListOrderSummariesAndSkips) {
  Fixture f;
  // A bot made directly by the store lives in the same store as the templates. It must not appear
  // in the list below.
  ASSERT_TRUE(f.store->Create(f.ctx, {.ID = "made", .Name = "Made by the store"}));
  auto list = ListTemplates(f.ctx, f.store.get(), "en");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.ID);
  // The order follows the display names Defined, Researcher, Writer; by folder name, researcher
  // would come before v3def. The hidden, malformed, replaced, primary and linked folders are
  // passed over without failing the whole listing.
  EXPECT_THAT(ids, ElementsAre("v3def", "researcher", "writer"));
  EXPECT_EQ(*base::ToJSON((*list)[2]),
            R"({"id":"writer","spec_template_id":"writer-tpl","name":"Writer","description":"Writes things",)"
            R"("icon":"W","shape":"dogear","palette":"mint","scope":"official","workspace_policy":"default",)"
            R"("version":"2.0.0","card":{}})");
  EXPECT_EQ(*base::ToJSON((*list)[1]),
            R"({"id":"researcher","spec_template_id":"res","name":"Researcher","description":"Finds things",)"
            R"("scope":"personal","workspace_policy":"default","version":"1","card":{}})");

  // No template folders anywhere: an empty list.
  testutil::TempDir empty;
  auto none = NewLocalDirStore(empty.Path() + "/agents");
  // The result must serialize as an empty array and not as null, even though the agents folder of
  // this store was never filled.
  EXPECT_EQ(*base::ToJSON(*ListTemplates(f.ctx, none.get(), "en")), "[]");
}

TEST(Templates, ReadingTable) {
  Fixture f;
  // readInstalledTemplate takes the replacement map as an argument, so this test passes its own
  // and does not depend on the hook that the fixture installs. The key is what has to match the
  // manifest's agent_key.
  std::map<std::string, std::vector<std::string>> repl{{"legacy-x", {"x"}}};
  struct Row {
    std::string folder, err;
  };
  const Row rows[] = {
      {"hidden", "invalid bot input: template is hidden"},
      {"badhidden", "invalid bot input: invalid template manifest: hidden must be a boolean"},
      {"replaced", "invalid bot input: template replaced by an installed skill-pack"},
      {"empty", "invalid bot input: invalid template manifest molvek-agent.json"},
      {"primary", "invalid bot input: not a template"},
      {"bothlink", "invalid bot input: invalid template manifest molvek-agent.json"},
      {"outside", "bot not found: template \"outside\""},
  };
  for (const auto& r : rows) {
    auto t = readInstalledTemplate(f.dir.Join("agents/" + r.folder), repl);
    ASSERT_FALSE(t) << r.folder;
    EXPECT_EQ(t.error().Message(), r.err);
  }
  // In the held data folder the same, read beneath it; another user's manifest is not read.
  f.dir.WriteFile("agents/theirs/molvek-agent.json", R"({"name":"Theirs"})");
  std::vector<Row> held(std::begin(rows), std::end(rows));
  // Only root can give a file to another user, so the row for a foreign owner is added only when
  // the test runs as root. Other runs check the remaining rows and skip this one.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(f.dir.Join("agents/theirs/molvek-agent.json").c_str(), 65534, 65534), 0);
    held.push_back({"theirs", "invalid bot input: unreadable template manifest molvek-agent.json"});
  }
  auto claimed = base::MakePrivateDir(f.dir.Path());
  ASSERT_TRUE(claimed) << claimed.error().Message();
  // From here on the folder is registered as the held data folder, and the handle moves into that
  // registration. The same rows are then read again, so both ways of reading must give the same
  // error texts. The change of owner has to come before this loop, since the added row depends on
  // it.
  base::HoldDataFolder(f.dir.Path(), std::move(claimed->dir));
  for (const auto& r : held) {
    auto t = readInstalledTemplate(f.dir.Join("agents/" + r.folder), repl);
    ASSERT_FALSE(t) << r.folder;
    EXPECT_EQ(t.error().Message(), r.err) << r.folder;
  }
  auto v3 = readInstalledTemplate(f.dir.Join("agents/v3def"), repl);
  ASSERT_TRUE(v3) << v3.error().Message();
  // The manifest says schema_version 3, yet the parsed spec is expected to hold 2, so the stored
  // number is not simply a copy of the written one. Version 5 below is refused, with the number in
  // the message.
  EXPECT_EQ(v3->spec.SchemaVersion, 2);
  f.dir.WriteFile("agents/v5/molvek-agent.json", R"({"schema_version":5})");
  EXPECT_EQ(readInstalledTemplate(f.dir.Join("agents/v5"), repl).error().Message(),
            "invalid bot input: invalid template manifest: schema_version: unsupported template schema version 5");
}

TEST(Templates, HostileTemplateIDs) {
  Fixture f;
  // The explicit length 3 keeps the null byte and the b after it. Built from the literal alone,
  // the string would end at the null and become the harmless id "a".
  const std::string nul("a\0b", 3);
  for (const std::string& bad :
       std::vector<std::string>{"", "  ", "../agents", "a/b", "a\\b", ".hidden", "x..y", nul}) {
    auto r = CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = bad}, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidInput())) << bad;
    EXPECT_THAT(r.error().Message(), HasSubstr("is not a single safe path segment"));
  }
  // The limit is 128 characters, inclusive. The same 128-character id then goes through creation
  // and fails as not found, which shows that it passed the id check and got as far as the lookup.
  EXPECT_FALSE(validateTemplateID(std::string(129, 'a')));
  EXPECT_TRUE(validateTemplateID(std::string(128, 'a')));
  auto missing = CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = std::string(128, 'a')}, {});
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
  // The link points at the perfectly good writer template, so only its being a link can cause the
  // refusal. The next case pads its id with spaces, and the message quotes the trimmed form
  // "file".
  EXPECT_EQ(CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = "linked"}, {}).error().Message(),
            "invalid bot input: template \"linked\" is a symlink");
  f.dir.WriteFile("agents/file", "x");
  EXPECT_EQ(CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = " file "}, {}).error().Message(),
            "invalid bot input: template \"file\" is not a directory");
  // An entry document that is a link or a folder is the template's fault, said without a path.
  f.dir.WriteFile("agents/entrylink/molvek-agent.json", R"({"name":"EL"})");
  f.dir.WriteFile("outside.md", "secret prompt");
  f.Link(f.dir.Join("outside.md"), "agents/entrylink/AGENTS.md");
  f.dir.WriteFile("agents/entrydir/molvek-agent.json", R"({"name":"ED"})");
  ASSERT_TRUE(base::MkdirAll(f.dir.Join("agents/entrydir/AGENTS.md")));
  for (const std::string id : {"entrylink", "entrydir"}) {
    auto r = CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = id}, {});
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidInput())) << r.error().Message();
    EXPECT_EQ(r.error().Message(),
              "invalid bot input: template \"" + id + "\": AGENTS.md is not a readable regular file");
  }
}

TEST(Templates, CreateReuseSeedSkillsAndWarnings) {
  Fixture f;
  // The callback reports every plugin as missing, which yields the calendar warning. The gmail
  // connector is marked as not required and still gets a warning, worded without "required".
  // Warnings do not stop the bot from being made.
  TemplateCreateOptions opts{.PluginInstalled = [](std::string_view) { return false; }};
  auto made =
      CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = " writer ", .HandoffContext = "Context here"}, opts);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_FALSE(made->Opened);
  EXPECT_THAT(made->Warnings,
              ElementsAre("required plugin calendar is not installed", "connector gmail is not installed"));
  const Bot& b = made->Bot;
  EXPECT_EQ(b.Name, "Writer");
  EXPECT_FALSE(b.NamedByUser);
  EXPECT_FALSE(b.Discoverable);
  EXPECT_EQ(b.SystemPrompt, "You write.");
  EXPECT_EQ(b.Avatar, (BotAvatar{"dogear", "mint"}));
  EXPECT_THAT(b.Capabilities.Plugins, ElementsAre("calendar"));
  EXPECT_THAT(b.Capabilities.Skills, ElementsAre("style"));
  EXPECT_THAT(b.Capabilities.OnlyTools, ElementsAre("read", "write"));
  ASSERT_TRUE(b.SourceTemplate);
  EXPECT_EQ(b.SourceTemplate->ID, "writer-tpl");
  EXPECT_EQ(b.SourceTemplate->Scope, "official");
  ASSERT_EQ(b.SuggestedRoutines.size(), 1u);
  EXPECT_EQ(b.SuggestedRoutines[0].Title, "Daily");
  EXPECT_EQ(b.Greeting, "Hello!");
  // The seed comes first, trimmed and followed by a blank line, ahead of the standard memory
  // heading. The handoff text from the request must be somewhere in the same document.
  std::string memory = f.store->ReadMemory(f.ctx, b.ID)->Content;
  EXPECT_TRUE(memory.starts_with("Seed text\n\n# Bot Memory\n")) << memory;
  EXPECT_THAT(memory, HasSubstr("Context here"));

  std::string bot_dir = "agents/" + b.ID;
  EXPECT_EQ(f.dir.ReadFile(bot_dir + "/skills/style/SKILL.md"), "style");
  EXPECT_EQ(f.dir.ReadFile(bot_dir + "/skills/style/ref/a.txt"), "aaa");
  EXPECT_EQ(f.dir.ReadFile(bot_dir + "/.agents/skills/extra/SKILL.md"), "extra");
  EXPECT_FALSE(*base::Exists(f.dir.Join(bot_dir + "/skills/style/leak.txt")));
  EXPECT_FALSE(*base::Exists(f.dir.Join(bot_dir + "/skills/style/outdir")));
  EXPECT_FALSE(*base::Exists(f.dir.Join(bot_dir + "/.claude")));

  // Reuse: the same bot back, nothing written.
  std::size_t bots = f.store->List(f.ctx)->size();
  // Without CreateNew, a second request for the same template opens the existing bot. It returns
  // no warnings even though the callback still reports the plugin as missing, and the number of
  // stored bots stays the same.
  auto again = CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = "writer"}, opts);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Opened);
  EXPECT_TRUE(again->Warnings.empty());
  EXPECT_EQ(again->Bot.ID, b.ID);
  EXPECT_EQ(f.store->List(f.ctx)->size(), bots);
  // CreateNew forces a second bot, and the given name marks it as named by the user. The options
  // are empty here, so no plugin callback is set and no warnings are expected.
  auto second =
      CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = "writer", .Name = "Mine", .CreateNew = true}, {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Bot.NamedByUser);
  EXPECT_TRUE(second->Warnings.empty());
  auto list = *ListTemplates(f.ctx, f.store.get(), "en");
  // Writer sorts last, so back() is its summary. With two bots from one template, the summary must
  // point to the older; templateBotOlder decides which that is, so the test does not rest on the
  // order of creation.
  EXPECT_EQ(list.back().ExistingBotID, templateBotOlder(b, second->Bot) ? b.ID : second->Bot.ID);
}

TEST(Templates, SkillFileLimitRemovesTheBot) {
  Fixture f;
  auto make = [&](const std::string& name, std::size_t files) {
    f.dir.WriteFile("agents/" + name + "/molvek-agent.json", R"({"name":"N )" + name + R"("})");
    for (std::size_t i = 0; i < files; ++i) {
      f.dir.WriteFile("agents/" + name + "/skills/s/f" + std::to_string(i), "x");
    }
  };
  // The cap is inclusive: with the limit of 2000 named in the message, 2000 files are accepted and
  // 2001 are refused.
  make("fits", bundledSkillFileCap);
  make("over", bundledSkillFileCap + 1);
  f.dir.WriteFile("agents/big/molvek-agent.json", R"({"name":"Big"})");
  ASSERT_TRUE(base::MkdirAll(f.dir.Join("agents/big/skills")));
  // truncate gives the file a length of 33554433 bytes, one past the limit, without writing that
  // much data. The size check sees the full length while the test stays quick.
  ASSERT_EQ(::truncate(f.dir.WriteFile("agents/big/skills/blob", "").c_str(), bundledSkillByteCap + 1), 0);
  auto ok = CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = "fits"}, {});
  ASSERT_TRUE(ok) << ok.error().Message();
  // Counted after the "fits" bot exists, so any later difference comes from a failed creation that
  // left a bot behind.
  std::size_t before = f.store->List(f.ctx)->size();
  auto over = CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = "over"}, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "invalid bot input: bundled skills exceed the 2000 file or 33554432 byte limit");
  EXPECT_EQ(f.store->List(f.ctx)->size(), before);

  // A single file one byte over the total fails too.
  EXPECT_FALSE(CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = "big"}, {}));
  EXPECT_EQ(f.store->List(f.ctx)->size(), before);
}

// A link swapped in for a skill folder or file while creations walk the tree never copies the
// outside file into a bot.
TEST(Templates, LinksSwappedInDuringTheWalk) {
  Fixture f;
  f.dir.WriteFile("agents/race/molvek-agent.json", R"({"name":"Race"})");
  // This file has the same name as the one in ref, so a walk that followed the swapped folder link
  // would find a.txt and copy the wrong text without any error.
  f.dir.WriteFile("outside/a.txt", "secret");
  // Each name flips between a real entry and a link to the outside in one atomic exchange, so
  // it always exists and is a link whenever the walk loses the race.
  const std::string skills = f.dir.Join("agents/race/skills/s");
  f.dir.WriteFile("agents/race/skills/s/ref/a.txt", "inside");
  f.dir.WriteFile("agents/race/skills/s/f.txt", "inside");
  ASSERT_EQ(::symlink(f.dir.Join("outside").c_str(), (skills + "/ref.x").c_str()), 0);
  ASSERT_EQ(::symlink(f.dir.Join("outside/a.txt").c_str(), (skills + "/f.x").c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) {
      (void)::renameat2(AT_FDCWD, (skills + "/ref").c_str(), AT_FDCWD, (skills + "/ref.x").c_str(), RENAME_EXCHANGE);
      (void)::renameat2(AT_FDCWD, (skills + "/f.txt").c_str(), AT_FDCWD, (skills + "/f.x").c_str(), RENAME_EXCHANGE);
    }
  });
  // No ASSERT may stand between the thread's start and its join: an early return would destroy a
  // thread that is still joinable, which ends the whole process. Single failures are allowed in
  // the loop, because a creation that meets a link may be refused.
  int made = 0;
  for (int i = 0; i < 60; ++i) {
    auto r = CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = "race", .CreateNew = true}, {});
    if (r) ++made;
  }
  // The flipper must have finished before the names are put back, or it could swap them again. It
  // may stop after an odd number of exchanges, so each name is tested and exchanged only if it is
  // a link at that moment.
  stop = true;
  flipper.join();
  // A slow walk can lose every race; with the real entries back in place, creation works.
  for (const std::string name : {"/ref", "/f.txt"}) {
    struct stat st{};
    if (::lstat((skills + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      const std::string other = name == "/ref" ? "/ref.x" : "/f.x";
      ASSERT_EQ(::renameat2(AT_FDCWD, (skills + name).c_str(), AT_FDCWD, (skills + other).c_str(), RENAME_EXCHANGE), 0);
    }
  }
  if (CreateFromTemplate(f.ctx, f.store.get(), {.TemplateID = "race", .CreateNew = true}, {})) ++made;
  // A recursive grep does not follow the links it meets, so the fixture's own links to the outside
  // do not count. The race template is filtered out, which leaves the created bots and the other
  // templates to be searched.
  EXPECT_EQ(Shell("grep -rl secret " + f.dir.Join("agents") + " | grep -v /race/ | wc -l"), "0\n");
  EXPECT_GT(made, 0);
}

TEST(Templates, CopyRegularFileRefusesLinksAndPipes) {
  testutil::TempDir dir;
  std::string src = dir.WriteFile("a", "hello");
  // The copy reports the number of bytes written, 5 for "hello", and creates the missing folder
  // out by itself.
  EXPECT_EQ(*copyRegularFile(src, dir.Join("out/b")), 5);
  EXPECT_EQ(dir.ReadFile("out/b"), "hello");
  ASSERT_EQ(::symlink(src.c_str(), dir.Join("link").c_str()), 0);
  EXPECT_FALSE(copyRegularFile(dir.Join("link"), dir.Join("c")));
  // Opening a pipe for reading normally blocks until a writer comes, and there is none here. The
  // copy has to refuse the pipe without waiting, or this test would hang.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0644), 0);
  EXPECT_FALSE(copyRegularFile(dir.Join("fifo"), dir.Join("d")));
  // The path is resolved as text before it is compared: /a/b/c/../d becomes /a/b/d, which is d
  // relative to /a/b. /a/x shares only the parent folder and is refused.
  EXPECT_EQ(relativeInside("/a/b", "/a/b/c/../d").value_or(""), "d");
  EXPECT_EQ(relativeInside("/a/b", "/a/x").error().Message(),
            "invalid bot input: bundled skill path escapes the template directory");
}

}  // namespace
}  // namespace molvek::bot
