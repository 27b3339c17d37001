#include "inbound/relay.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "base/buffer_pool.hpp"
#include "inbound/splice.hpp"

namespace larchmoor::inbound {
namespace {

using namespace asio::experimental::awaitable_operators;

// A copy buffer: four full TLS records, which a busy tunnel encrypts and sends, or receives
// and decrypts, with one system call.
constexpr std::size_t kBufferSize = 64 << 10;
// What a quiet source is read into before a copy buffer is taken: an idle relay waits on
// this, not on a copy buffer.
constexpr std::size_t kSmallRead = 256;
// Copy buffers kept for the next busy relay; the rest are freed.
constexpr std::size_t kIdleBuffers = 16;
// One splice call moves at most this much: the capacity of the relay's pipes where the system
// allows it.
constexpr std::size_t kSpliceChunk = 1 << 20;
// A direction that always finds more to move gives the other tasks of its thread a turn
// after this many bytes.
constexpr std::size_t kBurst = 4 << 20;

// Never destroyed: relays may end after exit.
BufferPool& buffers() {
  static BufferPool* pool = new BufferPool(kBufferSize, kIdleBuffers);
  return *pool;
}

// A copy buffer held for as long as bytes are in flight.
class Buffer {
 public:
  Buffer() : data_(buffers().Take()) {}
  ~Buffer() {
    if (data_) buffers().Give(std::move(data_));
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  asio::mutable_buffer all() { return asio::buffer(data_.get(), kBufferSize); }
  asio::const_buffer first(std::size_t n) const { return asio::buffer(data_.get(), n); }

 private:
  std::unique_ptr<char[]> data_;
};

// What both directions of one relay share: the end of the first direction starts the tail,
// and when the tail has passed both directions stop at their next step. Lives on the relay's
// strand.
struct Tail {
  Tail(asio::any_io_executor ex, conn::StreamConn& client, conn::StreamConn& upstream)
      : timer(std::move(ex)), client(client), upstream(upstream) {}

  // A direction ended: the first call sets the deadlines.
  static void end(const std::shared_ptr<Tail>& tail) {
    if (tail->started || tail->finished) return;
    tail->started = true;
    const Clock::time_point when = Clock::now() + kRelayTail;
    tail->client.SetDeadline(when);
    tail->upstream.SetDeadline(when);
    // The deadlines end the connections' own operations; this ends the waits on the sockets
    // that the relay runs itself, including one that starts after the deadline has passed.
    tail->timer.expires_at(when);
    tail->timer.async_wait([tail](error_code ec) {
      if (ec || tail->finished) return;
      tail->expired = true;
      error_code ignored;
      if (tcp::socket* s = tail->client.PlainTcp()) s->cancel(ignored);
      if (tcp::socket* s = tail->upstream.PlainTcp()) s->cancel(ignored);
    });
  }

  // Both directions ended: the connections may go away now.
  void finish() {
    finished = true;
    timer.cancel();
  }

