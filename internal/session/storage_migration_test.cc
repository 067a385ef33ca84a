/*
 * Runs the storage migrations against real files in a temporary folder and checks both what they
 * return and what they leave on disk. A test lays out legacy and target trees, calls the service,
 * then compares the trees, the JSON results and the state files under data/migrations. Those state
 * files carry decisions from one run to the next, so several tests call the service twice and
 * expect the second call to resume, do nothing or refuse. The clock is fake, which lets timestamps
 * and the names built from them be compared exactly. Throughout, data already in the target wins
 * and a differing legacy copy is kept aside.
 */
#include "internal/session/storage_migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/session/migrate_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Tree;

// The temporary folder is the sole known root, so paths such as /etc or /var/tmp count as outside.
// The service holds a pointer to clock_ and a callback that reads dir_, so it is declared last: it
// is built after both and destroyed before them.
class StorageMigrationTest : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.Join("data"); }
  // With rel left empty the result must have no trailing slash, because tests append a suffix such
  // as ".preserved-" to it and compare it with the accountRoot that the service reports.
  std::string Acct(std::string_view scope, std::string_view rel = "") const {
    return base::Join(Root(), "accounts", scope, rel);
  }
  // Milliseconds of the fake clock, as used in the names of preserved folders. Tests call it after
  // the migration, so the clock must not have moved since.
  std::string NowMsText() const { return std::to_string(base::UnixMilli(clock_.Now())); }

  testutil::TempDir dir_;
  testutil::FakeClock clock_;
  StorageMigrationService svc_{
      {.KnownRoots = [this] { return std::vector<std::string>{dir_.Path()}; }, .Clock = &clock_}};
};

// ---- layout ----

TEST_F(StorageMigrationTest, LayoutWithNothingToDo) {
  // The two paths differ only by the trailing slash. They must be compared after normalising, or
  // the root would be migrated into itself.
  auto same = svc_.MigrateLayout(Root() + "/", Root());
  ASSERT_TRUE(same);
  // Comparing the whole JSON also pins which keys appear: copiedEntries is written even when
  // empty, while skippedEntries and preservedRoot are left out.
  EXPECT_EQ(base::ToJSON(*same).value(), R"({"migrated":false,"legacyRoot":")" + Root() + R"(","targetRoot":")" +
                                             Root() + R"(","copiedEntries":[]})");
  auto missing = svc_.MigrateLayout(dir_.Join("old"), Root());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Migrated);
  dir_.Mkdir("old");
  auto empty = svc_.MigrateLayout(dir_.Join("old"), Root());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Migrated);
  // An empty legacy root is removed although the result says that nothing was migrated.
  EXPECT_FALSE(*base::Exists(dir_.Join("old")));
}

// Covers one merge with both kinds of conflict: a file that differs from the target's, and a file
// whose place is taken by a folder.
TEST_F(StorageMigrationTest, LayoutMovesEverythingAndKeepsNewerData) {
  dir_.WriteFile("old/accounts/a/sessions/s.jsonl", "legacy");
  dir_.WriteFile("old/accounts/a/sessions/t.jsonl", "t");
  dir_.WriteFile("old/migrations/tenant-scope-v1.json", "{}");
  dir_.WriteFile("old/top.txt", "top");
  // The link text is relative, so the re-created link resolves inside the new root, to
  // data/accounts/a.
  ASSERT_EQ(::symlink("accounts/a", dir_.Join("old/alias").c_str()), 0);
  dir_.WriteFile("data/accounts/a/sessions/s.jsonl", "newer");
  dir_.WriteFile("data/top.txt/inner", "a folder where the legacy root has a file");

  auto res = svc_.MigrateLayout(dir_.Join("old"), Root());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->Migrated);
  // CopiedEntries names the top-level entries of the legacy root, while SkippedEntries holds full
  // relative paths of conflicts. The two may overlap: top.txt is in both, since it was handled as
  // an entry but its file could not be placed.
  EXPECT_EQ(res->CopiedEntries, (std::vector<std::string>{"accounts", "alias", "migrations", "top.txt"}));
  EXPECT_EQ(res->SkippedEntries, (std::vector<std::string>{"accounts/a/sessions/s.jsonl", "top.txt"}));
  // Because something was skipped, the legacy root is set aside under a time-stamped name instead
  // of being deleted; it still holds the legacy version of s.jsonl, which exists nowhere else.
  EXPECT_EQ(res->PreservedRoot, dir_.Join("old") + ".preserved-" + NowMsText());
  EXPECT_EQ(dir_.ReadFile("data/accounts/a/sessions/s.jsonl"), "newer");
  EXPECT_EQ(dir_.ReadFile("data/accounts/a/sessions/t.jsonl"), "t");
  // Tree shows a link as "-> " plus its text, a folder as "/" and a file as its content, so this
  // proves that the link was re-created and not followed.
  EXPECT_EQ(Tree(Root())["alias"], "-> accounts/a");
  EXPECT_FALSE(*base::Exists(dir_.Join("old")));
  EXPECT_EQ(base::ReadFile(res->PreservedRoot + "/accounts/a/sessions/s.jsonl", 100).value(), "legacy");
  // The state file is the indented form, hence the space after each colon in the expected
  // fragments.
  const std::string state = dir_.ReadFile("data/migrations/layout-v1.json");
  EXPECT_THAT(state, HasSubstr(R"("skippedEntries": [)"));
  EXPECT_THAT(state, HasSubstr(R"("preservedRoot": ")" + res->PreservedRoot));
}

