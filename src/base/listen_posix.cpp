/*
 * Sets address reuse through Asio's portable option, reporting failure in ec.
 */
#include "base/listen.hpp"

namespace larchmoor {

void SetListenerOptions(tcp::acceptor& acceptor, error_code& ec) {
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
}

}  // namespace larchmoor
