// What the relay costs, measured on loopback in one run against a proxy in a child process
// that runs one listener set with a SOCKS5 port, as the product does (one io_context per I/O
// thread, one thread per core, each client on one of them; no router: everything DIRECT):
//
//   Throughput/direct vs Throughput/relay: bulk bytes from one client connection to a sink,
//   straight and through the SOCKS5 port (both ends plain TCP: the relay splices, or copies
//   through a buffer when built with LARCHMOOR_SPLICE=OFF, as on Windows). Each
//   iteration sends 64 MiB and waits until the sink has it all. Five rounds, direct and relay
//   alternating; the ratio is the median of the rounds' ratios. The proxy's CPU time per GiB
//   is reported beside it, and the CPU time per GiB of all parties (proxy, client and sink):
//   on a machine with few cores the three share them, and relayed bytes cross loopback TCP
//   twice, so the throughput ratio follows the ratio of those CPU costs. The client waits for
//   the sink asleep, so that waiting takes no CPU from the proxy.
//   ConnectEcho/relay (and /direct for scale): connections per second through the SOCKS5
//   port: connect, greeting and CONNECT, 32 bytes echoed, close.
//   IdleRelays: the resident memory and the descriptors of the proxy process per idle relay,
//   with 5,000 relays open at once (after the handshake, nobody sends). Resident memory does
//   not include the kernel's socket buffers.
//
// The ratios and the per-relay figures are printed at the end. The clients, the sink, the
// echo and the idle targets live in this process; both processes raise their soft descriptor
// limit to 12,000, below the machine's hard limit of 20,000.
//
//   cmake --preset release -B build/inbound-rel
//   cmake --build build/inbound-rel --target relay_bench
//   build/inbound-rel/bench/relay/relay_bench
//
// bench/relay/run.sh does that for both relay paths, splicing and copying.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/io_threads.hpp"
#include "common/loopback.hpp"
#include "inbound/server.hpp"
#include "inbound/splice.hpp"

namespace larchmoor {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kDescriptors = 12000;  // per process, below the hard limit of 20,000
constexpr int kIdleRelays = 5000;
constexpr std::size_t kBulkPerIteration = 64 << 20;
constexpr std::size_t kEcho = 32;

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit");
  limit.rlim_cur = std::min(limit.rlim_max, kDescriptors);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit");
  if (limit.rlim_cur < 2 * kIdleRelays + 100)
    throw std::runtime_error("too few descriptors for the idle relays");
}

// ---- The proxy: a child process with one listener set.

pid_t proxy_pid = -1;
unsigned short socks_port = 0;

[[noreturn]] void runProxy(int report) {
  raiseDescriptorLimit();
  IoThreads io;
  auto server = inbound::Server::New(
      io.Next(), {.SocksAddr = tcp::endpoint(asio::ip::address_v4::loopback(), 0)});
  server->ClientExecutor = [&io] { return io.Next(); };
  if (!server->Start()) ::_exit(1);
  const unsigned short port = server->Addrs().at(0).port();
  if (::write(report, &port, sizeof port) != sizeof port) ::_exit(1);
  ::close(report);
  io.Join();  // until the benchmark ends this process
  ::_exit(0);
}

void startProxy() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  proxy_pid = ::fork();
  if (proxy_pid < 0) throw std::runtime_error("fork");
  if (proxy_pid == 0) {
    ::close(fds[0]);
    runProxy(fds[1]);
  }
  ::close(fds[1]);
  if (::read(fds[0], &socks_port, sizeof socks_port) != sizeof socks_port)
    throw std::runtime_error("the proxy did not start");
  ::close(fds[0]);
}

void stopProxy() {
  if (proxy_pid <= 0) return;
  ::kill(proxy_pid, SIGKILL);
  ::waitpid(proxy_pid, nullptr, 0);
  proxy_pid = -1;
}

