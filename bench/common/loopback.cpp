/*
 * Serves TCP connections on a background io_context thread and drives blocking sockets from the
 * caller's threads, so that a relay between the two can be loaded and measured in one process. A
 * client dials, may start TLS, does a proxy handshake and then moves bytes, which end at one of
 * the coroutines that the accept loops start, or at a list of held sockets. Atomics carry the byte
 * and connection counts across threads, while the held sockets themselves stay on the serving
 * thread. CPU, memory and descriptor figures are read from /proc as running totals, so a caller
 * samples before and after and subtracts.
 */
#include "common/loopback.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace larchmoor::bench {

using namespace std::chrono_literals;

void RaiseDescriptorLimit(rlim_t want, rlim_t need) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit");
  // An unprivileged process can move its soft limit only up to the hard one. With a hard limit of
  // 4096, a want of 16000 and a need of 10100, the limit becomes 4096 and the check below throws.
  limit.rlim_cur = std::min(limit.rlim_max, want);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit");
  if (limit.rlim_cur < need)
    throw std::runtime_error("too few descriptors: " + std::to_string(limit.rlim_cur) + " of " +
                             std::to_string(need));
}

// ---- Targets

namespace {
// Port 0 lets the kernel choose a free port for each acceptor; the port getters read the choice
// back.
const tcp::endpoint kAnyLoopbackPort(asio::ip::address_v4::loopback(), 0);
}  // namespace

Targets::Targets()
    : sink_(ioc_, kAnyLoopbackPort),
      source_(ioc_, kAnyLoopbackPort),
      echo_(ioc_, kAnyLoopbackPort),
      hold_(ioc_, kAnyLoopbackPort) {
  // Thousands of idle relays arrive in a burst.
  sink_.listen(4096);
  source_.listen(4096);
  echo_.listen(4096);
  hold_.listen(4096);
  // Spawned before the thread exists, so the loops first run inside ioc_.run() on that thread.
  // Clients may dial as soon as the constructor returns: until the loop accepts them, they wait in
  // the listen backlog.
  asio::co_spawn(ioc_, acceptLoop(sink_, Serve::kSink), RethrowIfFailed{});
  asio::co_spawn(ioc_, acceptLoop(source_, Serve::kSource), RethrowIfFailed{});
  asio::co_spawn(ioc_, acceptLoop(echo_, Serve::kEcho), RethrowIfFailed{});
  asio::co_spawn(ioc_, acceptLoop(hold_, Serve::kHold), RethrowIfFailed{});
  thread_ = std::thread([this] {
    // Keeps run() from returning if the accept loops have all ended, since dropHeld() still needs
    // a thread that runs its handler.
    auto work = asio::make_work_guard(ioc_);
    ioc_.run();
  });
}

Targets::~Targets() {
  // stop() makes run() return without waiting for open connections. The join must come before the
  // members are destroyed, because the thread uses them.
  ioc_.stop();
  thread_.join();
}

// total counts from construction, not from this call: after a 32 MiB warm-up, waiting for 512 MiB
// more means passing 544 MiB. There is one wanted_ for the whole object, so only one thread may
// wait at a time.
bool Targets::waitSunk(std::uint64_t total, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  wanted_ = total;
  const bool reached = reached_.wait_for(lock, bound, [&] { return sunk_.load() >= total; });
  // UINT64_MAX stands for nobody waiting; the sink then skips the lock on its reads.
  wanted_ = UINT64_MAX;
  return reached;
}

// Posts the work to the targets' thread, which alone touches held_, and blocks until it is done,
// so the handler may refer to the local promise. Calling this on that thread would deadlock.
void Targets::dropHeld() {
  std::promise<void> done;
  asio::post(ioc_, [&] {
    held_.clear();
    held_count_ = 0;
    done.set_value();
  });
  done.get_future().wait();
}

awaitable<void> Targets::sinkOne(tcp::socket s) {
  // The same read size for every path measured, direct or relayed.
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    // fetch_add returns the old value, so n is added again to get the new total. The sink adds and
    // then reads wanted_, while the waiter sets wanted_ and then reads sunk_; with sequentially
    // consistent atomics at least one of them sees the other's write.
    const std::uint64_t total = sunk_.fetch_add(n) + n;
    // The lock orders this wake-up after the waiter has started to wait.
    if (total >= wanted_.load()) {
      std::lock_guard lock(mu_);
      reached_.notify_all();
    }
    if (ec) co_return;
  }
}

awaitable<void> Targets::sourceOne(tcp::socket s) {
  // The same write size for every path measured, as the sink's reads.
  const std::vector<char> buf(256 << 10, 'y');
  for (;;) {
    std::uint64_t wanted = 0;
    auto [ec, n] =
        co_await asio::async_read(s, asio::buffer(&wanted, sizeof wanted), use_nothrow_awaitable);
    if (ec) co_return;
    while (wanted > 0) {
      // A request for 600 KiB goes out as 256, 256 and 88 KiB. A request for 0 skips this loop,
      // and the next count is read.
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(wanted, buf.size()));
      auto [wec, wn] =
          co_await asio::async_write(s, asio::buffer(buf.data(), chunk), use_nothrow_awaitable);
      if (wec) co_return;
      wanted -= chunk;
    }
  }
}

