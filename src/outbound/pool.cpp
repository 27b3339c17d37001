#include "outbound/pool.hpp"

#include <algorithm>

namespace larchmoor::outbound {

Pool::Pool(int size, DialFunc dial, PoolTimes times)
    : size_(std::max(size, 1)), dial_(std::move(dial)), times_(times) {}

Pool::~Pool() { Close(); }

std::shared_ptr<Pool> NewPool(asio::any_io_executor executor, int size, DialFunc dial,
                              PoolTimes times) {
  auto pool = std::make_shared<Pool>(size, std::move(dial), times);
  asio::co_spawn(asio::make_strand(executor), Pool::fill(pool), RethrowIfFailed{});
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
      conn::ConnPtr conn = std::move(*dialed);
      {
        std::lock_guard lock(pool->mu_);
        if (!pool->closed_ && pool->idle_.size() < static_cast<std::size_t>(pool->size_)) {
          pool->idle_.push_back(std::move(conn));
          continue;
        }
      }
      conn->Close();
      co_return;
    }
    wait.expires_after(pool->times_.between_passes);
    co_await wait.async_wait(use_nothrow_awaitable);
  }
}

awaitable<Result<conn::ConnPtr>> Pool::Get(Clock::time_point deadline, bool* from_idle) {
  conn::ConnPtr conn;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (from_idle) *from_idle = conn != nullptr;
  if (conn) {
    conn->Rebind(co_await asio::this_coro::executor);
    co_return conn;
  }
  co_return co_await dial_(deadline);
}

void Pool::Close() {
  closed_ = true;
  std::lock_guard lock(mu_);
  for (auto& conn : idle_) conn->Close();
  idle_.clear();
}

std::size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace larchmoor::outbound
