/*
 * Starts the built core as a child process, puts clients and origins around it, and counts its
 * descriptors from outside through /proc. A test takes a census of the core at rest, opens tunnels
 * and exchanges bytes through them, drops the clients and then checks that the census comes back
 * to where it was. Clients and origins are coroutines on the single thread of a Loop, which is why
 * their shared counters and flags need no locks. The checks on the core block the calling thread
 * instead and do not need that loop. Tunnel helpers report by text, where an empty string means
 * success.
 */
#include "load/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include "base/file.hpp"
#include "outbound/dialer.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::load {
namespace {

// The build supplies these paths as macros. The last two go into the command line just for a core
// that gets a descriptor limit or its own resolver files.
const std::string kCore = LARCHMOOR_CORE_PATH;
const std::string kPrlimit = LARCHMOOR_PRLIMIT;
const std::string kUnshare = LARCHMOOR_UNSHARE;

// Reads the flags first so that the others survive. Without close-on-exec a core started later
// could inherit a test socket, and its census would count a descriptor it never opened.
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Without an upstream port it names a free one, where a dial is refused. The values go in without
// JSON escaping, so none may hold a quote or a backslash. In the raw strings "\n" stays two
// characters, which the JSON reader turns into the line break that separates the rules.
std::string coreConfig(const Ports& p, const CoreOptions& o) {
  const unsigned short upstream = o.upstream_port != 0 ? o.upstream_port : FreePort();
  return std::string(R"({"socks_port": )") + std::to_string(p.socks) + R"(, "http_port": )" +
         std::to_string(p.http) + R"(, "control_port": )" + std::to_string(p.control) +
         R"(, "lan_enabled": true, "lan_port": )" + std::to_string(p.lan) +
         R"(, "lan_username": ")" + kLanUser + R"(", "lan_password": ")" + kLanPass +
         R"(", "enable_stats": false, "show_speed": false, "mux_pool": )" +
         std::to_string(o.mux_pool) + R"(, "route_mode": ")" + o.route_mode +
         R"(", "sysproxy_mode": "unchanged",
  "gfwlist_text": "! load tests\n||)" +
         kProxiedName + R"(\n",
  "servers": [{"id": "up", "name": "Upstream", "host": "127.0.0.1", "port": )" +
         std::to_string(upstream) + R"(, "username": ")" + kUpstreamUser + R"(", "password": ")" +
         kUpstreamPass + R"(", "allow_insecure": true}]})";
}

// Has no error result: a failure just ends it, and out holds whatever had come by then. The
// request is taken by value so that it lives in the coroutine's frame during the write; out
// belongs to the caller and must outlast the coroutine.
awaitable<void> getInto(unsigned short port, std::string request, std::string& out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                            use_nothrow_awaitable);
  if (ec) co_return;
  auto [wec, written] =
      co_await asio::async_write(socket, asio::buffer(request), use_nothrow_awaitable);
  if (wec) co_return;
  char buf[4096];
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    out.append(buf, n);
    // The end of the stream is the normal way out, as HttpGet asks for "Connection: close".
    if (rec) break;
  }
}

// Whether a census is back at its baseline. Other descriptors must match exactly, and pipes may
// have grown by up to 2 * kRelayPipeCache but not shrunk. Sockets may not exceed the baseline and
// may fall short by fewer_sockets: with 6 before and an allowance of 2, the counts 4 to 6 pass and
// 3 or 7 do not.
bool settled(const FdCensus& before, const FdCensus& now, int fewer_sockets = 0) {
  return now.sockets <= before.sockets && now.sockets >= before.sockets - fewer_sockets &&
         now.other == before.other && now.pipes >= before.pipes &&
         now.pipes <= before.pipes + 2 * kRelayPipeCache;
}

// Takes the census of pid every 100 ms until done holds for it or bound has passed; returns the
// last one taken.
template <class Done>
FdCensus pollCensus(pid_t pid, std::chrono::seconds bound, Done done) {
  FdCensus now = Census(pid);
  for (const auto until = Clock::now() + bound; !done(now) && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    now = Census(pid);
  }
  // The result does not tell whether done held or the time ran out, so callers test it once more.
  return now;
}

}  // namespace

