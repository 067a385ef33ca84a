// Figures of this process from /proc/self/status, for the benchmarks' memory counters.
#pragma once

#include <cstdlib>
#include <fstream>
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

}  // namespace molvek::bench
