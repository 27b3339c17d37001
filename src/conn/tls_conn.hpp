#pragma once

#include <boost/asio/ssl.hpp>
#include <memory>

#include "conn/deadline.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::conn {

// Initialises OpenSSL once for the process without reading any configuration file, so that
// no openssl.cnf (system-wide, or planted where the library looks for one) changes the
// protocol settings. Call before the first TLS object is made; later calls do nothing.
void InitTls();

// Makes the system's root certificates trust anchors of `settings`: OpenSSL's default verify
// paths on Linux (the distribution's bundle), the ROOT store read through CryptoAPI on Windows,
// which OpenSSL does not see by itself. Errors are ignored: without roots every verification
// fails, which is the safe way to fail.
void LoadSystemRoots(asio::ssl::context& settings);

// A TLS client connection over TCP (asio::ssl::stream). Owns its TLS settings record, which
// must outlive the session. Ignores ShutdownSend (a TLS half-close is not understood by the
// peers this talks to); Close closes the TCP connection without a close_notify.
class TlsConn : public StreamConn {
 public:
  TlsConn(tcp::socket socket, std::unique_ptr<asio::ssl::context> settings);
  ~TlsConn() override = default;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // The OpenSSL session, for per-connection settings (server name, host check) before the
  // handshake.
  SSL* native_handle() { return stream_.native_handle(); }

  // The client handshake, bounded by the connection's deadline (then asio::error::timed_out).
  // Returns the TLS library's error unchanged otherwise.
  awaitable<error_code> Handshake();

  executor_type get_executor() override { return owner_; }
  void ShutdownSend() override {}
  void Close() override;
  void SetDeadline(Clock::time_point when) override { deadline_.Set(when); }
  void Rebind(executor_type owner) override;
  tcp::endpoint LocalAddr() const override;
  tcp::endpoint RemoteAddr() const override;

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  executor_type owner_;
  std::unique_ptr<asio::ssl::context> settings_;
  asio::ssl::stream<tcp::socket> stream_;
  Deadline deadline_;  // after stream_: its cancel refers to the socket
};

}  // namespace larchmoor::conn
