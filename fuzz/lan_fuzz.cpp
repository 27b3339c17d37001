#include <cstddef>
#include <cstdint>

#include "fuzz/serve_harness.hpp"

// What a client sends to the mixed LAN port: the first byte picks SOCKS5 (0x05) or HTTP, and
// both demand the port's credentials before anything is dialled. The control byte picks what
// the dialled connection does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larchmoor;
  const fuzz::ServeInput in = fuzz::SplitServeInput(data, size);
  const fuzz::Exchange exchange = fuzz::PickExchange(in.control, in.client);
  const fuzz::UpstreamScript& upstream = exchange.upstream;
  const fuzz::Served served =
      fuzz::ServeOnce(inbound::Server::Kind::kLAN, in.chunk, exchange.client, upstream);
  if (exchange.client.empty()) {
    fuzz::CheckServed(served);
    fuzz::Require(served.written.empty(), "nothing answers a client that said nothing");
  } else if (exchange.client.front() == '\x05') {
    fuzz::CheckSocks(served, exchange.client, upstream, true);
  } else {
    fuzz::CheckHTTP(served, exchange.client, upstream, true);
  }
  return 0;
}
