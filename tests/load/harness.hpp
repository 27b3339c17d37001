#pragma once

// What the load and fault tests share: the built core run as a child process with a
// configuration of loopback ports, a census of its descriptors, an io_context on a thread of
// its own for the test's clients and servers, and clients of the core's three proxy ports.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "testing/ports.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::load {

using namespace std::chrono_literals;

using test::FreePort;

// The number of seconds in LARCHMOOR_LOAD_SECONDS, or short_default when it is unset: the
// short form runs in CI, the long form (e.g. 30) by hand.
int LoadSeconds(int short_default);

// Raises this process's soft descriptor limit to its hard limit, so that thousands of relays
// fit on both sides; the core started afterwards inherits it.
void RaiseDescriptorLimit();

// A process's open descriptors by kind, from /proc/PID/fd.
struct FdCensus {
  int sockets = 0;
  int pipes = 0;
  int other = 0;  // files, the event loop's own descriptors
  int total() const { return sockets + pipes + other; }
  bool operator==(const FdCensus&) const = default;
  std::string text() const;
};
FdCensus Census(pid_t pid);

// The relay keeps up to this many emptied pipes for the next transfer instead of closing
// them (two descriptors each), so after a load the core may hold that many more pipes than
// before; sockets and files must come back exactly.
inline constexpr int kRelayPipeCache = 16;

// The ports of one core, found free on 127.0.0.1 before it starts (it opens the LAN port on
// all interfaces, as the product does; the tests reach it through 127.0.0.1).
struct Ports {
  unsigned short socks = FreePort();
  unsigned short http = FreePort();
  unsigned short lan = FreePort();
  unsigned short control = FreePort();
};

struct CoreOptions {
  // The upstream server; 0 means a loopback port that refuses, for tests that only go DIRECT.
  unsigned short upstream_port = 0;
  int mux_pool = 1;
  // Above 0: the core runs under prlimit with this soft and hard descriptor limit and, in
  // builds with UBSan, without UBSan's vptr check, which cannot work without a spare
  // descriptor (ubsan_vptr_shim.cpp).
  int nofile = 0;
  std::string route_mode = "blacklist";
  // Not empty: the core runs in a mount namespace of its own (which needs root) where this
  // file stands over /etc/resolv.conf, and the name service is files then DNS; the rest of the
  // machine is left alone.
  std::string resolv_conf;
  // Above 0 (with nofile): the soft limit the core is started with instead, below nofile.
  int nofile_soft = 0;
};

// Long enough that random bytes never match them.
inline constexpr const char* kLanUser = "load-user";
inline constexpr const char* kLanPass = "Load-pass-5f0c2a91e7";
inline constexpr const char* kUpstreamUser = "alice";
inline constexpr const char* kUpstreamPass = "s3cret";
// A name that is not private, routed PROXY by the rule list the core is given; only the test
// squid's hosts file knows it (as 127.0.0.1), so nothing looks it up elsewhere.
inline constexpr const char* kProxiedName = "proxied.example";

// The built larchmoor-core with a configuration in dir: every port on loopback (the LAN port
// on all interfaces, as the product opens it), a rule list given inline so that nothing is
// downloaded, statistics off so that no file is opened every second, loopback_alias_shim.cpp
// preloaded (kLoopbackAlias). Its standard output and error go to files in dir, since a relay
// logs a line per connection. Started by the constructor, which waits until /v1/status
// answers; killed by the destructor if still running.
class Core {
 public:
  Core(const test::TempDir& dir, CoreOptions options = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Ports& ports() const { return ports_; }
  pid_t pid() const { return process_->pid(); }

  // Whether GET /v1/status answers 200 with "ok":true (waiting at most 30 seconds for it).
  bool StatusAnswers() const;
  // The census of the core at rest, the one the tests compare with: taken once it holds its
  // four listening sockets and, when it was given an upstream, the warm pool's connections,
  // and no other socket (a dial of the pool's that is refused comes and goes). Throws when
  // that does not happen within a minute.
  FdCensus Quiet() const;
  // Waits (at most bound) until the sockets and other descriptors are back to `before` and the
  // pipes are within the relay's cache of it. Up to `fewer_sockets` sockets less than before
  // also count as back: the warm pool's connections that were still being opened when their
  // upstream died, which a census cannot tell from idle ones.
  ::testing::AssertionResult Settles(const FdCensus& before, std::chrono::seconds bound = 60s,
                                     int fewer_sockets = 0) const;
  // Waits (at most bound) until the core holds at least n sockets.
  ::testing::AssertionResult HoldsSockets(int n, std::chrono::seconds bound = 60s) const;
  // SIGTERM, then waits at most bound; a clean stop (status 0, nothing from the sanitizers)
  // is expected.
  ::testing::AssertionResult StopsCleanly(std::chrono::seconds bound = 30s);
  // Waits at most bound for the process to end by itself (after a quit), cleanly as above.
  ::testing::AssertionResult EndsCleanly(std::chrono::seconds bound);

  std::string Log() const;     // core.log
  std::string Stderr() const;  // what the process wrote to standard error

 private:
  const test::TempDir& dir_;
  Ports ports_;
  int resting_sockets_ = 0;  // what Quiet waits for
  std::unique_ptr<test::Process> process_;
};

// The answer of GET path on 127.0.0.1:port (status line, head and body), or "" when there was
// none within bound. Runs on a private io_context.
std::string HttpGet(unsigned short port, const std::string& path, std::chrono::seconds bound = 30s);

// One io_context on a thread of its own: the echo servers, origins and clients of a test live
// on it, so that they keep serving while the test waits for the core.
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs task on the loop and returns its value. Past bound the loop is halted, so that the
  // task can no longer touch the test's state, and this throws.
  template <class T>
  T Run(awaitable<T> task, std::chrono::seconds bound) {
    if (halted_) throw std::runtime_error("the test's loop was halted");
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    asio::co_spawn(ioc_, std::move(task), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
    if (future.wait_for(bound) != std::future_status::ready) {
      Halt();
      throw std::runtime_error("a task of the test did not finish within its bound");
    }
    return future.get();
  }

  // Stops the loop and joins its thread; afterwards nothing runs on it. Idempotent.
  void Halt();

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool halted_ = false;
};

// Runs fn(0) .. fn(count - 1), at most width at a time, on the calling coroutine's executor,
// and returns when all have ended. fn (a named object: GCC 12 destroys a closure made inside a
// co_await expression twice) returns a call of a named coroutine; what it refers to must
// outlive this call.
awaitable<void> ForEach(std::size_t count, std::size_t width,
                        const std::function<awaitable<void>(std::size_t)>& fn);

// How a client reaches its target through the core.
enum class Via { kSOCKS, kHTTP, kLanSOCKS, kLanHTTP };
const char* Name(Via via);

// A client connection on the loop with a time limit over all its operations. Once the limit
// has passed, pending and later operations fail with timed_out; the socket stays open (it is
// held) until destruction. Not movable; used only on the loop's thread.
class Client {
 public:
  Client(asio::any_io_executor executor, Clock::duration limit);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the time limit again from now.
  void Rearm(Clock::duration limit);
  bool expired() const;