// The environment overrides the caller's default only with a positive number. atoi reads "90s" as
// 90 and "abc" as 0, so the second falls back to the default, as do zero and negative values.
int LoadSeconds(int short_default) {
  const char* text = std::getenv("LARCHMOOR_LOAD_SECONDS");
  if (text == nullptr || *text == '\0') return short_default;
  const int seconds = std::atoi(text);
  return seconds > 0 ? seconds : short_default;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Raising the soft limit up to the hard one needs no privilege. This process needs the room
  // because its own clients and origins hold sockets too.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string FdCensus::text() const {
  return std::to_string(sockets) + " sockets, " + std::to_string(pipes) + " pipes, " +
         std::to_string(other) + " other";
}

// Sorts descriptors by what their /proc links point to, such as "socket:[...]"; regular files,
// epoll and the like count as other. The core runs on meanwhile, so this is no atomic snapshot. A
// directory that cannot be read yields zeros rather than an exception.
FdCensus Census(pid_t pid) {
  FdCensus census;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec) continue;  // closed while we looked
    if (target.starts_with("socket:")) {
      ++census.sockets;
    } else if (target.starts_with("pipe:")) {
      ++census.pipes;
    } else {
      ++census.other;
    }
  }
  return census;
}

// Returns once the core answers on its control port, and throws if it does not come up. The
// command is built from the outside in: optionally unshare, then the shell, then optionally
// prlimit, then the core. Each replaces itself with the next, so the PID stays the same
// throughout.
Core::Core(const test::TempDir& dir, CoreOptions options) : dir_(dir) {
  // The SOCKS5, HTTP, LAN and control listeners; the pool fills only from an upstream that
  // answers, and a refused upstream is what the tests without one are given.
  resting_sockets_ = 4 + (options.upstream_port != 0 ? options.mux_pool : 0);
  const std::string home = dir_.File("core");
  if (auto made = MakeDirs(home); !made) throw std::runtime_error(made.error().text());
  const std::string config = home + "/config.json";
  if (auto written = WriteFile(config, coreConfig(ports_, options), 0600); !written)
    throw std::runtime_error(written.error().text());
  // The loopback alias for LAN clients (loopback_alias_shim.cpp), and with UBSan, for a core
  // run out of descriptors, UBSan's vptr check off (ubsan_vptr_shim.cpp). ASan wants to come
  // first among the libraries; the shims replace connect() and two UBSan entry points, nothing
  // of ASan's.
  std::string preload = LARCHMOOR_LOOPBACK_SHIM;
#ifdef LARCHMOOR_UBSAN_SHIM
  if (options.nofile > 0) preload += std::string(":") + LARCHMOOR_UBSAN_SHIM;
#endif
  // exec keeps the PID: the census and the signals reach the core itself.
  std::string script = "export LD_PRELOAD=" + preload +
                       " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" "
                       "&& exec \"$@\" >core.out 2>core.err";
  // The last "sh" fills $0. Without it the first word of the real command would land there and be
  // missing from "$@".
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  if (!options.resolv_conf.empty()) {
    const std::string nsswitch = home + "/nsswitch.conf";
    if (auto written = WriteFile(nsswitch, "hosts: files dns\n", 0644); !written)
      throw std::runtime_error(written.error().text());
    // unshare execs the shell and the shell the core: the PID stays the core's.
    script =
        "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/nsswitch.conf && "
        "shift 2 && " +
        script;
    // The two paths become $1 and $2 for the bind mounts; "shift 2" then drops them, so that "$@"
    // again begins with the command to run. The separate mount namespace keeps the mounts away
    // from the rest of the system.
    argv = {kUnshare, "--mount", "/bin/sh", "-c", script, "sh", options.resolv_conf, nsswitch};
  }
  // Appended behind the shell's own arguments, so prlimit is part of "$@" and the limit takes
  // effect after the shell's work is done. With nofile 96 and no soft value the option reads
  // --nofile=96:96.
  if (options.nofile > 0) {
    const std::string hard = std::to_string(options.nofile);
    const std::string soft = options.nofile_soft > 0 ? std::to_string(options.nofile_soft) : hard;
    argv.insert(argv.end(), {kPrlimit, "--nofile=" + soft + ":" + hard, "--"});
  }
  argv.insert(argv.end(), {kCore, "-config", config});
  // The core runs in home: the script redirects to core.out and core.err by relative name, and
  // Stderr() reads the latter from there.
  process_ = std::make_unique<test::Process>(argv, home);
  const auto until = Clock::now() + 60s;  // only against a core that never comes up
  while (!StatusAnswers()) {
    // Signal 0 delivers nothing and just asks whether the PID still exists.
    if (Clock::now() > until || ::kill(pid(), 0) != 0) {
      throw std::runtime_error("the core did not come up: " + Stderr() + Log());
    }
    std::this_thread::sleep_for(50ms);
  }
}

