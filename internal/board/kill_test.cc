// A board writer killed with SIGKILL at any point leaves the old or the new board file, never a
// torn one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/board/store.h"
#include "internal/findings/sigkill_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::board {
namespace {

[[noreturn]] void WriterChild(const std::string& data_dir, int report_fd) {
  auto store = NewStore(data_dir);
  const auto ctx = base::Background();
  const std::string big(4000, 'd');
  for (int i = 0;; ++i) {
    auto c = store->CreateCard(ctx, {}, "", {.Title = "card " + std::to_string(i), .Description = big});
    if (c && i % 2 == 0) (void)store->MoveCard(ctx, {}, "", c->Card.ID, {.Status = "done", .Order = 0});
    const char b = 'x';
    if (::write(report_fd, &b, 1) != 1) ::_exit(0);
  }
}

TEST(BoardKill, EveryWriteLeavesAWholeFile) {
  testutil::TempDir data;
  const std::string file = data.Join("boards/personal/brd_25e09e250e20.json");
  std::int64_t last_seq = 0;
  for (int round = 0; round < 6; ++round) {
    findings::testing::KillWriterAfter(2 + round * 4, [&](int fd) { WriterChild(data.Path(), fd); });
    auto b = readBoardFile(file);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_GE(b->NextSeq, last_seq);  // nothing acknowledged is lost
    last_seq = b->NextSeq;
  }
}

}  // namespace
}  // namespace molvek::board
