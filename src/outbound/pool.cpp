#include "outbound/pool.hpp"

#include <algorithm>

namespace larchmoor::outbound {

Pool::Pool(asio::any_io_executor executor, int size, DialFunc dial, PoolTimes times)
    : strand_(asio::make_strand(std::move(executor))),
      size_(std::max(size, 1)),
      dial_(std::move(dial)),
      times_(times),
      pass_wait_(strand_) {}

Pool::~Pool() {
  // Idle connections are left here only when the fill task's frame went with its io_context
  // (it holds the pool until then, and ends only after Close, which takes them all): no thread
  // runs the strand any more, so they are closed right here.
  closed_ = true;
  for (const EntryPtr& entry : idle_) entry->conn->Close();
}

std::shared_ptr<Pool> NewPool(asio::any_io_executor executor, int size, DialFunc dial,
                              PoolTimes times) {
  auto pool = std::make_shared<Pool>(std::move(executor), size, std::move(dial), times);
  asio::co_spawn(pool->strand_, Pool::fill(pool), RethrowIfFailed{});
  return pool;
}

awaitable<void> Pool::fill(std::shared_ptr<Pool> pool) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  while (!pool->closed_) {
    std::ptrdiff_t shortfall;
    {
      std::lock_guard lock(pool->mu_);
      shortfall = pool->size_ - static_cast<std::ptrdiff_t>(pool->idle_.size());
    }
    for (std::ptrdiff_t i = 0; i < shortfall && !pool->closed_; ++i) {
      Result<conn::ConnPtr> dialed = co_await pool->dial_(Clock::now() + pool->times_.dial_limit);
      if (!dialed) {
        // Dropped on purpose: a server that stays unreachable is simply tried again later.
        wait.expires_after(pool->times_.after_failure);
        co_await wait.async_wait(use_nothrow_awaitable);
        break;
      }
      auto entry = std::make_shared<Entry>();
      entry->conn = std::move(*dialed);
      entry->added = Clock::now();
      {
        std::lock_guard lock(pool->mu_);
        if (!pool->closed_ && pool->idle_.size() < static_cast<std::size_t>(pool->size_)) {
          pool->idle_.push_back(entry);
          // Started before this coroutine suspends again: a Get that took the entry meanwhile
          // finds its watch pending on the strand and stops it.
          pool->watch(std::move(entry));
          continue;
        }
      }
      entry->conn->Close();
      co_return;
    }
    if (!pool->wake_) {
      pool->pass_wait_.expires_after(pool->times_.between_passes);
      co_await pool->pass_wait_.async_wait(use_nothrow_awaitable);
    }
    pool->wake_ = false;
  }
}

void Pool::watch(EntryPtr entry) {
  entry->watching = true;
  conn::StreamConn& conn = *entry->conn;
  auto slot = entry->stop.slot();
  conn.async_watch_idle(asio::bind_cancellation_slot(
      slot, asio::bind_executor(strand_, [weak = weak_from_this(),
                                          entry = std::move(entry)](error_code ec) mutable {
        watched(std::move(weak), std::move(entry), ec);
      })));
}

// On the strand. The pool may be gone (then only the connection is closed).
void Pool::watched(std::weak_ptr<Pool> weak, EntryPtr entry, error_code ec) {
  entry->watching = false;
  if (ec == asio::error::operation_not_supported) return;  // stays idle, unwatched
  if (entry->taken) {
    // Get stopped the watch; anything else it reports came first and decides.
    if (ec != asio::error::operation_aborted) entry->ended = true;
    if (entry->settled) entry->settled->cancel();
    return;
  }
  // Its end, unexpected bytes, or Close: the connection goes, whoever still lists it.
  entry->ended = true;
  entry->conn->Close();
  auto pool = weak.lock();
  if (!pool) return;
  {
    std::lock_guard lock(pool->mu_);
    std::erase(pool->idle_, entry);
  }
  // A connection that lasted a whole pass was swept by the server (or the server went): its
  // replacement need not wait for the next pass. One that ended sooner waits for it.
  if (Clock::now() - entry->added >= pool->times_.between_passes) pool->wakeFill();
}

void Pool::wakeFill() {
  wake_ = true;
  pass_wait_.cancel();
}

// On the strand: stops the entry's watch and waits for it to complete, so that nothing is
// pending when the connection changes hands. Null when the watch had seen its end.
awaitable<conn::ConnPtr> Pool::take(EntryPtr entry) {
  // Runs to its end whatever happens to the caller: the watch's completion must be awaited.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  entry->taken = true;
  if (entry->watching) {
    asio::steady_timer settled(co_await asio::this_coro::executor, Clock::time_point::max());
    entry->settled = &settled;
    entry->stop.emit(asio::cancellation_type::terminal);
    while (entry->watching) co_await settled.async_wait(use_nothrow_awaitable);
    entry->settled = nullptr;
  }
  if (entry->ended) {
    entry->conn->Close();
    co_return nullptr;
  }
  co_return std::move(entry->conn);
}

awaitable<Result<conn::ConnPtr>> Pool::Get(Clock::time_point deadline, bool* from_idle) {
  if (from_idle) *from_idle = false;
  for (;;) {
    EntryPtr entry;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      entry = std::move(idle_.back());
      idle_.pop_back();
    }
    conn::ConnPtr conn =
        co_await asio::co_spawn(strand_, take(std::move(entry)), asio::use_awaitable);
    if (!conn) continue;  // it had ended: the fill replaces it
    if (from_idle) *from_idle = true;
    conn->Rebind(co_await asio::this_coro::executor);
    co_return conn;
  }
  co_return co_await dial_(deadline);
}

void Pool::Close() {
  if (closed_.exchange(true)) return;
  std::vector<EntryPtr> entries;
  {
    std::lock_guard lock(mu_);
    entries.swap(idle_);
  }
  // Idle connections are touched only on the strand: there their watches end (closing a
  // connection completes its watch) and the fill task stops waiting.
  asio::dispatch(strand_, [weak = weak_from_this(), entries = std::move(entries)] {
    for (const EntryPtr& entry : entries) entry->conn->Close();
    if (auto pool = weak.lock()) pool->pass_wait_.cancel();
  });
}

std::size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace larchmoor::outbound
