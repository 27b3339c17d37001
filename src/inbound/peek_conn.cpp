/*
 * Serves reads from the held bytes until none remain, then passes reads to Conn.
 */
#include "inbound/peek_conn.hpp"

#include <algorithm>
#include <cstring>

namespace larchmoor::inbound {

void peekConn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (r_.begin == r_.end) return Conn->async_read_some(buffer, std::move(handler));
  // With 10 bytes held, 4-byte reads get 4, 4, then 2, not topped up from Conn.
  const std::size_t n = std::min(buffer.size(), r_.end - r_.begin);
  std::memcpy(buffer.data(), r_.data.get() + r_.begin, n);
  r_.begin += n;
  if (r_.begin == r_.end) {
    r_.data.reset();
    r_.begin = r_.end = 0;
  }
  // Reports no error: a failure of Conn can surface only in a later read.
  completeLater(std::move(handler), {}, n);
}

std::unique_ptr<peekConn> newPeekConn(conn::ConnPtr conn, PeekBuffer r) {
  return std::make_unique<peekConn>(std::move(conn), std::move(r));
}

}  // namespace larchmoor::inbound
