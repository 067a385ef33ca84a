// The golden texts of the prompt tests, under testdata/. MOLVEK_UPDATE_GOLDEN=1 rewrites them
// from what the code renders, for review in the diff.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/file.h"

namespace molvek::prompt::testing {

inline std::string golden(std::string_view name, const std::string& got) {
  const std::string path = std::string(MOLVEK_TESTDATA_DIR) + "/" + std::string(name);
  if (std::getenv("MOLVEK_UPDATE_GOLDEN") != nullptr) {
    EXPECT_TRUE(base::WriteFile(path, got).has_value());
  }
  auto want = base::ReadFile(path, 1 << 20);
  EXPECT_TRUE(want.has_value()) << path;
  return want ? *want : "";
}

}  // namespace molvek::prompt::testing
