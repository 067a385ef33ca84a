/*
 * Runs the personal-memory scope migration against real directories in a temp folder, once as a
 * direct call, once through a Manager request and once in a child process that is killed midway.
 * Each test builds source roots through migrateFixture, migrates them into root t, then judges the
 * result by the returned error code, the stored document and the journal file. The crash test and
 * its child are coupled through two environment variables and the account path layout, so these
 * must change together. Repeated calls are compared by the document's raw bytes, which catches a
 * rewrite as well as a wrong merge.
 */
#include "internal/memory/local_scope_migrate.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/memory/governance/controlled_change.h"
#include "internal/memory/governance/native_ops.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

// Success maps to the empty string, so one string comparison covers both outcomes and a failing
// test prints the error code.
std::string code(const base::Status& s) { return s ? "" : s.error().Message(); }

// Builds the content of an items object with one manual item per statement. The key is the
// statement in lower case with blanks as underscores: "Likes tea" gets "likes_tea".
std::string itemsWith(std::vector<std::string> statements) {
  std::vector<jsObj> items;
  for (const std::string& s : statements) {
    // The learning key form the merge validates.
    jsObj item = newManualMemoryItem(s, 1700000000000.0);
    std::string key;
    // std::tolower is undefined for negative values, hence the step through unsigned char for
    // bytes above 127.
    for (char c : s) key += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    setMember(item, "semantic_key", key);
    items.push_back(std::move(item));
  }
  return **serializeItemsObject(items);
}

// Three account roots: the target t and the sources a and b.
struct migrateFixture {
  testutil::TempDir dir;
  // ScopeMigrationChild builds this same path by hand from the temp dir, so a change of layout
  // here must be made there too.
  std::string root(std::string_view account) const { return dir.Join("accounts/" + std::string(account) + "/skills-root"); }
  // Replaces the account's objects through the store itself, so the files have the layout the
  // migration reads. A failed ASSERT leaves only this helper; the calling test carries on.
  void store(std::string_view account, std::vector<SyncObject> objects) const {
    LocalDirStore s{.root = root(account), .scopeBinding = std::string(account)};
    auto state = s.LoadLocal();
    ASSERT_TRUE(state);
    // Passes back the revision just loaded and carries its Sync part over, while Governance starts
    // empty.
    ASSERT_TRUE(s.StoreLocal(state->LocalRevision, {.Objects = std::move(objects), .Governance = {}, .Sync = state->Sync},
                             false));
  }
  std::vector<LocalScopeSource> sources() const { return {{"a", root("a")}, {"b", root("b")}}; }
  // Raw bytes, not parsed objects, so that two reads can be compared exactly. The file must exist,
  // as the result is dereferenced unchecked.
  std::string durable() const { return *base::ReadFile(LocalDirStore{.root = root("t")}.durableFile(), 1 << 20); }
  // An unreadable or absent journal gives "", which the tests also use as the sign that no
  // migration began.
  std::string journal() const { return base::ReadFile(base::Join(root("t"), std::string(kScopeJournalRel)), 1 << 20).value_or(""); }
  std::string items() const {
    auto state = LocalDirStore{.root = root("t"), .scopeBinding = "t"}.LoadLocal();
    for (const SyncObject& o : state->Objects) {
      if (o.ObjectID == kItemsObjectID) return o.Content;
    }
    return "";
  }
  // The items differ and have to be merged, while "notes" is equal on both sides and so raises no
  // conflict; the "other object differs" row shows the opposite case.
  void twoCurrentSources() const {
    store("a", {{std::string(kItemsObjectID), itemsWith({"Likes tea"})}, {"notes", "same"}});
    store("b", {{std::string(kItemsObjectID), itemsWith({"Uses vim"})}, {"notes", "same"}});
  }
};

// Gives "" for text that does not parse or has no string status, so a missing journal never looks
// like a finished one.
std::string status(const std::string& journal) {
  auto v = jsParse(journal);
  return v ? std::string(jsStr(*v, "status").value_or("")) : "";
}