long proxyRssKiB() {
  std::ifstream status("/proc/" + std::to_string(proxy_pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// CPU time the proxy has used so far (all its threads, user and system), in seconds.
double proxyCpuSeconds() {
  std::ifstream stat("/proc/" + std::to_string(proxy_pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long proxyDescriptors() {
  const std::string path = "/proc/" + std::to_string(proxy_pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  long n = 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// ---- The targets (sink, echo, holder), on a thread of this process.

bench::Targets* targets = nullptr;

// ---- Blocking clients on the benchmark thread.

int dialLoopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(e));
  }
  return fd;
}

void sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    data += k;
    n -= static_cast<std::size_t>(k);
  }
}

void recvAll(int fd, char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, data, n, 0);
    if (k <= 0) throw std::runtime_error("recv: the connection ended");
    data += k;
    n -= static_cast<std::size_t>(k);
  }
}

// A connection through the SOCKS5 port to 127.0.0.1:port, handshake done.
int socksTo(unsigned short port) {
  const int fd = dialLoopback(socks_port);
  const unsigned char hello[] = {0x05,
                                 0x01,
                                 0x00,
                                 0x05,
                                 0x01,
                                 0x00,
                                 0x01,
                                 127,
                                 0,
                                 0,
                                 1,
                                 static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port & 0xff)};
  sendAll(fd, reinterpret_cast<const char*>(hello), sizeof hello);
  char reply[12];
  recvAll(fd, reply, sizeof reply);
  if (reply[1] != 0x00 || reply[3] != 0x00) {
    ::close(fd);
    throw std::runtime_error("the proxy refused the connection");
  }
  return fd;
}

// ---- The benchmarks.

void BM_Throughput(benchmark::State& state, bool via_relay) {
  const unsigned short port = targets->sinkPort();
  const int fd = via_relay ? socksTo(port) : dialLoopback(port);
  std::vector<char> chunk(256 << 10, 'x');
  std::uint64_t sent = targets->sunk();
  const double cpu0 = proxyCpuSeconds(), own0 = bench::OwnCpuSeconds();
  for (auto _ : state) {
    for (std::size_t left = kBulkPerIteration; left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      sendAll(fd, chunk.data(), n);
      left -= n;
    }
    sent += kBulkPerIteration;
    // Counted only once it has all arrived. The wait sleeps: a spinning one would take a core
    // from the proxy and the sink, and the more so the longer a path keeps bytes in flight.
    if (!targets->waitSunk(sent, 60s)) {
      state.SkipWithError("the bytes did not arrive within 60 s");
      break;
    }
  }
  const double gib = static_cast<double>(state.iterations() * kBulkPerIteration) / (1 << 30);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkPerIteration));
  // What relaying costs whatever else runs on the machine: the proxy's CPU time per GiB, and
  // that of everything that moves the bytes (proxy, client and sink).
  const double proxy_cpu = via_relay ? proxyCpuSeconds() - cpu0 : 0;
  if (gib > 0) {
    if (via_relay) state.counters["proxy_cpu_s_per_GiB"] = proxy_cpu / gib;
    state.counters["all_cpu_s_per_GiB"] = (proxy_cpu + bench::OwnCpuSeconds() - own0) / gib;
  }
  ::close(fd);
}

