#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "inbound/splice.hpp"

namespace larchmoor::inbound::splicing {
namespace {

// Enough for the relays that move data at one moment on a small machine; a pipe costs two
// descriptors, and those are what the idle relays need.
constexpr std::size_t kMaxIdle = 16;
// A larger pipe moves a busy stream in fewer calls; its pages are taken only while it holds
// bytes. A system that allows less keeps its default.
constexpr int kPipeSize = 1 << 20;

struct PoolState {
  std::mutex mu;
  std::vector<Pipe> idle;
  std::atomic<std::size_t> in_use{0};
};

PoolState& pool() {
  static PoolState* state = new PoolState();  // never destroyed: relays may end after exit
  return *state;
}

void closePipe(Pipe pipe) {
  ::close(pipe.r);
  ::close(pipe.w);
}

// One non-blocking splice(2) from descriptor `in` to descriptor `out`, retried when a signal
// interrupts it; EAGAIN becomes would_block.
std::size_t spliceOnce(int in, int out, std::size_t max, error_code& ec) noexcept {
  for (;;) {
    const ssize_t n = ::splice(in, nullptr, out, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = errno == EAGAIN ? error_code(asio::error::would_block)
                         : error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

}  // namespace

bool Available() noexcept { return true; }

bool Take(Pipe& pipe) noexcept {
  PoolState& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      pipe = p.idle.back();
      p.idle.pop_back();
      p.in_use.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  pipe = Pipe{fds[0], fds[1]};
  p.in_use.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Give(Pipe pipe) noexcept {
  PoolState& p = pool();
  p.in_use.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(p.mu);
    if (p.idle.size() < kMaxIdle) {
      p.idle.push_back(pipe);
      return;
    }
  }
  closePipe(pipe);
}

void Discard(Pipe pipe) noexcept {
  pool().in_use.fetch_sub(1, std::memory_order_relaxed);
  closePipe(pipe);
}

std::size_t InUse() noexcept { return pool().in_use.load(std::memory_order_relaxed); }

std::size_t Idle() noexcept {
  PoolState& p = pool();
  std::lock_guard lock(p.mu);
  return p.idle.size();
}

std::size_t In(int socket, const Pipe& pipe, std::size_t max, error_code& ec) noexcept {
  return spliceOnce(socket, pipe.w, max, ec);
}

std::size_t Out(const Pipe& pipe, int socket, std::size_t n, error_code& ec) noexcept {
  return spliceOnce(pipe.r, socket, n, ec);
}

}  // namespace larchmoor::inbound::splicing
