#include "internal/base/program_places.h"

#include <gtest/gtest.h>

#include "internal/base/scoped_env_test_util.h"

namespace molvek::base {
namespace {

// The install a sandbox shows of a program file: its package, all of npx's folder for it, a
// toolchain's or an agent's prefix; for a server never a place of the home as a whole; never the
// home or "/".
TEST(ProgramPlaces, TheInstallOfAFileIsNoMoreThanItsPackage) {
  testenv::ScopedEnv home("HOME", "/home/me");
  const struct {
    std::string file;
    std::string install;
  } rows[] = {
      {"/home/me/.npm/_npx/1a2b3c/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js",
       "/home/me/.npm/_npx/1a2b3c"},
      {"/home/me/.local/lib/node_modules/@scope/srv/node_modules/zod/index.js",
       "/home/me/.local/lib/node_modules/@scope/srv/node_modules/zod"},
      {"/home/me/.local/lib/node_modules/srv/dist/index.js", "/home/me/.local/lib/node_modules/srv"},
      {"/home/me/.nvm/versions/node/v22.1.0/bin/node", "/home/me/.nvm/versions/node/v22.1.0"},
      {"/home/me/.local/bin/claude", "/home/me/.local"},
      {"/usr/local/bin/node", "/usr/local"},
      {"/home/me/srv.py", ""},
      {"/home/me/bin/tool", "/home/me/bin"},
      {"/node", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(InstallOf(r.file), r.install) << r.file;
  // A server's program in a place of the home shows no prefix of it, nor a shim anything of its own.
  EXPECT_EQ(InstallOf("/home/me/.local/bin/mcp-server-filesystem", true), "");
  EXPECT_EQ(InstallOf("/home/me/.pyenv/shims/python3", true), "");
  EXPECT_EQ(InstallOf("/home/me/.local/lib/node_modules/srv/dist/index.js", true), "/home/me/.local/lib/node_modules/srv");
}

}  // namespace
}  // namespace molvek::base
