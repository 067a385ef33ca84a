#include "internal/cron/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cron {
namespace {

using testing::HasSubstr;

base::Context bg() { return base::Background(); }

JobConfig cfg(std::string name) { return {.Name = std::move(name), .Prompt = "p", .Schedule = "* * * * *"}; }

TEST(LocalStore, EmptyFilesAndFirstCreate) {
  testutil::TempDir dir;
  Store store(NewLocalDirStorage(dir.Join("a/b")));
  EXPECT_TRUE(store.Load(bg())->empty());
  dir.WriteFile("a/b/cron-jobs.json", " \n\t");
  EXPECT_TRUE(store.Load(bg())->empty());
  auto job = store.Create(bg(), cfg("n"));
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_THAT(job->ID, testing::MatchesRegex("cron_[0-9a-f]{12}"));
  EXPECT_EQ(job->CreatedAt, job->UpdatedAt);
  EXPECT_THAT(job->CreatedAt, testing::EndsWith("+00:00"));
  EXPECT_EQ(dir.ReadFile("a/b/cron-jobs.json"), encodeJobs({*job}));
  EXPECT_EQ(store.FilePath(), dir.Join("a/b/cron-jobs.json"));
}

TEST(LocalStore, Operations) {
  testutil::TempDir dir;
  Store store(NewLocalDirStorage(dir.Path()));
  EXPECT_FALSE(*store.Get(bg(), "none"));
  auto missing = store.Update(bg(), "none", [](Job&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "cron job not found: none");
  EXPECT_TRUE(base::Is(missing.error(), ErrJobNotFound));
  EXPECT_FALSE(*store.Delete(bg(), "none"));
  EXPECT_FALSE(base::Exists(dir.Join("cron-jobs.json")).value_or(true));  // not written

  // Two jobs with one id: Get and Update act on the first, Delete removes both.
  Job a = *store.Create(bg(), cfg("a"));
  Job twin = a;
  twin.Name = "twin";
  dir.WriteFile("cron-jobs.json", encodeJobs({a, twin}));
  EXPECT_EQ((*store.Get(bg(), a.ID))->Name, "a");
  EXPECT_EQ(store.Update(bg(), a.ID, [](Job& j) { j.Name = "a2"; })->Name, "a2");
  EXPECT_EQ((*store.Load(bg()))[1].Name, "twin");
  EXPECT_TRUE(*store.Delete(bg(), a.ID));
  EXPECT_TRUE(store.Load(bg())->empty());
}

// Job files are private, and a job file or folder someone else could have written is refused
// with its name, never read as ours.
TEST(LocalStore, PrivateFilesAndOnlyOurOwn) {
  testutil::TempDir dir;
  const std::string root = dir.Join("jobs");
  const std::string file = root + "/cron-jobs.json";
  Store store(NewLocalDirStorage(root));
  ASSERT_TRUE(store.Create(bg(), cfg("n")));
  auto mode = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777u;
  };
  EXPECT_EQ(mode(root), 0700u);
  EXPECT_EQ(mode(file), 0600u);
  struct row {
    std::string path;
    mode_t mode;
    uid_t owner;  // 0: unchanged
    std::string error;
  };
  std::vector<row> rows = {
      {file, 0666, 0, "read cron store: refused: " + file + " is writable by other users"},
      {file, 0620, 0, "read cron store: refused: " + file + " is writable by other users"},
      {root, 0777, 0, "read cron store: refused: " + root + " is writable by other users"},
  };
  // Planting a file of another user needs the right to give it away.
  if (::geteuid() == 0) rows.push_back({file, 0600, 65534, "read cron store: refused: " + file + " is owned by another user"});
  for (const row& r : rows) {
    ASSERT_EQ(::chmod(r.path.c_str(), r.mode), 0);
    if (r.owner != 0) {
      ASSERT_EQ(::chown(r.path.c_str(), r.owner, static_cast<gid_t>(-1)), 0);
    }
    auto loaded = store.Load(bg());
    ASSERT_FALSE(loaded) << r.path;
    EXPECT_EQ(loaded.error().Message(), r.error);
    if (r.owner != 0) {
      ASSERT_EQ(::chown(r.path.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
    ASSERT_EQ(::chmod(r.path.c_str(), r.path == root ? 0700 : 0600), 0);
    EXPECT_EQ(store.Load(bg())->size(), 1u);
  }
  // A link planted in the job file's place is neither read nor written through.
  const std::string victim = dir.WriteFile("victim", "kept\n");
  ASSERT_EQ(::rename(file.c_str(), dir.Join("saved").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
  auto loaded = store.Load(bg());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "read cron store: refused: " + file + " is a symbolic link");
  EXPECT_FALSE(store.Create(bg(), cfg("m")));
  EXPECT_EQ(dir.ReadFile("victim"), "kept\n");
}

TEST(LocalStore, DamagedFilesBlockAndStay) {
  testutil::TempDir dir;
  Store store(NewLocalDirStorage(dir.Path()));
  struct Case {
    std::string content, want;
  } cases[] = {
      {"\xff\xfe[]", "read cron store: stream did not contain valid UTF-8"},
      {"[{\"id\":1}]", "parse cron store: invalid type: integer `1`, expected a string"},
      {"[{}", "parse cron store: unexpected EOF"},
      {"{\"jobs\":[]}", "parse cron store: invalid type: map, expected a sequence at line 1 column 11"},
      {std::string(2000, '['), "parse cron store: invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    dir.WriteFile("cron-jobs.json", c.content);
    auto loaded = store.Load(bg());
    auto created = store.Create(bg(), cfg("x"));
    ASSERT_FALSE(loaded);
    ASSERT_FALSE(created);
    EXPECT_EQ(loaded.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(created.error().Message(), loaded.error().Message());
    EXPECT_EQ(dir.ReadFile("cron-jobs.json"), c.content);
  }
  // A folder in the file's place.
  std::remove(dir.Join("cron-jobs.json").c_str());
  dir.Mkdir("cron-jobs.json");
  EXPECT_EQ(store.Load(bg()).error().Message(), "read cron store: Is a directory (os error 21)");
  EXPECT_THAT(store.Create(bg(), cfg("x")).error().Message(), HasSubstr("read cron store"));
  // A FIFO answers at once, and the store's lock is free for the next call.
  ASSERT_EQ(::rmdir(dir.Join("cron-jobs.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("cron-jobs.json").c_str(), 0600), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(store.Load(bg()).error().Message(), "read cron store: not a regular file");
  }
  EXPECT_EQ(store.Create(bg(), cfg("x")).error().Message(), "read cron store: not a regular file");
}

TEST(LocalStore, JobsFileStorageAndNames) {
  struct Case {
    std::string path, root, file;
  } cases[] = {
      {"/x/old.json", "/x", "old.json"}, {"/x/old.json///", "/x", "old.json"}, {"/old.json", "/", "old.json"},
      {"old.json", ".", "old.json"},     {"/x/..", "/x", "cron-jobs.json"},
  };
  for (const Case& c : cases) {
    auto s = localJobsFileStorage(c.path);
    EXPECT_EQ(s->root(), c.root) << c.path;
    EXPECT_EQ(s->jobsFile(), c.file) << c.path;
  }
  testutil::TempDir dir;
  auto s = localJobsFileStorage(dir.Join("old.json"));
  EXPECT_EQ(s->DisplayPath(kJobsFile), dir.Join("old.json"));
  EXPECT_EQ(s->DisplayPath(kImportMarker), dir.Join(".desktop-import-done"));
  for (std::string_view name : {"../x", "..", "a/b", ""}) {
    EXPECT_EQ(s->Read(bg(), name).error().Message(), base::Sprintf("invalid cron storage path: %s", name));
    EXPECT_FALSE(s->Write(bg(), name, "x"));
    EXPECT_FALSE(s->Exists(bg(), name));
    EXPECT_EQ(s->DisplayPath(name), name);
  }
}

TEST(LocalStore, DefaultStoreFolder) {
  {
    base::testenv::ScopedEnv env("MOLVEK_HOME", "");
    EXPECT_EQ(DefaultStore().FilePath(), "cron-jobs.json");
  }
  {
    base::testenv::ScopedEnv env("MOLVEK_HOME", nullptr);
    base::testenv::ScopedEnv home("HOME", "/h/");
    EXPECT_EQ(DefaultStore().FilePath(), "/h/.molvek/cron-jobs.json");
  }
}

TEST(LocalStore, Imports) {
  testutil::TempDir dir;
  Store store(NewLocalDirStorage(dir.Path()));
  Job taken = *store.Create(bg(), cfg("taken"));
  Job old = taken;
  old.Name = "old";
  Job fresh = taken;
  fresh.ID = "cron_fresh";
  auto first = store.ImportAbsent(bg(), {old, fresh});
  EXPECT_EQ(first->Added, 1u);
  EXPECT_FALSE(first->AlreadyDone);
  auto second = store.ImportAbsent(bg(), {Job{.ID = "other"}});
  EXPECT_EQ(second->Added, 0u);
  EXPECT_TRUE(second->AlreadyDone);
  EXPECT_EQ(store.Load(bg())->size(), 2u);

  Job keyed = taken;
  keyed.LegacyImportKey = " 0123456789abcdefghijklmnopqrstuvwxyz ";
  Job keyed_again = keyed;
  keyed_again.ID = "cron_fresh";
  Job bare = taken;
  auto in = store.ImportJobs(bg(), {keyed, keyed_again, bare});
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->Added, 2u);
  EXPECT_EQ(in->Jobs[0].ID, "cron_import_0123456789abcdefghijklmn");
  EXPECT_EQ(in->Jobs[1].ID, in->Jobs[0].ID);  // the same key resolves to the job just added
  EXPECT_THAT(in->Jobs[2].ID, testing::MatchesRegex("cron_import_[0-9a-f]{12}"));
  auto again = store.ImportJobs(bg(), {keyed});
  EXPECT_EQ(again->Added, 0u);
  EXPECT_EQ(again->Jobs[0].ID, in->Jobs[0].ID);
  // A base that is taken gets _1, then _2.
  Job k2 = taken;
  k2.LegacyImportKey = "k";
  Job k2b = k2;
  k2b.LegacyImportKey = "k ";
  dir.WriteFile("cron-jobs.json", encodeJobs({taken, Job{.ID = "cron_import_k"}}));
  Job other_key = taken;
  other_key.LegacyImportKey = "k";
  auto suffixed = store.ImportJobs(bg(), {other_key});
  EXPECT_EQ(suffixed->Jobs[0].ID, "cron_import_k_1");
}

// A fake desktop host: answers each host call with the next scripted reply.
class scriptedHost final : public HostCaller {
 public:
  struct Call {
    std::string owner, method, params;
  };
  std::deque<session::HostCallResult> replies;
  std::vector<Call> calls;
  session::HostCallResult CallHostTool(const base::Context&, std::string_view owner, std::string_view method,
                                       const base::RawJSON& params) override {
    calls.push_back({std::string(owner), std::string(method), params.str()});
    if (replies.empty()) return {.Failed = true};
    auto r = replies.front();
    replies.pop_front();
    return r;
  }
};

TEST(HostStore, RepliesAndErrors) {
  auto host = std::make_shared<scriptedHost>();
  hostStorage s(host, "/desk/");
  EXPECT_EQ(s.DisplayPath("cron-jobs.json"), "/desk/cron-jobs.json");
  EXPECT_EQ(hostStorage(host, "").DisplayPath("x"), "x");
  struct Case {
    session::HostCallResult reply;
    std::string want;  // empty: success
  } reads[] = {
      {{.Text = R"({"text":"[]"})"}, ""},
      {{.Text = R"({"text":null})"}, ""},
      {{.Text = R"({})"}, "cron.store.read: reply missing text"},
      {{.Text = R"([1])"}, "cron.store.read: reply missing text"},
      {{.Text = R"({"text":5})"}, "cron.store.read: reply missing text"},
      {{.Text = ""}, "cron.store.read: invalid host reply: EOF"},
      {{.Text = "nope"}, "cron.store.read: invalid host reply: invalid character 'o' in literal null (expecting 'u')"},
      {{.Text = "disk full", .Failed = true}, "disk full"},
      {{.Text = "", .Failed = true}, "cron.store.read failed"},
  };
  for (const Case& c : reads) {
    host->replies = {c.reply};
    auto r = s.Read(bg(), "cron-jobs.json");
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.want) << c.reply.Text;
  }
  EXPECT_EQ(host->calls.back().owner, "cron.store");
  EXPECT_EQ(host->calls.back().params, R"({"path":"cron-jobs.json"})");
  host->replies = {{.Text = R"({"exists":true})"}, {.Text = R"({"exists":"yes"})"}, {.Text = "{}"}};
  EXPECT_TRUE(*s.Exists(bg(), ".desktop-import-done"));
  EXPECT_EQ(s.Exists(bg(), "x").error().Message(), "cron.store.exists: reply missing exists");
  EXPECT_TRUE(s.Write(bg(), "cron-jobs.json", "[\n]\""));
  EXPECT_EQ(host->calls.back().params, R"({"path":"cron-jobs.json","text":"[\n]\""})");
  const std::size_t before = host->calls.size();
  EXPECT_EQ(s.Read(bg(), "a/b").error().Message(), "invalid cron storage path: a/b");
  EXPECT_EQ(host->calls.size(), before);  // never asked

  // A store over the host: a job round-trips through the host's text.
  host->replies = {{.Text = R"({"text":null})"}, {.Text = "{}"}};
  Store store(std::make_shared<hostStorage>(host, "/desk"));
  auto job = store.Create(bg(), cfg("h"));
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(host->calls.back().method, "cron.store.write");
}

// The child half of the kill test: writes a new file and holds at one step of the write.
TEST(LocalStoreChild, DISABLED_WriteAndHold) {
  const char* dir = std::getenv("CRON_TEST_DIR");
  const char* step = std::getenv("CRON_TEST_STEP");
  ASSERT_TRUE(dir && step);
  auto storage = NewLocalDirStorage(dir);
  storage->fault = [step = std::atoi(step)](base::AtomicWriteStep s) -> base::Status {
    if (static_cast<int>(s) == step) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
      for (;;) ::pause();
    }
    return base::OkStatus();
  };
  Store store(storage);
  ASSERT_TRUE(store.Create(bg(), cfg("new")));
}

TEST(LocalStore, KilledWriterLeavesALoadableFile) {
  for (int step = 0; step <= static_cast<int>(base::AtomicWriteStep::kSyncDir); ++step) {
    if (step == static_cast<int>(base::AtomicWriteStep::kChmod)) continue;  // not a step of this write
    testutil::TempDir dir;
    Store store(NewLocalDirStorage(dir.Path()));
    ASSERT_TRUE(store.Create(bg(), cfg("old")));
    base::SpawnOptions o;
    o.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
              "--gtest_filter=LocalStoreChild.DISABLED_WriteAndHold"};
    o.program = *base::RealPath("/proc/self/exe");
    o.extra_env = {"CRON_TEST_DIR=" + dir.Path(), "CRON_TEST_STEP=" + std::to_string(step)};
    o.std_out = base::Stdio::Pipe();
    auto child = base::Spawn(o);
    ASSERT_TRUE(child);
    std::string seen;
    char buf[256];
    while (seen.find("ready\n") == std::string::npos) {
      auto n = child->Stdout()->Read(bg(), buf);
      ASSERT_TRUE(n && *n > 0) << seen;
      seen.append(buf, *n);
    }
    ASSERT_TRUE(child->KillGroup());
    EXPECT_EQ(child->Wait(bg())->signal, SIGKILL);
    auto jobs = store.Load(bg());
    ASSERT_TRUE(jobs) << "step " << step << ": " << jobs.error().Message();
    const std::size_t want = step >= static_cast<int>(base::AtomicWriteStep::kRename) ? 2 : 1;
    EXPECT_EQ(jobs->size(), want) << "step " << step;
  }
}

}  // namespace
}  // namespace molvek::cron
