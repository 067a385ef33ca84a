// The small helpers most benchmarks share: a scratch folder and the mean time of a function.
//
//   const std::string dir = bench::TempFolder();
//   double secs = bench::Mean(100, [&] { store.Save(record); });
#pragma once

#include <stdlib.h>

#include <chrono>
#include <string>

namespace molvek::bench {

// A new folder under /tmp (or /tmp itself when none can be made).
inline std::string TempFolder() {
  char tmpl[] = "/tmp/molvek-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  return dir == nullptr ? std::string("/tmp") : std::string(dir);
}

// Mean seconds of fn over reps runs.
template <class Fn>
double Mean(int reps, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

}  // namespace molvek::bench
