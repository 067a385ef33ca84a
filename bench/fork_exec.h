// The baseline of benchmarks whose subject starts a child: a bare fork, exec of `sh -c` and
// wait, the least any call that starts a child can cost.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace molvek::bench {

inline void BareForkExec(const char* command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace molvek::bench
