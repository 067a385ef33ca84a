// The kill -9 harness of the context storage tests: this test binary runs one child test
// that writes forever and says when its first write is done.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/process.h"

namespace molvek::memory::testing {

inline constexpr std::string_view kChildWriting = "\nCONTEXT_TEST_WRITING\n";

// Child side: announces that the first whole write is done.
inline void announceWriting() { (void)!::write(1, kChildWriting.data(), kChildWriting.size()); }

// Runs the child test with env set and returns once it announced its first write.
inline std::optional<base::Process> spawnWritingChild(std::string_view filter, std::string env) {
  base::SpawnOptions opts;
  opts.program = std::filesystem::read_symlink("/proc/self/exe").string();
  opts.argv = {opts.program, "--gtest_filter=" + std::string(filter)};
  opts.extra_env = {std::move(env)};
  opts.std_out = base::Stdio::Pipe();
  auto child = base::Spawn(opts);
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return std::nullopt;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  std::string out;
  char buf[256];
  while (out.find(kChildWriting) == std::string::npos) {
    auto n = child->Stdout()->Read(ctx, buf);
    if (!n || *n == 0) {
      ADD_FAILURE() << "the child ended before writing: " << out;
      return std::nullopt;
    }
    out.append(buf, *n);
  }
  cancel();
  return std::move(*child);
}

}  // namespace molvek::memory::testing
