#include "base/fd_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace larchmoor {
namespace {

// From a lowered soft limit back up to the hard one, which is then what DescriptorLimit says.
TEST(RaiseDescriptorLimitTest, SoftLimitBecomesTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = 64;  // below any hard limit a test runs under
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(DescriptorLimit(), 64u);

  const std::optional<std::uint64_t> raised = RaiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  EXPECT_EQ(now.rlim_max, original.rlim_max);
  if (original.rlim_max == RLIM_INFINITY) {
    EXPECT_EQ(raised, std::nullopt);
  } else {
    EXPECT_EQ(raised, original.rlim_max);
  }
  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace larchmoor
