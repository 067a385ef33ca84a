// Test helpers of the extagent tests: scoped environment variables and files with modes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/base/file.h"
#include "internal/base/launch.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/extagent/agent_process.h"

extern char** environ;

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

// The runners' tests drive stand-in programs over their protocols: the agent sandbox they start
// in starts each as it stands. The real command sandbox's own row (claude_test
// `ClaudeRunner.RunsInsideTheCommandSandbox`) sets that one for itself.
class asItStands final : public base::Confinement {
 public:
  base::Result<base::Confined> Confine(const base::Program& program, const base::SpawnOptions& o) const override {
    base::Confined c{.program = program.Path(), .argv = o.argv};
    if (o.env) {
      c.env = *o.env;
    } else {
      for (char** e = environ; *e != nullptr; ++e) c.env.emplace_back(*e);
      c.env.insert(c.env.end(), o.extra_env.begin(), o.extra_env.end());
    }
    return c;
  }
};

inline AgentSandbox standInSandbox() {
  return [](const std::string&, std::vector<std::string>,
            std::vector<std::string>) -> base::Result<std::shared_ptr<const base::Confinement>> {
    return std::shared_ptr<const base::Confinement>(std::make_shared<asItStands>());
  };
}

inline const bool kStandInsStartAsTheyStand = [] {
  SetAgentSandbox(standInSandbox());
  return true;
}();

}  // namespace molvek::extagent::testenv
