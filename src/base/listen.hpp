#pragma once

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace larchmoor {

// Sets the options that every listening socket of the core takes between open and bind. On
// Unix that is SO_REUSEADDR, so that a restarted core binds at once although connections of
// its last run wait in TIME_WAIT. On Windows it is SO_EXCLUSIVEADDRUSE instead: SO_REUSEADDR
// there lets a second socket bind a port that is already listening, so a taken port would not
// fail the bind, and without exclusive use another program could take over one of ours.
void SetListenerOptions(tcp::acceptor& acceptor, error_code& ec);

// Opens acceptor on endpoint: open, SetListenerOptions, bind, listen. A failure names the
// address as its owner wrote it and the step that failed, "listen tcp 127.0.0.1:1081: bind: "
// and the system's message (its code stays retrievable); the acceptor is closed again then.
Result<> OpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                      std::string_view address);

// The pause of an accept loop after a failed accept. Such a failure is the system running out
// of descriptors or memory for now: retrying at once would spin, and giving up would leave the
// port dead after the shortage. 5 ms at first, doubling to at most 1 s while the failures go
// on, and 5 ms again once a connection has been accepted.
class AcceptBackoff {
 public:
  static constexpr Clock::duration kFirst = std::chrono::milliseconds(5);
  static constexpr Clock::duration kMax = std::chrono::seconds(1);

  // The pause to take now; the next one is twice as long.
  Clock::duration Next() noexcept {
    const Clock::duration pause = next_;
    next_ = std::min(next_ * 2, kMax);
    return pause;
  }
  void Reset() noexcept { next_ = kFirst; }

 private:
  Clock::duration next_ = kFirst;
};

}  // namespace larchmoor
