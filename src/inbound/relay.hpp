#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "conn/stream_conn.hpp"

namespace larchmoor::inbound {

// How long the direction that still runs may go on once the other one has ended.
inline constexpr std::chrono::seconds kRelayTail{2};

// Relays both directions between a client and the connection dialled for it, until both
// have ended: the upload (client to upstream) starts with `early`, the bytes already read
// from the client (for instance behind a request head), and goes on with what the client
// sends; the download copies the upstream's bytes to the client. A direction ends at the end
// of its stream, at an error, or 2 seconds (kRelayTail) after the other direction ended: a
// deadline that far ahead is then set on the client and on the upstream connection. While both
// run there is no limit. When a direction ends, its destination is half-closed if it is plain
// TCP; other connections learn of the end only when they are closed. Closes neither
// connection. Errors are dropped.
//
// Runs on the executor (strand) that owns both connections. When both are plain TCP the bytes
// move inside the kernel (splice(2) on Linux) through a pipe taken from a small shared pool
// only while bytes are moving; otherwise they are copied through a buffer that is taken from
// a pool only while bytes are in flight. An idle relay therefore holds neither.
awaitable<void> pipeReaders(conn::StreamConn& client, std::string early,
                            conn::StreamConn& upstream);

// What the relays of this process hold at the moment: pipes and copy buffers handed out, and
// those kept idle in the pools. For tests and benchmarks.
struct RelayUse {
  std::size_t pipes_in_use = 0;
  std::size_t pipes_idle = 0;
  std::size_t buffers_in_use = 0;
  std::size_t buffers_idle = 0;
};
RelayUse relayUse();

}  // namespace larchmoor::inbound
