#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/asio.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::inbound::test {

// Which ends of the relay are plain TCP: both (bytes move inside the kernel), or one of them
// wrapped (bytes are copied through buffers).
enum class Mode { kBothPlain, kClientWrapped, kUpstreamWrapped };
inline constexpr Mode kModes[] = {Mode::kBothPlain, Mode::kClientWrapped, Mode::kUpstreamWrapped};
const char* ModeName(Mode m);

// A relay between a client application and a server, both real sockets on loopback; the
// relay's own ends are `client` and `upstream`.
struct Relay {
  tcp::socket app;
  conn::ConnPtr client;
  conn::ConnPtr upstream;
  tcp::socket server;
  bool done = false;
  Clock::time_point ended{};
};

// Makes the sockets and starts the relay, `early` going first from the client.
awaitable<std::unique_ptr<Relay>> StartRelay(Mode mode, std::string early = "");

// Waits until the relay has ended, at most kPatience, and tells whether it did; a relay that
// does not end is leaked rather than freed under its task.
awaitable<bool> WaitEnded(std::unique_ptr<Relay>& r);

// Ends both outer sockets and waits for the relay; a relay that does not end is leaked
// rather than freed under its task.
awaitable<void> FinishRelay(std::unique_ptr<Relay> r);

// `size` bytes of a repeating pattern that starts from `seed`.
std::string Pattern(std::size_t size, char seed);

// Send without its result, for a task of its own.
awaitable<void> SendAll(tcp::socket& s, const std::string& data);

}  // namespace larchmoor::inbound::test
