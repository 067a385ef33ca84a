// Test support: runs a writer in a forked child, lets it report `reports` finished steps
// through a pipe, then kills it with SIGKILL wherever it is.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace molvek::findings::testing {

// `writer` runs in the child with the pipe's write end; it writes one byte per finished step
// and never returns.
inline void KillWriterAfter(int reports, const std::function<void(int report_fd)>& writer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    writer(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  for (int k = 0; k < reports; ++k) {
    char b;
    ASSERT_EQ(::read(fds[0], &b, 1), 1);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
}

}  // namespace molvek::findings::testing