Core::~Core() {
  // What the core said, for a test that failed: the end of its log and of its errors.
  if (!::testing::Test::HasFailure()) return;
  // Keeps the end of a long text, where the failure is likely to show: of 5000 characters the
  // first 904 give way to "...".
  auto tail = [](const std::string& text) {
    return text.size() > 4096 ? "..." + text.substr(text.size() - 4096) : text;
  };
  std::cerr << "--- core.log (end)\n"
            << tail(Log()) << "\n--- core standard error (end)\n"
            << tail(Stderr()) << "\n";
}

// A refused connection or a timeout leaves the answer empty or cut short, which counts as no; the
// constructor relies on that while the core is starting. The body is searched for these exact
// characters, so a space after the colon would not match.
bool Core::StatusAnswers() const {
  const std::string answer = HttpGet(ports_.control, "/v1/status");
  return answer.starts_with("HTTP/1.1 200") && answer.find("\"ok\":true") != std::string::npos;
}

// Takes the baseline that Settles compares with, so it belongs before the first client. It waits
// for the exact resting number, for example 4 listeners plus a pool of 2 makes 6, since a baseline
// taken while the pool was still filling would be too low. Throws instead of returning a wrong
// one.
FdCensus Core::Quiet() const {
  const FdCensus now =
      pollCensus(pid(), 60s, [this](const FdCensus& c) { return c.sockets == resting_sockets_; });
  if (now.sockets != resting_sockets_) {
    throw std::runtime_error("the core never came to rest with " +
                             std::to_string(resting_sockets_) + " sockets: " + now.text());
  }
  return now;
}

::testing::AssertionResult Core::Settles(const FdCensus& before, std::chrono::seconds bound,
                                         int fewer_sockets) const {
  // The core notices departed clients and closes their descriptors some time later, hence a poll
  // and not a single look.
  const FdCensus now = pollCensus(
      pid(), bound, [&](const FdCensus& c) { return settled(before, c, fewer_sockets); });
  if (settled(before, now, fewer_sockets)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "descriptors before: " << before.text() << "; still open after " << bound.count()
         << " s: " << now.text();
}

::testing::AssertionResult Core::HoldsSockets(int n, std::chrono::seconds bound) const {
  // A lower bound: returns at the first census with n sockets or more, so a test can make sure
  // that its connections stand before it goes on.
  const FdCensus now = pollCensus(pid(), bound, [n](const FdCensus& c) { return c.sockets >= n; });
  if (now.sockets >= n) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected at least " << n << " sockets after " << bound.count() << " s: " << now.text();
}

::testing::AssertionResult Core::StopsCleanly(std::chrono::seconds bound) {
  // Merely asks the core to stop; waiting and judging the exit are left to EndsCleanly.
  process_->Signal(SIGTERM);
  return EndsCleanly(bound);
}

::testing::AssertionResult Core::EndsCleanly(std::chrono::seconds bound) {
  const test::ProcessResult ended = process_->Wait(bound);
  // Read after the wait because some reports, such as those of LeakSanitizer, are written at exit.
  const std::string err = Stderr();
  if (ended.timed_out) return ::testing::AssertionFailure() << "the core did not stop: " << err;
  // A zero status is not enough: UBSan by default prints "runtime error:" and lets the program go
  // on.
  if (ended.status != 0 || err.find("Sanitizer") != std::string::npos ||
      err.find("runtime error:") != std::string::npos) {
    return ::testing::AssertionFailure() << "the core ended with status " << ended.status
                                         << " signal " << ended.signal << ": " << err;
  }
  return ::testing::AssertionSuccess();
}

std::string Core::Log() const { return test::Slurp(dir_.File("core/core.log")); }
std::string Core::Stderr() const { return test::Slurp(dir_.File("core/core.err")); }

// Blocks the caller on an io_context of its own, so it works from the test's thread whether or not
// a Loop is running. Returns the raw response, head included, and after a failure or timeout
// whatever part arrived, possibly nothing.
std::string HttpGet(unsigned short port, const std::string& path, std::chrono::seconds bound) {
  std::string out;  // outlives the io_context and with it the coroutine
  asio::io_context ioc;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::co_spawn(ioc, getInto(port, request, out), RethrowIfFailed{});
  ioc.run_for(bound);  // returns as soon as the answer is complete
  return out;
}

// The guard has to exist before the thread starts, since run() returns at once from a context
// without work. Members are initialised in the order of their declaration, so that order matters.
Loop::Loop() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}