awaitable<void> Targets::echoOne(tcp::socket s) {
  char buf[1024];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), use_nothrow_awaitable);
    if (wec) co_return;
  }
}

awaitable<void> Targets::acceptLoop(tcp::acceptor& acceptor, Serve serve) {
  for (int failures = 0;;) {
    auto [ec, s] = co_await acceptor.async_accept(use_nothrow_awaitable);
    // Closing or cancelling the acceptor ends the loop; other errors are retried below.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: a pause, and a bounded number of tries.
      if (++failures > 1000) co_return;
      // A thousand pauses of 10 ms add up to about 10 s of retrying before the loop gives up.
      asio::steady_timer pause(ioc_, 10ms);
      co_await pause.async_wait(use_nothrow_awaitable);
      continue;
    }
    // The serving coroutines are spawned, not awaited, so that the loop goes straight back to
    // accepting.
    switch (serve) {
      case Serve::kSink:
        asio::co_spawn(ioc_, sinkOne(std::move(s)), RethrowIfFailed{});
        break;
      case Serve::kSource:
        asio::co_spawn(ioc_, sourceOne(std::move(s)), RethrowIfFailed{});
        break;
      case Serve::kEcho:
        asio::co_spawn(ioc_, echoOne(std::move(s)), RethrowIfFailed{});
        break;
      case Serve::kHold:
        held_.push_back(std::move(s));
        // A copy of the size for held(), which other threads call and which must not read the
        // vector.
        held_count_ = held_.size();
        break;
    }
  }
}

// ---- Clients

namespace {

// Call it right after the failed call, before anything else can change errno.
std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Timeouts, and no Nagle delay: the small writes of handshakes and echoes go out at once, as
// interactive clients send them.
void setOptions(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // When a timeout passes, send or recv fails with EAGAIN. That is not EINTR, so SendAll and
  // RecvSome throw instead of retrying.
  timeval tv{};
  tv.tv_sec = kIoTimeout.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One context for all streams, made on first use. Initialising a local static is thread-safe, so
// several client threads may get here at once; if it throws, the next call tries again.
SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) throw std::runtime_error("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

std::string sslError(const char* what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(what) + ": " + text;
}

// Three bytes become four characters, and a shorter tail is padded: "abc" gives "YWJj", "ab" gives
// "YWI=" and "a" gives "YQ==". The casts to unsigned char keep bytes above 0x7f from being
// sign-extended into their neighbours' bits.
std::string base64(const std::string& in) {
  static const char* const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

// The caller owns the descriptor returned, usually by handing it to a Stream at once.
int DialLoopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(sysError("socket"));
  setOptions(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close(), which may overwrite errno.
    const std::string e = sysError("connect");
    ::close(fd);
    throw std::runtime_error(e);
  }
  return fd;
}

// SSL_set_fd leaves the descriptor's ownership here, so SSL_free does not close it and close() is
// still needed.
Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (fd_ >= 0) ::close(fd_);
}

// The source is emptied so that its destructor neither frees the SSL nor closes the descriptor a
// second time.
Stream::Stream(Stream&& other) noexcept : fd_(other.fd_), ssl_(other.ssl_) {
  other.fd_ = -1;
  other.ssl_ = nullptr;
}

void Stream::StartTls() {
  SSL* ssl = SSL_new(clientContext());
  if (ssl == nullptr) throw std::runtime_error(sslError("SSL_new"));
  // Stored before the handshake, so that the destructor frees it if SSL_connect fails.
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) throw std::runtime_error(sslError("TLS handshake"));
}

void Stream::SendAll(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t k;
    if (ssl_ != nullptr) {
      // SSL_write takes an int length, so a larger size goes out in pieces of at most 1 GiB.
      k = SSL_write(static_cast<SSL*>(ssl_), data,
                    static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (k <= 0) throw std::runtime_error(sslError("TLS write"));
    } else {
      k = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw std::runtime_error(sysError("send"));
    }
    data += k;
    n -= static_cast<std::size_t>(k);
  }
}

std::size_t Stream::RecvSome(char* data, std::size_t n) {
  for (;;) {
    if (ssl_ != nullptr) {
      const int k = SSL_read(static_cast<SSL*>(ssl_), data,
                             static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (k > 0) return static_cast<std::size_t>(k);
      // Only the peer's close_notify counts as the end of a TLS stream; other failures throw.
      if (SSL_get_error(static_cast<SSL*>(ssl_), k) == SSL_ERROR_ZERO_RETURN) return 0;
      throw std::runtime_error(sslError("TLS read"));
    }
    const ssize_t k = ::recv(fd_, data, n, 0);
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) throw std::runtime_error(sysError("recv"));
  }
}

void Stream::RecvAll(char* data, std::size_t n) {
  while (n > 0) {
    const std::size_t k = RecvSome(data, n);
    if (k == 0) throw std::runtime_error("recv: the connection ended");
    data += k;
    n -= k;
  }
}

