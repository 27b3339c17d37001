#pragma once

#include <type_traits>
#include <utility>

#include "base/asio.hpp"

namespace larchmoor {

// Runs the blocking fn on one of pool's threads and resumes the caller on its own executor
// with fn's result (or fn's exception). Keeps blocking calls, name lookups above all, off the
// I/O threads and away from Asio's single hidden resolver thread, where one slow lookup
// would hold up every other.
//
// fn is taken by value and must stay valid on another thread; the caller's io_context must
// outlive the call.
template <class Fn>
awaitable<std::invoke_result_t<Fn&>> Offload(asio::thread_pool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  // Named before the co_await: GCC 12 destroys a lambda made inside the co_await twice.
  auto task = [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
}

}  // namespace larchmoor
