/*
 * Runs a small TCP server on a port the system picks, and offers ready-made pieces for its
 * connection handlers. The constructor opens the listener and starts the accept loop, which spawns
 * one coroutine per connection. Loop and object share the State, so the loop can still use it
 * after the object is gone.
 */
#include "testing/test_upstream.hpp"

namespace larchmoor::test {

TestUpstream::TestUpstream(asio::any_io_executor executor, Serve serve, asio::ip::address address)
    : state_(std::make_shared<State>(executor)) {
  state_->serve = std::move(serve);
  tcp::endpoint endpoint(address, 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(executor, acceptLoop(state_), RethrowIfFailed{});
}

TestUpstream::~TestUpstream() {
  error_code ignored;
  // Closing ends the pending accept with an error; the loop then returns and drops its share of
  // the state.
  state_->acceptor.close(ignored);
}

namespace {
// Owns a copy of `serve` for as long as its coroutine runs: a lambda coroutine refers to its
// captures through the lambda object.
awaitable<void> serveOne(TestUpstream::Serve serve, tcp::socket socket, std::size_t number) {
  co_await serve(std::move(socket), number);
}
}  // namespace

awaitable<void> TestUpstream::acceptLoop(std::shared_ptr<State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use_nothrow_awaitable);
    if (ec) co_return;
    // The first connection gets number 0, and accepted() is 1 from then on.
    const std::size_t number = state->accepted++;
    asio::co_spawn(state->acceptor.get_executor(),
                   serveOne(state->serve, std::move(socket), number), RethrowIfFailed{});
  }
}

awaitable<std::string> ReadHead(tcp::socket& socket) {
  std::string head;
  char c;
  // Reading single bytes leaves whatever follows the head, such as a body, in the socket for the
  // caller.
  while (head.size() < (64u << 10) && !head.ends_with("\r\n\r\n")) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&c, 1), use_nothrow_awaitable);
    if (ec) break;
    head += c;
  }
  co_return head;
}

awaitable<void> Echo(tcp::socket& socket) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    if (ec) break;
    auto [wec, wn] =
        co_await asio::async_write(socket, asio::buffer(buf, n), use_nothrow_awaitable);
    if (wec) co_return;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace larchmoor::test
