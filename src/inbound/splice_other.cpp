/*
 * Reports splicing as unavailable: no pipe is handed out, so both counts stay zero, and each move
 * fails with operation_not_supported, not would_block, which would mean waiting for the socket.
 */
#include "inbound/splice.hpp"

namespace larchmoor::inbound::splicing {

bool Available() noexcept { return false; }
bool Take(Pipe&) noexcept { return false; }
void Give(Pipe) noexcept {}
void Discard(Pipe) noexcept {}
std::size_t InUse() noexcept { return 0; }
std::size_t Idle() noexcept { return 0; }

std::size_t In(int, const Pipe&, std::size_t, error_code& ec) noexcept {
  ec = asio::error::operation_not_supported;
  return 0;
}

std::size_t Out(const Pipe&, int, std::size_t, error_code& ec) noexcept {
  ec = asio::error::operation_not_supported;
  return 0;
}

}  // namespace larchmoor::inbound::splicing
