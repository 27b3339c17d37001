#pragma once

#include <boost/asio/deferred.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/asio.hpp"

namespace larchmoor::conn {

// The deadline of one connection: a timer that, when it fires, calls the owner's `cancel`
// (which cancels the owner's pending operations) on the owner's executor and marks the
// deadline as passed, so that the aborted operations and every later one report timed_out.
//
// Its state outlives the owner only while the timer or a pending operation still refers to
// it; after the owner is gone, `cancel` is never called. Used only on the owner's executor.
class Deadline {
 public:
  Deadline(asio::any_io_executor owner, std::function<void()> cancel);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // As StreamConn::SetDeadline: a time in the past cancels at once, Clock::time_point{}
  // clears.
  void Set(Clock::time_point when);

  // True from the moment the deadline has passed until it is set again.
  bool Passed() const noexcept { return s_->passed; }

  // The executor on which the timer calls `cancel` from now on; the timer moves to its
  // io_context.
  void Rebind(asio::any_io_executor owner);

  // What an operation's error means: an abort that this deadline caused is
  // asio::error::timed_out; everything else passes unchanged.
  error_code Reason(error_code ec) const { return reason(*s_, ec); }

  // Completion token for the owner's socket operations, with Reason applied.
  auto ReportTimeout() const {
    return asio::deferred([s = s_](error_code ec, std::size_t n) {
      return asio::deferred.values(reason(*s, ec), n);
    });
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex), owner(ex) {}
    asio::steady_timer timer;
    asio::any_io_executor owner;
    std::function<void()> cancel;
    Clock::time_point when{};
    bool passed = false;
  };
  static error_code reason(const State& s, error_code ec) {
    return ec == asio::error::operation_aborted && s.passed ? asio::error::timed_out : ec;
  }

  std::shared_ptr<State> s_;
};

}  // namespace larchmoor::conn
