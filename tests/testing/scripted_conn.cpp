/*
 * Replays scripted bytes to readers and records what writers send. Both operations first go
 * through failNext, which counts them and picks an injected error, and then hand their result to
 * completeLater instead of calling the handler themselves.
 */
#include "testing/scripted_conn.hpp"

#include <algorithm>
#include <cstring>

namespace larchmoor::test {

// A split of 0 would give empty reads that never reach eof, so it counts as 1.
ScriptedConn::ScriptedConn(asio::any_io_executor executor, std::string bytes, std::size_t split)
    : owner_(std::move(executor)),
      bytes_(std::move(bytes)),
      split_(std::max<std::size_t>(split, 1)) {}

// The first matching branch wins, so a closed connection reports bad_descriptor even when FailFrom
// applies. Failures are counted too.
bool ScriptedConn::failNext(error_code& ec) {
  if (record_->closed) {
    ec = asio::error::bad_descriptor;
  } else if (passed_) {
    ec = asio::error::timed_out;
  } else if (ops_ >= fail_from_) {
    ec = fail_ec_;
  }
  ++ops_;
  return static_cast<bool>(ec);
}

void ScriptedConn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  ++record_->reads;
  error_code ec;
  if (failNext(ec)) return completeLater(std::move(handler), ec, 0);
  if (buffer.size() == 0) return completeLater(std::move(handler), {}, 0);
  if (offset_ == bytes_.size()) return completeLater(std::move(handler), asio::error::eof, 0);
  // With 10 bytes, a split of 4 and large buffers, reads yield 4, 4 and 2 bytes, then eof.
  std::size_t n = std::min({buffer.size(), split_, bytes_.size() - offset_});
  std::memcpy(buffer.data(), bytes_.data() + offset_, n);
  offset_ += n;
  completeLater(std::move(handler), {}, n);
}

void ScriptedConn::writeSome(asio::const_buffer buffer, IoHandler handler) {
  ++record_->writes;
  error_code ec;
  if (failNext(ec)) return completeLater(std::move(handler), ec, 0);
  std::size_t n = std::min(buffer.size(), split_);
  record_->written.append(static_cast<const char*>(buffer.data()), n);
  completeLater(std::move(handler), {}, n);
}

awaitable<std::string> ReadAll(conn::StreamConn& conn, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    out.append(buf, n);
    if (ec || n == 0) break;
  }
  co_return out;
}

}  // namespace larchmoor::test
