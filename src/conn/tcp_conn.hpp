#pragma once

#include "conn/deadline.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::conn {

// Moves an open socket onto the io_context of `owner` when it is on another one, so that its
// operations complete on that context's thread without passing through another. Only while
// nothing is pending on it. Where the platform cannot move it (Windows before 8.1), or the
// socket is closed, it stays where it is: still usable, its completions hop through its old
// context.
void MoveToContext(tcp::socket& socket, const asio::any_io_executor& owner);

// A TCP connection. Its owner is, at first, the socket's executor; Rebind moves the socket and
// the deadline's timer onto the new owner's io_context.
class TcpConn : public StreamConn {
 public:
  explicit TcpConn(tcp::socket socket);
  ~TcpConn() override = default;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  executor_type get_executor() override { return owner_; }
  void ShutdownSend() override;
  void Close() override;
  void SetDeadline(Clock::time_point when) override { deadline_.Set(when); }
  void Rebind(executor_type owner) override;
  tcp::endpoint LocalAddr() const override;
  tcp::endpoint RemoteAddr() const override;
  tcp::socket* PlainTcp() noexcept override { return &socket_; }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;
  void watchIdle(WatchHandler handler) override;

 private:
  executor_type owner_;
  tcp::socket socket_;
  Deadline deadline_;  // after socket_: its cancel refers to the socket
  char peeked_ = 0;    // where a watch peeks at the first waiting byte, which stays unread
};

}  // namespace larchmoor::conn
