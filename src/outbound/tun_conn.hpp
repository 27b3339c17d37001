#pragma once

#include <boost/asio/deferred.hpp>
#include <cstddef>
#include <string>

#include "conn/stream_conn.hpp"
#include "stats/recorder.hpp"

namespace larchmoor::outbound {

// A tunnel through the upstream server after a successful CONNECT: reads give first the
// payload bytes that arrived together with the response (`early`), then whatever the upstream
// connection yields. Every read adds its byte count as bytes down, every write as bytes up,
// to `stats` (when there is one and the count is not zero); nothing else is counted.
// Everything else passes to the upstream connection, which the tunnel owns and closes.
// Never plain TCP: a relay must not bypass the counting.
class tunConn : public conn::StreamConn {
 public:
  tunConn(conn::ConnPtr upstream, std::string early, stats::Recorder* stats);

  executor_type get_executor() override { return upstream_->get_executor(); }
  void ShutdownSend() override { upstream_->ShutdownSend(); }
  void Close() override { upstream_->Close(); }
  void SetDeadline(Clock::time_point when) override { upstream_->SetDeadline(when); }
  void Rebind(executor_type owner) override { upstream_->Rebind(std::move(owner)); }
  tcp::endpoint LocalAddr() const override { return upstream_->LocalAddr(); }
  tcp::endpoint RemoteAddr() const override { return upstream_->RemoteAddr(); }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  conn::ConnPtr upstream_;
  std::string early_;
  std::size_t early_taken_ = 0;
  stats::Recorder* const stats_;
};

}  // namespace larchmoor::outbound
