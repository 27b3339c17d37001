// What the warm pool and the tunnel wrapper are worth, against a real squid on loopback:
//
//   Connect/warm vs Connect/cold: the time from calling Connect to holding a usable tunnel when
//   the pool has an idle connection (only the CONNECT exchange) and when it has none (TCP
//   connect, TLS handshake with certificate verification against the system roots plus the
//   throwaway authority, then the exchange). Both open a tunnel to the same loopback target.
//   Throughput/tunnel vs Throughput/plain_tls: bytes through a tunnel from Connect (counted,
//   behind the stream-connection interface) and through a bare asio::ssl::stream to the same
//   squid port that sends the same CONNECT by hand; both echo through a loopback target, both
//   directions at once.
//
//   Connect/after_sweep: the first Connect 1 s after the upstream's side dropped every idle
//   connection of a pool that had rested a whole fill pass (3.2 s): a forwarder in front of squid
//   closes all the connections it carries, as a server's idle sweep or restart does. A pool that
//   watches its connections has replaced them by then; one that does not hands out a dead one,
//   whose failure costs a round trip before a cold dial.
//
// The comparisons are printed as ratios of the medians at the end of the run, the throughput
// also as the ratio of the client thread's CPU time per iteration.
//
//   cmake --preset release -B build/tunnel-rel
//   cmake --build build/tunnel-rel --target tunnel_bench
//   build/tunnel-rel/bench/tunnel/tunnel_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/client.hpp"
#include "common/medians.hpp"
#include "conn/tls_conn.hpp"
#include "outbound/dialer.hpp"
#include "stats/recorder.hpp"
#include "testing/squid.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_upstream.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace ssl = asio::ssl;

constexpr std::size_t kChunk = 4 << 20;  // bytes each way per throughput iteration
constexpr int kPoolSize = 16;            // the largest pool the configuration allows
constexpr int kSweptPoolSize = 4;        // the configuration's default
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-pw";

// Everything the benchmarks share: squid, the echo target on a thread of its own, and the
// client's io_context, which runs only inside runTask/runFor on the benchmark thread.
struct World {
  test::TempDir dir;
  test::TlsFiles files;
  std::unique_ptr<test::Squid> squid;
  asio::io_context target_ioc;
  std::unique_ptr<test::TestUpstream> target;
  std::thread target_thread;
  asio::io_context ioc;
  std::shared_ptr<stats::Recorder> recorder;
  config::Server server;
  std::unique_ptr<test::TestUpstream> forwarder;  // to squid's HTTPS port, on target_ioc
  std::mutex forwarded_mu;
  std::vector<std::weak_ptr<tcp::socket>> forwarded;  // client sides, guarded by forwarded_mu
  config::Server swept_server;                        // squid through the forwarder

  std::string targetAddress() const { return "127.0.0.1:" + std::to_string(target->port()); }
};
World* world = nullptr;

template <class T>
T runTask(awaitable<T> task) {
  return bench::RunTask(world->ioc, std::move(task));
}

// Lets the pool's fill task run until pred holds, for at most `bound`.
template <class Pred>
bool runUntil(Pred pred, Clock::duration bound) {
  world->ioc.restart();
  const auto until = Clock::now() + bound;
  while (!pred() && Clock::now() < until) world->ioc.run_one_for(20ms);
  return pred();
}

std::shared_ptr<outbound::Dialer> newDialer(bool insecure) {
  return outbound::NewDialer(world->ioc.get_executor(), &world->server, kPoolSize, insecure,
                             world->recorder.get());
}

awaitable<double> timedConnect(outbound::Dialer& dialer) {
  const auto start = Clock::now();
  Result<conn::ConnPtr> tunnel =
      co_await dialer.Connect(Clock::now() + 20s, world->targetAddress());
  const std::chrono::duration<double> took = Clock::now() - start;
  if (!tunnel) throw std::runtime_error("Connect: " + tunnel.error().text());
  (*tunnel)->Close();
  co_return took.count();
}

// With certificate verification, as users run it: the throwaway authority is added to a copy
// of the system's roots, so that the trust store is as large as on a real system.
void BM_Connect_warm(benchmark::State& state) {
  auto dialer = newDialer(false);
  for (auto _ : state) {
    // Bursts on a full pool: the fill task refills between them, so that its handshakes
    // (on this same thread) do not fall into the measured Connects.
    if (dialer->pool().Idle() == 0 &&
        !runUntil([&] { return dialer->pool().Idle() == kPoolSize; }, 60s)) {
      state.SkipWithError("the pool did not fill");
      break;
    }
    state.SetIterationTime(runTask(timedConnect(*dialer)));
  }
  dialer->Close();
}

