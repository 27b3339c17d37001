#pragma once

#include <cstddef>

#include "base/asio.hpp"

// Moving bytes from one socket to another inside the kernel, through a pipe (Linux
// splice(2)). Elsewhere nothing is available and the relay copies through a buffer.
namespace larchmoor::inbound::splicing {

// Both ends of one pipe.
struct Pipe {
  int r = -1;
  int w = -1;
};

// Whether this platform moves bytes between sockets without copying them through the process.
bool Available() noexcept;

// A pipe from the pool, or a new one; false when none can be had (no descriptors left).
bool Take(Pipe& pipe) noexcept;
// Back to the pool; only an empty pipe may be given back. The pool keeps a few and closes
// the rest.
void Give(Pipe pipe) noexcept;
// Closes a pipe that may still hold bytes.
void Discard(Pipe pipe) noexcept;

// Pipes handed out and not yet given back or discarded, and pipes waiting in the pool.
std::size_t InUse() noexcept;
std::size_t Idle() noexcept;

// Moves up to max bytes from the socket into the pipe without waiting. 0 bytes and no error:
// the end of the stream. would_block: nothing to read now.
std::size_t In(int socket, const Pipe& pipe, std::size_t max, error_code& ec) noexcept;
// Moves up to n bytes from the pipe into the socket without waiting. would_block: the
// socket's send buffer is full.
std::size_t Out(const Pipe& pipe, int socket, std::size_t n, error_code& ec) noexcept;

}  // namespace larchmoor::inbound::splicing
