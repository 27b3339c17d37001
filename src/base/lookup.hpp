#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"

namespace larchmoor {

// How many threads a LookupService may run, how many names may wait for one, and how long an
// idle thread stays.
struct LookupLimits {
  std::size_t threads = 16;
  std::size_t queued = 1024;
  std::chrono::milliseconds idle = std::chrono::seconds(10);
};

// The name lookups of the whole core (the dials, the China-mode lookups, the rule-list
// download). A lookup blocks, and none can be cancelled, so each runs on a thread of a small
// pool and the caller waits for it only until its deadline; one slow lookup never holds up
// another while a thread is free.
//
// Threads are started on demand, at most LookupLimits::threads; one that has had nothing to do
// for LookupLimits::idle ends. Concurrent lookups of the same name share one query. Names that wait
// for a thread are queued, at most LookupLimits::queued of them (one a peer no longer waits for
// leaves the queue); a lookup of a further name fails at once. Memory and threads therefore stay
// bounded however many names that hang a peer asks for.
//
// Thread-safe. Destroying the service does not wait: a lookup still in the resolver finishes on
// its thread, and its result goes nowhere. A result is handed to a waiter's executor only while
// that executor's execution context has not begun to shut down, so it is safe to destroy an
// io_context while its lookups are still in the resolver.
class LookupService {
 public:
  // resolve runs on the service's threads, several at once; null: ResolveHost.
  explicit LookupService(ResolveFn resolve = {}, LookupLimits limits = {});
  ~LookupService();
  LookupService(const LookupService&) = delete;
  LookupService& operator=(const LookupService&) = delete;

  // The one service over the system's resolver. It lives as long as the process.
  static LookupService& System();

  // The addresses of host (a name; literals are the caller's business), as the resolve
  // function gives them. Fails with timed_out once deadline has passed
  // (Clock::time_point{}: no deadline of its own), with the resolver's error, or, when too many
  // names already wait for a thread, with an error that says so; the text of every failure
  // begins "lookup " host ": ", the cause keeps its code. The caller resumes on its own
  // executor; its execution context must outlive the call (it may be destroyed while the
  // lookup is still in the resolver). Cancelling the awaiting operation (terminal, as an
  // awaitable operator does) ends the wait with operation_aborted.
  awaitable<Result<std::vector<asio::ip::address>>> Lookup(std::string host,
                                                           Clock::time_point deadline);

  // Threads that exist now, busy or idle (for tests).
  std::size_t Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace larchmoor