TEST_F(StorageMigrationTest, LayoutResumesAfterACrashWithoutConflicts) {
  dir_.WriteFile("old/accounts/a/images/x.png", "X");
  dir_.WriteFile("old/accounts/a/sessions/s.jsonl", "S");
  // What a run cut short had already placed, and a temporary file of its own.
  dir_.WriteFile("data/accounts/a/images/x.png", "X");
  auto res = svc_.MigrateLayout(dir_.Join("old"), Root());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->Migrated);
  // x.png holds "X" on both sides, so it counts as copied and not as a conflict. Without that rule
  // a repeated run would report its own earlier work as skipped and leave a preserved folder
  // behind.
  EXPECT_TRUE(res->SkippedEntries.empty());
  EXPECT_TRUE(res->PreservedRoot.empty());
  EXPECT_FALSE(*base::Exists(dir_.Join("old")));
  EXPECT_EQ(Tree(Acct("a")),
            (std::map<std::string, std::string>{
                {"images", "/"}, {"images/x.png", "X"}, {"sessions", "/"}, {"sessions/s.jsonl", "S"}}));
  // The legacy root is gone by now, so a further call succeeds with nothing to do.
  auto again = svc_.MigrateLayout(dir_.Join("old"), Root());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Migrated);
}

TEST_F(StorageMigrationTest, LayoutRefusesUnknownAndEnclosingRoots) {
  auto outside = svc_.MigrateLayout("/etc", Root());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "legacy_data_root is outside the known data folders: /etc");
  // The old folder does not exist yet, which is a successful no-op for a known target. The failure
  // therefore shows that the target path is checked before the legacy folder is looked for.
  auto target_outside = svc_.MigrateLayout(dir_.Join("old"), "/var/tmp/x");
  ASSERT_FALSE(target_outside);
  dir_.WriteFile("old/f", "f");
  // Here the target is a descendant of the legacy root. Copying would feed the tree into itself,
  // and clearing the legacy root afterwards would take the new data with it.
  auto inside = svc_.MigrateLayout(dir_.Path(), dir_.Join("old/new"));
  ASSERT_FALSE(inside);
  EXPECT_THAT(inside.error().Message(), HasSubstr("lies inside legacy_data_root"));
  EXPECT_EQ(dir_.ReadFile("old/f"), "f");
}

// ---- tenant scope ----

