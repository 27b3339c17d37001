// The load client of bench/compare.sh: one measurement through one proxy (or none), with the
// targets in this process, printed as one line of name=value pairs for the script to collect.
//
//   compare_driver throughput --via=KIND [options]   bulk bytes from one connection to the sink
//   compare_driver connect --via=KIND [options]      connections per second: connect, handshake,
//                                                    32 bytes echoed, close; --clients at a time
//   compare_driver latency --via=KIND [options]      time from connect to the echo's answer, for
//                                                    bursts of connections spaced apart, so that a
//                                                    proxy's pool is full at each burst
//   compare_driver idle --via=KIND [options]         memory per idle relay, relays held open
//   compare_driver ports --count=N                   N free loopback ports, one a line
//   compare_driver wait --proxy=PORT                 until 127.0.0.1:PORT accepts (30 s at most)
//
// KIND is how the client reaches the target: direct (a plain connection), socks5 or http (a
// CONNECT through the proxy at --proxy), tls (TLS to --proxy, an upstream proxy, then CONNECT:
// a tunnel without a local proxy). Options:
//   --proxy=PORT        the proxy's port on 127.0.0.1
//   --name=HOST         the host the CONNECT names (default 127.0.0.1); the port is the target's
//   --auth=USER:PASS    Basic credentials sent with an HTTP CONNECT
//   --watch=PID[,PID]   the proxy's processes: their CPU time and memory, with descendants
//   --upstream=PID      the upstream proxy's process (shared by every path): its CPU time
//   --mib=N             throughput: MiB sent in the measured part (default 512)
//   --direction=D       throughput: up (the client sends to the sink, default) or down (the
//                       client receives from the source)
//   --seconds=S         connect: how long to measure (default 3)
//   --clients=N         connect: clients, each one connection after the other (default 1)
//   --relays=N          idle: relays held open at once (default 5000)
//   --count=N           latency: connections measured (default 20); ports: ports to print
//   --gap-ms=N          latency: pause before each burst (default 3200)
//   --burst=N           latency: connections one after the other in a burst (default 4)
//
// Output (all per run; the script takes medians over runs):
//   throughput: MiB_s, proxy_cpu_s_per_GiB (the watched processes), all_cpu_s_per_GiB (those and
//               this process: client and sink), upstream_cpu_s_per_GiB
//   connect:    conn_s, proxy_cpu_ms_per_conn, upstream_cpu_ms_per_conn
//   latency:    latency_ms (median), latency_max_ms
//   idle:       relays, KiB_per_relay (proportional resident memory of the watched processes,
//               the kernel's socket buffers excluded), fds_per_relay, open_s
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.hpp"

namespace larchmoor::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 256 << 10;  // each send, as the sink's reads
constexpr std::size_t kWarmup = 32 << 20;
constexpr std::size_t kEcho = 32;
constexpr int kWarmRelays = 200;
// The driver holds both ends of every idle relay it opens; the rest is slack.
constexpr rlim_t kDescriptors = 16000;
// The whole run ends by itself if something hangs past every socket timeout.
constexpr unsigned kWatchdogSeconds = 900;

enum class Via { kDirect, kSocks5, kHttp, kTls };

struct Options {
  std::string mode;
  Via via = Via::kDirect;
  unsigned short proxy = 0;
  std::string name = "127.0.0.1";
  std::string auth;
  std::vector<pid_t> watch;
  std::vector<pid_t> upstream;
  std::size_t mib = 512;
  bool down = false;
  double seconds = 3;
  int clients = 1;
  int relays = 5000;
  int count = 0;  // 0: the mode's default
  int gap_ms = 3200;
  int burst = 4;
};

