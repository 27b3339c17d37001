#include "base/io_threads.hpp"

#include <algorithm>

namespace larchmoor {

std::size_t IoThreads::DefaultCount() noexcept {
  return std::max(1u, std::thread::hardware_concurrency());
}

IoThreads::IoThreads(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  contexts_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Context>());
  threads_.reserve(count);
  for (const auto& context : contexts_) {
    threads_.emplace_back([&ctx = *context] {
      // Runs until Stop, whether or not any task is pending.
      auto guard = asio::make_work_guard(ctx);
      ctx.run();
    });
  }
}

IoThreads::~IoThreads() {
  Stop();
  Join();
  // A task queued on one context may hold a socket or a timer of another (a pooled
  // connection on its way to its taker): every context's work goes before any context's
  // services do.
  for (const auto& context : contexts_) context->shutdown();
  contexts_.clear();
}

asio::any_io_executor IoThreads::At(std::size_t i) const {
  return contexts_[i % contexts_.size()]->get_executor();
}

asio::any_io_executor IoThreads::Next() noexcept {
  return At(next_.fetch_add(1, std::memory_order_relaxed));
}

void IoThreads::Stop() noexcept {
  for (const auto& context : contexts_) context->stop();
}

void IoThreads::Join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace larchmoor
