// Figures of this process from /proc/self/status, for the benchmarks' memory counters.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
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
// figures it filled in, or nullopt when f returned false. Threads of this process (a loopback
// server) keep running in the parent.
template <std::size_t N>
std::optional<std::array<double, N>> ForkedFigures(const std::function<bool(std::array<double, N>&)>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::array<double, N + 1> out{};
    std::array<double, N> figures{};
    out[N] = f(figures) ? 1 : 0;
    std::copy(figures.begin(), figures.end(), out.begin());
    (void)!::write(fds[1], out.data(), sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::array<double, N + 1> got{};
  const bool read = ::read(fds[0], got.data(), sizeof got) == sizeof got;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read || got[N] != 1) return std::nullopt;
  std::array<double, N> figures{};
  std::copy(got.begin(), got.begin() + N, figures.begin());
  return figures;
}

// The resident peak f adds in a forked child, in MiB, or -1 when f returned false.
inline double ForkedPeakMiB(const std::function<bool()>& f) {
  auto peak = ForkedFigures<1>([&](std::array<double, 1>& out) {
    const long before = StatusKB("VmRSS:");
    if (!f()) return false;
    out[0] = static_cast<double>(StatusKB("VmHWM:") - before) / 1024;
    return true;
  });
  return peak ? (*peak)[0] : -1;
}

}  // namespace molvek::bench
