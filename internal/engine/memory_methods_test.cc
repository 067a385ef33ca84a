#include "internal/engine/memory_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvek::engine {
namespace {

TEST(AccountMemoryRoot, OnlyTheSkillsRootOfOneAccount) {
  struct Case {
    std::string root;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/data/accounts/a1/skills-root", true},
      {"/data/accounts/a1/skills-root/", true},
      {"/data//accounts/./a1/skills-root", true},
      {"/data/accounts/a1", false},
      {"/data/accounts/skills-root", false},
      {"/data/accounts/a1/b/skills-root", false},
      {"/data/accounts/a1/skills-root/..", false},
      {"/data/accounts/../etc/skills-root", false},
      {"/data/accounts-x/a1/skills-root", false},
      {"data/accounts/a1/skills-root", false},
      {"/etc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAccountMemoryRoot("/data/accounts/", c.root), c.want) << c.root;
  EXPECT_FALSE(isAccountMemoryRoot("", "/accounts/a1/skills-root"));
  EXPECT_FALSE(isAccountMemoryRoot("relative", "relative/a1/skills-root"));
}

}  // namespace
}  // namespace molvek::engine
