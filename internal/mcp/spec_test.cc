#include "internal/mcp/spec.h"

#include <gtest/gtest.h>

namespace molvek::mcp {
namespace {
TEST(Spec, Placeholder) { EXPECT_EQ(ServerToolNameComponent("GitHub Server"), "github_server"); }
}  // namespace
}  // namespace molvek::mcp