Options parse(int argc, char** argv) {
  if (argc < 2)
    throw std::runtime_error(
        "usage: compare_driver throughput|connect|latency|idle|ports|wait "
        "[--via=direct|socks5|http|tls] "
        "[--proxy=PORT] [--name=HOST] [--auth=USER:PASS] [--watch=PID,...] [--upstream=PID] "
        "[--mib=N] [--direction=up|down] [--seconds=S] [--clients=N] [--relays=N] [--count=N] "
        "[--gap-ms=N] [--burst=N]");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos)
      throw std::runtime_error("bad argument: " + arg);
    const std::string key = arg.substr(2, eq - 2), value = arg.substr(eq + 1);
    if (key == "via") {
      static const std::map<std::string, Via> kinds = {{"direct", Via::kDirect},
                                                       {"socks5", Via::kSocks5},
                                                       {"http", Via::kHttp},
                                                       {"tls", Via::kTls}};
      auto it = kinds.find(value);
      if (it == kinds.end()) throw std::runtime_error("unknown --via: " + value);
      o.via = it->second;
    } else if (key == "proxy") {
      o.proxy = static_cast<unsigned short>(std::stoul(value));
    } else if (key == "name") {
      o.name = value;
    } else if (key == "auth") {
      o.auth = value;
    } else if (key == "watch" || key == "upstream") {
      std::vector<pid_t>& pids = key == "watch" ? o.watch : o.upstream;
      for (std::size_t from = 0; from < value.size();) {
        std::size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        if (comma > from)
          pids.push_back(static_cast<pid_t>(std::stol(value.substr(from, comma - from))));
        from = comma + 1;
      }
    } else if (key == "mib") {
      o.mib = std::stoul(value);
    } else if (key == "direction") {
      if (value != "up" && value != "down")
        throw std::runtime_error("unknown --direction: " + value);
      o.down = value == "down";
    } else if (key == "seconds") {
      o.seconds = std::stod(value);
    } else if (key == "clients") {
      o.clients = std::clamp(std::stoi(value), 1, 256);
    } else if (key == "relays") {
      o.relays = std::stoi(value);
    } else if (key == "count") {
      o.count = std::stoi(value);
    } else if (key == "gap-ms") {
      o.gap_ms = std::stoi(value);
    } else if (key == "burst") {
      o.burst = std::max(1, std::stoi(value));
    } else {
      throw std::runtime_error("unknown option: --" + key);
    }
  }
  if (o.via != Via::kDirect && o.proxy == 0 &&
      (o.mode == "throughput" || o.mode == "connect" || o.mode == "latency" || o.mode == "idle"))
    throw std::runtime_error("--proxy is needed with this --via");
  return o;
}

// A connection to the target on `port`, through the chosen path, ready to carry bytes.
Stream open(const Options& o, unsigned short port) {
  if (o.via == Via::kDirect) return Stream(DialLoopback(port));
  Stream s(DialLoopback(o.proxy));
  switch (o.via) {
    case Via::kSocks5:
      SocksConnect(s, o.name, port);
      break;
    case Via::kTls:
      s.StartTls();
      HttpConnect(s, o.name, port, o.auth);
      break;
    case Via::kHttp:
      HttpConnect(s, o.name, port, o.auth);
      break;
    case Via::kDirect:
      break;
  }
  return s;
}

// Bytes from the client to the sink; the run ends when the sink has read them all.
class Upload {
 public:
  Upload(const Options& o, Targets& targets)
      : targets_(targets), stream_(open(o, targets.sinkPort())), chunk_(kChunk, 'x') {}

  void Move(std::size_t bytes) {
    for (std::size_t left = bytes; left > 0;) {
      const std::size_t n = std::min(left, chunk_.size());
      stream_.SendAll(chunk_.data(), n);
      left -= n;
    }
    sent_ += bytes;
    // Counted once it has all arrived; the wait sleeps, so that it takes no CPU from the proxy.
    if (!targets_.waitSunk(sent_, 300s)) throw std::runtime_error("the bytes did not arrive");
  }

 private:
  Targets& targets_;
  Stream stream_;
  std::vector<char> chunk_;
  std::uint64_t sent_ = 0;
};

