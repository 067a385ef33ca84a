/*
 * Checks, on real files under a temporary root, how agent package folders are told apart from the
 * store's own bot folders and how bot state is kept out of them. A table drives the two predicates
 * directly; the other tests go through a LocalDirStore or the installer's entry point and then
 * compare what is left on disk. The agents and bot-state directories sit side by side, so a test
 * can see both that a package folder kept its bytes and that the state landed next door.
 */
#include "internal/bot/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "internal/base/file.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/errors.h"
#include "internal/bot/store.h"
#include "internal/registry/documents.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

using base::testenv::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// The two answers are independent: role_kind beside agent_key is no package yet carries a
// migration marker, so readBotLocked asks isPackageDir before it asks about migration.
TEST(PackageDirs, DetectionTable) {
  struct Row {
    std::string meta;
    std::string file;  // a file to place in the folder ("link:" for a symbolic link)
    bool package, needs_migration;
  };
  // An identity key counts only as a non-blank string: "k" makes a package, blanks and 7 do not.
  // The bot_store creator, a primary role or a source_template key, even null, overrules
  // agent_key. The source value is trimmed but compared with its case, so " store " passes and
  // "Store" fails. A receipt must be a regular file, while MEMORY.md asks for migration even as a
  // link.
  const Row rows[] = {
      {R"({"agent_key":"k"})", "", true, false},
      {R"({"agent_key":"  "})", "", false, false},
      {R"({"agent_key":7})", "", false, false},
      {R"({"created_by":"bot_store","agent_key":"k"})", "", false, false},
      {R"({"role_kind":"primary","agent_key":"k"})", "", false, true},
      {R"({"source_template":null,"agent_key":"k"})", "", false, false},
      {R"({"source":"Store"})", "", false, false},
      {R"({"source":" store "})", "", true, false},
      {R"({"source":"builtin","main_session_id":"s"})", "", true, true},
      {R"({"store_slug":"x","revision":2})", "", true, true},
      {R"({})", ".scenario-package-receipt.json", true, false},
      {R"({})", "link:.wembra-skill-origin.json", false, false},
      {R"({"scenario_key":"s"})", "MEMORY.md", true, true},
      {R"({"scenario_key":"s"})", "link:MEMORY.md", true, true},
  };
  testutil::TempDir dir;
  // The link target exists, so a rejected link is rejected for being a link, not for dangling.
  dir.WriteFile("target", "x");
  int i = 0;
  for (const auto& r : rows) {
    std::string folder = dir.Mkdir("p" + std::to_string(i++));
    if (r.file.starts_with("link:")) {
      ASSERT_EQ(::symlink(dir.Join("target").c_str(), (folder + "/" + r.file.substr(5)).c_str()), 0);
    } else if (!r.file.empty()) {
      ASSERT_TRUE(base::WriteFile(folder + "/" + r.file, "{}"));
    }
    // The metadata is never written to the folder: both predicates take it as an argument and look
    // on disk only for the extra files.
    auto meta = ParseDefinition(r.meta);
    ASSERT_TRUE(meta);
    EXPECT_EQ(isPackageDir(folder, *meta), r.package) << r.meta << " " << r.file;
    EXPECT_EQ(packageNeedsMigration(folder, *meta), r.needs_migration) << r.meta << " " << r.file;
  }
}

// Member order matters: the directory and the environment variable are set up before the store
// that uses them, and are destroyed after it.
struct Fixture {
  testutil::TempDir dir;
  ScopedEnv master{"MOLVEK_VAULT_MASTER_KEY", "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"};
  std::shared_ptr<LocalDirStore> store = NewLocalDirStore(dir.Path() + "/agents");
  base::Context ctx = base::Background();
  std::set<std::string> sessions;
  // Installed on request, so a test can also see how a store without a probe lists packages. The
  // lambda reads the set through this, so ids inserted later count at once.
  void Probe() {
    store->SetSessionHistoryProbe([this](std::string_view id) { return sessions.contains(std::string(id)); });
  }
  // Keeps the order of List, so ElementsAre checks the sorting as well.
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    auto list = store->List(ctx);
    for (const auto& b : *list) out.push_back(b.ID);
    return out;
  }
};

