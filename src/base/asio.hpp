#pragma once

// The one place that spells how the system uses Asio: aliases, the nothrow token and the
// completion of every spawned task.
#include <boost/asio.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace larchmoor {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

template <class T = void>
using awaitable = asio::awaitable<T>;

// Failures of awaited operations come back as values: auto [ec, n] = co_await ...
constexpr auto use_nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

// Completion of the process's own tasks (accept loops, the pool's fill): a task that throws is
// a bug, so the exception leaves io_context::run and stops the process instead of vanishing as
// asio::detached would.
struct RethrowIfFailed {
  template <class... Values>
  void operator()(std::exception_ptr e, Values&&...) const {
    if (e) std::rethrow_exception(e);
  }
};

// Whether two executors run their work on the same execution context (the same io_context).
inline bool SameContext(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

// The text of what a task threw, for one log line or error.
inline std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// What a contained failure tells nobody.
struct IgnoreFailure {
  void operator()(std::string_view) const noexcept {}
};

// Completion of a task that serves one peer (a client connection, a control request): what its
// work threw (a library's std::length_error or std::bad_alloc for one oversized message) ends
// that task only. Its frame has been unwound by then, so what it owned is closed; `failed` is
// told the exception's text once (for one log line). Nothing escapes, not even from `failed`.
// A template rather than a std::function, so that spawning a connection allocates nothing
// for it.
template <class Failed = IgnoreFailure>
struct ContainFailure {
  Failed failed{};

  template <class... Values>
  void operator()(std::exception_ptr e, Values&&...) const noexcept {
    if (!e) return;
    try {
      failed(ExceptionText(e));
    } catch (...) {  // the report itself failed: the task is over all the same
    }
  }
};
template <class Failed>
ContainFailure(Failed) -> ContainFailure<Failed>;

}  // namespace larchmoor
