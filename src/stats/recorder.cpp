#include "stats/recorder.hpp"

#include <chrono>

#include "base/file.hpp"
#include "base/json_writer.hpp"

namespace larchmoor::stats {
namespace {

constexpr Clock::duration kPeriod = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<Recorder> Recorder::New(asio::any_io_executor executor, std::string path,
                                        bool enabled) {
  std::shared_ptr<Recorder> recorder(new Recorder(std::move(path), enabled));
  asio::co_spawn(executor, loop(recorder), RethrowIfFailed{});
  return recorder;
}

// Only a weak reference waits on the timer: the task must neither keep the recorder alive
// beyond its owner nor keep the io_context busy for a recorder nobody reads.
awaitable<void> Recorder::loop(std::weak_ptr<Recorder> recorder) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next = Clock::now() + kPeriod;
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(use_nothrow_awaitable);
    if (ec) co_return;
    if (auto self = recorder.lock()) {
      // A tick that fails (out of memory for the file's text, say) is one tick lost; the
      // counting and the next ticks go on.
      try {
        self->Tick();
      } catch (...) {
      }
    } else {
      co_return;
    }
    // Ticks missed while busy are dropped, not made up in a burst; the phase is kept.
    next += kPeriod;
    const Clock::time_point now = Clock::now();
    if (next <= now) next += ((now - next) / kPeriod + 1) * kPeriod;
  }
}

void Recorder::Add(std::int64_t up, std::int64_t down) noexcept {
  if (up != 0) up_.fetch_add(up, std::memory_order_relaxed);
  if (down != 0) down_.fetch_add(down, std::memory_order_relaxed);
}

Counts Recorder::Snapshot() const noexcept {
  return Counts{
      .BytesUp = up_.load(std::memory_order_relaxed),
      .BytesDown = down_.load(std::memory_order_relaxed),
      .RateUp = up_rate_.load(std::memory_order_relaxed),
      .RateDown = down_rate_.load(std::memory_order_relaxed),
  };
}

void Recorder::Tick() {
  const std::int64_t up = up_.load(std::memory_order_relaxed);
  const std::int64_t down = down_.load(std::memory_order_relaxed);
  up_rate_.store(up - prev_up_, std::memory_order_relaxed);
  down_rate_.store(down - prev_down_, std::memory_order_relaxed);
  prev_up_ = up;
  prev_down_ = down;
  if (enabled_ && !path_.empty()) write();
}

void Recorder::write() const {
  const Counts counts = Snapshot();
  JsonWriter json;
  json.BeginObject()
      .Key("bytes_down")
      .Int(counts.BytesDown)
      .Key("bytes_up")
      .Int(counts.BytesUp)
      .Key("rate_down")
      .Int(counts.RateDown)
      .Key("rate_up")
      .Int(counts.RateUp)
      .EndObject();
  // Replaced whole, so that a front end reading the file in a loop never finds it empty or
  // half written. Not flushed to the disk: the file is rewritten every second and only
  // mirrors counters that start from zero at the next run, so a tick lost to a crash costs
  // nothing (at worst the file reads empty until the next run's first tick), while a flush a
  // second would keep the disk busy all day. A reader that keeps the file from being replaced
  // (on Windows one that did not share delete) gets it written in place, as a truncating
  // write did before, and the next tick tries the replace again. Nobody is told of a failure:
  // the next tick simply writes again.
  (void)ReplaceFile(path_, json.str(), 0644, {.durable = false, .in_place_if_busy = true});
}

}  // namespace larchmoor::stats
