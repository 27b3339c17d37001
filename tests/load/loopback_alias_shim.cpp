// Preloaded into every core that Core (harness.hpp) starts: a connect() to 198.51.100.1
// (TEST-NET-2, kLoopbackAlias) goes to 127.0.0.1 instead, same port; every other connect is
// left alone.
//
// The LAN port refuses targets on this machine's loopback, and every server of the tests
// listens there. A LAN client of the tests names 127.0.0.1 by the alias instead: the core
// routes and checks it as the ordinary address it is, and its connection reaches loopback.

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const Connect next = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  constexpr in_addr_t kAlias = (198u << 24) | (51u << 16) | (100u << 8) | 1u;
  if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    if (ntohl(in.sin_addr.s_addr) == kAlias) {
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return next(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    }
  }
  return next(fd, addr, len);
}