TEST_F(StorageMigrationTest, TenantMergeWithConflictsPreservesTheLegacyFolder) {
  // The legacy scope shares a.jsonl with the tenant under different content, while b.jsonl and the
  // image exist on the legacy side alone.
  dir_.WriteFile("data/accounts/legacy/sessions/a.jsonl", "old a");
  dir_.WriteFile("data/accounts/legacy/sessions/b.jsonl", "old b");
  dir_.WriteFile("data/accounts/legacy/images/s/x.png", "x");
  // Unlike a layout move, this merge does not carry links over; the link is absent from the tenant
  // folder and from both lists in the state.
  ASSERT_EQ(::symlink("/etc", Acct("legacy", "link").c_str()), 0);
  dir_.WriteFile("data/accounts/tenant/sessions/a.jsonl", "tenant a");
  // The spaces around the id are trimmed before use: the folder found and the key recorded are
  // both "legacy".
  ASSERT_TRUE(svc_.MigrateLegacyAccountScopeToTenantScope(Root(), " legacy ", "tenant"));
  EXPECT_EQ(dir_.ReadFile("data/accounts/tenant/sessions/a.jsonl"), "tenant a");
  EXPECT_EQ(dir_.ReadFile("data/accounts/tenant/sessions/b.jsonl"), "old b");
  EXPECT_FALSE(*base::Exists(Acct("tenant", "link")));
  const std::string preserved = Acct("legacy") + ".preserved-" + NowMsText();
  EXPECT_TRUE(*base::Exists(preserved));
  auto state = readTenantScopeState(Root());
  ASSERT_TRUE(state);
  // Entries are file paths relative to the scope folder. The skipped a.jsonl is the reason why
  // preservedRoot is set.
  EXPECT_EQ(base::ToJSON(*state).value(),
            R"({"version":1,"migratedScopes":{"legacy":{"targetScopeId":"tenant","copiedEntries":)"
            R"(["images/s/x.png","sessions/b.jsonl"],"completedAt":"2026-01-02T03:04:05Z","preservedRoot":")" +
                preserved + R"(","skippedEntries":["sessions/a.jsonl"]}}})");

  // Recorded for good: a folder of that name appearing again is left alone.
  dir_.WriteFile("data/accounts/legacy/sessions/c.jsonl", "c");
  ASSERT_TRUE(svc_.MigrateLegacyAccountScopeToTenantScope(Root(), "legacy", "tenant"));
  EXPECT_FALSE(*base::Exists(Acct("tenant", "sessions/c.jsonl")));
}

TEST_F(StorageMigrationTest, TenantMergeWithoutConflictsRemovesTheLegacyFolder) {
  // An empty folder is re-created in the target, yet copiedEntries stays empty because folders are
  // not listed there.
  dir_.Mkdir("data/accounts/legacy/empty");
  ASSERT_TRUE(svc_.MigrateLegacyAccountScopeToTenantScope(Root(), "legacy", "tenant"));
  EXPECT_FALSE(*base::Exists(Acct("legacy")));
  EXPECT_TRUE(*base::Exists(Acct("tenant", "empty")));
  // With no conflict there is nothing to preserve, so the record has neither preservedRoot nor
  // skippedEntries.
  EXPECT_EQ(base::ToJSON(readTenantScopeState(Root())->MigratedScopes.at("legacy")).value(),
            R"({"targetScopeId":"tenant","copiedEntries":[],"completedAt":"2026-01-02T03:04:05Z"})");
  // An id equal to the target and an empty id are accepted as nothing to do, not refused as
  // invalid. Neither adds a record, so the map keeps its single entry.
  ASSERT_TRUE(svc_.MigrateLegacyAccountScopeToTenantScope(Root(), "same", "same"));
  ASSERT_TRUE(svc_.MigrateLegacyAccountScopeToTenantScope(Root(), "", "tenant"));
  EXPECT_EQ(readTenantScopeState(Root())->MigratedScopes.size(), 1u);
}

TEST_F(StorageMigrationTest, PathEscapingScopeIDsAreRefused) {
  // From data/accounts, the id "../secret" would resolve to this folder, so its file shows whether
  // an id was used as a path.
  dir_.WriteFile("data/secret/f", "f");
  // The last two ids could not leave the accounts folder; they are refused because the accepted
  // characters are narrower than what a file name allows.
  for (const std::string bad : {"../secret", "a/b", "..", "sp ace", "ü"}) {
    auto st = svc_.MigrateLegacyAccountScopeToTenantScope(Root(), bad, "tenant");
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().Message(), StartsWith("invalid scope id")) << bad;
    auto ensure = svc_.EnsureAccountStorageScope({.AccountDataRoot = Root(), .TargetScopeID = bad});
    ASSERT_FALSE(ensure) << bad;
    auto alias = svc_.MigrateAccountServiceAliases(Root(), "tenant", {}, {bad});
    ASSERT_FALSE(alias) << bad;
    EXPECT_FALSE(svc_.DeleteOfficialMigrationSources(Root(), bad, {}));
  }
  EXPECT_EQ(dir_.ReadFile("data/secret/f"), "f");
  // The valid target was not created either, so ids are checked before any folder is made.
  EXPECT_FALSE(*base::Exists(Acct("tenant")));
  auto unknown = svc_.EnsureAccountStorageScope({.AccountDataRoot = "/var/tmp", .TargetScopeID = "a"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "account_data_root is outside the known data folders: /var/tmp");
}

