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
// replaces those taken; a failed attempt costs 2 more seconds.
//
// Every idle connection is watched (StreamConn::async_watch_idle), holding no buffer: one
// whose peer ends it (close_notify, end of stream, reset), that fails, or that receives
// application data nobody asked for (broken: no request has been sent on it) leaves the pool
// at once and is closed. The fill task replaces it on its next pass, at once when it had been
// idle for a whole pass (a server's idle sweep or restart); one that ends sooner waits for
// the regular pass, so that a server that drops every connection at once is not dialled in a
// loop. A connection that cannot be watched (a wrapper) stays idle unwatched.
//
// Thread-safe: Get and Close may be called from any thread at any time. The lock guards only
// the idle list and is never held across a suspension. The fill task, the watches and
// everything that touches an idle connection run on the pool's strand; Get takes its
// connection off that strand, with its watch finished, and moves it to the caller's executor
// and, when that is another io_context, to that context (StreamConn::Rebind): a tunnel's I/O
// then runs on its client's thread alone.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::any_io_executor executor, int size, DialFunc dial, PoolTimes times);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The most recently added idle connection that is still alive, handed over to the calling
  // coroutine's executor; when none is, what `dial` returns for the caller's deadline (that
  // connection never enters the pool). Never waits for the fill task. An idle connection whose
  // watch saw its end by the time Get took it is closed and the next one tried. `*from_idle`,
  // when given, tells which of the two happened.
  awaitable<Result<conn::ConnPtr>> Get(Clock::time_point deadline, bool* from_idle = nullptr);

  // Closes every idle connection (on the pool's strand: at once when called there, else
  // soon after) and stops filling: an attempt under way ends by closing what it opened, and a
  // wait between passes ends at once. Get keeps working afterwards, dialling each time. Does
  // not wait for the fill task, which ends at its next look at the closed flag. Idempotent.
  void Close();

  // How many connections are idle now.
  std::size_t Idle() const;

 private:
  // One idle connection and its watch. Touched only on the pool's strand, except for its
  // place in idle_ (under mu_).
  struct Entry {
    conn::ConnPtr conn;
    Clock::time_point added;
    asio::cancellation_signal stop;         // ends the watch
    asio::steady_timer* settled = nullptr;  // cancelled when the watch completes
    bool watching = false;
    bool taken = false;  // Get has it
    bool ended = false;  // the watch saw its end, an error or unexpected bytes
  };
  using EntryPtr = std::shared_ptr<Entry>;

  friend std::shared_ptr<Pool> NewPool(asio::any_io_executor, int, DialFunc, PoolTimes);
  static awaitable<void> fill(std::shared_ptr<Pool> pool);
  void watch(EntryPtr entry);
  static void watched(std::weak_ptr<Pool> weak, EntryPtr entry, error_code ec);
  static awaitable<conn::ConnPtr> take(EntryPtr entry);
  void wakeFill();

  asio::strand<asio::any_io_executor> strand_;
  mutable std::mutex mu_;
  std::vector<EntryPtr> idle_;  // guarded by mu_; taken from the back
  const int size_;
  const DialFunc dial_;
  const PoolTimes times_;
  std::atomic<bool> closed_{false};
  asio::steady_timer pass_wait_;  // on strand_: the wait between passes
  bool wake_ = false;             // on strand_: the next pass starts without that wait
};

// A new, empty pool whose fill task starts at once on a strand of `executor` and holds the
// pool until it ends. A size of 0 or below means 1. `dial` runs on that strand, and the
// connections it returns must belong to it.
std::shared_ptr<Pool> NewPool(asio::any_io_executor executor, int size, DialFunc dial,
                              PoolTimes times = {});

}  // namespace larchmoor::outbound