TEST(ScopeMigration, MergesSourcesOnceUnderAJournal) {
  migrateFixture fx;
  fx.twoCurrentSources();
  ASSERT_EQ(code(MigratePersonalMemoryScope(fx.root("t"), fx.sources())), "");
  const std::string merged = fx.items();
  EXPECT_NE(merged.find("Likes tea"), std::string::npos);
  EXPECT_NE(merged.find("Uses vim"), std::string::npos);
  EXPECT_EQ(status(fx.journal()), "completed");
  EXPECT_NE(fx.journal().find(R"("sourceScopeIds":["a","b"])"), std::string::npos);
  // Done sources are skipped: a second call writes nothing.
  const std::string before = fx.durable();
  ASSERT_EQ(code(MigratePersonalMemoryScope(fx.root("t"), fx.sources())), "");
  EXPECT_EQ(fx.durable(), before);

  // Every row runs on its own fixture, so a journal or document left by one cannot affect the
  // next.
  struct Row {
    std::string name;
    std::function<void(migrateFixture&)> setup;
    std::string want;
  } rows[] = {
      {"other object differs",
       [](migrateFixture& f) {
         f.store("a", {{"notes", "one"}});
         f.store("b", {{"notes", "two"}});
       },
       "MEMORY_SCOPE_MIGRATION_CONFLICT"},
      {"legacy beside current",
       [](migrateFixture& f) {
         // Account a gets a current document and b only a legacy file; it is the mix that is
         // refused, since either kind alone migrates.
         f.store("a", {{"notes", "one"}});
         ASSERT_TRUE(base::MkdirAll(base::Join(f.root("b"), ".claude/memory")));
         ASSERT_TRUE(base::WriteFile(base::Join(f.root("b"), ".claude/memory/user.md"), "- likes tea\n"));
       },
       "MEMORY_SCOPE_MIGRATION_LEGACY_V2_CONFLICT"},
      {"corrupt journal",
       [](migrateFixture& f) {
         ASSERT_TRUE(base::MkdirAll(base::Join(f.root("t"), ".molvek/memory/migrations")));
         // Neither source is stored in this row, so the expected error can come only from the
         // journal.
         ASSERT_TRUE(base::WriteFile(base::Join(f.root("t"), std::string(kScopeJournalRel)), R"({"version":"1"})"));
       },
       "MEMORY_SCOPE_MIGRATION_JOURNAL_CORRUPT"},
  };
  for (const Row& r : rows) {
    migrateFixture f;
    r.setup(f);
    EXPECT_EQ(code(MigratePersonalMemoryScope(f.root("t"), f.sources())), r.want) << r.name;
  }

  // Legacy files alone become an earlier-layout document of the target.
  migrateFixture legacy;
  ASSERT_TRUE(base::MkdirAll(base::Join(legacy.root("a"), ".claude/memory")));
  // The file ends in CRLF and the expected document holds a plain \n, so the line ending is
  // normalized on the way. Root b stays empty, which is no error.
  ASSERT_TRUE(base::WriteFile(base::Join(legacy.root("a"), ".claude/memory/user.md"), "- likes tea\r\n"));
  ASSERT_EQ(code(MigratePersonalMemoryScope(legacy.root("t"), legacy.sources())), "");
  EXPECT_NE(legacy.durable().find(R"("schemaVersion":1,"scope":{"agentId":null},"files":{"user.md":"- likes tea\n"})"),
            std::string::npos)
      << legacy.durable();
}

// Roots from a request are only those the engine keeps, refused before anything is read.
TEST(ScopeMigration, RequestRootsStayInsideTheAccounts) {
  migrateFixture fx;
  fx.twoCurrentSources();
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, fx.root("t"), "t"));
  // The trailing slash matters to the prefix test below: without it a sibling such as "accounts2"
  // would match.
  const std::string accounts = fx.dir.Join("accounts") + "/";
  Manager::ConfigureLocalRuntime(&m, {.KnownRoot = [accounts](std::string_view r) { return r.starts_with(accounts); }});
  auto run = [&](std::string target, std::vector<LocalScopeSource> sources, std::uint32_t version = 1) {
    auto out = LocalMigrateScope(m, {.schema_version = version, .target_root = std::move(target), .sources = std::move(sources)});
    return out ? std::string("ok") : out.error().Message();
  };
  // Both roots are acceptable here, so only the version can cause the refusal.
  EXPECT_EQ(run(fx.root("t"), fx.sources(), 2), "MEMORY_SYNC_PROTOCOL_MISMATCH");
  EXPECT_EQ(run("/etc", fx.sources()), "MEMORY_SCOPE_MIGRATION_UNSAFE_PATH");
  // Five steps up from accounts/a/skills-root end above the temp dir, yet the text as written
  // still begins with the accepted prefix.
  EXPECT_EQ(run(fx.root("t"), {{"a", fx.root("a") + "/../../../../.."}}), "MEMORY_SCOPE_MIGRATION_UNSAFE_PATH");
  EXPECT_EQ(run(fx.root("t"), {{"a", "accounts/a/skills-root"}}), "MEMORY_SCOPE_MIGRATION_UNSAFE_PATH");
  EXPECT_EQ(fx.journal(), "");  // nothing was read or written
  EXPECT_EQ(run(fx.root("t"), fx.sources()), "ok");
  EXPECT_EQ(status(fx.journal()), "completed");
}