Loop::~Loop() { Halt(); }

// May be called early and again by the destructor. Once it returns, no handler runs any more, so
// objects that suspended coroutines refer to can be destroyed. It joins the loop's thread and
// therefore must not be called on it.
void Loop::Halt() {
  if (halted_) return;
  halted_ = true;
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

namespace {

// What the workers of one ForEach share. The plain counters rely on all of them running on one
// thread.
struct Group {
  explicit Group(asio::any_io_executor executor) : done(std::move(executor)) {}
  // A copy, so the workers do not depend on the caller's reference.
  std::function<awaitable<void>(std::size_t)> fn;
  std::size_t count = 0;
  // The next index to hand out.
  std::size_t next = 0;
  // Workers that have not ended yet; the one that brings it to zero wakes ForEach.
  std::size_t running = 0;
  // Used as a signal and not as a clock: cancelling it wakes the waiter.
  asio::steady_timer done;
};

awaitable<void> worker(std::shared_ptr<Group> group) {
  while (group->next < group->count) {
    // The index is taken before the co_await, so a worker that resumes in the meantime gets a
    // different one.
    const std::size_t i = group->next++;
    co_await group->fn(i);
  }
  if (--group->running == 0) group->done.cancel();
}

}  // namespace

// Runs fn for the indexes 0 to count - 1 with at most width of them in progress: with 20 and 4,
// four workers draw indexes until none is left. Passing count as the width starts all at once.
// Returns when the last worker has ended.
awaitable<void> ForEach(std::size_t count, std::size_t width,
                        const std::function<awaitable<void>(std::size_t)>& fn) {
  auto executor = co_await asio::this_coro::executor;
  auto group = std::make_shared<Group>(executor);
  group->fn = fn;
  group->count = count;
  // A width of 0 counts as 1, as otherwise nothing would run. With count 0 there are no workers
  // and the wait below is skipped.
  group->running = std::min(count, std::max<std::size_t>(width, 1));
  for (std::size_t i = 0, n = group->running; i < n; ++i)
    asio::co_spawn(executor, worker(group), RethrowIfFailed{});
  // The workers run on this thread only while this waits, so none can end unseen.
  while (group->running > 0) {
    // This deadline is never reached; the last worker's cancel() ends the wait, and the loop then
    // checks the count again.
    group->done.expires_at(Clock::time_point::max());
    co_await group->done.async_wait(use_nothrow_awaitable);
  }
}

// Labels a relay in error texts. There is no default case, so compilers can warn about an
// enumerator that is not handled.
const char* Name(Via via) {
  switch (via) {
    case Via::kSOCKS:
      return "SOCKS5";
    case Via::kHTTP:
      return "HTTP";
    case Via::kLanSOCKS:
      return "LAN SOCKS5";
    case Via::kLanHTTP:
      return "LAN HTTP";
  }
  return "?";
}

// The time limit of a Client: a timer that cancels the socket's pending operations and marks
// the client expired. The generation tells a stale expiry (from before a Rearm) from the
// current one.
struct Client::Dog {
  explicit Dog(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  // Points into the Client that owns this Dog, so it stays valid as long as the Dog is around.
  tcp::socket* socket = nullptr;
  unsigned generation = 0;
  // Stays set until the next Rearm, so operations started after an expiry fail as well.
  bool fired = false;
};

// The limit runs from construction, not from Connect, and covers all operations together until a
// Rearm.
Client::Client(asio::any_io_executor executor, Clock::duration limit)
    : socket_(executor), dog_(std::make_shared<Dog>(executor)) {
  // The dog keeps the address of socket_, so a Client must stay where it was made; containers hold
  // it by unique_ptr.
  dog_->socket = &socket_;
  Rearm(limit);
}

// The dog goes with the client, and its timer's pending wait with it; an expiry already queued
// finds it gone.
Client::~Client() = default;

// Starts a new limit from now and clears an earlier expiry. Setting the timer cancels the old
// wait, but its handler may already be queued as a success. If the constructor's wait had
// generation 1 and this call makes it 2, that handler sees the mismatch and leaves the socket
// alone.
void Client::Rearm(Clock::duration limit) {
  const unsigned generation = ++dog_->generation;
  dog_->fired = false;
  dog_->timer.expires_after(limit);
  dog_->timer.async_wait([weak = std::weak_ptr<Dog>(dog_), generation](error_code ec) {
    auto dog = weak.lock();
    if (ec || !dog || dog->generation != generation) return;
    dog->fired = true;
    error_code ignored;
    // The pending operation then ends as aborted, which finished() reports as timed_out.
    dog->socket->cancel(ignored);
  });
}

bool Client::expired() const { return dog_->fired; }

// Everything runs on one thread: an expiry either lands while an operation is pending (and
// cancels it) or before the next one starts (and is seen here), never in between unseen.
error_code Client::finished(error_code ec) const {
  // Overrides success too: an operation that completes after the limit counts as timed out.
  return expired() ? error_code(asio::error::timed_out) : ec;
}

awaitable<error_code> Client::Connect(unsigned short port) {
  if (expired()) co_return asio::error::timed_out;
  error_code ec;
  // Opened by hand, although async_connect would do it, so that close-on-exec is set before the
  // connection starts.
  socket_.open(tcp::v4(), ec);
  if (ec) co_return ec;
  closeOnExec(socket_.native_handle());
  auto [cec] = co_await socket_.async_connect({asio::ip::address_v4::loopback(), port},
                                              use_nothrow_awaitable);
  co_return finished(cec);
}

// Sends all of data or reports an error. data is a view, so its bytes must stay in place until the
// call has been awaited.
awaitable<error_code> Client::Write(std::string_view data) {
  if (expired()) co_return asio::error::timed_out;
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data), use_nothrow_awaitable);
  co_return finished(ec);
}

