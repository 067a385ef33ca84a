// The pid of a process that has ended and been reaped: what a writer killed mid-write leaves
// in the names of its temporaries.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace molvek::testutil {

// Forks a child that exits at once and reaps it; -1 when the fork fails.
inline pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0) return -1;
  int status = 0;
  return ::waitpid(child, &status, 0) == child ? child : -1;
}

}  // namespace molvek::testutil