// Child side: the migration, killed at the step the parent names.
TEST(ScopeMigrationChild, KilledAtStep) {
  const char* dir = std::getenv("SCOPE_MIGRATION_KILL_DIR");
  const char* step = std::getenv("SCOPE_MIGRATION_KILL_STEP");
  if (dir == nullptr || step == nullptr) GTEST_SKIP() << "run by ScopeMigration.ResumesAfterKillAtEachStep";
  const std::string at = step;
  // SIGKILL cannot be caught, so no destructor or cleanup runs and the disk stays exactly as the
  // step left it.
  afterScopeMigrationStep = [at](std::string_view s) {
    if (s == at) ::raise(SIGKILL);
  };
  const std::string root = std::string(dir) + "/accounts/";
  (void)MigratePersonalMemoryScope(root + "t/skills-root",
                                   {{"a", root + "a/skills-root"}, {"b", root + "b/skills-root"}});
  // Reached only if no step matched. A normal exit carries no signal, so the parent's SIGKILL
  // check fails instead of passing unnoticed.
  _exit(3);
}

TEST(ScopeMigration, ResumesAfterKillAtEachStep) {
  struct Row {
    // A kill after "durable" still leaves "prepared": the document is written before the journal
    // advances, so the resumed run must notice that the merge is already there.
    std::string step, journal_left;
  } rows[] = {{"prepared", "prepared"}, {"durable", "prepared"}, {"committed", "committed"}};
  for (const Row& r : rows) {
    migrateFixture fx;
    fx.twoCurrentSources();
    base::SpawnOptions so;
    // Starts this same test binary again through Linux's /proc; the filter limits the child to the
    // one test that reads the variables.
    so.program = std::filesystem::read_symlink("/proc/self/exe").string();
    so.argv = {so.program, "--gtest_filter=ScopeMigrationChild.KilledAtStep"};
    so.extra_env = {"SCOPE_MIGRATION_KILL_DIR=" + fx.dir.Path(), "SCOPE_MIGRATION_KILL_STEP=" + r.step};
    auto child = base::Spawn(so);
    ASSERT_TRUE(child) << child.error().Message();
    auto ended = child->Wait(base::Background());
    ASSERT_TRUE(ended && ended->signal == SIGKILL) << r.step;
    EXPECT_EQ(status(fx.journal()), r.journal_left) << r.step;

    ASSERT_EQ(code(MigratePersonalMemoryScope(fx.root("t"), fx.sources())), "") << r.step;
    EXPECT_EQ(status(fx.journal()), "completed") << r.step;
    const std::string merged = fx.items();
    for (const std::string s : {R"("statement":"Likes tea")", R"("statement":"Uses vim")"}) {
      const std::size_t at = merged.find(s);
      EXPECT_NE(at, std::string::npos) << r.step;
      // Searching on from the first hit proves the statement occurs once. If the first search
      // failed, npos + 1 wraps to 0 and this search simply fails to find it again.
      EXPECT_EQ(merged.find(s, at + 1), std::string::npos) << r.step << ": merged twice";
    }
    const std::string after = fx.durable();
    ASSERT_EQ(code(MigratePersonalMemoryScope(fx.root("t"), fx.sources())), "");
    EXPECT_EQ(fx.durable(), after) << r.step;
  }
}

}  // namespace
}  // namespace molvek::memory