// Appends exactly n bytes on success, beginning with those that ReadUntil read too far: with n =
// 10 and 4 bytes in early_, 6 come from the socket. Bytes that arrived before a failure are
// appended as well, which lets EchoOnce report how many there were.
awaitable<error_code> Client::Read(std::string& out, std::size_t n) {
  const std::size_t early = std::min(n, early_.size());
  out.append(early_, 0, early);
  early_.erase(0, early);
  // Buffered bytes are enough, so neither the socket nor an expired limit matters.
  if (early == n) co_return error_code{};
  if (expired()) co_return asio::error::timed_out;
  std::string rest(n - early, '\0');
  auto [ec, got] = co_await asio::async_read(socket_, asio::buffer(rest), use_nothrow_awaitable);
  out.append(rest, 0, got);
  co_return finished(ec);
}

// Reads in blocks, so it can take in more than the delimiter. If "\r\n\r\nhel" arrives, out gets
// the text up to and including the blank line and "hel" waits in early_ for the next read.
awaitable<error_code> Client::ReadUntil(std::string& out, std::string_view delimiter,
                                        std::size_t max) {
  std::string got = std::move(early_);
  early_.clear();
  char buf[4096];
  for (;;) {
    if (const std::size_t at = got.find(delimiter); at != std::string::npos) {
      out.append(got, 0, at + delimiter.size());
      early_ = got.substr(at + delimiter.size());
      co_return error_code{};
    }
    // Comes after the search, so a delimiter already received counts even beyond max. max decides
    // whether to read on; with one more full block, got can reach max + 4095 bytes.
    if (got.size() >= max) co_return asio::error::message_size;
    if (expired()) co_return asio::error::timed_out;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    got.append(buf, n);
    if (ec || expired()) {
      // Hands over the incomplete text for the error message, as in OpenTunnel's "reply: ...
      // after".
      out += got;
      co_return finished(ec);
    }
  }
}

awaitable<error_code> Client::ReadSome(std::string& out, std::size_t max) {
  if (!early_.empty()) {
    // max limits a read from the socket; buffered bytes are handed over in one go.
    out += early_;
    early_.clear();
    co_return error_code{};
  }
  if (expired()) co_return asio::error::timed_out;
  std::string buf(max, '\0');
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
  out.append(buf, 0, n);
  co_return finished(ec);
}

// Discards data until a read fails, so the result is never success: eof after an orderly close,
// timed_out when the limit ran out, or another error such as a reset.
awaitable<error_code> Client::WaitForEnd() {
  for (;;) {
    std::string ignored;
    if (error_code ec = co_await ReadSome(ignored); ec) co_return ec;
  }
}

