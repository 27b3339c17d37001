#pragma once

// What the relay benchmarks share: the targets a proxy connects to (a sink, a source, an echo
// and a holder of idle connections, all on 127.0.0.1 and served by one thread), blocking clients
// that speak SOCKS5 or HTTP CONNECT to a proxy, and what /proc tells about a proxy's processes.
// Linux only; everything stays on loopback.

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"

namespace larchmoor::bench {

// Raises the soft descriptor limit to `want`, or to the hard limit when that is lower; throws
// when fewer than `need` descriptors are allowed then.
void RaiseDescriptorLimit(rlim_t want, rlim_t need);

// ---- Targets, served by a thread of their own until destroyed.

class Targets {
 public:
  Targets();
  ~Targets();
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  unsigned short sinkPort() const { return sink_.local_endpoint().port(); }
  unsigned short echoPort() const { return echo_.local_endpoint().port(); }
  // The source sends, on each connection, as many bytes as each 8-byte request (a count, in
  // the byte order of this machine) asks for, one request after the other.
  unsigned short sourcePort() const { return source_.local_endpoint().port(); }
  unsigned short holdPort() const { return hold_.local_endpoint().port(); }

  // Bytes the sink has read so far, from all its connections.
  std::uint64_t sunk() const { return sunk_.load(); }
  // Blocks until the sink has read `total` bytes in all, at most `bound`; false when that
  // passed first. The sink wakes the caller once, when the total is reached.
  bool waitSunk(std::uint64_t total, std::chrono::milliseconds bound);

  // Connections the holder has accepted and keeps open without reading.
  std::size_t held() const { return held_count_.load(); }
  // Closes the held connections.
  void dropHeld();

 private:
  enum class Serve { kSink, kSource, kEcho, kHold };
  awaitable<void> acceptLoop(tcp::acceptor& acceptor, Serve serve);
  awaitable<void> sinkOne(tcp::socket s);
  awaitable<void> sourceOne(tcp::socket s);
  awaitable<void> echoOne(tcp::socket s);

  asio::io_context ioc_;
  tcp::acceptor sink_;
  tcp::acceptor source_;
  tcp::acceptor echo_;
  tcp::acceptor hold_;
  std::atomic<std::uint64_t> sunk_{0};
  std::atomic<std::uint64_t> wanted_{UINT64_MAX};
  std::mutex mu_;
  std::condition_variable reached_;
  std::vector<tcp::socket> held_;  // on the targets' thread only
  std::atomic<std::size_t> held_count_{0};
  std::thread thread_;
};

// ---- Blocking clients. Every socket gets send and receive timeouts, so that a proxy that
// stops answering fails the run instead of hanging it.

inline constexpr std::chrono::seconds kIoTimeout{30};

// A TCP connection to 127.0.0.1:port; throws on failure.
int DialLoopback(unsigned short port);

// A stream to a proxy or a target: a plain socket, or TLS over it (the client end of a bare
// TLS tunnel to an upstream proxy).
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream();
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&&) = delete;
  Stream(const Stream&) = delete;

  // Starts TLS on the socket, without checking the server's certificate (the benchmark's own
  // throwaway one) and without resumption, as the proxies measured beside it do.
  void StartTls();

  void SendAll(const char* data, std::size_t n);
  void SendAll(const std::string& data) { SendAll(data.data(), data.size()); }
  // Exactly n bytes; throws when the stream ends first.
  void RecvAll(char* data, std::size_t n);
  // Up to n bytes; 0 at the end of the stream.
  std::size_t RecvSome(char* data, std::size_t n);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  void* ssl_ = nullptr;  // SSL*, kept out of this header
};

// The SOCKS5 greeting (no authentication) and CONNECT to host:port, answered with success.
// An IPv4 literal goes as an address, anything else as a name.
void SocksConnect(Stream& s, const std::string& host, unsigned short port);

// An HTTP CONNECT to host:port, with Basic credentials when `user_password` ("user:password")
// is not empty, answered with a status line that holds " 200". The proxy's answer must end
// before the tunnel carries anything; the targets here speak only after the client.
void HttpConnect(Stream& s, const std::string& host, unsigned short port,
                 const std::string& user_password);

// ---- Processes.

// The process ids in the trees of the given processes (each with all its descendants).
std::vector<pid_t> ProcessTree(const std::vector<pid_t>& roots);
// User and system CPU time the processes have used so far, all their threads, in seconds.
double CpuSeconds(const std::vector<pid_t>& pids);
// Proportional resident memory of the processes in KiB: pages shared between them (a forking
// server's children) are counted once in all.
long PssKiB(const std::vector<pid_t>& pids);
// Open descriptors of the processes.
long Descriptors(const std::vector<pid_t>& pids);
// CPU time this process has used so far, in seconds.
double OwnCpuSeconds();

}  // namespace larchmoor::bench
