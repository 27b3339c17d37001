#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <cstddef>
#include <memory>

#include "base/asio.hpp"

namespace larchmoor::conn {

// A two-way byte stream: TCP, TLS over TCP, or a wrapper that owns one of those. Everything
// that moves bytes (handlers, route-and-dial, the relay) sees only this interface, and
// asio::async_read, asio::async_write and beast::http::async_read run on it directly.
//
// Strand: an object is used only on its owner's executor (get_executor()): every operation
// is started there and completes there, through the handler's associated executor or, when it
// has none, the owner's. At most one read and one write may be pending at a time; the two may
// be pending together (the relay reads in one task and writes in another).
//
// Completion: never inside the initiating call; always later, through the executor, even when
// a wrapper already holds the bytes.
//
// Cancellation: Close() and a passed deadline end pending operations. Per-operation
// cancellation (the handler's cancellation slot) is honoured where the underlying socket
// honours it.
class StreamConn {
 public:
  using executor_type = asio::any_io_executor;

  virtual ~StreamConn() = default;

  virtual executor_type get_executor() = 0;

  // AsyncReadStream: reads at least one byte into the first non-empty buffer, unless that
  // buffer is empty (then 0 bytes, no error). The end of the stream is asio::error::eof, also
  // for a TLS peer that closed without close_notify.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          readSome(buffer, IoHandler(std::move(handler)));
        },
        token, firstBuffer<asio::mutable_buffer>(buffers));
  }

  // AsyncWriteStream: writes some bytes of the first non-empty buffer; asio::async_write
  // loops until all are written.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buffer) {
          writeSome(buffer, IoHandler(std::move(handler)));
        },
        token, firstBuffer<asio::const_buffer>(buffers));
  }

  // Watches an idle connection (nothing else pending, nothing unread) without taking any of its
  // bytes: completes with no error once application data is waiting to be read (it stays
  // unread), with asio::error::eof when the peer ended its sending side (a TLS close_notify
  // too), with the system's or the TLS library's error when the connection failed, with
  // operation_aborted when cancelled (the handler's cancellation slot, terminal) or closed.
  // For TLS, records that carry no application data (a TLS 1.3 server's NewSessionTicket
  // messages right after the handshake) are taken in on the way, and the watch goes on; what
  // the TLS library answers to them goes out at once. Connections that cannot be watched
  // (wrappers) complete with asio::error::operation_not_supported. At most one watch at a
  // time, and no read or write while it is pending.
  template <class Token>
  auto async_watch_idle(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) { watchIdle(WatchHandler(std::move(handler))); }, token);
  }

  // Ends the sending direction: plain TCP half-closes (the peer reads the end of the stream
  // while it can still send); TLS and wrappers of TLS ignore it.
  virtual void ShutdownSend() = 0;

  // Releases the connection at once; pending operations complete with operation_aborted.
  // Safe to call more than once. Errors are dropped.
  virtual void Close() = 0;

  // From `when` on, pending and later reads and writes fail with asio::error::timed_out
  // (their bytes so far stay transferred). A time in the past applies at once;
  // Clock::time_point{} clears the deadline. Each call replaces the previous deadline.
  virtual void SetDeadline(Clock::time_point when) = 0;

  // Hands the connection to a new owner's executor (strand). When the owner's io_context is
  // another one, the socket and the timers move to it, so that no completion passes through
  // the old context's thread. Only while nothing is pending.
  virtual void Rebind(executor_type owner) = 0;

  // The addresses of the underlying TCP connection; a default endpoint when unknown.
  virtual tcp::endpoint LocalAddr() const = 0;
  virtual tcp::endpoint RemoteAddr() const = 0;

  // The socket itself when this is a bare TCP connection, for half-close and for a relay that
  // moves bytes between two sockets without user-space copies; nullptr for everything else,
  // wrappers included (they must see every byte).
  virtual tcp::socket* PlainTcp() noexcept { return nullptr; }

 protected:
  using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

  virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void writeSome(asio::const_buffer buffer, IoHandler handler) = 0;

  using WatchHandler = asio::any_completion_handler<void(error_code)>;
  virtual void watchIdle(WatchHandler handler) {
    asio::post(get_executor(),
               asio::append(std::move(handler), error_code(asio::error::operation_not_supported)));
  }

  // Completes handler later on its associated executor (else the owner's) with (ec, n).
  void completeLater(IoHandler handler, error_code ec, std::size_t n) {
    asio::post(get_executor(), asio::append(std::move(handler), ec, n));
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }
};

using ConnPtr = std::unique_ptr<StreamConn>;

}  // namespace larchmoor::conn
