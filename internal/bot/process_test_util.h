// Test helpers of the bot package: shell commands and children that re-run the test binary.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"

namespace molvek::bot::testing_util {

// The standard output of a shell command.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// This test binary again, running only `filter`, with env added and its output piped.
inline base::Result<base::Process> SpawnSelf(const std::string& filter, std::vector<std::string> env) {
  base::SpawnOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=" + filter};
  o.program = *base::RealPath("/proc/self/exe");
  o.extra_env = std::move(env);
  o.std_out = base::Stdio::Pipe();
  return base::Spawn(o);
}

// Reads the child's output until its own "ready" line (gtest prints its banner first).
inline bool WaitForReady(base::Process& child, const base::Context& ctx) {
  std::string seen;
  char buf[256];
  while (seen.find("ready\n") == std::string::npos) {
    auto n = child.Stdout()->Read(ctx, buf);
    if (!n || *n == 0) return false;
    seen.append(buf, *n);
  }
  return true;
}

}  // namespace molvek::bot::testing_util
