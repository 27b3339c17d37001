/*
 * Takes an acceptor from closed to listening; each step runs only if ec is still clear, and step
 * remembers which one failed.
 */
#include "base/listen.hpp"

namespace larchmoor {

Result<> OpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                      std::string_view address) {
  error_code ec;
  const char* step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    step = "setsockopt";
    SetListenerOptions(acceptor, ec);
  }
  if (!ec) {
    step = "bind";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!ec) return {};
  // A separate variable, so that closing does not overwrite the failure in ec.
  error_code ignored;
  acceptor.close(ignored);
  return std::unexpected(NetError("listen", address, StepError(step, ec)));
}

}  // namespace larchmoor