void BM_ConnectEcho(benchmark::State& state, bool via_relay) {
  const unsigned short port = targets->echoPort();
  char out[kEcho];
  char in[kEcho];
  std::memset(out, 'e', sizeof out);
  for (auto _ : state) {
    const int fd = via_relay ? socksTo(port) : dialLoopback(port);
    sendAll(fd, out, sizeof out);
    recvAll(fd, in, sizeof in);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IdleRelays(benchmark::State& state) {
  const unsigned short port = targets->holdPort();
  for (auto _ : state) {
    state.PauseTiming();
    // Warm the allocators and the pools with a few relays first.
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) fds.push_back(socksTo(port));
    for (int fd : fds) ::close(fd);
    fds.clear();
    targets->dropHeld();
    std::this_thread::sleep_for(300ms);
    const long rss0 = proxyRssKiB();
    const long fd0 = proxyDescriptors();
    state.ResumeTiming();
    for (int i = 0; i < kIdleRelays; ++i) fds.push_back(socksTo(port));
    state.PauseTiming();
    std::this_thread::sleep_for(500ms);
    const long rss1 = proxyRssKiB();
    const long fd1 = proxyDescriptors();
    state.counters["relays"] = kIdleRelays;
    state.counters["KiB_per_relay"] = double(rss1 - rss0) / kIdleRelays;
    state.counters["fds_per_relay"] = double(fd1 - fd0) / kIdleRelays;
    state.counters["proxy_RSS_MiB"] = double(rss1) / 1024;
    for (int fd : fds) ::close(fd);
    targets->dropHeld();
    std::this_thread::sleep_for(500ms);
    state.ResumeTiming();
  }
}

// Direct and relayed bulk runs alternate, so that a change of load on a shared machine
// touches both sides of each ratio alike.
constexpr int kRounds = 5;

void registerBenchmarks() {
  for (int round = 1; round <= kRounds; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_Throughput/direct" + r).c_str(), BM_Throughput, false)
        ->UseRealTime()
        ->MinTime(1);
    benchmark::RegisterBenchmark(("BM_Throughput/relay" + r).c_str(), BM_Throughput, true)
        ->UseRealTime()
        ->MinTime(1);
  }
  benchmark::RegisterBenchmark("BM_ConnectEcho/direct", BM_ConnectEcho, false)
      ->UseRealTime()
      ->MinTime(1)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BM_ConnectEcho/relay", BM_ConnectEcho, true)
      ->UseRealTime()
      ->MinTime(1)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BM_IdleRelays", BM_IdleRelays)
      ->UseRealTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Prints as usual and keeps the medians (or the single runs) for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto& c = values_[run.run_name.str()];
      for (const auto& [name, counter] : run.counters) c[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The counter of the first benchmark whose name starts with prefix.
  double get(const std::string& prefix, const std::string& counter) {
    auto it = values_.lower_bound(prefix);
    if (it == values_.end() || !it->first.starts_with(prefix)) return 0;
    auto c = it->second.find(counter);
    return c == it->second.end() ? 0 : c->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> values_;
};

}  // namespace
}  // namespace larchmoor

int main(int argc, char** argv) {
  using namespace larchmoor;
  ::signal(SIGPIPE, SIG_IGN);
  try {
    raiseDescriptorLimit();
    startProxy();  // before any thread of this process
    targets = new bench::Targets();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_bench: %s\n", e.what());
    stopProxy();
    return 1;
  }
  const char* path = inbound::splicing::Available() ? "splice" : "copy";
  benchmark::AddCustomContext("relay_path", path);
  benchmark::Initialize(&argc, argv);
  registerBenchmarks();
  Summary summary;
  int status = 0;
  try {
    benchmark::RunSpecifiedBenchmarks(&summary);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_bench: %s\n", e.what());
    status = 1;
  }
  std::vector<double> ratios, direct, relay, cpu, all_direct, all_relay;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string r = "/round:" + std::to_string(round) + "/";
    const double d = summary.get("BM_Throughput/direct" + r, "bytes_per_second");
    const double x = summary.get("BM_Throughput/relay" + r, "bytes_per_second");
    if (d <= 0 || x <= 0) continue;
    direct.push_back(d);
    relay.push_back(x);
    ratios.push_back(x / d);
    cpu.push_back(summary.get("BM_Throughput/relay" + r, "proxy_cpu_s_per_GiB"));
    all_direct.push_back(summary.get("BM_Throughput/direct" + r, "all_cpu_s_per_GiB"));
    all_relay.push_back(summary.get("BM_Throughput/relay" + r, "all_cpu_s_per_GiB"));
  }
  const double cps = summary.get("BM_ConnectEcho/relay/", "items_per_second");
  const double cps_direct = summary.get("BM_ConnectEcho/direct/", "items_per_second");
  const std::string idle = "BM_IdleRelays";
  std::printf("\nSummary (medians), relay path: %s\n", path);
  if (!ratios.empty()) {
    std::printf("  throughput: relay %.2f GiB/s, direct %.2f GiB/s, ratio %.3f (target >= 0.9);",
                median(relay) / (1 << 30), median(direct) / (1 << 30), median(ratios));
    std::printf(" ratio per round:");
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf("\n  relay cost: %.2f CPU seconds of the proxy per GiB\n", median(cpu));
    // With the cores shared by client, sink and proxy, throughput is bounded by total CPU per
    // byte: this ratio is about what the throughput ratio can reach on such a machine.
    std::printf(
        "  CPU of all parties per GiB: relayed %.2f s, direct %.2f s, direct/relayed %.3f\n",
        median(all_relay), median(all_direct),
        median(all_relay) > 0 ? median(all_direct) / median(all_relay) : 0.0);
  }
  if (cps > 0)
    std::printf("  connections per second through SOCKS5: %.0f (direct connections: %.0f)\n", cps,
                cps_direct);
  if (summary.get(idle, "relays") > 0)
    std::printf(
        "  idle relays: %.0f open, %.2f KiB resident per relay (target < 10), %.2f descriptors "
        "per relay, proxy resident %.1f MiB\n",
        summary.get(idle, "relays"), summary.get(idle, "KiB_per_relay"),
        summary.get(idle, "fds_per_relay"), summary.get(idle, "proxy_RSS_MiB"));
  stopProxy();
  delete targets;
  benchmark::Shutdown();
  return status;
}