  awaitable<error_code> Connect(unsigned short port);
  awaitable<error_code> Write(std::string_view data);
  // Exactly n bytes, appended to out.
  awaitable<error_code> Read(std::string& out, std::size_t n);
  // Up to and including delimiter, at most max bytes; bytes read past it are kept for the
  // next read.
  awaitable<error_code> ReadUntil(std::string& out, std::string_view delimiter,
                                  std::size_t max = 16384);
  // Some bytes (at most max) appended to out; eof at the end of the stream.
  awaitable<error_code> ReadSome(std::string& out, std::size_t max = 65536);
  // Reads until the stream ends or fails and returns how it ended (eof, a reset, timed_out).
  awaitable<error_code> WaitForEnd();
  // Ends the sending direction only: the peer reads the end of the stream, reads go on.
  void ShutdownSend();
  // Closes the socket now, in order (the peer reads the end of the stream) or with a reset
  // (SO_LINGER 0: the peer's reads and writes fail).
  void Close();
  void Reset();

 private:
  struct Dog;
  error_code finished(error_code ec) const;

  tcp::socket socket_;
  std::shared_ptr<Dog> dog_;
  std::string early_;  // read past a delimiter, delivered first
};

// The LAN port refuses targets on this machine's loopback, where every server of these tests
// listens. A LAN client names 127.0.0.1 by this address instead (TEST-NET-2, never a host
// here): the core routes and checks it like any address, and a shim preloaded into every core
// that Core starts (loopback_alias_shim.cpp) connects it to 127.0.0.1.
inline constexpr const char* kLoopbackAlias = "198.51.100.1";

// host as a client of via names it: kLoopbackAlias for 127.0.0.1 on the LAN port.
std::string HostFor(Via via, std::string host);

// Through the core's port for via (credentials on the LAN port), asks for host:port (HostFor):
// a SOCKS5 CONNECT (an IPv4 literal as an address, anything else as a name) or an HTTP
// CONNECT. Returns "" once the tunnel is open, else what went wrong.
awaitable<std::string> OpenTunnel(Client& client, Via via, const Ports& ports, std::string host,
                                  unsigned short port);

// Writes payload and reads it back; "" when it came back unchanged, else what went wrong.
awaitable<std::string> EchoOnce(Client& client, std::string payload);

inline const std::vector<Via> kEveryVia = {Via::kSOCKS, Via::kHTTP, Via::kLanSOCKS, Via::kLanHTTP};

// One tunnel to host:port and one echo through each of vias, one after the other; errors
// gets one entry per via, "" for a success.
awaitable<int> RelayThroughEach(const std::vector<Via>& vias, const Ports& ports, std::string host,
                                unsigned short port, std::vector<std::string>& errors);

// A TCP server on 127.0.0.1 on the loop: each accepted connection is served by its own
// coroutine. Its sockets are close-on-exec, so that a process started meanwhile (the core,
// squid) does not keep copies of its connections open. Stops accepting when destroyed.
class Origin {
 public:
  using Serve = std::function<awaitable<void>(tcp::socket socket)>;
  Origin(asio::any_io_executor executor, Serve serve);
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;
  unsigned short port() const { return port_; }

 private:
  struct State;
  static awaitable<void> acceptLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
};

// Serves echo: sends back everything until the end of the stream, then half-closes.
awaitable<void> ServeEcho(tcp::socket socket);

// Success when every entry of errors is empty; otherwise a failure that counts each distinct
// reason.
::testing::AssertionResult AllSucceeded(const std::vector<std::string>& errors,
                                        std::string_view what);

// Clients that the loop destroys; returns 0 (a value, as Loop::Run needs one).
awaitable<int> Drop(std::vector<std::unique_ptr<Client>>& clients);

// A fixture with the loop and an echo server on it. The core is started by each test, since
// each checks the descriptors of a fresh one.
class CoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RaiseDescriptorLimit(); }
  // The servers and clients on the loop stop before the members they use go away.
  void TearDown() override { loop_.Halt(); }

  test::TempDir dir_;
  Loop loop_;
  Origin echo_{loop_.executor(), ServeEcho};
};

}  // namespace larchmoor::load
