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

void TcpConn::Rebind(executor_type owner) {
  // The socket keeps the executor it was made with; it serves only as a fallback for
  // handlers without one of their own, and every handler is bound to the owner below.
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
