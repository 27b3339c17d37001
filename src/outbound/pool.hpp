#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::outbound {

// Opens one connection, bounded by the deadline (Clock::time_point{}: unbounded). Runs on
// the calling coroutine's executor, and the connection it returns belongs to that executor.
using DialFunc = std::function<awaitable<Result<conn::ConnPtr>>(Clock::time_point deadline)>;

// The waits of the fill task.
struct PoolTimes {
  Clock::duration dial_limit = std::chrono::seconds(12);    // each attempt
  Clock::duration after_failure = std::chrono::seconds(2);  // then between_passes as well
  Clock::duration between_passes = std::chrono::seconds(3);
};

// A few idle connections to the upstream server, opened ahead of time so that a tunnel
// usually costs only its CONNECT exchange. A fill task, started by NewPool, opens
// connections one after another until `size` are idle, looks again every 3 seconds and so
// replaces those taken; a failed attempt costs 2 more seconds. Connections are not tested
// before they are handed out: the caller deals with one the server closed in the meantime.
//
// Thread-safe: Get and Close may be called from any thread at any time. The lock guards only
// the idle list and is never held across a suspension.
class Pool {
 public:
  Pool(int size, DialFunc dial, PoolTimes times);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The most recently added idle connection, handed over to the calling coroutine's executor;
  // when none is idle, what `dial` returns for the caller's deadline (that connection never
  // enters the pool). Never waits for the fill task. `*from_idle`, when given, tells which of
  // the two happened.
  awaitable<Result<conn::ConnPtr>> Get(Clock::time_point deadline, bool* from_idle = nullptr);

  // Closes every idle connection and stops filling: an attempt under way ends by closing what
  // it opened. Get keeps working afterwards, dialling each time. Does not wait for the fill
  // task, which ends at its next look at the closed flag. Idempotent.
  void Close();

  // How many connections are idle now.
  std::size_t Idle() const;

 private:
  friend std::shared_ptr<Pool> NewPool(asio::any_io_executor, int, DialFunc, PoolTimes);
  static awaitable<void> fill(std::shared_ptr<Pool> pool);

  mutable std::mutex mu_;
  std::vector<conn::ConnPtr> idle_;  // guarded by mu_; taken from the back
  const int size_;
  const DialFunc dial_;
  const PoolTimes times_;
  std::atomic<bool> closed_{false};
};

// A new, empty pool whose fill task starts at once on a strand of `executor` and holds the
// pool until it ends. A size of 0 or below means 1.
std::shared_ptr<Pool> NewPool(asio::any_io_executor executor, int size, DialFunc dial,
                              PoolTimes times = {});

}  // namespace larchmoor::outbound
