/*
 * Drives the migration through its request handler on temporary roots and checks both the answer
 * and the files left behind. A table covers the Markdown sources, the refusals and the cases with
 * nothing to do, and a separate test covers the first document layout. The last pair works
 * together: the parent test starts this same binary again, filtered to the child test, which kills
 * itself after a named step. The parent then runs the migration again on the same root and checks
 * that no text was lost.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/memory/governance_test_util.h"
#include "internal/memory/learning_codec.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/manager.h"
#include "internal/memory/store_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using testing::Answer;
using testing::err;

// The paths are spelled out instead of taken from LocalDirStore, so a change of the layout on disk
// shows up as a failing test.
constexpr char kDurable[] = ".molvek/memory/durable/global/durable.json";
constexpr char kBackup[] = ".molvek/memory/durable/global/durable.v1.backup.json";
constexpr char kMarker[] = ".molvek/memory/migrations/legacy-claude-global-v1.json";

// The scope binding in the default request is the "s1" that the tests give to ConfigureLocalDir
// and to their own stores.
Answer migrate(Manager& m, std::string_view params = R"({"schema_version":1,"scope_binding":"s1"})") {
  return testing::answer(
      HandleLocalEnsureMigrated(m, base::Background(), testing::request("memory.local.ensure_migrated", params)));
}

// The statements of the migrated document's items, in order.
std::vector<std::string> statements(const testutil::TempDir& dir) {
  LocalDirStore store{.root = dir.Path(), .scopeBinding = "s1"};
  auto d = store.readStore();
  // The fatal ASSERT macros need a function returning void, so this records the failure and the
  // test below stops the read. A document without exactly one object gives an empty list.
  EXPECT_TRUE(d) << d.error().Message();
  std::vector<std::string> out;
  if (!d || d->objects.size() != 1) return out;
  EXPECT_EQ(d->objects[0].id, "personal-memory:items:v2");
  memoryItemSnapshot snap;
  EXPECT_TRUE(rsDecodeText(d->objects[0].content, snap));
  for (const memoryItem& item : snap.items) out.push_back(item.statement);
  return out;
}

// The version goes in unquoted so that it parses as a number. The other members pass the reader's
// checks (64 lowercase hex digits, a non-empty time), so the version alone decides: "1" is valid
// and "2" is corrupt.
std::string markerOf(std::string_view version) {
  return R"({"schemaVersion":)" + std::string(version) +
         R"(,"kind":"legacy-claude-global-memory-migration","sourceRevision":")" + std::string(64, 'a') +
         R"(","completedAt":"x"})";
}

// The first layout of the document, holding governance and sync members.
jsObj legacyWithGovernance() {
  jsObj legacy = testing::legacyDocJS();
  legacy.append("governance", testing::governanceJS());
  return legacy;
}

// Each case prepares a root, migrates it and compares the answer. The successful ones migrate a
// second time, which must report nothing to do.
TEST(LocalEnsureMigrated, MigratesEachLayoutOnceOrSaysWhy) {
  const std::string migrated_md =
      R"({"migrated":true,"origin":"claude-markdown","warning_codes":["LEGACY_KIND_INFERRED"],"warning_count":1})";
  struct Case {
    std::string name;
    // Null when the root is to stay empty.
    std::function<void(testutil::TempDir&)> setup;
    Answer want;
    // Compared just for cases that migrate; the others leave it empty.
    std::vector<std::string> items;  // the document's statements afterwards
    // Tells of the file's presence, not its validity, so it is also true where the setup itself
    // wrote a corrupt marker.
    bool marker = false;             // a marker is there afterwards
  };
  // Name and text are captured by value because the returned function runs later, when the
  // arguments are gone.
  auto md = [](std::string name, std::string text) {
    return [name, text](testutil::TempDir& d) { d.WriteFile(".claude/memory/" + name, text); };
  };
  const std::vector<Case> cases = {
      {"nothing there", nullptr, testing::ok(R"({"migrated":false})"), {}, false},
      {"only user.md",
       md("user.md", "- likes tea\r\n- reads news\r\n"),
       testing::ok(migrated_md),
       {"likes tea", "reads news"},
       true},
      {"four empty files",
       [](testutil::TempDir& d) {
         // Empty files still count as found, so this root migrates to no items and gets a marker,
         // unlike the empty root of the first case.
         for (const char* n : {"user.md", "project.md", "feedback.md", "reference.md"}) {
           d.WriteFile(std::string(".claude/memory/") + n, "");
         }
       },
       testing::ok(R"({"migrated":true,"origin":"claude-markdown"})"),
       {},
       true},
      {"codes once, warnings counted",
       md("user.md", "- x\n- x\n- x"),
       testing::ok(R"({"migrated":true,"origin":"claude-markdown","warning_codes":["LEGACY_KIND_INFERRED",)"
                   R"("LEGACY_DUPLICATE_MERGED"],"warning_count":3})"),
       {"x"},
       true},
      {"capitals lost are told",
       md("reference.md", "See RFC 9110"),
       testing::ok(R"({"migrated":true,"origin":"claude-markdown","warning_codes":["LEGACY_CASE_FOLDED"],)"
                   R"("warning_count":1})"),
       {"see rfc 9110"},
       true},
      {"an entry that would be cut",
       md("project.md", std::string(600, 'x')),
       err(-2, "MEMORY_LEGACY_MIGRATION_LOSSY"),
       {},
       false},
      {"a corrupt marker",
       [&](testutil::TempDir& d) {
         // The Markdown file beside the marker shows that a corrupt marker stops the migration
         // instead of being passed over.
         d.WriteFile(kMarker, markerOf("2"));
         d.WriteFile(".claude/memory/user.md", "a");
       },
       err(-2, "MEMORY_LEGACY_MIGRATION_MARKER_CORRUPT"),
       {},
       true},
      {"a valid marker",
       [&](testutil::TempDir& d) {
         d.WriteFile(kMarker, markerOf("1"));
         d.WriteFile(".claude/memory/user.md", "a");
       },
       testing::ok(R"({"migrated":false})"),
       {},
       true},
      {"a linked file",
       [](testutil::TempDir& d) {
         // The target is an ordinary readable file, so the link itself is the one reason for the
         // refusal.
         d.WriteFile("elsewhere.md", "secret");
         d.Mkdir(".claude/memory");
         std::filesystem::create_symlink(d.Join("elsewhere.md"), d.Join(".claude/memory/project.md"));
       },
       err(-2, "MEMORY_LEGACY_MIGRATION_SYMLINK"),
       {},
       false},
      {"a linked .claude",
       [](testutil::TempDir& d) {
         // The file at the end of the path is a real one; it is the check of the folders on the
         // way that must refuse.
         d.WriteFile("other/memory/user.md", "a");
         std::filesystem::create_directory_symlink(d.Join("other"), d.Join(".claude"));
       },
       err(-2, "MEMORY_LEGACY_MIGRATION_SYMLINK"),
       {},
       false},
      {"a linked migrations folder",
       [](testutil::TempDir& d) {
         // The Markdown source is good here. The refusal has to come from the marker's folder,
         // before anything is written through the link.
         d.Mkdir("elsewhere");
         d.Mkdir(".molvek/memory");
         std::filesystem::create_directory_symlink(d.Join("elsewhere"), d.Join(".molvek/memory/migrations"));
         d.WriteFile(".claude/memory/user.md", "a");
       },
       err(-2, "MEMORY_CLEANUP_UNSAFE_PATH"),
       {},
       false},
      {"a pipe in place of a file",
       [](testutil::TempDir& d) {
         d.Mkdir(".claude/memory");
         // Opening a pipe for reading blocks while it has no writer, so the file type has to be
         // checked before the read or this case would hang. A failed ASSERT here leaves the
         // lambda, not the whole test.
         ASSERT_EQ(::mkfifo(d.Join(".claude/memory/user.md").c_str(), 0600), 0);
       },
       err(-2, "MEMORY_STORE_INVALID_FILE"),
       {},
       false},
      {"memory is a file",
       [](testutil::TempDir& d) { d.WriteFile(".claude/memory", "x"); },
       err(-2, "MEMORY_LEGACY_MIGRATION_INVALID_DIRECTORY"),
       {},
       false},
      {"a linked .molvek",
       [](testutil::TempDir& d) {
         // With .molvek itself linked, the check of the document's folder at the start of
         // EnsureMigrated refuses before a source is looked for.
         d.Mkdir("elsewhere");
         std::filesystem::create_directory_symlink(d.Join("elsewhere"), d.Join(".molvek"));
         d.WriteFile(".claude/memory/user.md", "a");
       },
       err(-2, "MEMORY_CLEANUP_UNSAFE_PATH"),
       {},
       false},
      {"a corrupt document",
       [](testutil::TempDir& d) { d.WriteFile(kDurable, "{"); },
       err(-2, "MEMORY_STORE_CORRUPT"),
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so no marker or document carries over to the next.
    testutil::TempDir dir;
    if (c.setup) c.setup(dir);
    Manager m;
    ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
    EXPECT_EQ(migrate(m), c.want);
    EXPECT_EQ(std::filesystem::exists(dir.Join(kMarker)), c.marker);
    // Refusals and runs with nothing to do end here, as there is no migrated document to read.
    if (c.want.code != 0 || c.want.result == R"({"migrated":false})") {
      // A case that brings its own document has the durable folder already. For the others its
      // absence shows that the run created nothing there.
      if (!c.setup || !std::filesystem::exists(dir.Join(kDurable))) {
        EXPECT_FALSE(std::filesystem::exists(dir.Join(".molvek/memory/durable")));
      }
      continue;
    }
    EXPECT_EQ(statements(dir), c.items);
    // Once migrated, the store is in use.
    EXPECT_EQ(migrate(m), testing::ok(R"({"migrated":false})"));
  }
}

TEST(LocalEnsureMigrated, FirstLayoutKeepsItsMembersAndABackup) {
  testutil::TempDir dir;
  const std::string legacy = jsText(jsValue(legacyWithGovernance()));
  dir.WriteFile(kDurable, legacy);
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
  EXPECT_EQ(migrate(m), testing::ok(R"({"migrated":true,"origin":"durable-v1","warning_codes":)"
                                    R"(["LEGACY_KIND_INFERRED"],"warning_count":1})"));
  // The backup keeps the old document's text as it was; the writer adds the line break at the end.
  EXPECT_EQ(dir.ReadFile(kBackup), legacy + "\n");
  // A marker belongs to the Markdown source alone; here the replaced document itself shows that
  // the work is done.
  EXPECT_FALSE(std::filesystem::exists(dir.Join(kMarker)));
  EXPECT_EQ(statements(dir), std::vector<std::string>{"hi"});
  LocalDirStore store{.root = dir.Path(), .scopeBinding = "s1"};
  // Governance is compared as text after a full round trip, which shows that it was carried into
  // the new layout unchanged.
  EXPECT_EQ(jsText(jsValue(*store.readStore()->governance)), jsText(jsValue(testing::governanceJS())));
  EXPECT_EQ(migrate(m), testing::ok(R"({"migrated":false})"));

  // This manager was never given a folder, so the request must fail before any store is touched.
  Manager other;
  EXPECT_EQ(migrate(other), err(-2, "MEMORY_STORE_NOT_CONFIGURED"));
}

// ---- A migration killed half-way ----------------------------------------------------------

// Child side: migrates the root and stops for good after the named step.
TEST(MigrateChild, StopAfterStep) {
  const char* root = std::getenv("MEMORY_TEST_MIGRATE_ROOT");
  const char* step = std::getenv("MEMORY_TEST_MIGRATE_STEP");
  // In an ordinary run of the whole suite the variables are unset and this test skips itself.
  if (root == nullptr || step == nullptr) GTEST_SKIP() << "run by MigrateProcesses";
  LocalDirStore store{.root = root, .scopeBinding = "s1"};
  store.afterMigrationStep = [&](std::string_view done) {
    // SIGKILL cannot be caught and no destructors run, so the files stay just as the step left
    // them, as after a crash.
    if (done == step) ::raise(SIGKILL);
  };
  (void)store.EnsureMigrated();
  // Reached when EnsureMigrated returns, whether it failed early or finished without passing the
  // step.
  FAIL() << "the migration never reached " << step;
}

TEST(MigrateProcesses, KilledMidwayTheNextRunCompletesWithoutLoss) {
  struct Case {
    std::string step;
    bool legacy_layout;  // else the Markdown files
    std::string again;   // the next run's answer
  };
  // After "backup" the document is still in the first layout, so the next run migrates in full.
  // After "durable" the new document holds an item and counts as in use, so the answer is false
  // even for the Markdown files, whose marker was not yet written.
  const std::vector<Case> cases = {
      {"backup", true,
       R"({"migrated":true,"origin":"durable-v1","warning_codes":["LEGACY_KIND_INFERRED"],"warning_count":1})"},
      {"durable", true, R"({"migrated":false})"},
      {"durable", false, R"({"migrated":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + (c.legacy_layout ? " of the first layout" : " of the Markdown files"));
    testutil::TempDir dir;
    const std::string legacy = jsText(jsValue(legacyWithGovernance()));
    if (c.legacy_layout) {
      dir.WriteFile(kDurable, legacy);
    } else {
      dir.WriteFile(".claude/memory/user.md", "hi");
    }
    base::SpawnOptions opts;
    // On Linux this link names the running executable, so the child is the same build as the
    // parent.
    opts.program = std::filesystem::read_symlink("/proc/self/exe").string();
    opts.argv = {opts.program, "--gtest_filter=MigrateChild.StopAfterStep"};
    opts.extra_env = {"MEMORY_TEST_MIGRATE_ROOT=" + dir.Path(), "MEMORY_TEST_MIGRATE_STEP=" + c.step};
    // Drops the child's own test report, which would otherwise mix with the parent's.
    opts.std_out = base::Stdio::Null();
    auto child = base::Spawn(opts);
    ASSERT_TRUE(child);
    // The child must be gone before the root is used again; its end also frees the lock it held
    // across processes.
    auto status = child->Wait(base::Background());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->Success());  // killed, not ended
    Manager m;
    ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
    EXPECT_EQ(migrate(m), testing::ok(c.again));
    // The same statement is expected from both layouts, whichever of the two runs wrote the
    // document.
    EXPECT_EQ(statements(dir), std::vector<std::string>{"hi"});
    if (c.legacy_layout) {
      // Holds after the repeated run as well, since that run backs up the same untouched first
      // layout.
      EXPECT_EQ(dir.ReadFile(kBackup), legacy + "\n");
    }
  }
}

}  // namespace
}  // namespace molvek::memory
