#include "conn/deadline.hpp"

namespace larchmoor::conn {

Deadline::Deadline(asio::any_io_executor owner, std::function<void()> cancel)
    : s_(std::make_shared<State>(std::move(owner))) {
  s_->cancel = std::move(cancel);
}

Deadline::~Deadline() {
  // The state may live on in a pending timer wait or socket operation: make sure neither
  // reaches the owner any more.
  s_->cancel = nullptr;
  s_->timer.cancel();
}

void Deadline::Set(Clock::time_point when) {
  s_->when = when;
  s_->passed = when != Clock::time_point{} && when <= Clock::now();
  s_->timer.cancel();
  if (s_->passed) {
    if (s_->cancel) s_->cancel();
    return;
  }
  if (when == Clock::time_point{}) return;
  s_->timer.expires_at(when);
  s_->timer.async_wait(
      asio::bind_executor(s_->owner, [weak = std::weak_ptr<State>(s_)](error_code ec) {
        auto s = weak.lock();
        // Skip if cancelled, the owner is gone, or the deadline moved in the meantime.
        if (ec || !s || !s->cancel || s->when == Clock::time_point{} || Clock::now() < s->when)
          return;
        s->passed = true;
        s->cancel();
      }));
}

void Deadline::Rebind(asio::any_io_executor owner) {
  if (!SameContext(s_->timer.get_executor(), owner)) {
    // A timer of the owner's own context, so that its expiry wakes no other thread. A wait
    // pending on the old one ends as cancelled and is started again below.
    s_->timer.cancel();
    s_->timer = asio::steady_timer(owner);
  }
  s_->owner = std::move(owner);
  // A wait already started keeps its old executor; start it again on the new one.
  if (s_->when != Clock::time_point{} && !s_->passed) Set(s_->when);
}

}  // namespace larchmoor::conn
