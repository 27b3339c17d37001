#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "inbound/server.hpp"
#include "testing/co_test.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::inbound::test {

using namespace std::chrono_literals;

// The log lines a Server gave, in order; shared with the server's sink.
class Lines {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// What ReadToEnd read, and whether the stream ended.
struct ReadResult {
  std::string data;
  bool ended = false;
};

// A Server on the test's io_context with its lines collected; the ports are chosen by the
// system.
class InboundTest : public larchmoor::test::CoTest {
 protected:
  void TearDown() override {
    for (auto& server : servers_) server->Close();
  }

  // A server with the given ports, each on 127.0.0.1 at a port the system chooses, started.
  std::shared_ptr<Server> Started(bool socks, bool http, bool lan,
                                  const std::function<void(Server&)>& adjust = {}) {
    const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    ListenAddrs addrs;
    if (socks) addrs.SocksAddr = any;
    if (http) addrs.HTTPAddr = any;
    // Loopback for the LAN port too: tests never listen on other interfaces.
    if (lan) addrs.LANAddr = any;
    return Started(std::move(addrs), adjust);
  }

  // A server with the given ports, started; the LAN port demands alice and s3cret.
  std::shared_ptr<Server> Started(ListenAddrs addrs,
                                  const std::function<void(Server&)>& adjust = {}) {
    auto server = Server::New(ioc_.get_executor(), std::move(addrs));
    if (server->Listen.LANAddr) {
      server->LANUser = "alice";
      server->LANPass = "s3cret";
    }
    server->Log = lines_.Sink();
    if (adjust) adjust(*server);
    auto started = server->Start();
    EXPECT_TRUE(started) << started.error().text();
    servers_.push_back(server);
    return server;
  }

  // The port of the listener opened n-th by server.
  static unsigned short Port(const Server& server, std::size_t n) {
    return server.Addrs().at(n).port();
  }

  std::vector<std::string> LogLines() const { return lines_.Get(); }

  // The lines logged since `from`.
  std::vector<std::string> LinesSince(std::size_t from) const {
    const std::vector<std::string> lines = LogLines();
    return std::vector<std::string>(lines.begin() + std::min(from, lines.size()), lines.end());
  }

  // Sends `request` to the port (then half-closes when asked), then reads everything until the
  // server closes.
  ReadResult Exchange(unsigned short port, std::string request, bool half_close = false);

  // A SOCKS5 greeting answered: the port is served.
  bool Serves(unsigned short port);

  // An upstream on loopback that echoes every connection.
  larchmoor::test::TestUpstream EchoUpstream();

  Lines lines_;
  std::vector<std::shared_ptr<Server>> servers_;
};

// How long a test waits for something that is bound to happen (bytes, an end, a flag) before
// it fails: far more than a loaded machine needs, and never what a test measures.
inline constexpr std::chrono::seconds kPatience{30};

// A limit of the server's handshakes for tests that need the whole exchange (greeting, dial,
// reply) to fit in it even on a loaded machine, and then wait for it to pass.
inline constexpr std::chrono::milliseconds kRoomyLimit{2000};

// The system's words for a connection refused, as failure lines carry them (they differ
// between systems).
inline const std::string kRefused = error_code(asio::error::connection_refused).message();

// A connected client socket on the calling coroutine's executor.
awaitable<tcp::socket> Connect(unsigned short port);

// Writes all of data; false on an error.
awaitable<bool> Send(tcp::socket& socket, std::string_view data);

// Exactly n bytes, or fewer if the stream ends, fails or `bound` passes first.
awaitable<std::string> ReadN(tcp::socket& socket, std::size_t n,
                             std::chrono::milliseconds bound = kPatience);

// Everything until the end of the stream (or an error), at most `limit` bytes. `ended` tells
// whether the stream ended (end of stream, reset) before `bound` passed.
awaitable<ReadResult> ReadToEnd(tcp::socket& socket, std::chrono::milliseconds bound = kPatience,
                                std::size_t limit = 1 << 20);

// Reads on until the end of the stream, which must come within kPatience with no data before
// it; `what` names the end in a failure.
awaitable<void> ExpectEndOfStream(tcp::socket& socket, std::string_view what);

// Whether the peer's end of stream (or a reset) has already arrived on socket; reads nothing
// that is still to come, and consumes at most what is buffered up to that end.
bool EndArrived(tcp::socket& socket);

// Sleeps on the calling coroutine's executor.
awaitable<void> Sleep(std::chrono::milliseconds d);

// Sleeps until `when` has passed on the calling coroutine's executor: timers never fire
// early, so anything due by then has become due too.
awaitable<void> SleepUntil(Clock::time_point when);

// Checks done every few milliseconds until it holds or `bound` has passed; returns its last
// answer.
awaitable<bool> WaitFor(const std::function<bool()>& done,
                        std::chrono::milliseconds bound = kPatience);

// Bytes as text, for building binary messages: Bytes(0x05, 0x01, 0x00). A function template
// rather than a braced list, which GCC 12 cannot keep across a co_await.
template <class... B>
std::string Bytes(B... bytes) {
  return std::string{static_cast<char>(bytes)...};
}

// A SOCKS5 CONNECT (or other command) request for an IPv4 address.
std::string SocksIPv4Request(int cmd, asio::ip::address_v4 ip, unsigned short port);

}  // namespace larchmoor::inbound::test
