#include "testing/ports.hpp"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/asio.hpp"
#include "testing/platform.hpp"

namespace larchmoor::test {
namespace {

// Test processes that ctest runs side by side share the ports. A port that was free a moment
// ago is no promise: within the system's automatic range any other process's listener on port
// 0 or outgoing connection may take it before the server it was meant for binds it. So ports
// come from outside that range, in blocks: the first port of a block is bound (never listened
// on) by the process that holds the block, which makes every other process's attempt to bind
// it, and so to take the block, fail until the holder exits.
constexpr unsigned kBlock = 64;
// Below kLowest lie the ports of well-known services, above kHighest Windows' automatic range
// (49152-65535).
constexpr unsigned kLowest = 10240;
constexpr unsigned kHighest = 49151;

struct Range {
  unsigned first;
  unsigned last;
};

// The ports the system hands to port 0 and to outgoing connections. Linux says which; a
// Windows build under wine runs on the same kernel and reads the same file when it can. The
// fallback covers the defaults of both systems (Linux 32768-60999, Windows 49152-65535).
Range automaticPorts() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0, last = 0;
  if (in >> first >> last && first <= last) return {first, last};
  return {32768, 65535};
}

// Binds 127.0.0.1:port without address reuse, which a listener or a connection on the port,
// or a holder of it, makes fail; the socket is never inherited by a child process.
bool bindTo(tcp::acceptor& socket, unsigned port) {
  error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) return false;
  KeepFromChildren(static_cast<std::uintptr_t>(socket.native_handle()));
  socket.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
              ec);
  return !ec;
}

class Blocks {
 public:
  Blocks() {
    const Range automatic = automaticPorts();
    for (unsigned first = kLowest; first + kBlock - 1 <= kHighest; first += kBlock) {
      const unsigned last = first + kBlock - 1;
      if (last < automatic.first || first > automatic.last) candidates_.push_back(first);
    }
    // Everything inside the automatic range: the system's range was widened past ours. Blocks
    // are still exclusive between test processes; only other programs' connections may meet
    // them then.
    if (candidates_.empty()) {
      for (unsigned first = kLowest; first + kBlock - 1 <= kHighest; first += kBlock)
        candidates_.push_back(first);
    }
    // Processes started together would otherwise all try the same blocks first.
    start_ = std::random_device{}() % candidates_.size();
  }

  unsigned short Next() {
    std::lock_guard lock(mu_);
    for (;;) {
      while (next_ < end_) {
        const unsigned port = next_++;
        // Skips a port another program listens on, or one left in TIME_WAIT.
        tcp::acceptor probe(ioc_);
        if (bindTo(probe, port)) return static_cast<unsigned short>(port);
      }
      take();
    }
  }

 private:
  void take() {
    for (std::size_t tried = 0; tried < candidates_.size(); ++tried) {
      const unsigned first = candidates_[(start_ + tried) % candidates_.size()];
      tcp::acceptor holder(ioc_);
      if (!bindTo(holder, first)) continue;  // another process holds it, or uses its port
      held_.push_back(std::move(holder));
      start_ = (start_ + tried + 1) % candidates_.size();
      next_ = first + 1;
      end_ = first + kBlock;
      return;
    }
    throw std::runtime_error("FreePort: no block of ports left to take");
  }

  std::mutex mu_;
  asio::io_context ioc_;
  std::vector<unsigned> candidates_;  // the first port of each block that may be taken
  std::size_t start_ = 0;             // the candidate to try next
  std::vector<tcp::acceptor> held_;   // one per block taken, open until the process exits
  unsigned next_ = 0;                 // the current block's ports not handed out yet
  unsigned end_ = 0;
};

}  // namespace

unsigned short FreePort() {
  // Never destroyed: the blocks stay held until the process is gone.
  static Blocks* blocks = new Blocks();
  return blocks->Next();
}

bool Accepts(unsigned short port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

}  // namespace larchmoor::test
