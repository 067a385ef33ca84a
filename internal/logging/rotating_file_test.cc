#include "internal/logging/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/logging/log_test_util.h"
#include "internal/logging/logger.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::logging {
namespace {

using testing::CaptureWriter;

std::shared_ptr<RotatingFileWriter> Make(RotatingFileOptions o) {
  auto w = NewRotatingFileWriter(std::move(o));
  EXPECT_TRUE(w.has_value());
  return w ? *w : nullptr;
}

bool Exists(const std::string& path) { return base::Exists(path).value_or(false); }

TEST(RotatingFile, EmptyPathIsRefused) {
  RotatingFileOptions o;
  o.Path = " \t ";
  auto w = NewRotatingFileWriter(o);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "rotating file path is empty");
  o.Path = "\u00a0\t\u3000";  // Unicode white space is trimmed too
  EXPECT_FALSE(NewRotatingFileWriter(o).has_value());
}

TEST(RotatingFile, Limits) {
  testutil::TempDir dir;
  RotatingFileOptions o;
  o.Path = dir.Join("a.log");
  EXPECT_EQ(Make(o)->max_bytes(), 10 * 1024 * 1024);
  EXPECT_EQ(Make(o)->max_backups(), 0);
  o.MaxSizeMB = 3;
  o.MaxBackups = -1;
  EXPECT_EQ(Make(o)->max_bytes(), 3 * 1024 * 1024);
  EXPECT_EQ(Make(o)->max_backups(), 5);
  o.MaxBytes = 100;
  EXPECT_EQ(Make(o)->max_bytes(), 100);
}

TEST(RotatingFile, RotatesOnlyPastTheLimit) {
  testutil::TempDir dir;
  RotatingFileOptions o;
  o.Path = dir.Join("logs/a.log");
  o.MaxBytes = 10;
  o.MaxBackups = 3;
  auto w = Make(o);
  EXPECT_EQ(w->Write("0123456789").value(), 10u);  // exactly the limit: no rotation
  EXPECT_FALSE(Exists(o.Path + ".1"));
  EXPECT_EQ(w->Write("x").value(), 1u);  // the next write rotates
  EXPECT_EQ(dir.ReadFile("logs/a.log.1"), "0123456789");
  EXPECT_EQ(dir.ReadFile("logs/a.log"), "x");
  EXPECT_EQ(w->Write("").value(), 0u);

  // A line longer than the limit goes whole into an empty file; the next one rotates.
  const std::string big(25, 'B');
  EXPECT_EQ(w->Write(big).value(), 25u);  // "x" + 25 > 10: rotates first
  EXPECT_EQ(dir.ReadFile("logs/a.log"), big);
  w->Write("after").value();
  EXPECT_EQ(dir.ReadFile("logs/a.log.1"), big);
  EXPECT_EQ(dir.ReadFile("logs/a.log.2"), "x");
  EXPECT_EQ(dir.ReadFile("logs/a.log.3"), "0123456789");
  EXPECT_EQ(dir.ReadFile("logs/a.log"), "after");
}

TEST(RotatingFile, ExistingFileSizeCounts) {
  testutil::TempDir dir;
  dir.WriteFile("a.log", "12345678");
  RotatingFileOptions o;
  o.Path = dir.Join("a.log");
  o.MaxBytes = 10;
  o.MaxBackups = 1;
  auto w = Make(o);
  w->Write("abc").value();
  EXPECT_EQ(dir.ReadFile("a.log.1"), "12345678");
  EXPECT_EQ(dir.ReadFile("a.log"), "abc");
  // Closing and writing again appends to the same file.
  EXPECT_TRUE(w->Close());
  EXPECT_TRUE(w->Close());
  w->Write("de").value();
  EXPECT_EQ(dir.ReadFile("a.log"), "abcde");
}

