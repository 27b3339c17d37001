#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "conn/deadline.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::conn {

// Initialises OpenSSL once for the process without reading any configuration file, so that
// no openssl.cnf (system-wide, or planted where the library looks for one) changes the
// protocol settings. Call before the first TLS object is made; later calls do nothing.
void InitTls();

// A TLS client connection over TCP. Holds a reference to its TLS settings record, which other
// connections may share, on any thread: nothing is changed on the record through a connection
// (per-connection settings go on native_handle()). Ignores ShutdownSend (a TLS half-close is not
// understood by the peers this talks to); Close closes the TCP connection without a
// close_notify.
//
// OpenSSL works on buffers of this connection rather than on the socket: a busy tunnel then
// takes in and sends several records per system call, and an idle one holds no buffer at all
// (they are taken from a shared pool while they hold bytes). Renegotiation is refused, so
// that a write never has to wait for the peer's answer.
class TlsConn : public StreamConn {
 public:
  TlsConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> settings);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // The OpenSSL session, for per-connection settings (server name, host check) before the
  // handshake.
  SSL* native_handle() { return ssl_; }

  // The client handshake, bounded by the connection's deadline (then asio::error::timed_out).
  // Returns the TLS library's error unchanged otherwise; a peer that closes during it is
  // asio::ssl::error::stream_truncated.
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
  void watchIdle(WatchHandler handler) override;

 private:
  // A pooled buffer of encrypted bytes: [begin, end) of data.
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
  };
  using IoResult = std::pair<error_code, std::size_t>;
  friend struct TlsBio;

  // Reads what can be read without waiting into buffer, adding to got. True when the read
  // has its result (bytes, or an error in ec); false when it must wait for the socket.
  bool readNow(asio::mutable_buffer buffer, std::size_t& got, error_code& ec);
  // Encrypts the first bytes of buffer into out_; false with ec when OpenSSL fails.
  bool encrypt(asio::const_buffer buffer, std::size_t& written, error_code& ec);
  // Receives what the socket holds now into in_: true when bytes came; else ec (would_block
  // when there is nothing yet).
  bool receive(error_code& ec);
  // Sends as much of out_ as the socket takes now; ec is would_block when some is left.
  void sendNow(error_code& ec);

  // The rest of a read that has to wait for the socket.
  awaitable<IoResult> read(asio::mutable_buffer buffer, std::size_t got, error_code ec, bool done);
  // A write that has to wait for the socket: buffer is encrypted first when `written` is
  // none, else `written` of its bytes already are.
  awaitable<IoResult> write(asio::const_buffer buffer, std::optional<std::size_t> written);
  // Runs op on the owner's executor and completes handler with its result.
  void launch(awaitable<IoResult> op, IoHandler handler);

  // The watch of an idle connection (StreamConn::async_watch_idle).
  awaitable<error_code> watch();

  // Waits until the socket is readable, holding no input buffer while it waits.
  awaitable<error_code> waitReadable();
  // Sends out_ until it is empty; a second caller waits for the first one's sending.
  awaitable<error_code> flush();
  // The error of a failed OpenSSL call, given what SSL_get_error said of it.
  static error_code sslError(int kind);

  executor_type owner_;
  std::shared_ptr<asio::ssl::context> settings_;
  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  Chunk in_;                 // received, not yet taken by OpenSSL
  Chunk out_;                // written by OpenSSL, not yet sent
  bool eof_ = false;         // the peer closed its sending side
  bool sending_ = false;     // a flush is running
  error_code send_error_;    // how the last flush ended
  asio::steady_timer sent_;  // cancelled when a flush ends, for the callers waiting on it
  Deadline deadline_;        // last: its cancel refers to the socket and the timer
};

}  // namespace larchmoor::conn