// ---- session-scope state ----

TEST_F(StorageMigrationTest, SessionScopeStateReadsNormalised) {
  const std::string path = sessionScopeStateFilePath(Root());
  // An empty want means that the read succeeds and reports no state, which differs from a failed
  // read.
  struct Case {
    std::string stored;
    std::optional<std::string> want;
  };
  // Another version, a blank target and damaged JSON all count as no state. In the last case " a "
  // is trimmed to "a", the missing source id takes the target's value, the missing tombstone map
  // becomes empty and updatedAt comes from the clock.
  const std::vector<Case> cases = {
      {R"({"version":2,"targetScopeId":"a"})", std::nullopt},
      {R"({"version":1,"targetScopeId":"  "})", std::nullopt},
      {"{damaged", std::nullopt},
      {R"({"version":1,"status":"pending","targetScopeId":" a ","sessionIdMap":{"x":"y"}})",
       R"({"version":1,"status":"pending","sourceScopeId":"a","targetScopeId":"a","sessionIdMap":{"x":"y"},)"
       R"("tombstoneIdMap":{},"updatedAt":"2026-01-02T03:04:05Z"})"},
  };
  for (const Case& c : cases) {
    dir_.WriteFile("data/migrations/session-scope-v1.json", c.stored);
    auto got = svc_.ReadSessionScopeMigrationState(Root(), "");
    ASSERT_TRUE(got) << c.stored;
    if (!c.want) {
      EXPECT_FALSE(*got) << c.stored;
    } else {
      ASSERT_TRUE(*got) << c.stored;
      EXPECT_EQ(base::ToJSON(**got).value(), *c.want);
    }
  }
  // Writing stores the values as given: " b " keeps its spaces and updatedAt stays empty.
  // Normalising belongs to the read, so callers must not expect the file itself to be tidy.
  ASSERT_TRUE(svc_.WriteSessionScopeMigrationState(
      Root(), "", {.Version = 1, .Status = "mine", .TargetScopeID = " b ", .UpdatedAt = ""}));
  EXPECT_EQ(base::ReadFile(path, 1000).value(),
            "{\n  \"version\": 1,\n  \"status\": \"mine\",\n  \"targetScopeId\": \" b \",\n  \"sessionIdMap\": {},\n"
            "  \"tombstoneIdMap\": {},\n  \"updatedAt\": \"\"\n}");
}

// Adds a legacy session store that lies beside the data root, still inside the known temporary
// folder.
class SessionScopeMigrationTest : public StorageMigrationTest {
 protected:
  // Only names the legacy folders. A test that wants legacy data must create it, otherwise the run
  // finds none.
  RunSessionScopeMigrationRequest Req(std::string scope = "acct") const {
    RunSessionScopeMigrationRequest r;
    r.AccountDataRoot = Root();
    r.TargetScopeID = std::move(scope);
    r.LegacySessionsDir = dir_.Join("legacy/sessions");
    r.LegacyImagesDir = dir_.Join("legacy/images");
    return r;
  }
  // Gives an empty text when the file is missing or cannot be read.
  std::string StateText() const { return base::ReadFile(sessionScopeStateFilePath(Root()), 1 << 20).value_or(""); }
};

// The target's folders are prepared even without legacy data, but no state is written, so a later
// run can still migrate data that turns up.
TEST_F(SessionScopeMigrationTest, NoLegacyDataWritesNothing) {
  auto res = svc_.RunSessionScopeMigration(Req());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(base::ToJSON(*res).value(), R"({"status":"no_legacy_data"})");
  EXPECT_FALSE(*base::Exists(sessionScopeStateFilePath(Root())));
  EXPECT_TRUE(*base::Exists(Acct("acct", "sessions")));
}

