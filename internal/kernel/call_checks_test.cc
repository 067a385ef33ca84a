#include "internal/kernel/call_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/file.h"

namespace molvek::kernel {
namespace {

// The README's diagram of a call's checks is the table's, as CallCheckDiagram prints it.
TEST(CallChecksTest, TheReadmesDiagramIsTheTables) {
  auto readme = base::ReadFile(std::string(MOLVEK_SOURCE_DIR) + "/README.md", 1 << 20);
  ASSERT_TRUE(readme) << readme.error().Message();
  constexpr std::string_view kMarker = "<!-- the table of a call's checks, as CallCheckDiagram prints it -->\n```\n";
  const std::size_t at = readme->find(kMarker);
  ASSERT_NE(at, std::string::npos) << "the README has no diagram of a call's checks";
  const std::size_t from = at + kMarker.size();
  const std::size_t to = readme->find("```\n", from);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(readme->substr(from, to - from), CallCheckDiagram()) << "write the README's block as:\n"
                                                                 << CallCheckDiagram();
}

}  // namespace
}  // namespace molvek::kernel