// Bytes from the source to the client, as many as the client asks for.
class Download {
 public:
  Download(const Options& o, const Targets& targets)
      : stream_(open(o, targets.sourcePort())), chunk_(kChunk) {}

  void Move(std::size_t bytes) {
    const std::uint64_t wanted = bytes;
    stream_.SendAll(reinterpret_cast<const char*>(&wanted), sizeof wanted);
    for (std::size_t left = bytes; left > 0;) {
      const std::size_t n = stream_.RecvSome(chunk_.data(), std::min(left, chunk_.size()));
      if (n == 0) throw std::runtime_error("the source's bytes ended early");
      left -= n;
    }
  }

 private:
  Stream stream_;
  std::vector<char> chunk_;
};

template <class Transfer>
void measureThroughput(const Options& o, Transfer& transfer) {
  // Buffers and windows grow to their working size before the clock starts.
  transfer.Move(kWarmup);
  const std::vector<pid_t> watched = ProcessTree(o.watch), upstream = ProcessTree(o.upstream);
  const std::size_t bytes = o.mib << 20;
  const double proxy0 = CpuSeconds(watched), own0 = OwnCpuSeconds(), up0 = CpuSeconds(upstream);
  const auto start = Clock::now();
  transfer.Move(bytes);
  const std::chrono::duration<double> took = Clock::now() - start;
  const double proxy_cpu = CpuSeconds(watched) - proxy0, own_cpu = OwnCpuSeconds() - own0;
  const double up_cpu = CpuSeconds(upstream) - up0;
  const double gib = static_cast<double>(bytes) / (1 << 30);
  std::printf(
      "MiB_s=%.1f proxy_cpu_s_per_GiB=%.3f all_cpu_s_per_GiB=%.3f upstream_cpu_s_per_GiB=%.3f\n",
      static_cast<double>(o.mib) / took.count(), proxy_cpu / gib, (proxy_cpu + own_cpu) / gib,
      up_cpu / gib);
}

void throughput(const Options& o) {
  Targets targets;
  if (o.down) {
    Download transfer(o, targets);
    measureThroughput(o, transfer);
  } else {
    Upload transfer(o, targets);
    measureThroughput(o, transfer);
  }
}

// One connection through the path under test to the echo target: kEcho bytes there and back,
// then closed.
void echoOnce(const Options& o, const Targets& targets) {
  static const std::string out(kEcho, 'e');
  char in[kEcho];
  Stream s = open(o, targets.echoPort());
  s.SendAll(out.data(), out.size());
  s.RecvAll(in, sizeof in);
}

void connectRate(const Options& o) {
  Targets targets;
  const std::vector<pid_t> watched = ProcessTree(o.watch), upstream = ProcessTree(o.upstream);
  auto once = [&] { echoOnce(o, targets); };
  for (int i = 0; i < 50; ++i) once();  // pools, caches and helpers of every kind warmed
  const double proxy0 = CpuSeconds(watched), up0 = CpuSeconds(upstream);
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(o.seconds);
  std::atomic<long> total{0};
  std::exception_ptr failed;
  std::mutex failed_mu;
  auto client = [&] {
    long n = 0;
    try {
      // A million is far beyond what loopback allows in the time; the count bounds the loop too.
      while (Clock::now() < until && n < 1000000) {
        once();
        ++n;
      }
    } catch (...) {
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
    }
    total += n;
  };
  std::vector<std::thread> others;
  for (int i = 1; i < o.clients; ++i) others.emplace_back(client);
  client();
  for (std::thread& t : others) t.join();
  if (failed) std::rethrow_exception(failed);
  const std::chrono::duration<double> took = Clock::now() - start;
  const double proxy_cpu = CpuSeconds(watched) - proxy0, up_cpu = CpuSeconds(upstream) - up0;
  const long n = total.load();
  const double per = n > 0 ? 1000 / static_cast<double>(n) : 0.0;
  std::printf("conn_s=%.0f proxy_cpu_ms_per_conn=%.3f upstream_cpu_ms_per_conn=%.3f\n",
              static_cast<double>(n) / took.count(), proxy_cpu * per, up_cpu * per);
}

