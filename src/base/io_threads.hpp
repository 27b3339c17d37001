#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/asio.hpp"

namespace larchmoor {

// The I/O threads of a process: `count` io_contexts, each run by a thread of its own from
// construction until Stop. A task started on one of them (a client connection, with its dial,
// relay and timers) stays on that thread and needs no strand; what is shared between tasks of
// different contexts is read-only, atomic or behind a lock.
//
// The contexts run whether or not they have work. An exception that escapes a task ends the
// process, as with one io_context. Destruction stops and joins the threads and then discards
// the work still queued on every context before any context is freed, so a discarded task may
// own I/O objects of another context.
class IoThreads {
 public:
  // One context and one thread per core, at least one.
  static std::size_t DefaultCount() noexcept;

  explicit IoThreads(std::size_t count = DefaultCount());  // 0 means 1
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const noexcept { return contexts_.size(); }

  // The executor of context i modulo size(); not a strand: the context has one thread.
  asio::any_io_executor At(std::size_t i) const;

  // The contexts' executors in turn, from any thread.
  asio::any_io_executor Next() noexcept;

  // Ends every context's run soon: a handler already running finishes, no other starts. Any
  // thread, any number of times.
  void Stop() noexcept;

  // Waits for the threads' end. Not from one of them; after Stop, or it waits for good.
  void Join();

 private:
  // Exposes the first half of an io_context's shutdown, which discards its queued work.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}  // one thread: no locks it does not need
    using asio::io_context::shutdown;
  };

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace larchmoor