  asio::steady_timer timer;
  conn::StreamConn& client;
  conn::StreamConn& upstream;
  bool started = false;
  bool expired = false;
  bool finished = false;
};

enum class Step { kAgain, kEnd };

// Reads what a plain TCP source holds now, through a copy buffer, and writes it on; at most
// kBurst bytes. kAgain: the source has nothing more at the moment.
awaitable<Step> drainThroughBuffer(tcp::socket& from, conn::StreamConn& to, const Tail& tail) {
  Buffer buffer;
  std::size_t moved = 0;
  for (;;) {
    error_code ec;
    const std::size_t n = from.read_some(buffer.all(), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) co_return Step::kAgain;
    if (ec || n == 0) co_return Step::kEnd;
    auto [write_ec, written] =
        co_await asio::async_write(to, buffer.first(n), use_nothrow_awaitable);
    if (write_ec || tail.expired) co_return Step::kEnd;
    moved += n;
    if (moved >= kBurst) co_return Step::kAgain;
  }
}

// Moves what a plain TCP source holds now into a plain TCP destination inside the kernel; at
// most kBurst bytes. The pipe is held only for this.
awaitable<Step> drainThroughPipe(tcp::socket& from, tcp::socket& to_socket, conn::StreamConn& to,
                                 const Tail& tail) {
  splicing::Pipe pipe;
  // No descriptor for a pipe: this round goes through a buffer instead.
  if (!splicing::Take(pipe)) co_return co_await drainThroughBuffer(from, to, tail);
  const int in = static_cast<int>(from.native_handle());
  const int out = static_cast<int>(to_socket.native_handle());
  std::size_t moved = 0;
  std::size_t held = 0;  // bytes in the pipe
  Step step = Step::kAgain;
  while (moved < kBurst) {
    error_code ec;
    held = splicing::In(in, pipe, kSpliceChunk, ec);
    if (ec == asio::error::would_block) break;
    if (ec || held == 0) {
      step = Step::kEnd;
      break;
    }
    moved += held;
    while (held > 0) {
      const std::size_t n = splicing::Out(pipe, out, held, ec);
      held -= n;
      if (!ec) continue;
      if (ec != asio::error::would_block) break;
      auto [wait_ec] =
          co_await to_socket.async_wait(tcp::socket::wait_write, use_nothrow_awaitable);
      if (wait_ec || tail.expired) {
        ec = wait_ec ? wait_ec : error_code(asio::error::timed_out);
        break;
      }
      ec = {};
    }
    if (ec) {
      step = Step::kEnd;
      break;
    }
  }
  held == 0 ? splicing::Give(pipe) : splicing::Discard(pipe);
  co_return step;
}

// A plain TCP source: wait until it is readable, holding nothing, then move what it has.
awaitable<void> copyFromSocket(tcp::socket& from, conn::StreamConn& to, const Tail& tail) {
  // The flag is remembered by the socket: the other direction finds it set and makes no call.
  error_code ignored;
  if (!from.non_blocking()) from.non_blocking(true, ignored);
  tcp::socket* to_socket = splicing::Available() ? to.PlainTcp() : nullptr;
  if (to_socket && !to_socket->non_blocking()) to_socket->non_blocking(true, ignored);
  for (;;) {
    const Step step = to_socket ? co_await drainThroughPipe(from, *to_socket, to, tail)
                                : co_await drainThroughBuffer(from, to, tail);
    if (step == Step::kEnd || tail.expired) co_return;
    auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_nothrow_awaitable);
    if (ec || tail.expired) co_return;
  }
}

// Any other source can only be read: a quiet one is read into a few bytes of the task's own,
// and a copy buffer is taken only once a read fills those, and kept while reads fill it.
awaitable<void> copyFromConn(conn::StreamConn& from, conn::StreamConn& to) {
  std::array<char, kSmallRead> small;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(small), use_nothrow_awaitable);
    if (n > 0) {
      auto [write_ec, written] =
          co_await asio::async_write(to, asio::buffer(small.data(), n), use_nothrow_awaitable);
      if (write_ec) co_return;
    }
    if (ec) co_return;
    if (n < small.size()) continue;
    Buffer buffer;
    for (;;) {
      auto [read_ec, m] = co_await from.async_read_some(buffer.all(), use_nothrow_awaitable);
      if (m > 0) {
        auto [write_ec, written] =
            co_await asio::async_write(to, buffer.first(m), use_nothrow_awaitable);
        if (write_ec) co_return;
      }
      if (read_ec) co_return;
      if (m < kBufferSize) break;
    }
  }
}

awaitable<void> copyDirection(conn::StreamConn& from, conn::StreamConn& to, std::string early,
                              std::shared_ptr<Tail> tail) {
  bool ok = true;
  if (!early.empty()) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(early), use_nothrow_awaitable);
    std::string().swap(early);
    ok = !ec;
  }
  if (ok) {
    if (tcp::socket* socket = from.PlainTcp()) {
      co_await copyFromSocket(*socket, to, *tail);
    } else {
      co_await copyFromConn(from, to);
    }
  }
  if (to.PlainTcp() != nullptr) to.ShutdownSend();
  Tail::end(tail);
}

}  // namespace

awaitable<void> pipeReaders(conn::StreamConn& client, std::string early,
                            conn::StreamConn& upstream) {
  auto tail = std::make_shared<Tail>(co_await asio::this_coro::executor, client, upstream);
  // Both made before the co_await: GCC 12 mishandles temporaries inside it.
  auto up = copyDirection(client, upstream, std::move(early), tail);
  auto down = copyDirection(upstream, client, std::string(), tail);
  co_await (std::move(up) && std::move(down));
  tail->finish();
}

RelayUse relayUse() {
  return RelayUse{splicing::InUse(), splicing::Idle(), buffers().InUse(), buffers().Idle()};
}

}  // namespace larchmoor::inbound
