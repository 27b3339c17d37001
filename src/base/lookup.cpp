#include "base/lookup.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/ip.hpp"

namespace larchmoor {
namespace {

using Addresses = std::vector<asio::ip::address>;
using Handler = asio::any_completion_handler<void(Result<Addresses>)>;

// Whether answers may still be posted to one execution context. A lookup thread posts only
// while holding the mutex and seeing it open; the context closes it as it shuts down, before
// its scheduler goes, so nothing is ever posted into a context that is being destroyed.
struct Gate {
  std::mutex mu;
  bool open = true;
};

class GateService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit GateService(asio::execution_context& context)
      : service(context), gate(std::make_shared<Gate>()) {}
  const std::shared_ptr<Gate> gate;

 private:
  void shutdown() override {
    std::lock_guard lock(gate->mu);
    gate->open = false;
  }
};

// One caller's wait. Completed once, by the answer or by the deadline, whichever comes first;
// both run on the caller's executor. It holds an I/O object of the caller's context, so only
// that context holds it (through the deadline's pending wait, and the answer on its way): a
// lookup thread refers to it weakly and takes a reference only while the gate is open, as
// otherwise the last reference could go on the lookup thread after the context is gone.
struct Waiter {
  Waiter(asio::any_io_executor ex, std::string name)
      : executor(ex),
        gate(asio::use_service<GateService>(asio::query(ex, asio::execution::context)).gate),
        deadline(ex),
        host(std::move(name)) {}

  // The handler, unless somebody has taken it already. (Boost 1.81's move assignment of an
  // any_completion_handler wraps the handler in itself endlessly: only construct and destroy.)
  std::optional<Handler> take() {
    std::lock_guard lock(mu);
    std::optional<Handler> taken;
    if (handler) taken.emplace(std::move(*handler));
    handler.reset();
    return taken;
  }

  const asio::any_io_executor executor;
  const std::shared_ptr<Gate> gate;
  asio::steady_timer deadline;
  const std::string host;
  std::mutex mu;
  std::optional<Handler> handler;
};

// One name being looked up, for everyone who asked for it meanwhile.
struct Query {
  struct Entry {
    std::weak_ptr<Waiter> waiter;
    std::shared_ptr<Gate> gate;  // the waiter's
  };
  std::string host;
  std::vector<Entry> waiters;
  bool running = false;
};

Error timedOut() { return Error::FromCode(asio::error::timed_out); }

}  // namespace

struct LookupService::State {
  ResolveFn resolve;
  LookupLimits limits;
  std::mutex mu;
  std::condition_variable work;
  std::unordered_map<std::string, std::shared_ptr<Query>> queries;  // queued or running
  std::deque<std::shared_ptr<Query>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;  // the service is gone: idle threads end
};

namespace {

using State = LookupService::State;

Result<Addresses> resolveNow(const State& s, const std::string& host) {
  try {
    return s.resolve ? s.resolve(host) : ResolveHost(host);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  } catch (...) {
    return std::unexpected(Error("the resolver failed"));
  }
}

// Hands the answer to a waiter on its own executor, unless it is gone or its context is
// shutting down.
void answer(const Query::Entry& entry, const Result<Addresses>& result) {
  std::lock_guard lock(entry.gate->mu);
  if (!entry.gate->open) return;
  std::shared_ptr<Waiter> w = entry.waiter.lock();
  if (!w) return;
  asio::post(w->executor, [w, result]() mutable {
    std::optional<Handler> h = w->take();
    if (!h) return;  // the deadline came first
    w->deadline.cancel();
    (*h)(std::move(result));
  });
}

void serve(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    while (s->queue.empty()) {
      if (s->stopping) break;
      ++s->idle;
      const bool woken =
          s->work.wait_for(lock, s->limits.idle, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woken) break;
    }
    if (s->queue.empty()) {
      --s->threads;
      return;
    }
    std::shared_ptr<Query> q = std::move(s->queue.front());
    s->queue.pop_front();
    q->running = true;
    lock.unlock();
    const Result<Addresses> result = resolveNow(*s, q->host);
    lock.lock();
    s->queries.erase(q->host);
    const std::vector<Query::Entry> waiters = std::move(q->waiters);
    lock.unlock();
    for (const Query::Entry& entry : waiters) answer(entry, result);
    lock.lock();
  }
}

// Starts a thread if every one there is has work already, within the limit. Under s->mu.
// False only when no thread exists and none could be started.
bool staff(const std::shared_ptr<State>& s) {
  if (s->queue.size() <= s->idle || s->threads >= s->limits.threads) {
    s->work.notify_one();
    return true;
  }
  try {
    std::thread(serve, s).detach();
    ++s->threads;
  } catch (const std::system_error&) {  // no thread to be had now: those there are serve
    s->work.notify_one();
    return s->threads > 0;
  }
  return true;
}