void latency(const Options& o) {
  Targets targets;
  auto once = [&] { echoOnce(o, targets); };
  for (int i = 0; i < 3; ++i) once();
  std::vector<double> ms;
  const int count = o.count > 0 ? std::min(o.count, 1000) : 8;
  for (int i = 0; i < count; ++i) {
    // Long enough for a proxy's pool to fill again: each burst finds the proxy at rest.
    if (i % o.burst == 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.gap_ms));
    const auto start = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median =
      ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("latency_ms=%.3f latency_max_ms=%.3f\n", median, ms.back());
}

bool waitHeld(const Targets& targets, std::size_t n, std::chrono::seconds bound) {
  for (const auto until = Clock::now() + bound; targets.held() < n && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  return targets.held() >= n;
}

void idle(const Options& o) {
  RaiseDescriptorLimit(kDescriptors, 2 * static_cast<rlim_t>(o.relays) + 100);
  Targets targets;
  std::vector<Stream> relays;
  relays.reserve(static_cast<std::size_t>(o.relays));
  // Allocators, pools and worker processes warmed with a few relays first.
  for (int i = 0; i < kWarmRelays; ++i) relays.push_back(open(o, targets.holdPort()));
  waitHeld(targets, kWarmRelays, 30s);
  relays.clear();
  targets.dropHeld();
  std::this_thread::sleep_for(500ms);
  std::vector<pid_t> watched = ProcessTree(o.watch);
  const long pss0 = PssKiB(watched), fds0 = Descriptors(watched);
  const auto start = Clock::now();
  for (int i = 0; i < o.relays; ++i) relays.push_back(open(o, targets.holdPort()));
  const std::chrono::duration<double> took = Clock::now() - start;
  if (!waitHeld(targets, static_cast<std::size_t>(o.relays), 60s))
    throw std::runtime_error("the target holds only " + std::to_string(targets.held()) + " of " +
                             std::to_string(o.relays) + " connections");
  std::this_thread::sleep_for(1s);
  // Workers that a forking proxy started for the new relays count too.
  watched = ProcessTree(o.watch);
  const long pss1 = PssKiB(watched), fds1 = Descriptors(watched);
  const double n = o.relays;
  std::printf("relays=%d KiB_per_relay=%.2f fds_per_relay=%.2f open_s=%.2f processes=%zu\n",
              o.relays, static_cast<double>(pss1 - pss0) / n, static_cast<double>(fds1 - fds0) / n,
              took.count(), watched.size());
  relays.clear();
  targets.dropHeld();
}

void ports(const Options& o) {
  asio::io_context ioc;
  std::vector<tcp::acceptor> held;  // all open at once, so that they differ
  for (int i = 0; i < std::max(o.count, 1) && i < 100; ++i) {
    held.emplace_back(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::printf("%u\n", held.back().local_endpoint().port());
  }
}

void wait(const Options& o) {
  for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
    try {
      Stream s(DialLoopback(o.proxy));
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  throw std::runtime_error("127.0.0.1:" + std::to_string(o.proxy) + " does not accept");
}

}  // namespace
}  // namespace larchmoor::bench

int main(int argc, char** argv) {
  using namespace larchmoor::bench;
  ::signal(SIGPIPE, SIG_IGN);
  ::alarm(kWatchdogSeconds);
  try {
    const Options o = parse(argc, argv);
    if (o.mode == "throughput") {
      throughput(o);
    } else if (o.mode == "connect") {
      connectRate(o);
    } else if (o.mode == "latency") {
      latency(o);
    } else if (o.mode == "idle") {
      idle(o);
    } else if (o.mode == "ports") {
      ports(o);
    } else if (o.mode == "wait") {
      wait(o);
    } else {
      throw std::runtime_error("unknown mode: " + o.mode);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compare_driver: %s\n", e.what());
    return 1;
  }
  return 0;
}
