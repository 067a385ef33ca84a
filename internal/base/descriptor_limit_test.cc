/*
 * Lowers the soft limit first, so that the raise has a visible effect, and puts the old limits
 * back at the end.
 */
#include "internal/base/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace molvek::base {
namespace {

TEST(DescriptorLimit, SoftLimitRisesToTheHardOne) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  // Only the soft value changes; an unprivileged process could not raise a lowered hard limit
  // again.
  struct rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RaiseDescriptorLimit();
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace molvek::base