TEST_F(SessionScopeMigrationTest, ResumesAfterAFailedCopyUnderTheSameIDs) {
  dir_.WriteFile("legacy/sessions/a.jsonl", "{\"message\":1}\n");
  // The second line does not decode, which makes the first run fail on this session.
  dir_.WriteFile("legacy/sessions/b.jsonl", "{\"message\":2}\n{cut short");
  dir_.WriteFile("legacy/sessions/c.jsonl", "{\"message\":3}\n");
  dir_.WriteFile("legacy/sessions/.delete-tombstones/t.json", R"({"session_ids":["c"]})");
  dir_.WriteFile("legacy/images/a/x.png", "X");
  // The account already has a different session c, so the legacy c needs an id of its own.
  dir_.WriteFile("data/accounts/acct/sessions/c.jsonl", "{\"message\":\"already\"}\n");

  auto failed = svc_.RunSessionScopeMigration(Req());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("Deserialize error: "));
  auto state = readSessionScopeMigrationStateRaw(Root());
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->Status, "failed");
  EXPECT_EQ((*state)->LastError, failed.error().Message());
  // The ids are saved even though the run failed, so the retry reuses them and cannot create a
  // second copy under a new id. buildConflictSessionID must give the same result for the same
  // input, as it is called here independently of the service.
  const IDMap ids = {{"a", "a"}, {"b", "b"}, {"c", buildConflictSessionID("c")}};
  EXPECT_EQ((*state)->SessionIDMap, ids);
  EXPECT_EQ((*state)->TombstoneIDMap, (IDMap{{"t", "t"}}));

  dir_.WriteFile("legacy/sessions/b.jsonl", "{\"message\":2}\n");
  auto done = svc_.RunSessionScopeMigration(Req());
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Status, "completed");
  EXPECT_EQ(done->State->SessionIDMap, ids);
  EXPECT_EQ(done->Stats->Conflicts, 1);
  EXPECT_EQ(done->Stats->MigratedSessions, 2);
  // migratedImages is 0 although x.png is in the tree below, so these numbers are not an inventory
  // of the target. The conflict count appears in the result's stats but not in this saved form.
  EXPECT_EQ(base::ToJSON(*done->State->Stats).value(),
            R"({"migratedSessions":2,"migratedImages":0,"migratedTombstones":1})");
  // The tombstone named "c", and its id is rewritten through the map to the new one. Left as it
  // was, it would point at the account's own session c, which is unrelated.
  EXPECT_EQ(Tree(Acct("acct")),
            (std::map<std::string, std::string>{
                {"images", "/"},
                {"images/a", "/"},
                {"images/a/x.png", "X"},
                {"sessions", "/"},
                {"sessions/.delete-tombstones", "/"},
                {"sessions/.delete-tombstones/t.json", "{\n  \"session_ids\": [\n    \"" + ids.at("c") + "\"\n  ]\n}"},
                {"sessions/a.jsonl", "{\"message\":1}\n"},
                {"sessions/b.jsonl", "{\"message\":2}\n"},
                {"sessions/c.jsonl", "{\"message\":\"already\"}\n"},
                {"sessions/" + ids.at("c") + ".jsonl", "{\"message\":3}\n"},
            }));
  const std::string after = StateText();
  // A completed state is final for the whole data root: asking for another scope gives
  // already_completed, not a mismatch, and leaves the file byte for byte the same.
  auto again = svc_.RunSessionScopeMigration(Req("other"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "already_completed");
  EXPECT_EQ(StateText(), after);
}

// An unfinished state belongs to the scope it was started for. Going on under another scope could
// split one legacy store between two accounts.
TEST_F(SessionScopeMigrationTest, StateOfAnotherScopeIsAMismatch) {
  dir_.WriteFile("legacy/sessions/a.jsonl", "{}\n");
  ASSERT_TRUE(svc_.WriteSessionScopeMigrationState(
      Root(), "", {.Version = 1, .Status = "failed", .TargetScopeID = "other", .UpdatedAt = "t"}));
  const std::string before = StateText();
  auto res = svc_.RunSessionScopeMigration(Req());
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrSessionScopeMigrationMismatch()));
  EXPECT_EQ(res.error().Message(), "SESSION_SCOPE_MIGRATION_SCOPE_MISMATCH");
  // The mismatch is reported to the caller but not recorded as lastError, so the other scope can
  // still resume from its state.
  EXPECT_EQ(StateText(), before);

  // Once the legacy data is gone the failed state completes.
  ASSERT_TRUE(base::RemoveAll(dir_.Join("legacy")));
  // The same request now succeeds, so the search for legacy data comes before the scope
  // comparison. Unlike a first run without data, an existing state is brought to completed.
  auto done = svc_.RunSessionScopeMigration(Req());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, "no_legacy_data");
  EXPECT_EQ(done->State->Status, "completed");
  EXPECT_EQ(done->State->CompletedAt, "2026-01-02T03:04:05Z");
}

