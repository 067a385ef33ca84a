#include "internal/kernel/gate_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace molvek::kernel {
namespace {

// An entry past the capacity is refused and leaves the list as it was.
TEST(GateListTest, AnEntryPastTheCapacityIsRefusedAndRemembered) {
  GateList<int, 3> list;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(list.Add(i));
  EXPECT_FALSE(list.Overflowed());
  EXPECT_FALSE(list.Add(4));
  EXPECT_FALSE(list.Add(5));
  EXPECT_TRUE(list.Overflowed());
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(std::vector<int>(list.begin(), list.end()), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace molvek::kernel
