#pragma once

#include <cstddef>
#include <memory>

#include "conn/stream_conn.hpp"

namespace larchmoor::inbound {

// The bytes that were read from a connection to look at its first byte: the 4096-byte buffer
// of that read and the part of it that holds data.
struct PeekBuffer {
  static constexpr std::size_t kSize = 4096;
  std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(kSize);
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A connection of the LAN port after its first byte was peeked: reads give first the bytes
// that the peek read (the first byte among them), in order, then whatever Conn yields. The
// buffer is released as soon as it is drained, so a long-lived connection does not keep it.
// Everything else goes to Conn unchanged, except ShutdownSend, which does nothing: the relay
// never half-closes this connection (its far end learns of the end when it is closed). Owns
// Conn. Not plain TCP.
class peekConn : public conn::StreamConn {
 public:
  peekConn(conn::ConnPtr conn, PeekBuffer r) : Conn(std::move(conn)), r_(std::move(r)) {}

  executor_type get_executor() override { return Conn->get_executor(); }
  void ShutdownSend() override {}
  void Close() override { Conn->Close(); }
  void SetDeadline(Clock::time_point when) override { Conn->SetDeadline(when); }
  void Rebind(executor_type owner) override { Conn->Rebind(std::move(owner)); }
  tcp::endpoint LocalAddr() const override { return Conn->LocalAddr(); }
  tcp::endpoint RemoteAddr() const override { return Conn->RemoteAddr(); }

  // The bytes still held from the peek.
  std::size_t Buffered() const { return r_.end - r_.begin; }

  const conn::ConnPtr Conn;

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    Conn->async_write_some(buffer, std::move(handler));
  }

 private:
  PeekBuffer r_;
};

// The peekConn over conn whose peeked bytes are those that r holds.
std::unique_ptr<peekConn> newPeekConn(conn::ConnPtr conn, PeekBuffer r);

}  // namespace larchmoor::inbound
