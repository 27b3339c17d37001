/*
 * Switches keep-alive on through Asio, then sets its timing with raw setsockopt calls on the same
 * descriptor, as Asio has no ready-made option for that.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "outbound/platform.hpp"

namespace larchmoor::outbound {

void setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  error_code ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
  // The timing options take an int of whole seconds; dialTCP's 30-second period gives 30, for idle
  // time and interval alike.
  const int secs = static_cast<int>(period.count());
  const int fd = socket.native_handle();
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#else  // the BSDs spell the idle time TCP_KEEPALIVE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace larchmoor::outbound
