#pragma once

#include <cstdint>
#include <optional>

namespace larchmoor {

// The number of descriptors (files, sockets, pipes) this process may hold at once: the soft
// RLIMIT_NOFILE on POSIX. None on Windows, whose sockets are handles without such a limit.
std::optional<std::uint64_t> DescriptorLimit() noexcept;

// Raises the soft limit on descriptors to the hard limit (POSIX; nothing on Windows) and
// returns the limit in force afterwards. Each relay holds two descriptors, so the usual
// default soft limit (1,024 on Debian) would let the core serve only about 500 relays at once
// while the system allows far more. A limit that cannot be raised stays as it was.
std::optional<std::uint64_t> RaiseDescriptorLimit() noexcept;

}  // namespace larchmoor