// Closes one direction: the peer sees the end of the data, while this side can go on reading.
void Client::ShutdownSend() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void Client::Close() {
  error_code ignored;
  socket_.close(ignored);
}

void Client::Reset() {
  error_code ignored;
  // Lingering for zero seconds makes close() drop unsent data and send a reset instead of an
  // orderly end. It must be set before the close.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

std::string HostFor(Via via, std::string host) {
  const bool lan = via == Via::kLanSOCKS || via == Via::kLanHTTP;
  return lan && host == "127.0.0.1" ? std::string(kLoopbackAlias) : host;
}

// Connects and goes through the handshake of the chosen port, returning "" once the relay is open
// or else the step that failed with its reason. After success the next bytes on the client are the
// target's. After a failure the client is left as it is, for the caller to drop.
awaitable<std::string> OpenTunnel(Client& client, Via via, const Ports& ports, std::string host,
                                  unsigned short port) {
  host = HostFor(via, std::move(host));
  const bool lan = via == Via::kLanSOCKS || via == Via::kLanHTTP;
  const bool socks = via == Via::kSOCKS || via == Via::kLanSOCKS;
  if (error_code ec = co_await client.Connect(lan ? ports.lan : socks ? ports.socks : ports.http))
    co_return "connect: " + ec.message();

  if (!socks) {
    const std::string target = host + ":" + std::to_string(port);
    std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (lan) {
      head += "Proxy-Authorization: Basic " + outbound::basic(kLanUser, kLanPass) + "\r\n";
    }
    head += "\r\n";
    if (error_code ec = co_await client.Write(head)) co_return "request: " + ec.message();
    std::string reply;
    // Tunnel bytes that arrive together with the head stay in early_ for the next read.
    if (error_code ec = co_await client.ReadUntil(reply, "\r\n\r\n"))
      co_return "reply: " + ec.message() + " after \"" + reply + "\"";
    if (!reply.starts_with("HTTP/1.1 200 ")) co_return "reply: " + reply;
    co_return "";
  }

  // Version 5, one method offered: 2 for user name and password, 0 for none. The lengths are given
  // because the second literal holds a zero byte, at which the string would otherwise end.
  const std::string greeting =
      lan ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  if (error_code ec = co_await client.Write(greeting)) co_return "greeting: " + ec.message();
  std::string method;
  if (error_code ec = co_await client.Read(method, 2)) co_return "method: " + ec.message();
  if (method != (lan ? std::string("\x05\x02", 2) : std::string("\x05\x00", 2)))
    co_return "method: unexpected reply";
  if (lan) {
    // The user name and password exchange has its own version number, 1. Both lengths are single
    // bytes, so neither text may exceed 255.
    std::string auth = "\x01";
    auth += static_cast<char>(std::string_view(kLanUser).size());
    auth += kLanUser;
    auth += static_cast<char>(std::string_view(kLanPass).size());
    auth += kLanPass;
    if (error_code ec = co_await client.Write(auth)) co_return "auth: " + ec.message();
    std::string status;
    if (error_code ec = co_await client.Read(status, 2)) co_return "auth status: " + ec.message();
    if (status != std::string("\x01\x00", 2)) co_return "auth status: refused";
  }
  std::string request("\x05\x01\x00", 3);
  error_code not_ip;
  // The parse serves as the test: a dotted IPv4 address is sent as type 1 with its four bytes, and
  // everything else as a type 3 name behind a one-byte length.
  const asio::ip::address_v4 ip = asio::ip::make_address_v4(host, not_ip);
  if (!not_ip) {
    request += '\x01';
    for (unsigned char b : ip.to_bytes()) request += static_cast<char>(b);
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  // High byte first: port 8443 is 0x20fb and goes out as 0x20, 0xfb.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  if (error_code ec = co_await client.Write(request)) co_return "request: " + ec.message();
  std::string reply;
  // Ten bytes are a reply with an IPv4 address: 4 of header, 4 of address, 2 of port. Reading
  // fewer would leave the rest to be taken for tunnel data.
  if (error_code ec = co_await client.Read(reply, 10)) co_return "reply: " + ec.message();
  if (reply[0] != 0x05 || reply[1] != 0x00)
    co_return "reply: code " + std::to_string(static_cast<unsigned char>(reply[1]));
  co_return "";
}

// Needs an open tunnel to an echoing origin. The payload is written in full before anything is
// read back, so it has to fit into the buffers along the way.
awaitable<std::string> EchoOnce(Client& client, std::string payload) {
  if (error_code ec = co_await client.Write(payload)) co_return "echo write: " + ec.message();
  std::string back;
  if (error_code ec = co_await client.Read(back, payload.size()))
    co_return "echo read: " + ec.message() + " after " + std::to_string(back.size()) + " bytes";
  if (back != payload) co_return "echo: other bytes came back";
  co_return "";
}

// Goes through the ports one after another with a new client and a new 30 s limit each time; four
// of them can thus take 120 s. A failure does not stop the rest: errors[i] belongs to vias[i] and
// stays empty on success.
awaitable<int> RelayThroughEach(const std::vector<Via>& vias, const Ports& ports, std::string host,
                                unsigned short port, std::vector<std::string>& errors) {
  auto executor = co_await asio::this_coro::executor;
  errors.assign(vias.size(), "");
  for (std::size_t i = 0; i < vias.size(); ++i) {
    Client client(executor, 30s);
    std::string error = co_await OpenTunnel(client, vias[i], ports, host, port);
    if (error.empty()) error = co_await EchoOnce(client, "one more request\n");
    if (!error.empty()) errors[i] = std::string(Name(vias[i])) + ": " + error;
  }
  co_return 0;
}

// Shared by the Origin, its accept loop and the closing handler, so the acceptor lasts until the
// last of them is done.
struct Origin::State {
  explicit State(asio::any_io_executor executor) : acceptor(std::move(executor)) {}
  tcp::acceptor acceptor;
  Serve serve;
};

namespace {

// Owns a copy of serve for as long as its coroutine runs.
awaitable<void> serveOne(Origin::Serve serve, tcp::socket socket) {
  co_await serve(std::move(socket));
}

}  // namespace

// Holds the state and not the Origin, which may be destroyed while an accept is pending.
awaitable<void> Origin::acceptLoop(std::shared_ptr<State> state) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use_nothrow_awaitable);
    // The destructor's close ends the loop here. Checking is_open() also covers an accept that had
    // already completed when the acceptor was closed.
    if (!state->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {  // out of descriptors for a moment: try again shortly
      // An accept that fails for want of descriptors would fail again at once, and without a pause
      // the loop would keep the thread busy.
      pause.expires_after(10ms);
      co_await pause.async_wait(use_nothrow_awaitable);
      continue;
    }
    closeOnExec(socket.native_handle());
    // A coroutine per connection, so one that is slow or held open does not keep the next from
    // being accepted.
    asio::co_spawn(state->acceptor.get_executor(), serveOne(state->serve, std::move(socket)),
                   RethrowIfFailed{});
  }
}