TEST_F(SessionScopeMigrationTest, LegacyFoldersMustBeKnown) {
  RunSessionScopeMigrationRequest r = Req();
  r.LegacySessionsDir = "/etc";
  auto res = svc_.RunSessionScopeMigration(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "legacy store folder is outside the known data folders: /etc");
}

TEST_F(SessionScopeMigrationTest, StatusQuery) {
  // Without a data root there is no folder to read state from, so the answer is all empty and has
  // no tenantScopeState key.
  auto bare = svc_.GetMigrationStatus({.TargetScopeID = "acct"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(base::ToJSON(*bare).value(),
            R"({"progress":null,"sessionScopeState":null,)"
            R"("hasLegacySessionStoreData":false,"legacySessionIds":[],"legacyTombstoneIds":[]})");
  dir_.Mkdir("legacy/sessions");
  // A link with a session's name and a loose file directly in the images folder do not count as
  // legacy data.
  ASSERT_EQ(::symlink("/etc/passwd", dir_.Join("legacy/sessions/x.jsonl").c_str()), 0);
  dir_.WriteFile("legacy/images/file.png", "f");
  StorageMigrationStatusQuery q{.AccountDataRoot = Root(),
                                .LegacySessionsDir = dir_.Join("legacy/sessions"),
                                .LegacyImagesDir = dir_.Join("legacy/images")};
  auto none = svc_.GetMigrationStatus(q);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HasLegacySessionStoreData);
  // The tenant state is filled in once a data root is given, even though no state file has been
  // written.
  EXPECT_TRUE(none->TenantScopeState.has_value());
  dir_.WriteFile("legacy/sessions/.delete-tombstones/b.json", "{}");
  dir_.WriteFile("legacy/sessions/.delete-tombstones/a.json", R"({"session_ids":["s1"]})");
  // Neither a folder ending in .json nor a file with another ending is taken for a tombstone.
  dir_.Mkdir("legacy/sessions/.delete-tombstones/dir.json");
  dir_.WriteFile("legacy/sessions/.delete-tombstones/note.txt", "");
  auto some = svc_.GetMigrationStatus(q);
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->HasLegacySessionStoreData);
  // The ids join two sources: s1 comes from the content of tombstone a, x from the file name
  // x.jsonl. Tombstone b lists no sessions but still appears by its own name.
  EXPECT_EQ(some->LegacySessionIDs, (std::vector<std::string>{"s1", "x"}));
  EXPECT_EQ(some->LegacyTombstoneIDs, (std::vector<std::string>{"a", "b"}));
}

// ---- account scope and aliases ----

TEST_F(StorageMigrationTest, PreparingAPlainScope) {
  // A root made of spaces counts as missing, so the message is about required values and not about
  // unknown folders.
  auto blank = svc_.EnsureAccountStorageScope({.AccountDataRoot = " ", .TargetScopeID = "a"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "account_data_root and target_scope_id are required");
  auto res = svc_.EnsureAccountStorageScope({.AccountDataRoot = Root() + "/", .TargetScopeID = " a "});
  ASSERT_TRUE(res) << res.error().Message();
  // The trailing slash and the spaces around the id are gone from the reported paths, and without
  // alias sources there is no progress key.
  EXPECT_EQ(base::ToJSON(*res).value(), R"({"scopeId":"a","accountRoot":")" + Acct("a") + R"(","sessionsDir":")" +
                                            Acct("a", "sessions") + R"(","imagesDir":")" + Acct("a", "images") +
                                            R"("})");
  EXPECT_TRUE(*base::Exists(Acct("a", "images")));
}

