// What one connection to the upstream server costs the dialing thread: Dialer::dialUpstream with
// the pool closed, to a TLS server on loopback that runs on a thread of its own, so that the CPU
// time of the benchmark's thread is the client's part alone (TCP connect, TLS settings, handshake,
// certificate verification, close).
//
//   Dial/plain_tcp: scheme "http", a TCP connection only; the floor under the TLS dials.
//   Dial/tls_insecure: TLS without certificate verification (allow_insecure).
//   Dial/tls_verified: TLS with verification against the system's roots plus the throwaway
//   authority (a copy of the distribution's bundle with it added, as tunnel_bench does), as
//   users run it.
//
// The server speaks TLS 1.3 with the library's defaults (an RSA 2048 certificate), and sends
// its session tickets after each handshake, which the client reads only when it closes.
//
// The figure to read is the CPU time per iteration (the benchmark thread's, per connection);
// the medians and the TLS dials' CPU beyond the plain TCP dial are printed at the end.
//
//   cmake --preset release && cmake --build --preset release --target dial_bench
//   build/release/bench/dial/dial_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/client.hpp"
#include "common/medians.hpp"
#include "conn/tls_conn.hpp"
#include "outbound/dialer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_upstream.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor {
namespace {

using namespace std::chrono_literals;
namespace ssl = asio::ssl;

struct World {
  test::TempDir dir;
  test::TlsFiles files;
  std::unique_ptr<ssl::context> server_tls;
  asio::io_context server_ioc;  // the servers, on server_thread
  std::unique_ptr<test::TestUpstream> tls_server;
  std::unique_ptr<test::TestUpstream> tcp_server;
  std::thread server_thread;
  asio::io_context ioc;  // the client, run only inside runTask on the benchmark thread
};
World* world = nullptr;

template <class T>
T runTask(awaitable<T> task) {
  return bench::RunTask(world->ioc, std::move(task));
}

// Handshakes, then reads until the client goes.
awaitable<void> serveTls(tcp::socket socket) {
  ssl::stream<tcp::socket> stream(std::move(socket), *world->server_tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow_awaitable);
  if (ec) co_return;
  char buf[512];
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    if (rec) co_return;
  }
}

awaitable<void> serveTcp(tcp::socket socket) {
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    if (ec) co_return;
  }
}

awaitable<bool> dialOnce(outbound::Dialer& dialer) {
  Result<conn::ConnPtr> conn = co_await dialer.dialUpstream(Clock::now() + 20s);
  if (!conn) throw std::runtime_error("dialUpstream: " + conn.error().text());
  (*conn)->Close();
  co_return true;
}

enum Kind { kPlainTcp, kTlsInsecure, kTlsVerified };

void BM_Dial(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  config::Server server;
  server.Host = "127.0.0.1";
  server.Port = kind == kPlainTcp ? world->tcp_server->port() : world->tls_server->port();
  server.Scheme = kind == kPlainTcp ? "http" : "https";
  auto dialer =
      outbound::NewDialer(world->ioc.get_executor(), &server, 1, kind == kTlsInsecure, nullptr);
  dialer->Close();             // nothing pooled: every dial is measured
  runTask(dialOnce(*dialer));  // the first, which may read the roots, is not measured
  for (auto _ : state) runTask(dialOnce(*dialer));
  state.SetLabel(kind == kPlainTcp      ? "plain_tcp"
                 : kind == kTlsInsecure ? "tls_insecure"
                                        : "tls_verified");
}

BENCHMARK(BM_Dial)
    ->ArgName("kind")
    ->Arg(kPlainTcp)
    ->Arg(kTlsInsecure)
    ->Arg(kTlsVerified)
    ->Iterations(400)
    ->Repetitions(7)
    ->Unit(benchmark::kMicrosecond);

class CpuReporter : public bench::MedianReporter {
 public:
  void PrintSummary() const {
    const double tcp = Cpu("BM_Dial/kind:0");
    std::printf("\nCPU per connection on the dialing thread (median of the repetitions):\n");
    std::printf("  plain TCP          %7.1f us\n", tcp);
    for (auto [name, label] : {std::pair{"BM_Dial/kind:1", "TLS, insecure     "},
                               std::pair{"BM_Dial/kind:2", "TLS, verified     "}}) {
      const double cpu = Cpu(name);
      std::printf("  %s %7.1f us (%.1f us beyond plain TCP)\n", label, cpu, cpu - tcp);
    }
  }
};

}  // namespace
}  // namespace larchmoor

int main(int argc, char** argv) {
  using namespace larchmoor;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  conn::InitTls();
  World w;
  world = &w;
  w.files = test::MakeTlsFiles(w.dir.path(), "IP:127.0.0.1");
  ::setenv("SSL_CERT_FILE", bench::RootsWithTestAuthority(w.dir, w.files.ca).c_str(), 1);
  w.server_tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  w.server_tls->use_certificate_chain_file(w.files.cert);
  w.server_tls->use_private_key_file(w.files.key, ssl::context::pem);
  w.tls_server = std::make_unique<test::TestUpstream>(
      w.server_ioc.get_executor(),
      [](tcp::socket socket, std::size_t) { return serveTls(std::move(socket)); });
  w.tcp_server = std::make_unique<test::TestUpstream>(
      w.server_ioc.get_executor(),
      [](tcp::socket socket, std::size_t) { return serveTcp(std::move(socket)); });
  auto guard = asio::make_work_guard(w.server_ioc);
  w.server_thread = std::thread([&w] { w.server_ioc.run(); });

  CpuReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  std::fflush(stdout);

  w.server_ioc.stop();
  w.server_thread.join();
  w.tls_server.reset();
  w.tcp_server.reset();
  world = nullptr;
  benchmark::Shutdown();
  return 0;
}
