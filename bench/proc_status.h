// Figures of this process from /proc/self/status, for the benchmarks' memory counters.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace molvek::bench {

// The value of a "Key:" line in kB (VmRSS:, VmHWM:), 0 when missing.
inline long StatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return 0;
}

// Runs f in a forked child (so earlier work of this process does not count) and returns the
// resident peak above the child's start in MiB, or -1 when f returned false. Threads of this
// process (a loopback server) keep running in the parent.
inline double ForkedPeakMiB(const std::function<bool()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long before = StatusKB("VmRSS:");
    const bool ok = f();
    const double out = ok ? static_cast<double>(StatusKB("VmHWM:") - before) / 1024 : -1;
    (void)!::write(fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  double peak = -1;
  if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return peak;
}

}  // namespace molvek::bench
