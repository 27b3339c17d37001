// The built core against peers that misbehave on purpose: origins that reset their connection
// while the client still uploads, clients that reset after half-closing, a front end that stops
// reading standard output or has gone, and clients whose targets carry line ends or are far
// too long. Nothing of it may end the core, stall it, or put a line of the peer's making into
// core.log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "load/harness.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace larchmoor::load {
namespace {

const std::string kCorePath = LARCHMOOR_CORE_PATH;

// Whatever this process was started with, the core must not inherit an ignored SIGPIPE:
// ignoring it is the core's own business.
class HostilePeerTest : public CoreTest {
 protected:
  static void SetUpTestSuite() {
    CoreTest::SetUpTestSuite();
    ::signal(SIGPIPE, SIG_DFL);
  }
};

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------
// Resets in the middle of a relay.

// Reads what the first read brings, then resets the connection (SO_LINGER 0) while the client
// is still sending.
awaitable<void> serveThenReset(tcp::socket socket) {
  std::array<char, 16384> buf;
  co_await socket.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Opens a tunnel to the origin and uploads until the relay breaks (at most 16 MiB).
awaitable<void> uploadUntilReset(Via via, const Ports& ports, unsigned short origin,
                                 std::string& error) {
  Client client(co_await asio::this_coro::executor, 30s);
  error = co_await OpenTunnel(client, via, ports, "127.0.0.1", origin);
  if (!error.empty()) co_return;
  const std::string chunk(64 << 10, 'u');
  for (int i = 0; i < 256; ++i) {
    if (co_await client.Write(chunk)) break;
  }
  if (client.expired()) error = "the relay outlived the origin's reset by 30 s";
}

awaitable<int> uploadEach(const std::vector<Via>& vias, std::size_t per_via, const Ports& ports,
                          unsigned short origin, std::vector<std::string>& errors) {
  errors.assign(vias.size() * per_via, "");
  const std::function<awaitable<void>(std::size_t)> one = [&](std::size_t i) {
    return uploadUntilReset(vias[i % vias.size()], ports, origin, errors[i]);
  };
  co_await ForEach(errors.size(), 4, one);
  co_return 0;
}

TEST_F(HostilePeerTest, OriginsThatResetWhileTheClientUploadsEndOnlyTheirRelay) {
  Core core(dir_);
  Origin resetting(loop_.executor(), serveThenReset);
  // Which direction of the relay sees the reset first is a race; fifty each has always
  // lost it at least once.
  std::vector<std::string> errors;
  loop_.Run(uploadEach({Via::kSOCKS, Via::kHTTP}, 50, core.ports(), resetting.port(), errors),
            300s);
  EXPECT_TRUE(AllSucceeded(errors, "a tunnel to an origin that resets"));
  EXPECT_TRUE(core.StatusAnswers());
  EXPECT_TRUE(core.StopsCleanly());
}

// Lets the origin of connection n go on once its client has reset.
struct Gate {
  explicit Gate(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  int accepted = 0;
  int resets = 0;
};

// Reads until the relay passes on the client's half-close, waits until the client has reset
// its connection, then answers: the relay writes to a client that is gone.
awaitable<void> answerAfterTheReset(std::shared_ptr<Gate> gate, tcp::socket socket) {
  const int n = gate->accepted++;
  std::array<char, 4096> buf;
  std::size_t got = 0;
  for (;;) {
    auto [ec, k] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    got += k;
    if (ec) break;
  }
  for (const auto until = Clock::now() + 30s; gate->resets <= n && Clock::now() < until;) {
    gate->timer.expires_after(1s);
    co_await gate->timer.async_wait(use_nothrow_awaitable);
  }
  const std::string answer(std::max<std::size_t>(got, 1) * 1000, 'a');
  co_await asio::async_write(socket, asio::buffer(answer), use_nothrow_awaitable);
}

// Request and 70 bytes at once, a half-close, the reply read, then a reset.
awaitable<std::string> halfCloseThenReset(Via via, const Ports& ports, unsigned short origin,
                                          Gate& gate) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(
      {asio::ip::address_v4::loopback(), via == Via::kSOCKS ? ports.socks : ports.http},
      use_nothrow_awaitable);
  if (cec) co_return "connect: " + cec.message();
  const std::string target = "127.0.0.1:" + std::to_string(origin);
  std::string request;
  std::size_t reply_size = 0;
  if (via == Via::kSOCKS) {
    request = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    request += static_cast<char>(origin >> 8);
    request += static_cast<char>(origin & 0xff);
    reply_size = 2 + 10;
  } else {
    request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    reply_size = std::string_view("HTTP/1.1 200 Connection Established\r\n\r\n").size();
  }
  request += std::string(70, 'p');
  auto [wec, written] = co_await asio::async_write(s, asio::buffer(request), use_nothrow_awaitable);
  if (wec) co_return "request: " + wec.message();
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string reply(reply_size, '\0');
  auto [rec, read] = co_await asio::async_read(s, asio::buffer(reply), use_nothrow_awaitable);
  if (rec) co_return "reply: " + rec.message();
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
  ++gate.resets;
  gate.timer.cancel();
  co_return "";
}

awaitable<int> halfCloseEach(const std::vector<Via>& vias, std::size_t per_via, const Ports& ports,
                             unsigned short origin, Gate& gate, std::vector<std::string>& errors) {
  for (std::size_t i = 0; i < vias.size() * per_via; ++i)
    errors.push_back(co_await halfCloseThenReset(vias[i % vias.size()], ports, origin, gate));
  co_return 0;
}

TEST_F(HostilePeerTest, AClientThatHalfClosesAndResetsEndsOnlyItsRelay) {
  Core core(dir_);
  auto gate = std::make_shared<Gate>(loop_.executor());
  Origin origin(loop_.executor(), [gate](tcp::socket socket) {
    return answerAfterTheReset(gate, std::move(socket));
  });
  std::vector<std::string> errors;
  loop_.Run(
      halfCloseEach({Via::kSOCKS, Via::kHTTP}, 10, core.ports(), origin.port(), *gate, errors),
      300s);
  EXPECT_TRUE(AllSucceeded(errors, "a client that half-closes and resets"));
  EXPECT_TRUE(core.StatusAnswers());
  EXPECT_TRUE(core.StopsCleanly());
}

// ---------------------------------------------------------------------------------------
// Standard output as a pipe that nobody reads or whose reader has gone, and targets that
// try to write lines of their own.

// The core with its standard output on a pipe whose reading end the test holds (and may close
// or never read), its standard error in a file, SIGPIPE at its default. Every name it is asked
// for goes PROXY to an upstream port that refuses, so no name is ever looked up; loopback
// addresses go DIRECT.
class PipedCore {
 public:
  explicit PipedCore(const test::TempDir& dir) : dir_(dir) {
    const std::string home = dir_.File("piped");
    if (auto made = MakeDirs(home); !made) throw std::runtime_error(made.error().text());
    const std::string config = home + "/config.json";
    const std::string json = R"({"socks_port": )" + std::to_string(ports_.socks) +
                             R"(, "http_port": )" + std::to_string(ports_.http) +
                             R"(, "control_port": )" + std::to_string(ports_.control) +
                             R"(, "enable_stats": false, "show_speed": false, "mux_pool": 1,
  "route_mode": "global", "sysproxy_mode": "unchanged", "gfwlist_text": "! none\n",
  "servers": [{"id": "up", "name": "Upstream", "host": "127.0.0.1", "port": )" +
                             std::to_string(FreePort()) + R"(, "scheme": "http"}]})";
    if (auto written = WriteFile(config, json, 0600); !written)
      throw std::runtime_error(written.error().text());

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reader_ = fds[0];
    // As small as the system allows (a page), near the 4 KiB of a pipe on Windows.
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (home + "/core.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv = {kCorePath, "-config", config};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, kCorePath.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn: " + std::to_string(rc));
  }

  ~PipedCore() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    CloseReader();
    if (::testing::Test::HasFailure()) {
      std::cerr << "--- core.log\n"
                << Log().substr(0, 4096) << "\n--- standard error\n"
                << test::Slurp(dir_.File("piped/core.err")) << "\n";
    }
  }

  const Ports& ports() const { return ports_; }
  int reader() const { return reader_; }
  void CloseReader() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }
  std::string Log() const { return test::Slurp(dir_.File("piped/core.log")); }

  // Whether /v1/status answers within a minute, the core still running.
  ::testing::AssertionResult Answers() {
    for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
      const std::string answer = HttpGet(ports_.control, "/v1/status");
      if (answer.starts_with("HTTP/1.1 200")) return ::testing::AssertionSuccess();
      if (ended()) return ::testing::AssertionFailure() << "the core ended: " << how_;
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "/v1/status did not answer within a minute";
  }

  // SIGTERM, then status 0 within 30 seconds.
  ::testing::AssertionResult StopsCleanly() {
    if (!ended()) ::kill(pid_, SIGTERM);
    for (const auto until = Clock::now() + 30s; !ended() && Clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    if (!reaped_) return ::testing::AssertionFailure() << "the core did not stop in 30 s";
    if (how_ != "status 0") return ::testing::AssertionFailure() << "the core ended: " << how_;
    return ::testing::AssertionSuccess();
  }

 private:
  bool ended() {
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    how_ = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status));
    return true;
  }

