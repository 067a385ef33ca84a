// A board writer killed with SIGKILL at any point leaves the old or the new board file, never a
// torn one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/board/store.h"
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
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      WriterChild(data.Path(), fds[1]);
    }
    ::close(fds[1]);
    for (int k = 0; k < 2 + round * 4; ++k) {
      char b;
      ASSERT_EQ(::read(fds[0], &b, 1), 1);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    auto b = readBoardFile(file);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_GE(b->NextSeq, last_seq);  // nothing acknowledged is lost
    last_seq = b->NextSeq;
  }
}

}  // namespace
}  // namespace molvek::board