TEST(RotatingFile, ShiftsFullSetOfBackups) {
  testutil::TempDir dir;
  for (int i = 1; i <= 5; ++i) dir.WriteFile(base::Sprintf("a.log.%d", i), base::Sprintf("backup %d", i));
  dir.WriteFile("a.log", "current");
  RotatingFileOptions o;
  o.Path = dir.Join("a.log");
  o.MaxBytes = 8;
  o.MaxBackups = 5;
  Make(o)->Write("new").value();
  EXPECT_EQ(dir.ReadFile("a.log"), "new");
  EXPECT_EQ(dir.ReadFile("a.log.1"), "current");
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(dir.ReadFile(base::Sprintf("a.log.%d", i)), base::Sprintf("backup %d", i - 1));
  EXPECT_FALSE(Exists(dir.Join("a.log.6")));
}

TEST(RotatingFile, ZeroBackupsStartsEmpty) {
  testutil::TempDir dir;
  dir.WriteFile("a.log", "old content");
  RotatingFileOptions o;
  o.Path = dir.Join("a.log");
  o.MaxBytes = 12;
  Make(o)->Write("next").value();
  EXPECT_EQ(dir.ReadFile("a.log"), "next");
  EXPECT_FALSE(Exists(dir.Join("a.log.1")));
}

TEST(RotatingFile, LoweredCountPrunesStrayBackups) {
  testutil::TempDir dir;
  for (const char* name : {"a.log.1", "a.log.2", "a.log.3", "a.log.4", "a.log.5", "a.log.+7", "a.log.old",
                           "a.log.3x", "b.log.9"}) {
    dir.WriteFile(name, name);
  }
  dir.Mkdir("a.log.8");
  dir.WriteFile("a.log", "current!");
  RotatingFileOptions o;
  o.Path = dir.Join("a.log");
  o.MaxBytes = 8;
  o.MaxBackups = 2;
  Make(o)->Write("z").value();
  EXPECT_EQ(dir.ReadFile("a.log.1"), "current!");
  EXPECT_EQ(dir.ReadFile("a.log.2"), "a.log.1");
  for (const char* gone : {"a.log.3", "a.log.4", "a.log.5", "a.log.+7"}) EXPECT_FALSE(Exists(dir.Join(gone))) << gone;
  for (const char* kept : {"a.log.old", "a.log.3x", "b.log.9", "a.log.8"}) EXPECT_TRUE(Exists(dir.Join(kept))) << kept;
}

TEST(RotatingFile, FailuresGiveOneNoticeUntilAWriteSucceeds) {
  testutil::TempDir dir;
  const std::string blocker = dir.WriteFile("logs", "not a folder");
  auto notice = std::make_shared<CaptureWriter>();
  RotatingFileOptions o;
  o.Path = dir.Join("logs/a.log");
  o.NoticeWriter = notice;
  auto w = Make(o);
  EXPECT_EQ(w->Write("one").value(), 3u);
  EXPECT_EQ(w->Write("two").value(), 3u);
  ASSERT_EQ(notice->Writes().size(), 1u);
  EXPECT_EQ(notice->Writes()[0],
            "[quenlo] log file write degraded (" + o.Path + "): mkdir " + blocker + ": not a directory\n");
  // Once the folder can be made the file is used again, and a later failure notices anew.
  ASSERT_TRUE(base::Remove(blocker));
  w->Write("three").value();
  EXPECT_EQ(dir.ReadFile("logs/a.log"), "three");
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(base::RemoveAll(dir.Join("logs")));
  dir.WriteFile("logs", "again");
  w->Write("four").value();
  EXPECT_EQ(notice->Writes().size(), 2u);
}

TEST(RotatingFile, FallbackTakesEveryFailedLine) {
  testutil::TempDir dir;
  const std::string blocker = dir.WriteFile("logs", "x");
  auto fallback = std::make_shared<CaptureWriter>();
  auto notice = std::make_shared<CaptureWriter>();
  RotatingFileOptions o;
  o.Path = dir.Join("logs/a.log");
  o.Fallback = fallback;
  o.NoticeWriter = notice;
  auto w = Make(o);
  w->Write("one\n").value();
  w->Write("two\n").value();
  EXPECT_EQ(fallback->Text(), "one\ntwo\n");
  EXPECT_EQ(notice->Calls(), 0);
}

