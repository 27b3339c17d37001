#include <cstddef>
#include <cstdint>

#include "fuzz/serve_harness.hpp"

// What a client sends to the mixed LAN port: the first byte picks SOCKS5 (0x05) or HTTP, and
// both demand the port's credentials before anything is dialled. The control byte picks what
// the dialled connection does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larchmoor;
  const fuzz::ServeInput in = fuzz::SplitServeInput(data, size);
  const fuzz::UpstreamScript upstream = fuzz::PickUpstream(in.control);
  const fuzz::Served served =
      fuzz::ServeOnce(inbound::Server::Kind::kLAN, in.chunk, in.client, upstream);
  if (in.client.empty()) {
    fuzz::CheckServed(served);
    fuzz::Require(served.written.empty(), "nothing answers a client that said nothing");
  } else if (in.client.front() == '\x05') {
    fuzz::CheckSocks(served, in.client, upstream, true);
  } else {
    fuzz::CheckHTTP(served, in.client, upstream, true);
  }
  return 0;
}
