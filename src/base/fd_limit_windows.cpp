#include "base/fd_limit.hpp"

namespace larchmoor {

// Windows sockets are kernel handles, limited only by memory: there is nothing to raise.
std::optional<std::uint64_t> DescriptorLimit() noexcept { return std::nullopt; }
std::optional<std::uint64_t> RaiseDescriptorLimit() noexcept { return std::nullopt; }

}  // namespace larchmoor