// Listens before it returns, so clients may connect right away, even if the accept loop has not
// had its first turn.
Origin::Origin(asio::any_io_executor executor, Serve serve)
    : state_(std::make_shared<State>(executor)) {
  state_->serve = std::move(serve);
  // Port 0 lets the system choose a free port, so port_ can be read only after the bind.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(endpoint.protocol());
  closeOnExec(state_->acceptor.native_handle());
  state_->acceptor.bind(endpoint);
  // Hundreds of connections can arrive at once while a single thread accepts them; a short queue
  // could hold some up.
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(executor, acceptLoop(state_), RethrowIfFailed{});
}

// Ends the accepting, not the connections already accepted: they run until serve returns or the
// loop halts.
Origin::~Origin() {
  // On the loop, which may be running; once it has halted nothing is accepted anyway.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
}

awaitable<void> ServeEcho(tcp::socket socket) { co_await test::Echo(socket); }

::testing::AssertionResult AllSucceeded(const std::vector<std::string>& errors,
                                        std::string_view what) {
  // Equal errors are counted together, so hundreds of clients that failed alike give one line such
  // as "40 x connect: ...". An empty list counts as success.
  std::map<std::string, std::size_t> reasons;
  for (const std::string& e : errors) {
    if (!e.empty()) ++reasons[e];
  }
  if (reasons.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << what << " failed:";
  for (const auto& [reason, count] : reasons) failure << "\n  " << count << " x " << reason;
  return failure;
}

// Destroys the clients on the loop's thread, where their sockets and timers are in use; clearing
// the vector from the test's thread would race with it.
awaitable<int> Drop(std::vector<std::unique_ptr<Client>>& clients) {
  clients.clear();
  co_return 0;
}

}  // namespace larchmoor::load