TEST(PackageBots, ListedOnceUsedAndStateKeptOutsideTheFolder) {
  Fixture f;
  // Holds no runtime key, so reading it migrates nothing and the file must stay the same byte for
  // byte.
  const std::string manifest = "{\"agent_key\":\"research\",\"name\":\"Researcher\",\"schema_version\":2}\n";
  f.dir.WriteFile("agents/research/molvek-agent.json", manifest);
  f.dir.WriteFile("agents/research/AGENTS.md", "You research.");
  ASSERT_TRUE(f.store->Create(f.ctx, {.ID = "plain", .Name = "Plain"}));

  EXPECT_THAT(f.Listed(), ::testing::ElementsAre("plain"));  // no probe: never listed
  f.Probe();
  EXPECT_THAT(f.Listed(), ::testing::ElementsAre("plain"));  // no session yet

  // Get answers for a package without any session; only listing asks for one.
  auto b = f.store->Get(f.ctx, "research");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Name, "Researcher");
  EXPECT_EQ(b->SystemPrompt, "You research.");
  auto u = f.store->Update(f.ctx, "research", {.Name = "Mine", .MainSessionID = "s-1"});
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(f.dir.ReadFile("agents/research/molvek-agent.json"), manifest);
  EXPECT_EQ(f.dir.ReadFile("agents/research/AGENTS.md"), "You research.");
  std::string state = f.dir.ReadFile("bot-state/research.json");
  EXPECT_THAT(state, HasSubstr("\"main_session_id\": \"s-1\",\n  \"name\": \"Mine\",\n"));
  EXPECT_THAT(state, HasSubstr("\"role_kind\": \"specialist\",\n  \"schema_version\": 1,\n"));
  EXPECT_EQ(state.back(), '\n');

  // A stored main session id is not enough: the probe must also know that session.
  EXPECT_THAT(f.Listed(), ::testing::ElementsAre("plain"));
  f.sessions.insert("s-1");
  // Research now comes first because its name in the state, "Mine", sorts before "Plain".
  EXPECT_THAT(f.Listed(), ::testing::ElementsAre("research", "plain"));
  EXPECT_EQ(f.store->Get(f.ctx, "research")->Name, "Mine");

  ASSERT_TRUE(f.store->WriteMemory(f.ctx, "research", "remember this"));
  EXPECT_EQ(f.dir.ReadFile("bot-state/research.MEMORY.md"), "remember this\n");
  EXPECT_FALSE(*base::Exists(f.dir.Join("agents/research/MEMORY.md")));

  ASSERT_TRUE(f.store->Delete(f.ctx, "research"));
  EXPECT_FALSE(*base::Exists(f.dir.Join("bot-state/research.json")));
  EXPECT_FALSE(*base::Exists(f.dir.Join("bot-state/research.MEMORY.md")));
  EXPECT_EQ(f.dir.ReadFile("agents/research/molvek-agent.json"), manifest);
}

