#pragma once

#include <utility>

#include "base/asio.hpp"

namespace larchmoor::test {

// Two connected TCP sockets over 127.0.0.1 (client side first), both on the calling
// coroutine's executor. Throws when loopback cannot be used.
awaitable<std::pair<tcp::socket, tcp::socket>> TcpPair();

}  // namespace larchmoor::test
