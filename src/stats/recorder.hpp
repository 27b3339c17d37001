#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/asio.hpp"

namespace larchmoor::stats {

// Totals since the recorder was made and the rates of the last tick, each read atomically.
struct Counts {
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
  std::int64_t RateUp = 0;
  std::int64_t RateDown = 0;
};

// Counts the bytes carried through upstream tunnels. Add is lock-free and may be called
// from any thread; a coroutine on the given executor turns the totals into per-second
// rates once a second and, when enabled, rewrites the statistics file (errors ignored, the
// next tick tries again). The coroutine holds the recorder only while it ticks: it runs
// until its io_context stops or is destroyed, or until the recorder's last owner lets go.
class Recorder {
 public:
  static std::shared_ptr<Recorder> New(asio::any_io_executor executor, std::string path,
                                       bool enabled);

  void Add(std::int64_t up, std::int64_t down) noexcept;
  Counts Snapshot() const noexcept;

  // One tick of the periodic task: rates from the totals, then the file when enabled.
  // Called only by that task, and by tests that drive the ticks themselves.
  void Tick();

 private:
  Recorder(std::string path, bool enabled) : path_(std::move(path)), enabled_(enabled) {}
  static awaitable<void> loop(std::weak_ptr<Recorder> recorder);
  void write() const;

  static_assert(std::atomic<std::int64_t>::is_always_lock_free);
  std::atomic<std::int64_t> up_{0};
  std::atomic<std::int64_t> down_{0};
  std::int64_t prev_up_ = 0;
  std::int64_t prev_down_ = 0;
  std::atomic<std::int64_t> up_rate_{0};
  std::atomic<std::int64_t> down_rate_{0};
  const std::string path_;
  const bool enabled_;
};

}  // namespace larchmoor::stats
