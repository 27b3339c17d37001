// mstcpip.h needs the types of winsock2.h.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
// clang-format on

#include "outbound/platform.hpp"

namespace larchmoor::outbound {

void setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(period.count() * 1000);
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
             &returned, nullptr, nullptr);
}

}  // namespace larchmoor::outbound