  const test::TempDir& dir_;
  Ports ports_;
  pid_t pid_ = -1;
  int reader_ = -1;
  bool reaped_ = false;
  std::string how_;
};

awaitable<void> relayOnce(Via via, const Ports& ports, unsigned short target, std::string& error) {
  Client client(co_await asio::this_coro::executor, 30s);
  error = co_await OpenTunnel(client, via, ports, "127.0.0.1", target);
  if (error.empty()) error = co_await EchoOnce(client, "through\n");
  if (!error.empty()) error = std::string(Name(via)) + ": " + error;
}

// count relays through vias in turn, eight at a time, each with one echo.
awaitable<int> relayEach(const std::vector<Via>& vias, std::size_t count, const Ports& ports,
                         unsigned short target, std::vector<std::string>& errors) {
  errors.assign(count, "");
  const std::function<awaitable<void>(std::size_t)> one = [&](std::size_t i) {
    return relayOnce(vias[i % vias.size()], ports, target, errors[i]);
  };
  co_await ForEach(count, 8, one);
  co_return 0;
}

TEST_F(HostilePeerTest, AStdoutWhoseReaderHasGoneChangesNothing) {
  PipedCore core(dir_);
  core.CloseReader();  // before the core's first line
  ASSERT_TRUE(core.Answers());
  std::vector<std::string> errors;
  loop_.Run(relayEach({Via::kSOCKS, Via::kHTTP}, 20, core.ports(), echo_.port(), errors), 120s);
  EXPECT_TRUE(AllSucceeded(errors, "a relay with standard output gone"));
  EXPECT_EQ(count(core.Log(), "DIRECT 127.0.0.1:" + std::to_string(echo_.port()) + "\n"), 20u);
  EXPECT_TRUE(core.StopsCleanly());
}

