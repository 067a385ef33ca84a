// The pid of a process that has ended and been reaped: what a writer killed mid-write leaves
// in the names of its temporaries.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace molvek::testutil {

// Forks a child that exits at once and reaps it; -1 when the fork fails.
inline pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0) return -1;
  int status = 0;
  return ::waitpid(child, &status, 0) == child ? child : -1;
}

// Dates a file an hour back, past the grace period the sweep of dead writers' temporaries
// waits: what a writer that died a while ago leaves. False when the file cannot be dated.
inline bool MakeStale(const std::string& path) {
  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), hour_ago, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace molvek::testutil
