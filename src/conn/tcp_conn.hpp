#pragma once

#include "conn/deadline.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::conn {

// A TCP connection. Its owner is, at first, the socket's executor.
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
