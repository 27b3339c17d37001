/*
 * Sets exclusive address use through a locally named option type, built on Asio's boolean option
 * template.
 */
#include "base/listen.hpp"

namespace larchmoor {

void SetListenerOptions(tcp::acceptor& acceptor, error_code& ec) {
  using exclusive_address_use =
      asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive_address_use(true), ec);
}

}  // namespace larchmoor
