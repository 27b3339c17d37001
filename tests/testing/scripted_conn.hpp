#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>

#include "conn/stream_conn.hpp"

namespace larchmoor::test {

// A StreamConn without a network: reads yield the scripted bytes in pieces of at most
// `split` bytes and then the end of the stream (eof); writes take at most `split` bytes each
// and are recorded. Every operation completes later through the executor, as a socket's
// would. Can be made to fail from the Nth operation on (Beast's fail-count loop).
class ScriptedConn : public conn::StreamConn {
 public:
  // What happened to the connection; outlives it, so tests can look after its owner let go.
  struct Record {
    std::string written;
    std::size_t reads = 0;  // operations started, failed ones included
    std::size_t writes = 0;
    bool send_shut = false;
    bool closed = false;
  };

  ScriptedConn(asio::any_io_executor executor, std::string bytes,
               std::size_t split = std::numeric_limits<std::size_t>::max());

  // Operation n (reads and writes counted together from 0) and every later one fail with ec,
  // moving no bytes.
  void FailFrom(std::size_t n, error_code ec = asio::error::connection_reset) {
    fail_from_ = n;
    fail_ec_ = ec;
  }

  std::shared_ptr<const Record> record() const { return record_; }

  executor_type get_executor() override { return owner_; }
  void ShutdownSend() override { record_->send_shut = true; }
  void Close() override { record_->closed = true; }
  // Only a deadline that has already passed has an effect: operations then fail with
  // timed_out. Nothing here ever waits, so a later deadline could not end anything.
  void SetDeadline(Clock::time_point when) override {
    passed_ = when != Clock::time_point{} && when <= Clock::now();
  }
  void Rebind(executor_type owner) override { owner_ = std::move(owner); }
  tcp::endpoint LocalAddr() const override { return {}; }
  tcp::endpoint RemoteAddr() const override { return {}; }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  bool failNext(error_code& ec);

  executor_type owner_;
  std::string bytes_;
  std::size_t offset_ = 0;
  std::size_t split_;
  std::size_t ops_ = 0;
  std::size_t fail_from_ = std::numeric_limits<std::size_t>::max();
  error_code fail_ec_;
  bool passed_ = false;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// Everything conn yields until the end of the stream or an error, at most `limit` bytes.
awaitable<std::string> ReadAll(conn::StreamConn& conn, std::size_t limit = 1 << 20);

}  // namespace larchmoor::test