// Copies one direction of a forwarded connection until it ends.
awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), use_nothrow_awaitable);
    if (wec) break;
  }
  error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> forward(tcp::socket socket) {
  auto client = std::make_shared<tcp::socket>(std::move(socket));
  tcp::socket upstream(client->get_executor());
  auto [ec] = co_await upstream.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), world->squid->https_port()),
      use_nothrow_awaitable);
  if (ec) co_return;
  client->set_option(tcp::no_delay(true), ec);
  upstream.set_option(tcp::no_delay(true), ec);
  {
    std::lock_guard lock(world->forwarded_mu);
    world->forwarded.push_back(client);
  }
  co_await (pipe(*client, upstream) && pipe(upstream, *client));
}

// Closes every connection the forwarder carries, on its thread, and returns once it has.
void sweep() {
  std::promise<void> done;
  asio::post(world->target_ioc, [&done] {
    std::lock_guard lock(world->forwarded_mu);
    for (auto& weak : world->forwarded) {
      if (auto socket = weak.lock()) {
        error_code ignored;
        socket->close(ignored);
      }
    }
    world->forwarded.clear();
    done.set_value();
  });
  done.get_future().wait();
}

void BM_Connect_after_sweep(benchmark::State& state) {
  auto dialer = outbound::NewDialer(world->ioc.get_executor(), &world->swept_server, kSweptPoolSize,
                                    false, world->recorder.get());
  for (auto _ : state) {
    if (!runUntil([&] { return dialer->pool().Idle() == kSweptPoolSize; }, 60s)) {
      state.SkipWithError("the pool did not fill");
      break;
    }
    runUntil([] { return false; }, 3200ms);  // idle for a whole fill pass
    sweep();
    runUntil([] { return false; }, 1s);
    state.SetIterationTime(runTask(timedConnect(*dialer)));
  }
  dialer->Close();
}

void BM_Connect_cold(benchmark::State& state) {
  auto dialer = newDialer(false);
  dialer->Close();  // nothing idle: every Connect opens its own connection
  for (auto _ : state) state.SetIterationTime(runTask(timedConnect(*dialer)));
}

// Writes and reads `kChunk` bytes at the same time on one stream (an echo behind squid).
template <class Stream>
awaitable<bool> echoChunk(Stream& stream, const std::string& out, std::string& in) {
  auto write = [](Stream& s, const std::string& out) -> awaitable<error_code> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), use_nothrow_awaitable);
    co_return ec;
  };
  auto read = [](Stream& s, std::string& in) -> awaitable<error_code> {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(in), use_nothrow_awaitable);
    co_return ec;
  };
  auto [wec, rec] = co_await (write(stream, out) && read(stream, in));
  if (wec || rec) throw std::runtime_error("echo: " + (wec ? wec : rec).message());
  co_return in == out;
}

void BM_Throughput_tunnel(benchmark::State& state) {
  auto dialer = newDialer(true);
  dialer->Close();
  auto open = [](std::shared_ptr<outbound::Dialer> dialer) -> awaitable<conn::ConnPtr> {
    Result<conn::ConnPtr> tunnel =
        co_await dialer->Connect(Clock::now() + 20s, world->targetAddress());
    if (!tunnel) throw std::runtime_error("Connect: " + tunnel.error().text());
    co_return std::move(*tunnel);
  };
  conn::ConnPtr tunnel = runTask(open(dialer));
  const std::string out(kChunk, 'x');
  std::string in(kChunk, '\0');
  for (auto _ : state) {
    if (!runTask(echoChunk(*tunnel, out, in))) state.SkipWithError("the echo came back altered");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kChunk));
  tunnel->Close();
}

using PlainTls = ssl::stream<tcp::socket>;

// A bare TLS connection to squid's HTTPS port and the same CONNECT, written by hand.
awaitable<std::unique_ptr<PlainTls>> openPlain(ssl::context& settings) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_unique<PlainTls>(ex, settings);
  co_await stream->lowest_layer().async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), world->squid->https_port()),
      asio::use_awaitable);
  stream->lowest_layer().set_option(tcp::no_delay(true));  // as the dialer's connections
  co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
  const std::string request = outbound::connectRequest(world->targetAddress(), &world->server);
  co_await asio::async_write(*stream, asio::buffer(request), asio::use_awaitable);
  std::string head;
  const std::size_t n = co_await asio::async_read_until(*stream, asio::dynamic_buffer(head),
                                                        "\r\n\r\n", asio::use_awaitable);
  if (head.find(" 200") == std::string::npos || head.size() != n)
    throw std::runtime_error("plain CONNECT refused: " + head.substr(0, head.find('\r')));
  co_return stream;
}