// Adds w to the query for its host, queueing a new one if there is none. Under s->mu.
std::optional<Error> join(const std::shared_ptr<State>& s, const std::shared_ptr<Waiter>& w) {
  if (auto it = s->queries.find(w->host); it != s->queries.end()) {
    it->second->waiters.push_back({w, w->gate});
    return std::nullopt;
  }
  if (s->queue.size() >= s->limits.queued) return Error("too many names waiting for a lookup");
  auto q = std::make_shared<Query>();
  q->host = w->host;
  q->waiters.push_back({w, w->gate});
  s->queries.emplace(q->host, q);
  s->queue.push_back(q);
  if (!staff(s)) {
    s->queue.pop_back();
    s->queries.erase(q->host);
    return Error("no thread to run it");
  }
  return std::nullopt;
}

// w stopped waiting: it leaves its query, and a query nobody waits for any more leaves the
// queue if it has not started.
void leave(State& s, const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(s.mu);
  auto it = s.queries.find(w->host);
  if (it == s.queries.end()) return;
  const std::shared_ptr<Query> q = it->second;
  // Compared without taking a reference: a waiter of another context must not end here.
  std::erase_if(q->waiters, [&](const Query::Entry& e) {
    return e.waiter.expired() || (!e.waiter.owner_before(w) && !w.owner_before(e.waiter));
  });
  if (!q->waiters.empty() || q->running) return;
  s.queries.erase(it);
  std::erase(s.queue, q);
}

}  // namespace

LookupService::LookupService(ResolveFn resolve, LookupLimits limits)
    : state_(std::make_shared<State>()) {
  state_->resolve = std::move(resolve);
  state_->limits = limits;
  if (state_->limits.threads == 0) state_->limits.threads = 1;
}

LookupService::~LookupService() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
}

LookupService& LookupService::System() {
  // Never destroyed: its threads may still be in the resolver when the process ends.
  static LookupService* const service = new LookupService();
  return *service;
}

std::size_t LookupService::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

awaitable<Result<std::vector<asio::ip::address>>> LookupService::Lookup(
    std::string host, Clock::time_point deadline) {
  // Every failure names the name, as a dial's failure names its address.
  const std::string where = "lookup " + host + ": ";
  if (deadline != Clock::time_point{} && Clock::now() >= deadline)
    co_return std::unexpected(Error::Wrap(where, timedOut()));
  auto initiate = [state = state_, host = std::move(host), deadline](auto handler) {
    // Once the waiter is set up it may be answered on another thread, which may end the
    // caller's frame and this lambda with it before this returns: go on with copies only.
    const std::shared_ptr<State> s = state;
    const asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto w = std::make_shared<Waiter>(ex, host);
    std::optional<Error> refused;
    {
      // Until the waiter is set up, whatever could complete it (the deadline, a cancellation,
      // the answer, on other threads of the caller's executor) waits for this lock in take().
      std::lock_guard setting_up(w->mu);
      w->handler.emplace(std::move(handler));
      // A caller's cancellation (an awaitable operator whose other side won) ends the wait as
      // the deadline does. What the slot keeps lives on in the caller's frame: it holds the
      // waiter only weakly.
      if (asio::cancellation_slot slot = asio::get_associated_cancellation_slot(*w->handler);
          slot.is_connected()) {
        slot.assign([s, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
          std::shared_ptr<Waiter> w = weak.lock();
          if (!w) return;
          asio::post(w->executor, [s, w] {
            std::optional<Handler> h = w->take();
            if (!h) return;
            w->deadline.cancel();
            leave(*s, w);
            (*h)(Result<Addresses>(
                std::unexpected(Error::FromCode(asio::error::operation_aborted))));
          });
        });
      }
      // The deadline's wait holds the waiter, also when there is no deadline.
      w->deadline.expires_at(deadline != Clock::time_point{} ? deadline : Clock::time_point::max());
      w->deadline.async_wait([s, w](error_code ec) {
        if (ec) return;  // answered
        std::optional<Handler> h = w->take();
        if (!h) return;
        leave(*s, w);
        (*h)(Result<Addresses>(std::unexpected(timedOut())));
      });
      std::lock_guard lock(s->mu);
      refused = join(s, w);
      if (refused) w->deadline.cancel();
    }
    if (!refused) return;
    asio::post(w->executor, [w, e = std::move(*refused)]() mutable {
      if (std::optional<Handler> h = w->take()) (*h)(Result<Addresses>(std::unexpected(e)));
    });
  };
  Result<Addresses> found =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Addresses>)>(
          std::move(initiate), asio::use_awaitable);
  if (!found) co_return std::unexpected(Error::Wrap(where, std::move(found.error())));
  co_return found;
}

}  // namespace larchmoor
