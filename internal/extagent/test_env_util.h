// Test helpers of the extagent tests: scoped environment variables and files with modes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"

namespace molvek::extagent::testenv {

using base::testenv::ScopedEnv;

// Writes the file (folders made as needed) with the mode.
inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  (void)base::MkdirAll(base::Dir(path));
  (void)base::WriteFile(path, data, mode);
  ::chmod(path.c_str(), mode);
}

// A shell script printing the version text.
inline void writeVersionScript(const std::string& path, const std::string& text) {
  writeFile(path, "#!/bin/sh\necho '" + text + "'\n", 0755);
}

inline std::string testdata(const std::string& name) { return std::string(MOLVEK_TESTDATA_DIR) + "/" + name; }

}  // namespace molvek::extagent::testenv
