#include <cstddef>
#include <cstdint>

#include "fuzz/serve_harness.hpp"

// What a client sends to the HTTP proxy port: the request head, the body of a forwarded
// request and what follows a CONNECT head. Only the fixed replies before a dial, a tunnel that
// loses nothing, a forwarded request without the proxy's fields, and no task left behind. The
// control byte picks what the dialled connection does (a dial that fails, a response framed
// in one of several ways, no HTTP at all).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larchmoor;
  const fuzz::ServeInput in = fuzz::SplitServeInput(data, size);
  const fuzz::Exchange exchange = fuzz::PickExchange(in.control, in.client);
  const fuzz::UpstreamScript& upstream = exchange.upstream;
  const fuzz::Served served =
      fuzz::ServeOnce(inbound::Server::Kind::kHTTP, in.chunk, exchange.client, upstream);
  fuzz::CheckHTTP(served, exchange.client, upstream, false);
  return 0;
}