TEST(RotatingFile, RelativePathWithoutFolder) {
  testutil::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  RotatingFileOptions o;
  o.Path = "rel.log";
  o.MaxBytes = 4;
  o.MaxBackups = 1;
  auto w = Make(o);
  w->Write("abcd").value();
  w->Write("e").value();
  ASSERT_TRUE(w->Close());
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(dir.ReadFile("rel.log"), "e");
  EXPECT_EQ(dir.ReadFile("rel.log.1"), "abcd");
  EXPECT_EQ(base::ReadDir(dir.Path()).value().size(), 2u);
}

TEST(RotatingFile, PermissionsAreWidened) {
  testutil::TempDir dir;
  const std::string existing = dir.WriteFile("a.log", "");
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  RotatingFileOptions o;
  o.Path = existing;
  auto w = Make(o);
  w->Write("x").value();
  EXPECT_EQ(base::Stat(existing).value().Perm(), 0644u);

  o.Path = dir.Join("private/b.log");
  o.DirPerm = 0700;
  o.FilePerm = 0600;
  Make(o)->Write("y").value();
  EXPECT_EQ(base::Stat(dir.Join("private")).value().Perm() & 0700, 0700u);
  EXPECT_EQ(base::Stat(o.Path).value().Perm() & 0600, 0600u);
}

// Through the whole logger, from several threads: backups are numbered from 1 without gaps,
// none passes the limit, every line is one whole record and no record is lost; a lower
// count then prunes the rest.
TEST(RotatingFile, LoggerWritesPastRotationWithoutLosingRecords) {
  testutil::TempDir dir;
  const std::string path = dir.Join("logs/molvek.log");
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  constexpr std::int64_t kLimit = 8192;
  Options o;
  o.File = path;
  o.DisableStderr = true;
  o.MaxSizeBytes = kLimit;
  o.MaxBackups = 100;
  auto logger = New(o).value();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) logger->Info("bench.record", "t", t, "i", i, "pad", std::string(60, 'p'));
      });
    }
  }
  ASSERT_TRUE(logger->Close());

  int backups = 0;
  while (Exists(base::Sprintf("%s.%d", path, backups + 1))) ++backups;
  ASSERT_GT(backups, 10);
  EXPECT_EQ(base::ReadDir(dir.Join("logs")).value().size(), static_cast<std::size_t>(backups + 1));

  // Oldest file first, so each thread's records come in the order it wrote them.
  std::map<int, int> next;
  int total = 0;
  for (int n = backups; n >= 0; --n) {
    const std::string file = n == 0 ? path : base::Sprintf("%s.%d", path, n);
    const std::string text = base::ReadFile(file, 1 << 20).value();
    EXPECT_LE(static_cast<std::int64_t>(text.size()), kLimit) << file;
    ASSERT_FALSE(text.empty()) << file;
    ASSERT_EQ(text.back(), '\n') << file;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      auto v = base::ParseJSON(std::string_view(text).substr(start, end - start));
      ASSERT_TRUE(v.has_value()) << file << ": " << text.substr(start, end - start);
      const auto& obj = v->as_object();
      const int t = static_cast<int>(obj.at("t").as_int64());
      const int i = static_cast<int>(obj.at("i").as_int64());
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
      ++total;
      start = end + 1;
    }
  }
  EXPECT_EQ(total, kThreads * kEach);

  o.MaxBackups = 3;
  auto fewer = New(o).value();
  fewer->Info("x", "pad", std::string(kLimit, 'q'));  // larger than what is left: rotates
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(Exists(base::Sprintf("%s.%d", path, n)));
  EXPECT_FALSE(Exists(base::Sprintf("%s.%d", path, 4)));
  EXPECT_EQ(base::ReadDir(dir.Join("logs")).value().size(), 4u);
}

}  // namespace
}  // namespace molvek::logging
