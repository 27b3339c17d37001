#pragma once

// The one place that spells how the system uses Asio: aliases, the nothrow token and the
// completion of every spawned task.
#include <boost/asio.hpp>
#include <chrono>
#include <exception>

namespace larchmoor {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

template <class T = void>
using awaitable = asio::awaitable<T>;

// Failures of awaited operations come back as values: auto [ec, n] = co_await ...
constexpr auto use_nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

// Completion of every co_spawn: a task that throws is a bug, so the exception leaves
// io_context::run and stops the process instead of vanishing as asio::detached would.
struct RethrowIfFailed {
  template <class... Values>
  void operator()(std::exception_ptr e, Values&&...) const {
    if (e) std::rethrow_exception(e);
  }
};

}  // namespace larchmoor
