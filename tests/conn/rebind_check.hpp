#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "base/asio.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::test {

// Whether this system can move a socket from one io_context to another. Windows before 8.1
// and wine cannot (Asio's release() reports operation_not_supported there): connections then
// stay on the context they were made on, and the tests of the move have nothing to show.
inline bool CanMoveSockets() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket socket(ioc);
  error_code ec;
  socket.connect(acceptor.local_endpoint(), ec);
  if (ec) return false;
  const tcp::socket::native_handle_type native = socket.release(ec);
  if (ec) return false;
  tcp::socket closes(ioc, tcp::v4(), native);
  return true;
}

// What a connection rebound to `owner` (another io_context than the one it was made on, which
// is never run again) and its peer on `peer_context` saw: the connection first waits for its
// deadline, already pending when it was rebound, then sends "ping" and reads the answer; the
// peer reads "ping" and answers "pong". Both contexts run on threads of their own for at most
// 30 seconds: an operation or a timer left on the old context never completes, and then the
// connection's side reports "unfinished".
template <class PeerStream>
std::pair<std::string, std::string> PingAfterRebind(conn::StreamConn& conn, asio::io_context& owner,
                                                    asio::io_context& peer_context,
                                                    PeerStream& peer) {
  using namespace std::chrono_literals;
  auto client = [](conn::StreamConn& conn) -> awaitable<std::string> {
    char buf[4];
    auto [late, none] = co_await conn.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    if (late != asio::error::timed_out) co_return "deadline: " + late.message();
    conn.SetDeadline(Clock::time_point{});
    co_await asio::async_write(conn, asio::buffer("ping", 4), use_nothrow_awaitable);
    auto [ec, n] = co_await asio::async_read(conn, asio::buffer(buf), use_nothrow_awaitable);
    co_return ec ? ec.message() : std::string(buf, n);
  };
  auto answer = [](PeerStream& peer) -> awaitable<std::string> {
    char buf[4];
    auto [ec, n] = co_await asio::async_read(peer, asio::buffer(buf), use_nothrow_awaitable);
    co_await asio::async_write(peer, asio::buffer("pong", 4), use_nothrow_awaitable);
    co_return ec ? ec.message() : std::string(buf, n);
  };
  std::future<std::string> got = asio::co_spawn(owner, client(conn), asio::use_future);
  std::future<std::string> heard = asio::co_spawn(peer_context, answer(peer), asio::use_future);
  std::thread peer_thread([&peer_context] { peer_context.run_for(30s); });
  owner.run_for(30s);
  peer_thread.join();
  auto outcome = [](std::future<std::string>& f) {
    return f.wait_for(0s) == std::future_status::ready ? f.get() : std::string("unfinished");
  };
  return {outcome(got), outcome(heard)};
}

}  // namespace larchmoor::test
