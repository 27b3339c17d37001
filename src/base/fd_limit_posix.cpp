/*
 * Both functions ask the kernel for RLIMIT_NOFILE on each call and keep no state of their own.
 */
#include <sys/resource.h>

#include "base/fd_limit.hpp"

namespace larchmoor {

std::optional<std::uint64_t> DescriptorLimit() noexcept {
  rlimit limit{};
  // No limit (RLIM_INFINITY) and a failed query both come back as none.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> RaiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // a failure leaves the limit as it was
  }
  // Queried again because limit holds the wished-for value even when setrlimit refused it.
  return DescriptorLimit();
}

}  // namespace larchmoor
