#include "conn/tcp_conn.hpp"

namespace larchmoor::conn {

TcpConn::TcpConn(tcp::socket socket)
    : owner_(socket.get_executor()), socket_(std::move(socket)), deadline_(owner_, [this] {
        error_code ignored;
        socket_.cancel(ignored);
      }) {}

void TcpConn::ShutdownSend() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void TcpConn::Close() {
  error_code ignored;
  socket_.close(ignored);
}

void MoveToContext(tcp::socket& socket, const asio::any_io_executor& owner) {
  if (!socket.is_open() || SameContext(socket.get_executor(), owner)) return;
  error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return;
  const bool non_blocking = socket.non_blocking();
  // The descriptor leaves the old context's reactor (or completion port) and joins the new one;
  // options set on it (no delay, keep-alive) go with it.
  const tcp::socket::native_handle_type native = socket.release(ec);
  if (ec) return;
  tcp::socket moved(owner);
  moved.assign(local.protocol(), native, ec);
  if (ec) {
    // The new reactor refused it (out of memory): back to the old one, or closed if that
    // refuses too, so that the descriptor never leaks.
    socket.assign(local.protocol(), native, ec);
    if (ec) {
      asio::detail::socket_ops::state_type state = 0;
      asio::detail::socket_ops::close(native, state, true, ec);
    }
    return;
  }
  moved.non_blocking(non_blocking, ec);
  socket = std::move(moved);
}

void TcpConn::Rebind(executor_type owner) {
  // On the same context the socket keeps the executor it was made with: it serves only as a
  // fallback for handlers without one of their own, and every handler is bound to the owner.
  MoveToContext(socket_, owner);
  owner_ = owner;
  deadline_.Rebind(std::move(owner));
}

tcp::endpoint TcpConn::LocalAddr() const {
  error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? tcp::endpoint() : ep;
}

tcp::endpoint TcpConn::RemoteAddr() const {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? tcp::endpoint() : ep;
}

void TcpConn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (deadline_.Passed()) return completeLater(std::move(handler), asio::error::timed_out, 0);
  auto ex = asio::get_associated_executor(handler, owner_);
  socket_.async_read_some(buffer,
                          deadline_.ReportTimeout())(asio::bind_executor(ex, std::move(handler)));
}

void TcpConn::writeSome(asio::const_buffer buffer, IoHandler handler) {
  if (deadline_.Passed()) return completeLater(std::move(handler), asio::error::timed_out, 0);
  auto ex = asio::get_associated_executor(handler, owner_);
  socket_.async_write_some(buffer,
                           deadline_.ReportTimeout())(asio::bind_executor(ex, std::move(handler)));
}

void TcpConn::watchIdle(WatchHandler handler) {
  if (deadline_.Passed()) {
    return asio::post(owner_, asio::append(std::move(handler), error_code(asio::error::timed_out)));
  }
  // One peek does it all: it waits until the socket is readable and then tells the end of the
  // stream (eof), a reset, or a byte that is waiting, without taking that byte.
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler, owner_);
  socket_.async_receive(asio::buffer(&peeked_, 1), tcp::socket::message_peek,
                        asio::bind_cancellation_slot(
                            slot, asio::bind_executor(ex, [handler = std::move(handler)](
                                                              error_code ec, std::size_t) mutable {
                              std::move(handler)(ec);
                            })));
}

}  // namespace larchmoor::conn
