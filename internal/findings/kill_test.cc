// A writer killed with SIGKILL in the middle of notes, handling and resolving leaves only whole
// finding files, and a resolve cut short between its two steps is finished by the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/findings/sigkill_test_util.h"
#include "internal/findings/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::findings {
namespace {

[[noreturn]] void WriterChild(const std::string& data_dir, int report_fd) {
  auto store = NewStore(data_dir);
  const auto ctx = base::Background();
  std::string long_text(20000, 'e');
  for (int i = 0;; ++i) {
    auto n = store->Note(ctx, {.SourceSessionID = "s", .Kind = "smell", .Title = "t" + std::to_string(i % 7),
                               .Where = "w" + std::to_string(i % 5), .Evidence = long_text + std::to_string(i)});
    if (n && n->Entry) {
      const std::string file = n->Entry->File;
      (void)store->Handle(ctx, {.Files = {file}, .Status = "handling", .HandlingSessionID = "h"});
      if (i % 3 == 0) (void)store->Resolve(ctx, {.Files = {file}, .Status = "done"});
    }
    const char b = 'x';
    if (::write(report_fd, &b, 1) != 1) ::_exit(0);
  }
}

void ExpectAllParse(const std::string& dir) {
  auto list = base::ReadDir(dir);
  if (!list) return;
  for (const base::DirEntry& d : *list) {
    if (d.IsDir() || !d.name.ends_with(".md")) continue;
    auto data = base::ReadFile(base::Join(dir, d.name), 1 << 22);
    ASSERT_TRUE(data);
    auto e = ParseEntry(d.name, "d", *data);
    ASSERT_TRUE(e) << d.name << ": " << e.error().Message();
    EXPECT_EQ(e->Kind, "smell") << d.name;
  }
}

TEST(FindingsKill, EveryFileParsesAfterSigkill) {
  testutil::TempDir data;
  for (int round = 0; round < 6; ++round) {
    // Let it get through a varying number of operations, then kill it wherever it is.
    testing::KillWriterAfter(3 + round * 5, [&](int fd) { WriterChild(data.Path(), fd); });
    ExpectAllParse(data.Join("findings/personal"));
    ExpectAllParse(data.Join("findings/personal/done"));
  }
}

TEST(FindingsKill, RepeatedResolveFinishesAHalfDoneMove) {
  testutil::TempDir data;
  auto store = NewStore(data.Path());
  const auto ctx = base::Background();
  auto n = store->Note(ctx, {.SourceSessionID = "s", .Kind = "idea", .Title = "half"});
  ASSERT_TRUE(n);
  const std::string dir = data.Join("findings/personal");
  const std::string file = n->Entry->File;
  // What a kill between the write into done and the removal leaves: the finding in both.
  ASSERT_TRUE(base::MkdirAll(dir + "/done"));
  ASSERT_TRUE(base::WriteFile(dir + "/done/" + file, *base::ReadFile(dir + "/" + file, 1 << 20)));
  auto r = store->Resolve(ctx, {.Files = {file}, .Status = "done"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(base::Exists(dir + "/" + file).value());
  EXPECT_EQ(ParseEntry(file, "d", *base::ReadFile(dir + "/done/" + file, 1 << 20))->Status, "done");
}

}  // namespace
}  // namespace molvek::findings
