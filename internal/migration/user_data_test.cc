#include "internal/migration/user_data.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/data_folder.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::migration {
namespace {

using namespace std::chrono_literals;

void Write(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path)));
  ASSERT_TRUE(base::WriteFile(path, text));
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  out += "<status " + std::to_string(::pclose(f)) + ">";
  return out;
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

// A Wembra folder with a few markers and some bytes.
void MakeOld(const std::string& dir, int markers, std::size_t bytes) {
  static const char* kMarkers[] = {"auth-login-hint.json", "Session Storage/x", "WebStorage/x", "blob_storage/x",
                                   "skills-root/x"};
  for (int i = 0; i < markers; ++i) Write(dir + "/" + kMarkers[i], "m");
  Write(dir + "/Local State", std::string(bytes, 'x'));
}

TEST(UserDataLock, AgesAndContents) {
  struct Case {
    std::string name;
    std::optional<std::string> stamp;  // none: no lock file
    bool skipped;
  };
  testutil::FakeClock clock(std::chrono::system_clock::time_point(1'800'000'000'000ms));
  const std::int64_t now = base::UnixMilli(clock.Now());
  const std::vector<Case> cases = {
      {"none", std::nullopt, false},
      {"ten minutes", std::to_string(now - 10 * 60 * 1000), true},
      {"thirty one minutes", std::to_string(now - 31 * 60 * 1000), false},
      {"garbage", "not-a-time", false},
      {"empty", "", false},
      {"future", std::to_string(now + 60 * 60 * 1000), true},
      {"padded", "  " + std::to_string(now - 60 * 1000) + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string app = tmp.Join("app"), user = tmp.Join("app/Molvek");
    MakeOld(app + "/Wembra", 1, 10);
    const std::string lock = app + "/Wembra-migrating.lock";
    if (c.stamp) Write(lock, *c.stamp);
    Service svc(&clock);
    auto out = svc.MigrateWembraToMolvek(app, user);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->Skipped, c.skipped);
    EXPECT_EQ(out->Migrated, !c.skipped);
    if (c.skipped) {
      EXPECT_EQ(out->Reason, "migration-in-progress");
      EXPECT_EQ(*base::ReadFile(lock, 100), *c.stamp) << "a live lock is left alone";
      EXPECT_TRUE(Exists(app + "/Wembra"));
      EXPECT_EQ(out->Snapshot.Phase, "idle");
    } else {
      EXPECT_FALSE(Exists(lock));
      EXPECT_FALSE(Exists(app + "/Wembra"));
      EXPECT_TRUE(Exists(user + "/Local State"));
      EXPECT_EQ(out->Snapshot.Phase, "completed");
      EXPECT_EQ(out->Mode, "fresh-copy");
    }
  }
}

TEST(UserDataLock, HeldLockSkipsWhateverItsAge) {
  testutil::TempDir tmp;
  const std::string app = tmp.Join("app");
  MakeOld(app + "/Wembra", 1, 10);
  const std::string lock = app + "/Wembra-migrating.lock";
  Write(lock, "1000");  // stamped in 1970
  // Another process holds it: a child that locks it and waits.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Service svc;
  auto out = svc.MigrateWembraToMolvek(app, tmp.Join("app/Molvek"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Skipped);
  EXPECT_EQ(out->Reason, "migration-in-progress");
  EXPECT_TRUE(Exists(app + "/Wembra"));
  // The holder died: the aged stamp is stale now.
  auto again = svc.MigrateWembraToMolvek(app, tmp.Join("app/Molvek"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Migrated);
  EXPECT_FALSE(Exists(lock));
}

// Folders named in the held data folder are used beneath it: a lock file that is a planted
// link or another user's file is refused, naming it, with nothing copied or written through;
// once the folder is renamed and another put in its place, the copy happens in the folder
// held and the one put there gets nothing.
TEST(UserDataHeld, WorksBeneathTheHeldDataFolder) {
  testutil::TempDir tmp;
  const std::string app = tmp.Join("data");
  ASSERT_TRUE(testutil::HoldPrivateDataFolder(app));
  MakeOld(app + "/Wembra", 1, 10);
  const std::string lock = app + "/Wembra-migrating.lock";
  Write(tmp.Join("victim"), "kept");
  ASSERT_NO_FATAL_FAILURE(testutil::ForEachPlantAt(lock, tmp.Join("victim"), "1000", [&](const std::string& error) {
    Service svc;
    auto out = svc.MigrateWembraToMolvek(app, app + "/Molvek");
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Message(), ::testing::HasSubstr(error));
    EXPECT_FALSE(Exists(app + "/Molvek"));
  }));
  EXPECT_EQ(*base::ReadFile(tmp.Join("victim"), 100), "kept");
  ASSERT_TRUE(testutil::SwapHeldFolder(app, tmp.Join("moved")));
  MakeOld(app + "/Wembra", 1, 10);
  Service svc;
  auto out = svc.MigrateWembraToMolvek(app, app + "/Molvek");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Migrated);
  EXPECT_TRUE(Exists(tmp.Join("moved/Molvek/Local State")));
  EXPECT_FALSE(Exists(tmp.Join("moved/Wembra")));
  EXPECT_FALSE(Exists(app + "/Molvek")) << "the folder put in its place gets nothing";
  EXPECT_TRUE(Exists(app + "/Wembra/Local State"));
}

