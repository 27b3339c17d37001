/*
 * Builds a connected socket pair by having one coroutine connect to its own short-lived listener.
 */
#include "testing/tcp_pair.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace larchmoor::test {

using namespace asio::experimental::awaitable_operators;

awaitable<std::pair<tcp::socket, tcp::socket>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  tcp::socket server(ex);
  // Port 0 above became a real free port at bind. The && waits for both operations, and a failure
  // of either cancels the other.
  co_await (client.async_connect(acceptor.local_endpoint(), asio::use_awaitable) &&
            acceptor.async_accept(server, asio::use_awaitable));
  co_return std::pair<tcp::socket, tcp::socket>(std::move(client), std::move(server));
}

}  // namespace larchmoor::test