TEST(PackageBots, BackfilledPackageMigratesWithBackup) {
  Fixture f;
  f.Probe();
  f.sessions.insert("main-1");
  // Carries all 18 runtime keys next to the package's own, and a nested object with unsorted keys
  // to show that the rewrite sorts at depth too.
  const std::string meta =
      R"({"agent_key":"writer","name":"Writer","description":"Writes","system_prompt":"Write well",)"
      R"("role_kind":"specialist","named_by_user":true,"main_session_id":"main-1","revision":4,)"
      R"("owner_kind":"personal","avatar":{"shape":"dogear","palette":"mint"},"capabilities":{},)"
      R"("workspace_binding":{"mode":"default"},"archived_sessions":[],"discoverable":true,"feishu":null,)"
      R"("wecom":null,"whatsapp":null,"slack":null,"tenant_id":"","created_at":"2024-01-01T00:00:00.000Z",)"
      R"("updated_at":"2024-01-02T00:00:00.000Z","schema_version":3,"extra":{"b":1,"a":2}})";
  f.dir.WriteFile("agents/writer/molvek-agent.json", meta);
  f.dir.WriteFile("agents/writer/CLAUDE.md", "mine");
  // Built from the same name, description and prompt as the metadata, which marks it as generated;
  // the other package's text differs and must stay.
  f.dir.WriteFile("agents/writer/AGENTS.md", registry::BuildEntryMarkdown("Writer", "Writes", "Write well"));
  f.dir.WriteFile("agents/writer/MEMORY.md", "old memory\n");
  // A second package whose state memory exists already, with an author-written AGENTS.md.
  f.dir.WriteFile("agents/other/molvek-agent.json",
                  R"({"store_slug":"o","revision":1,"greeting":"hi","schema_version":3})");
  f.dir.WriteFile("agents/other/CLAUDE.md", "x");
  f.dir.WriteFile("agents/other/AGENTS.md", "authored");
  f.dir.WriteFile("agents/other/MEMORY.md", "package memory");
  f.dir.WriteFile("bot-state/other.MEMORY.md", "state memory");

  ASSERT_TRUE(f.store->MigratePackageBotState(f.ctx));
  auto cleaned = *ParseDefinition(f.dir.ReadFile("agents/writer/molvek-agent.json"));
  for (auto key : botRuntimeKeys) EXPECT_FALSE(cleaned.contains(key)) << key;
  // Schema 3 falls to 2 here because no template key is left; the other package has a greeting and
  // keeps 3.
  EXPECT_EQ(f.dir.ReadFile("agents/writer/molvek-agent.json"),
            "{\n  \"agent_key\": \"writer\",\n  \"description\": \"Writes\",\n  \"extra\": {\n    \"a\": 2,\n"
            "    \"b\": 1\n  },\n  \"name\": \"Writer\",\n  \"schema_version\": 2\n}\n");
  EXPECT_EQ(f.dir.ReadFile("bot-state/backup-4149/writer/molvek-agent.json"), meta);
  EXPECT_EQ(f.dir.ReadFile("bot-state/backup-4149/writer/MEMORY.md"), "old memory\n");
  EXPECT_TRUE(*base::Exists(f.dir.Join("bot-state/backup-4149/writer/AGENTS.md")));
  EXPECT_FALSE(*base::Exists(f.dir.Join("agents/writer/AGENTS.md")));
  EXPECT_FALSE(*base::Exists(f.dir.Join("agents/writer/MEMORY.md")));
  EXPECT_EQ(f.dir.ReadFile("bot-state/writer.MEMORY.md"), "old memory\n");
  std::string state = f.dir.ReadFile("bot-state/writer.json");
  EXPECT_THAT(state, HasSubstr("\"main_session_id\": \"main-1\""));
  EXPECT_THAT(state, HasSubstr("\"revision\": 4,\n  \"role_kind\": \"specialist\",\n  \"schema_version\": 1,\n"));

  auto b = f.store->Get(f.ctx, "writer");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->MainSessionID, "main-1");
  // Moving the state is not an update, so the revision stays 4.
  EXPECT_EQ(b->Revision, 4);
  EXPECT_EQ(b->SystemPrompt, "Write well");
  EXPECT_EQ(f.store->ReadMemory(f.ctx, "writer")->Content, "old memory\n");
  // The other package has no session known to the probe and is left out.
  EXPECT_THAT(f.store->List(f.ctx)->size(), 1u);

  // Existing state memory wins, and the package's copy survives only in the backup.
  EXPECT_EQ(f.dir.ReadFile("bot-state/other.MEMORY.md"), "state memory");
  EXPECT_EQ(f.dir.ReadFile("bot-state/backup-4149/other/MEMORY.md"), "package memory");
  EXPECT_EQ(f.dir.ReadFile("agents/other/AGENTS.md"), "authored");
  EXPECT_THAT(f.dir.ReadFile("agents/other/molvek-agent.json"), HasSubstr("\"schema_version\": 3"));

  // A second pass finds nothing left to move.
  std::string before = f.dir.ReadFile("agents/writer/molvek-agent.json");
  ASSERT_TRUE(f.store->MigratePackageBotState(f.ctx));
  EXPECT_EQ(f.dir.ReadFile("agents/writer/molvek-agent.json"), before);
}

TEST(PackageBots, InstallerGuard) {
  testutil::TempDir dir;
  EXPECT_TRUE(MigratePackageDir(dir.Path() + "/agents", "missing"));
  dir.WriteFile("agents/pkg/molvek-agent.json", R"({"agent_key":"k","main_session_id":"m"})");
  EXPECT_TRUE(MigratePackageDir(" " + dir.Path() + "/agents", "pkg"));  // the folder path is not trimmed: missing
  ASSERT_TRUE(MigratePackageDir(dir.Path() + "/agents", "pkg"));
  EXPECT_THAT(dir.ReadFile("agents/pkg/molvek-agent.json"), Not(HasSubstr("main_session_id")));
  EXPECT_THAT(dir.ReadFile("bot-state/pkg.json"), HasSubstr("\"main_session_id\": \"m\""));
  // None of these names a direct child of the agents directory, so each must fail as invalid input
  // instead of passing as a missing folder, which is a success.
  for (std::string bad : {"../agents", "a/b", ".", ""}) {
    auto st = MigratePackageDir(dir.Path() + "/agents", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidInput()));
  }
  // Unreadable metadata is an error, not "nothing to move", so the installer stops before
  // replacing the folder.
  dir.WriteFile("agents/broken/molvek-agent.json", "{");
  EXPECT_FALSE(MigratePackageDir(dir.Path() + "/agents", "broken"));
}

}  // namespace
}  // namespace molvek::bot