TEST_F(StorageMigrationTest, AliasSourcesAreCopiedOnceAndTheirLeftoversDecided) {
  dir_.WriteFile("data/accounts/old/sessions/s1.jsonl", "old s1");
  dir_.WriteFile("data/accounts/old/sessions/s2.jsonl", "old s2");
  ASSERT_EQ(::symlink("s1.jsonl", Acct("old", "sessions/l").c_str()), 0);
  dir_.WriteFile("data/accounts/acct/sessions/s1.jsonl", "kept");
  // This completed state points at the old scope, to show that the alias migration also redirects
  // it.
  ASSERT_TRUE(svc_.WriteSessionScopeMigrationState(
      Root(), "",
      {.Version = 1, .Status = "completed", .SourceScopeID = "old", .TargetScopeID = "old", .UpdatedAt = "t"}));
  // Of the four sources only " old " leads to a copy, after trimming. The target itself, the empty
  // id and a folder that does not exist are passed over without an error.
  EnsureScopeMigrationRequest req{.AccountDataRoot = Root(),
                                  .TargetScopeID = "acct",
                                  .OfficialRealm = true,
                                  .OfficialAliasSourceScopeIDs = {" old ", "acct", "", "missing"}};
  auto res = svc_.EnsureAccountStorageScope(req);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_TRUE(res->Progress);
  // The three files are s1, s2 and the link. A conflict counts as processed but adds no bytes, so
  // processedBytes is the 6 bytes of s2, while leftoverBytes is the 12 bytes of s1 and s2 still in
  // the source.
  EXPECT_EQ(base::ToJSON(*res->Progress).value(),
            R"({"phase":"completed","stage":"finalizing","totalFiles":3,"processedFiles":3,"processedBytes":6,)"
            R"("startedAt":)" +
                NowMsText() + R"(,"updatedAt":)" + NowMsText() +
                R"(,"sourceDisposition":"pending","leftoverBytes":12})");
  EXPECT_EQ(dir_.ReadFile("data/accounts/acct/sessions/s1.jsonl"), "kept");
  EXPECT_EQ(dir_.ReadFile("data/accounts/acct/sessions/s2.jsonl"), "old s2");
  EXPECT_EQ(Tree(Acct("acct"))["sessions/l"], "-> s1.jsonl");
  // The marker is kept for one pair of source and target. It lists the conflicts, so the files
  // that did not reach the target are still known when the sources are deleted later.
  EXPECT_EQ(
      dir_.ReadFile("data/migrations/account-service-v1-old-acct.json"),
      "{\n  \"version\": 1,\n  \"completed\": true,\n  \"sourceScopeId\": \"old\",\n  \"targetScopeId\": \"acct\",\n"
      "  \"completedAt\": \"2026-01-02T03:04:05Z\",\n  \"conflicts\": [\n    \"sessions/s1.jsonl\"\n  ]\n}");
  EXPECT_FALSE(*base::Exists(dir_.Join("data/migrations/account-service-v1-missing-acct.json")));
  EXPECT_FALSE(*base::Exists(dir_.Join("data/migrations/account-service-v1-old.tmp")));
  auto state = readSessionScopeMigrationStateRaw(Root());
  // Both ids moved from old to acct; otherwise the session-scope state would go on naming a scope
  // whose folder may be deleted.
  EXPECT_EQ((*state)->TargetScopeID, "acct");
  EXPECT_EQ((*state)->SourceScopeID, "acct");
  const std::string disposition = dir_.ReadFile("data/migrations/account-source-disposition-v1-acct.json");
  EXPECT_THAT(disposition, HasSubstr(R"("disposition": "pending")"));
  EXPECT_THAT(disposition, HasSubstr(R"("leftoverBytes": 12)"));

  // A second preparation copies nothing: the marker stands.
  dir_.WriteFile("data/accounts/old/sessions/s3.jsonl", "s3");
  ASSERT_TRUE(svc_.EnsureAccountStorageScope(req));
  EXPECT_FALSE(*base::Exists(Acct("acct", "sessions/s3.jsonl")));

  auto deleted = svc_.DeleteOfficialMigrationSources(Root(), "acct", {"old"});
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_FALSE(*base::Exists(Acct("old")));
  // The old s1 was not copied because the target had its own, so deleting the source first puts it
  // under the conflicts folder.
  EXPECT_EQ(dir_.ReadFile("data/migrations/account-service-conflicts/old/sessions/s1.jsonl"), "old s1");
  EXPECT_THAT(dir_.ReadFile("data/migrations/account-source-disposition-v1-acct.json"),
              HasSubstr(R"("disposition": "deleted")"));
  auto progress = svc_.GetAccountMigrationProgress(Root(), "acct", true, {"old"});
  ASSERT_TRUE(progress);
  // Once the disposition is decided there is nothing left to ask, so the call succeeds with no
  // progress.
  EXPECT_FALSE(*progress);
}