void BM_Throughput_plain_tls(benchmark::State& state) {
  ssl::context settings(ssl::context::tls_client);
  settings.set_verify_mode(ssl::verify_none);
  SSL_CTX_set_min_proto_version(settings.native_handle(), TLS1_2_VERSION);
  std::unique_ptr<PlainTls> stream = runTask(openPlain(settings));
  const std::string out(kChunk, 'x');
  std::string in(kChunk, '\0');
  for (auto _ : state) {
    if (!runTask(echoChunk(*stream, out, in))) state.SkipWithError("the echo came back altered");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kChunk));
  error_code ignored;
  stream->lowest_layer().close(ignored);
}

// Repeated, and compared by their medians: the machines these run on are shared and noisy.
BENCHMARK(BM_Connect_warm)
    ->UseManualTime()
    ->Iterations(48)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Connect_cold)
    ->UseManualTime()
    ->Iterations(48)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Connect_after_sweep)
    ->UseManualTime()
    ->Iterations(8)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Throughput_tunnel)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput_plain_tls)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

class RatioReporter : public bench::MedianReporter {
 public:
  void PrintRatios() const {
    const double warm = Time("BM_Connect_warm"), cold = Time("BM_Connect_cold");
    const double tunnel = Rate("BM_Throughput_tunnel");
    const double plain = Rate("BM_Throughput_plain_tls");
    std::printf("\n");
    if (warm > 0 && cold > 0)
      std::printf("connect to usable tunnel, warm pool / cold dial: %.3f (%.0f us vs %.0f us)\n",
                  warm / cold, warm, cold);
    const double swept = Time("BM_Connect_after_sweep");
    if (swept > 0 && warm > 0)
      std::printf("first connect after the upstream swept the pool / warm: %.3f (%.0f us)\n",
                  swept / warm, swept);
    if (tunnel > 0 && plain > 0)
      std::printf(
          "throughput, tunnel / plain TLS to the same squid: %.3f (%.1f MiB/s vs %.1f MiB/s)\n",
          tunnel / plain, tunnel / (1 << 20), plain / (1 << 20));
    // Steadier than the rates when other work shares the cores: what the client's own thread
    // spent per iteration (the same bytes each way).
    const double tunnel_cpu = Cpu("BM_Throughput_tunnel");
    const double plain_cpu = Cpu("BM_Throughput_plain_tls");
    if (tunnel_cpu > 0 && plain_cpu > 0)
      std::printf("client CPU per iteration, tunnel / plain TLS: %.3f (%.2f ms vs %.2f ms)\n",
                  tunnel_cpu / plain_cpu, tunnel_cpu, plain_cpu);
  }
};

}  // namespace
}  // namespace larchmoor

int main(int argc, char** argv) {
  using namespace larchmoor;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!test::Squid::Available()) {
    std::fprintf(stderr, "squid is not installed (scripts/deps.sh test)\n");
    return 1;
  }
  conn::InitTls();
  World w;
  world = &w;
  w.files = test::MakeTlsFiles(w.dir.path(), "IP:127.0.0.1");
  ::setenv("SSL_CERT_FILE", bench::RootsWithTestAuthority(w.dir, w.files.ca).c_str(), 1);
  w.squid = test::Squid::Start(w.dir.path(), w.files.cert, w.files.key, kUser, kPassword);
  w.target = std::make_unique<test::TestUpstream>(
      w.target_ioc.get_executor(),
      [](tcp::socket socket, std::size_t) -> awaitable<void> { co_await test::Echo(socket); });
  auto guard = asio::make_work_guard(w.target_ioc);
  w.target_thread = std::thread([&w] { w.target_ioc.run(); });
  w.recorder = stats::Recorder::New(w.ioc.get_executor(), "", false);
  w.server.Host = "127.0.0.1";
  w.server.Port = w.squid->https_port();
  w.server.Scheme = "https";
  w.server.Username = kUser;
  w.server.Password = kPassword;
  w.forwarder = std::make_unique<test::TestUpstream>(
      w.target_ioc.get_executor(),
      [](tcp::socket socket, std::size_t) { return forward(std::move(socket)); });
  w.swept_server = w.server;
  w.swept_server.Port = w.forwarder->port();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  std::fflush(stdout);

  w.target_ioc.stop();
  w.target_thread.join();
  w.forwarder.reset();
  w.target.reset();
  w.squid.reset();
  world = nullptr;
  benchmark::Shutdown();
  return 0;
}