TEST(UserDataDiskCheck, RefusedBeforeAnyCopy) {
  struct Case {
    std::int64_t size;
    std::int64_t available;
    std::string error;  // empty: passes
  };
  const std::int64_t mib = 1048576;
  const std::vector<Case> cases = {
      {mib, 2 * mib, ""},
      {mib, 2 * mib - 1, "Insufficient disk space. Required: 2MB, Available: 2MB"},
      {mib + 1, 2 * mib + 2, ""},
      {mib + 1, 2 * mib, "Insufficient disk space. Required: 3MB, Available: 2MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    testutil::TempDir tmp;
    const std::string app = tmp.Join("app"), old_dir = tmp.Join("app/Wembra"), target = tmp.Join("app/Molvek");
    ASSERT_TRUE(base::MkdirAll(old_dir));
    // Sparse: the size the listing reports, without the blocks.
    const int fd = ::open((old_dir + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    Service svc;
    UserDataDirOutcome failed;
    auto out = svc.PerformUserDataDirMigration({.AppDataPath = app,
                                                .OldDir = old_dir,
                                                .NewDir = target,
                                                .OldName = "Wembra",
                                                .NewName = "Molvek",
                                                .AvailableSpaceBytes = c.available},
                                               &failed);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_TRUE(out->Migrated);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.error);
    EXPECT_FALSE(Exists(target)) << "nothing is copied";
    EXPECT_TRUE(Exists(old_dir + "/big"));
    EXPECT_FALSE(Exists(app + "/Wembra-migrating.lock"));
    EXPECT_EQ(failed.Mode, "fresh-copy");
    const Snapshot s = svc.Snapshot();
    EXPECT_EQ(s.Phase, "failed");
    EXPECT_EQ(s.Detail, c.error);
    EXPECT_FALSE(s.Active);
    EXPECT_FALSE(s.CompletedAt.empty());
  }
}

// Without a figure from the caller the target's file system is measured: an old folder whose
// copy would not fit there is refused, where a fixed 10 GiB would have let it through.
TEST(UserDataDiskCheck, MeasuresTheTargetsFreeSpace) {
  testutil::TempDir tmp;
  const std::string app = tmp.Join("app"), old_dir = tmp.Join("app/Wembra"), target = tmp.Join("app/Molvek");
  ASSERT_TRUE(base::MkdirAll(old_dir));
  auto free_bytes = AvailableSpace(target);
  ASSERT_TRUE(free_bytes) << free_bytes.error().Message();
  // Other writers change the figure between the two readings, so they are one file system's
  // when they lie close.
  const std::int64_t parent = AvailableSpace(app).value_or(-1);
  EXPECT_LE(std::llabs(*free_bytes - parent), std::int64_t{64} << 20)
      << "a missing target is measured on its parent: " << *free_bytes << " against " << parent;
  // Sparse: as large as the free space, taking none of it.
  const int fd = ::open((old_dir + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(::ftruncate(fd, std::max<std::int64_t>(*free_bytes, std::int64_t{1} << 20)), 0);
  ::close(fd);
  Service svc;
  auto out = svc.PerformUserDataDirMigration(
      {.AppDataPath = app, .OldDir = old_dir, .NewDir = target, .OldName = "Wembra", .NewName = "Molvek"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with("Insufficient disk space. Required: ")) << out.error().Message();
  EXPECT_FALSE(Exists(target));
}

// A profile that Debian's chromium made and then left behind with its singleton links, plus
// the desktop's own files, a link to a file and a link to a folder.
TEST(UserDataCopy, ChromiumProfileArrivesAsAPristineCopy) {
  if (!Exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  testutil::TempDir tmp;
  const std::string app = tmp.Join("app"), old_dir = app + "/Wembra", user = app + "/Molvek";
  ASSERT_TRUE(base::MkdirAll(old_dir));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    const std::string udd = "--user-data-dir=" + old_dir;
    ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu", udd.c_str(),
            "--remote-debugging-port=0", "about:blank", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for the live singleton lock and the profile's first files, then kill the browser
  // so they stay as a crash leaves them.
  for (int i = 0; i < 600 && !(Exists(old_dir + "/SingletonLock") && Exists(old_dir + "/Default")); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(Exists(old_dir + "/SingletonLock"));
  Write(old_dir + "/auth-session.json", "{}");
  Write(old_dir + "/IndexedDB/file__0.indexeddb.leveldb/CURRENT", "MANIFEST-1");
  Write(old_dir + "/Default/deep/SingletonLock", "not copied at any depth");
  Write(tmp.Join("outside.txt"), "linked file");
  ASSERT_EQ(::symlink(tmp.Join("outside.txt").c_str(), (old_dir + "/file-link").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(tmp.Join("outside-dir")));
  Write(tmp.Join("outside-dir/inner"), "x");
  ASSERT_EQ(::symlink(tmp.Join("outside-dir").c_str(), (old_dir + "/dir-link").c_str()), 0);

  // DirectorySize is what find reports for everything but folders (links not followed).
  auto size = DirectorySize(old_dir);
  ASSERT_TRUE(size);
  const std::string summed = Shell("find " + Q(old_dir) + " ! -type d -printf '%s\\n' | awk '{s+=$1} END {print s}'");
  EXPECT_EQ(std::to_string(*size) + "\n<status 0>", summed);

  // What the copy must equal: the folder without singletons, the file link as a file and
  // without the folder link.
  const std::string pristine = tmp.Join("pristine");
  ASSERT_EQ(Shell("cp -a " + Q(old_dir) + " " + Q(pristine) + " && cd " + Q(pristine) +
                " && find . -name 'Singleton*' -exec rm -f {} + && rm dir-link file-link && cp " +
                Q(tmp.Join("outside.txt")) + " file-link"),
            "<status 0>");

  Service svc;
  auto out = svc.MigrateWembraToMolvek(app, user);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Migrated);
  EXPECT_EQ(out->Mode, "fresh-copy");
  EXPECT_EQ(Shell("diff -r " + Q(pristine) + " " + Q(user)), "<status 0>");
  EXPECT_FALSE(Exists(old_dir));
  struct stat st;
  ASSERT_EQ(::lstat((user + "/file-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(out->Snapshot.Detail, user);
}

TEST(UserDataRecover, OneBackupPerNameRemains) {
  testutil::TempDir tmp;
  const std::string app = tmp.Join("app"), user = app + "/Molvek";
  Write(app + "/Wembra/IndexedDB/file__0.indexeddb.leveldb/CURRENT", "old history");
  Write(app + "/Wembra/shared.txt", "from old");
  Write(user + "/only-target.txt", "stays");
  Write(user + "/shared.txt", "from target");
  ASSERT_TRUE(base::MkdirAll(app + "/Molvek.backup-before-migration-1"));
  ASSERT_TRUE(base::MkdirAll(app + "/Molvek.backup-before-migration-2"));
  ASSERT_TRUE(base::MkdirAll(app + "/Other.backup-before-migration-1"));
  Service svc;
  auto out = svc.RecoverMissedWembraMigration(app, user);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Migrated);
  EXPECT_EQ(out->Mode, "recover-existing-target");
  ASSERT_FALSE(out->BackupDir.empty());
  EXPECT_EQ(*base::ReadFile(out->BackupDir + "/shared.txt", 100), "from target");
  EXPECT_EQ(*base::ReadFile(user + "/shared.txt", 100), "from old");
  EXPECT_EQ(*base::ReadFile(user + "/only-target.txt", 100), "stays");
  EXPECT_EQ(out->PrunedDirs,
            (std::vector<std::string>{app + "/Molvek.backup-before-migration-2", app + "/Molvek.backup-before-migration-1"}));
  EXPECT_TRUE(Exists(app + "/Other.backup-before-migration-1"));
  EXPECT_EQ(out->Snapshot.Detail, out->BackupDir);
  auto text = base::ToJSON(out->Snapshot);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"mode\":\"recover-existing-target\""), std::string::npos);
}

TEST(UserDataRecover, Reasons) {
  struct Case {
    std::string name;
    std::function<void(const std::string& o, const std::string& n)> setup;
    bool recover;
    std::string reason;
  };
  const std::size_t mib = 1048576;
  const std::vector<Case> cases = {
      {"old missing", [](auto&, auto& n) { Write(n + "/x", "x"); }, false, "old-dir-not-found"},
      {"target missing", [](auto& o, auto&) { Write(o + "/x", "x"); }, false, "target-dir-not-found"},
      {"chat history",
       [](auto& o, auto& n) {
         Write(o + "/IndexedDB/file__0.indexeddb.blob/1", "x");
         Write(n + "/auth.vault", "x");
       },
       true, "legacy-chat-history-missing-in-target"},
      {"sign-in",
       [](auto& o, auto& n) {
         Write(o + "/auth-session.json", "x");
         Write(n + "/x", "x");
       },
       true, "legacy-auth-session-missing-in-target"},
      {"three MiB against one",
       [&](auto& o, auto& n) {
         MakeOld(o, 3, 3 * mib);
         MakeOld(n, 1, mib);
       },
       true, "legacy-dir-looks-more-complete"},
      {"two MiB against one",
       [&](auto& o, auto& n) {
         MakeOld(o, 3, 2 * mib - 8);  // with its markers just under 2 MiB
         MakeOld(n, 1, mib);
       },
       false, "target-already-looks-healthy"},
      {"fewer markers in old",
       [&](auto& o, auto& n) {
         MakeOld(o, 1, 3 * mib);
         MakeOld(n, 2, mib);
       },
       false, "target-already-looks-healthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string o = tmp.Join("old"), n = tmp.Join("new");
    c.setup(o, n);
    auto [recover, reason] = ShouldRecoverExistingUserDataTarget(o, n);
    EXPECT_EQ(recover, c.recover);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(UserDataCurrentName, NamesAndSkips) {
  struct Case {
    std::string target;  // the user-data folder's name
    std::vector<std::string> present;
    std::string reason;  // empty: migrated
    std::string from;
  };
  const std::vector<Case> cases = {
      {"Molvek-Dev", {"Molvek-Dev"}, "target-is-still-legacy-name", ""},
      {"Molvek", {"Molvek"}, "target-is-still-legacy-name", ""},
      {"Quenlo-Dev", {"Molvek-Dev"}, "", "Molvek-Dev"},
      {"Quenlo-Dev", {"Molvek"}, "old-dir-not-found", ""},
      {"Quenlo", {"Molvek"}, "", "Molvek"},
      {"Quenlo", {"Molvek", "Quenlo/auth.vault"}, "target-auth-session-present", ""},
      {"Quenlo", {"Molvek", "Quenlo/x"}, "target-already-looks-healthy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.reason);
    testutil::TempDir tmp;
    const std::string app = tmp.Join("app");
    for (const auto& p : c.present) Write(app + "/" + p + (p.find('/') == std::string::npos ? "/marker" : ""), "x");
    Service svc;
    auto out = svc.MigrateMolvekToCurrentProductName(app, app + "/" + c.target);
    ASSERT_TRUE(out) << out.error().Message();
    if (!c.reason.empty()) {
      EXPECT_TRUE(out->Skipped);
      EXPECT_EQ(out->Reason, c.reason);
      EXPECT_EQ(out->Snapshot.Phase, "idle") << "a skip leaves the snapshot";
      continue;
    }
    EXPECT_TRUE(out->Migrated);
    EXPECT_TRUE(Exists(app + "/" + c.target + "/marker"));
    EXPECT_FALSE(Exists(app + "/" + c.from));
  }
}

TEST(UserDataSnapshot, FreshAndMissingOldFolder) {
  testutil::FakeClock clock;
  Service svc(&clock);
  auto text = base::ToJSON(svc.Snapshot());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"active":false,"phase":"idle","updatedAt":"2026-01-02T03:04:05.000Z"})");
  testutil::TempDir tmp;
  auto out = svc.MigrateWembraToMolvek(tmp.Path(), tmp.Join("Molvek"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Skipped);
  EXPECT_EQ(out->Reason, "old-dir-not-found");
  EXPECT_EQ(out->Snapshot.Phase, "completed");
  EXPECT_EQ(out->Snapshot.Detail, tmp.Join("Wembra"));
  EXPECT_EQ(SnapshotOf(nullptr).Phase, "idle");
}

}  // namespace
}  // namespace molvek::migration