TEST_F(StorageMigrationTest, PendingDispositionIsReadBackAfterARestartAndCanBeKept) {
  dir_.WriteFile("data/accounts/old/f", "1234");
  ASSERT_TRUE(svc_.MigrateAccountServiceAliases(Root(), "acct", {}, {"old"}));
  // A second service shares no memory with the first, so what it reports must come from the files
  // on disk.
  StorageMigrationService fresh(
      {.KnownRoots = [this] { return std::vector<std::string>{dir_.Path()}; }, .Clock = &clock_});
  auto progress = fresh.GetAccountMigrationProgress(Root(), "acct", true, {"old"});
  ASSERT_TRUE(progress && *progress);
  EXPECT_EQ((*progress)->Phase, "completed");
  EXPECT_EQ((*progress)->Stage, "finalizing");
  // Both numbers are the 4 bytes of "1234": the file was copied, and its source still takes up the
  // same space.
  EXPECT_EQ((*progress)->ProcessedBytes, 4);
  EXPECT_EQ((*progress)->LeftoverBytes, 4);
  ASSERT_TRUE(fresh.KeepOfficialMigrationSources(Root(), "acct", {"old"}));
  EXPECT_THAT(dir_.ReadFile("data/migrations/account-source-disposition-v1-acct.json"),
              HasSubstr(R"("disposition": "kept")"));
  // Keeping records the decision and leaves the source files in place. It ends the pending
  // progress just as deleting does.
  EXPECT_TRUE(*base::Exists(Acct("old", "f")));
  EXPECT_FALSE(*fresh.GetAccountMigrationProgress(Root(), "acct", true, {"old"}));
}

TEST_F(StorageMigrationTest, AliasSourcesThatAreNotPlainFolders) {
  dir_.Mkdir("elsewhere");
  dir_.Mkdir("data/accounts");
  // The source is a link to a folder. Following it would copy data from outside the accounts
  // folder.
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), Acct("linked").c_str()), 0);
  EnsureScopeMigrationRequest req{.AccountDataRoot = Root(),
                                  .TargetScopeID = "acct",
                                  .OfficialRealm = true,
                                  .OfficialAliasSourceScopeIDs = {"linked"}};
  auto linked = svc_.EnsureAccountStorageScope(req);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(base::Is(linked.error(), ErrAccountServiceSourceNotDirectory()));
  // The failure is also kept in memory under the target id, so a status query can see it after the
  // call has returned.
  EXPECT_EQ(svc_.getMemoryProgress("acct")->Phase, "failed");

  dir_.Mkdir("data/accounts/piped");
  // Opening a pipe for reading can block until a writer appears, so the type has to be checked
  // before the content is read.
  ASSERT_EQ(::mkfifo(Acct("piped", "fifo").c_str(), 0600), 0);
  req.OfficialAliasSourceScopeIDs = {"piped"};
  auto piped = svc_.EnsureAccountStorageScope(req);
  ASSERT_FALSE(piped);
  // The same target failed just before with another error; this run starts afresh and reports its
  // own cause.
  EXPECT_TRUE(base::Is(piped.error(), ErrAccountServiceUnsupportedFileType()));
  EXPECT_EQ(svc_.getMemoryProgress("acct")->Phase, "failed");

  ASSERT_TRUE(base::RemoveAll(Acct("piped")));
  dir_.Mkdir("data/accounts/src");
  dir_.WriteFile("data/accounts/src/f", "f");
  // Now the target is the link. Writing through it would put the file in elsewhere, which the last
  // check rules out.
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), Acct("tgt").c_str()), 0);
  auto target_link = svc_.MigrateAccountServiceAliases(Root(), "tgt", {}, {"src"});
  ASSERT_FALSE(target_link);
  EXPECT_TRUE(base::Is(target_link.error(), ErrAccountServiceTargetNotDirectory()));
  EXPECT_FALSE(*base::Exists(dir_.Join("elsewhere/f")));
}

}  // namespace
}  // namespace molvek::session