void SocksConnect(Stream& s, const std::string& host, unsigned short port) {
  // Two messages in one buffer: the first three bytes are the greeting (version 5, one method, no
  // authentication), the next three begin the CONNECT request.
  std::string req = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req += '\x01';
    // inet_pton already writes network byte order, so the four bytes are copied as they are.
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else {
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // High byte first: port 8080 (0x1f90) goes out as 0x1f, 0x90.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  // The request only once the greeting is answered: some servers read the greeting alone and
  // drop what came with it.
  s.SendAll(req.data(), 3);
  char reply[2];
  s.RecvAll(reply, 2);
  if (reply[0] != 0x05 || reply[1] != 0x00) throw std::runtime_error("SOCKS5: method refused");
  s.SendAll(req.data() + 3, req.size() - 3);
  char head[4];
  s.RecvAll(head, 4);
  if (head[1] != 0x00)
    throw std::runtime_error("SOCKS5: CONNECT refused, reply " + std::to_string(int(head[1])));
  // The bound address and its two port bytes are not used, but they must be read off, or the
  // caller would take them for the tunnel's first bytes. The longest case, a 255-byte name, needs
  // 257 bytes and fits in bound.
  std::size_t rest = 0;
  switch (head[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      unsigned char len = 0;
      s.RecvAll(reinterpret_cast<char*>(&len), 1);
      rest = len + 2u;
      break;
    }
    default:
      throw std::runtime_error("SOCKS5: bad address type in the reply");
  }
  char bound[260];
  s.RecvAll(bound, rest);
}

void HttpConnect(Stream& s, const std::string& host, unsigned short port,
                 const std::string& user_password) {
  const std::string target = host + ":" + std::to_string(port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!user_password.empty()) req += "Proxy-Authorization: Basic " + base64(user_password) + "\r\n";
  req += "\r\n";
  s.SendAll(req);
  std::string head;
  char buf[1024];
  // The whole head is searched again after each read, because the blank line may be split between
  // two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 16384) throw std::runtime_error("CONNECT: answer head too long");
    const std::size_t n = s.RecvSome(buf, sizeof buf);
    if (n == 0) throw std::runtime_error("CONNECT: the proxy closed: " + head);
    head.append(buf, n);
  }
  const std::string status = head.substr(0, head.find("\r\n"));
  if (status.find(" 200") == std::string::npos)
    throw std::runtime_error("CONNECT refused: " + status);
  // Reads may run past the head, and a Stream cannot take bytes back, so surplus bytes are an
  // error rather than silently lost.
  if (head.size() != head.find("\r\n\r\n") + 4)
    throw std::runtime_error("CONNECT: bytes after the answer head");
}

// ---- Processes

namespace {

// Fields 4 (ppid), 14 (utime) and 15 (stime) of /proc/<pid>/stat; false when it is gone.
bool readStat(pid_t pid, pid_t& ppid, double& ticks) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name in parentheses may itself hold spaces or ')', so fields are counted from the
  // last ')'. In "42 (a b) S 7 ..." the rest starts at "S", field 3, and 7 is the parent.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 4) ppid = static_cast<pid_t>(std::stol(field));
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return true;
}

}  // namespace

// Takes one snapshot of parent links from /proc, then walks down from the roots. The roots are
// part of the result, even those that have exited.
std::vector<pid_t> ProcessTree(const std::vector<pid_t>& roots) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      pid_t ppid = 0;
      double ticks = 0;
      if (readStat(pid, ppid, ticks)) children.emplace(ppid, pid);
    }
    ::closedir(dir);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo(roots.begin(), roots.end());
  // A tree has far fewer than this many members; the bound guards against a loop.
  while (!todo.empty() && out.size() < 100000) {
    const pid_t p = todo.back();
    todo.pop_back();
    // Keeps a process from being counted twice when a root is repeated or lies below another root.
    if (std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) todo.push_back(it->second);
  }
  return out;
}

// A process that has gone adds nothing. At 100 clock ticks a second, 250 ticks give 2.5 s.
double CpuSeconds(const std::vector<pid_t>& pids) {
  double ticks = 0;
  for (pid_t pid : pids) {
    pid_t ppid = 0;
    double t = 0;
    if (readStat(pid, ppid, t)) ticks += t;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long PssKiB(const std::vector<pid_t>& pids) {
  long total = 0;
  for (pid_t pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      // The colon keeps out longer keys such as "Pss_Anon:". stol skips the padding and stops
      // before "kB". A file that cannot be read yields no lines and adds 0.
      if (line.starts_with("Pss:")) {
        total += std::stol(line.substr(4));
        break;
      }
    }
  }
  return total;
}

long Descriptors(const std::vector<pid_t>& pids) {
  long n = 0;
  for (pid_t pid : pids) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) continue;
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// RUSAGE_SELF covers all threads of the process, so the targets' thread is included along with the
// clients.
double OwnCpuSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

}  // namespace larchmoor::bench
