#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/memory_conn.hpp"
#include "outbound/dialer.hpp"

// The upstream server's answer to CONNECT, however it is split across reads: a tunnel with
// the bytes after the head handed on, or an error; never a crash and never more than the head
// limit held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larchmoor;
  auto [chunk, input] = fuzz::SplitInput(data, size);
  asio::io_context ioc;
  fuzz::MemoryConn upstream(ioc.get_executor(), input, chunk);
  bool finished = false;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        std::size_t received = 0;
        auto reply = co_await outbound::readConnectReply(upstream, &received);
        if (reply && reply->early.size() > input.size()) std::abort();
        finished = true;
      },
      asio::detached);
  ioc.run();
  if (!finished) std::abort();
  return 0;
}
