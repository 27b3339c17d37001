/*
 * Provides the client side of the inbound tests as coroutines that connect, send, read and wait.
 * Exchange and Serves wrap them in Run for plain test bodies; the others are awaited from a test's
 * own coroutine. The stream reads race a timer, so a silent server yields a short result instead
 * of a hang.
 */
#include "fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace larchmoor::inbound::test {

using namespace asio::experimental::awaitable_operators;

ReadResult InboundTest::Exchange(unsigned short port, std::string request, bool half_close) {
  // The closure and the request it refers to live until Run returns; a coroutine started without
  // waiting would be left with dangling references.
  return Run([&]() -> awaitable<ReadResult> {
    tcp::socket s = co_await Connect(port);
    co_await Send(s, request);
    // The server sees the end of the input while its answer can still come back.
    if (half_close) s.shutdown(tcp::socket::shutdown_send);
    co_return co_await ReadToEnd(s);
  }());
}

bool InboundTest::Serves(unsigned short port) {
  return Run([&]() -> awaitable<bool> {
    tcp::socket s = co_await Connect(port);
    co_await Send(s, Bytes(0x05, 0x01, 0x00));
    co_return co_await ReadN(s, 2, 5s) == Bytes(0x05, 0x00);
  }());
}

larchmoor::test::TestUpstream InboundTest::EchoUpstream() {
  return larchmoor::test::TestUpstream(
      ioc_.get_executor(),
      [](tcp::socket s, std::size_t) -> awaitable<void> { co_await larchmoor::test::Echo(s); });
}

awaitable<tcp::socket> Connect(unsigned short port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // Throws when the connection fails, whereas Send reports its error as false.
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::use_awaitable);
  co_return socket;
}

awaitable<bool> Send(tcp::socket& socket, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), use_nothrow_awaitable);
  co_return !ec;
}

awaitable<std::string> ReadN(tcp::socket& socket, std::size_t n, std::chrono::milliseconds bound) {
  std::string out(n, '\0');
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  // Errors arrive as values, so a failed read also wins the race; a thrown one would leave ||
  // waiting for the timer.
  auto result = co_await (asio::async_read(socket, asio::buffer(out), use_nothrow_awaitable) ||
                          timer.async_wait(use_nothrow_awaitable));
  // A timeout drops what was read so far. With n = 4 and two bytes sent, a stalled peer gives an
  // empty string, a closing one gives the two bytes.
  if (result.index() == 1) {
    error_code ignored;
    socket.cancel(ignored);
    co_return std::string();
  }
  auto [ec, got] = std::get<0>(result);
  out.resize(got);
  co_return out;
}

awaitable<ReadResult> ReadToEnd(tcp::socket& socket, std::chrono::milliseconds bound,
                                std::size_t limit) {
  ReadResult result;
  // One timer for the whole loop: bound limits the total time, not each read.
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  char buf[16384];
  while (result.data.size() < limit) {
    auto step = co_await (socket.async_read_some(asio::buffer(buf), use_nothrow_awaitable) ||
                          timer.async_wait(use_nothrow_awaitable));
    if (step.index() == 1) break;
    auto [ec, n] = std::get<0>(step);
    // Appended before ec is looked at, so bytes that came with an error are kept.
    result.data.append(buf, n);
    if (ec) {
      result.ended = true;
      break;
    }
  }
  co_return result;
}

bool EndArrived(tcp::socket& socket) {
  error_code ec;
  const bool was_non_blocking = socket.non_blocking();
  socket.non_blocking(true, ec);
  char buf[4096];
  bool ended = false;
  // Stops after at most 1024 reads of 4096 bytes, 4 MiB, so a peer that keeps sending cannot hold
  // the test here.
  for (int i = 0; i < 1024; ++i) {
    socket.read_some(asio::buffer(buf), ec);
    if (ec) {
      // Would-block only means that nothing more has arrived yet; other errors count as the end.
      ended = ec != asio::error::would_block && ec != asio::error::try_again;
      break;
    }
  }
  error_code ignored;
  socket.non_blocking(was_non_blocking, ignored);
  return ended;
}

awaitable<void> ExpectEndOfStream(tcp::socket& socket, std::string_view what) {
  ReadResult rest = co_await ReadToEnd(socket);
  EXPECT_TRUE(rest.ended) << what << " never arrived";
  EXPECT_EQ(rest.data, "") << "before " << what;
}

awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_nothrow_awaitable);
}

awaitable<void> SleepUntil(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(use_nothrow_awaitable);
}

awaitable<bool> WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (const auto until = Clock::now() + bound; !done() && Clock::now() < until;) {
    tick.expires_after(5ms);
    co_await tick.async_wait(use_nothrow_awaitable);
  }
  // Asked once more, so a condition that came true during the last sleep still counts.
  co_return done();
}

std::string SocksIPv4Request(int cmd, asio::ip::address_v4 ip, unsigned short port) {
  std::string out = Bytes(0x05, cmd, 0x00, 0x01);
  for (auto b : ip.to_bytes()) out += static_cast<char>(b);
  // The port goes out high byte first: 1080 becomes 0x04 0x38, the last two of ten bytes.
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

}  // namespace larchmoor::inbound::test