TEST_F(HostilePeerTest, AStdoutThatNobodyReadsHoldsNoRequestAndCoreLogGetsEveryLine) {
  constexpr std::size_t kRelays = 400;  // about 12 KB of lines: three times the pipe
  PipedCore core(dir_);
  ASSERT_TRUE(core.Answers());
  std::vector<std::string> errors;
  loop_.Run(relayEach({Via::kSOCKS, Via::kHTTP}, kRelays, core.ports(), echo_.port(), errors),
            300s);
  EXPECT_TRUE(AllSucceeded(errors, "a relay with standard output full"));
  EXPECT_EQ(count(core.Log(), "DIRECT 127.0.0.1:" + std::to_string(echo_.port()) + "\n"), kRelays);
  // Stopping does not wait for the reader either.
  EXPECT_TRUE(core.StopsCleanly());
}

// What a SOCKS5 client gets for a CONNECT to name: the reply code, or -1 when the connection
// ended without a reply.
awaitable<int> socksConnect(unsigned short port, std::string name) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] =
      co_await s.async_connect({asio::ip::address_v4::loopback(), port}, use_nothrow_awaitable);
  if (cec) co_return -1;
  std::string request("\x05\x01\x00\x05\x01\x00\x03", 7);
  request += static_cast<char>(name.size());
  request += name;
  request += std::string("\x01\xbb", 2);
  auto [wec, written] = co_await asio::async_write(s, asio::buffer(request), use_nothrow_awaitable);
  if (wec) co_return -1;
  std::string reply(12, '\0');
  auto [rec, read] = co_await asio::async_read(s, asio::buffer(reply), use_nothrow_awaitable);
  if (rec) co_return -1;
  co_return static_cast<unsigned char>(reply[3]);
}

// What an HTTP client gets for request: everything until the core closes.
awaitable<std::string> httpExchange(unsigned short port, std::string request) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] =
      co_await s.async_connect({asio::ip::address_v4::loopback(), port}, use_nothrow_awaitable);
  if (cec) co_return "connect: " + cec.message();
  co_await asio::async_write(s, asio::buffer(request), use_nothrow_awaitable);
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

TEST_F(HostilePeerTest, TargetsNeitherForgeLinesNorFloodCoreLog) {
  PipedCore core(dir_);
  ASSERT_TRUE(core.Answers());
  const std::string forged = "12:00:00 DIRECT forged.example:443";
  // A name (with dots, so routed PROXY and never looked up) that carries two whole lines.
  const std::string name = "a.example\r\n" + forged + "\r\n" + forged + "\r\nb.example";
  EXPECT_EQ(loop_.Run(socksConnect(core.ports().socks, name), 60s), 1);  // general failure
  // A host no name can have: 60,000 bytes, in a CONNECT and in an absolute-form request.
  const std::string host(60'000, 'h');
  EXPECT_EQ(loop_.Run(httpExchange(core.ports().http,
                                   "CONNECT " + host + ":443 HTTP/1.1\r\nHost: x\r\n\r\n"),
                      60s),
            "");
  EXPECT_EQ(loop_.Run(httpExchange(core.ports().http,
                                   "GET http://" + host + "/ HTTP/1.1\r\nHost: x\r\n\r\n"),
                      60s),
            "");
  EXPECT_TRUE(core.StopsCleanly());

  const std::string log = core.Log();
  for (const std::string& line : test::SplitLines(log)) {
    EXPECT_FALSE(line.starts_with(forged)) << "a forged line";
    EXPECT_FALSE(line.starts_with("b.example")) << "a forged line";
    EXPECT_LT(line.size(), 2048u) << line.substr(0, 100);
  }
  // The stamps' colons put the host in brackets.
  const std::string escaped =
      "[a.example\\r\\n" + forged + "\\r\\n" + forged + "\\r\\nb.example]:443";
  EXPECT_EQ(count(log, "PROXY " + escaped + "\n"), 1u) << log;
  EXPECT_EQ(count(log, "socks dial fail " + escaped + ": "), 1u) << log;
  EXPECT_EQ(count(log, "hhhh"), 0u) << "a line about the host no name can have";
}

}  // namespace
}  // namespace larchmoor::load
