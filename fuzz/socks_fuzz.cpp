#include <cstddef>
#include <cstdint>

#include "fuzz/serve_harness.hpp"

// What a client sends to the SOCKS5 port, or (control bit 0) to the LAN port, whose SOCKS5
// exchange adds the user/password step: every reply in its form, a dial only after the right
// credentials, a relay that loses nothing, and no task left behind. Control bits 1 and up
// pick what the dialled connection does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larchmoor;
  const fuzz::ServeInput in = fuzz::SplitServeInput(data, size);
  const bool lan = (in.control & 1) != 0;
  const fuzz::UpstreamScript upstream = fuzz::PickUpstream(in.control >> 1);
  const fuzz::Served served =
      fuzz::ServeOnce(lan ? inbound::Server::Kind::kLAN : inbound::Server::Kind::kSOCKS, in.chunk,
                      in.client, upstream);
  // The LAN port hands anything else to its HTTP handler, which fuzz_lan covers.
  if (lan && (in.client.empty() || in.client.front() != '\x05')) {
    fuzz::CheckServed(served);
    return 0;
  }
  fuzz::CheckSocks(served, in.client, upstream, lan);
  return 0;
}
