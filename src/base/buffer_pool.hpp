#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace larchmoor {

// Buffers of one size, taken while they hold bytes in flight and given back after, so that a
// busy connection does not allocate per transfer and an idle one holds none. Keeps at most
// max_idle of them for the next taker and frees the rest. Thread-safe.
class BufferPool {
 public:
  BufferPool(std::size_t size, std::size_t max_idle) : size_(size), max_idle_(max_idle) {}

  std::size_t size() const noexcept { return size_; }

  std::unique_ptr<char[]> Take() {
    in_use_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto buffer = std::move(idle_.back());
        idle_.pop_back();
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<char[]>(size_);
  }

  // Only buffers of this pool, taken by Take.
  void Give(std::unique_ptr<char[]> buffer) {
    in_use_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(buffer));
  }

  std::size_t InUse() const noexcept { return in_use_.load(std::memory_order_relaxed); }
  std::size_t Idle() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  const std::size_t size_;
  const std::size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;
  std::atomic<std::size_t> in_use_{0};
};

}  // namespace larchmoor
