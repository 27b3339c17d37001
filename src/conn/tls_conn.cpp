#include "conn/tls_conn.hpp"

#include <openssl/ssl.h>

#include <mutex>

namespace larchmoor::conn {

void InitTls() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first initialisation decides: once this has run, no later implicit one loads a
    // configuration file either.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  });
}

TlsConn::TlsConn(tcp::socket socket, std::unique_ptr<asio::ssl::context> settings)
    : owner_(socket.get_executor()),
      settings_(std::move(settings)),
      stream_(std::move(socket), *settings_),
      deadline_(owner_, [this] {
        error_code ignored;
        stream_.lowest_layer().cancel(ignored);
      }) {}

awaitable<error_code> TlsConn::Handshake() {
  if (deadline_.Passed()) co_return asio::error::timed_out;
  auto [ec] =
      co_await stream_.async_handshake(asio::ssl::stream_base::client, use_nothrow_awaitable);
  if (ec == asio::error::operation_aborted && deadline_.Passed()) ec = asio::error::timed_out;
  co_return ec;
}

void TlsConn::Close() {
  error_code ignored;
  stream_.lowest_layer().close(ignored);
}

void TlsConn::Rebind(executor_type owner) {
  owner_ = owner;
  deadline_.Rebind(std::move(owner));
}

tcp::endpoint TlsConn::LocalAddr() const {
  error_code ec;
  auto ep = stream_.lowest_layer().local_endpoint(ec);
  return ec ? tcp::endpoint() : ep;
}

tcp::endpoint TlsConn::RemoteAddr() const {
  error_code ec;
  auto ep = stream_.lowest_layer().remote_endpoint(ec);
  return ec ? tcp::endpoint() : ep;
}

void TlsConn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (deadline_.Passed()) return completeLater(std::move(handler), asio::error::timed_out, 0);
  auto ex = asio::get_associated_executor(handler, owner_);
  // Servers often close the TCP connection without close_notify; for a byte stream that
  // is simply its end.
  auto end_of_stream = asio::deferred([](error_code ec, std::size_t n) {
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    return asio::deferred.values(ec, n);
  });
  stream_.async_read_some(buffer, deadline_.ReportTimeout())(std::move(end_of_stream))(
      asio::bind_executor(ex, std::move(handler)));
}

void TlsConn::writeSome(asio::const_buffer buffer, IoHandler handler) {
  if (deadline_.Passed()) return completeLater(std::move(handler), asio::error::timed_out, 0);
  auto ex = asio::get_associated_executor(handler, owner_);
  stream_.async_write_some(buffer,
                           deadline_.ReportTimeout())(asio::bind_executor(ex, std::move(handler)));
}

}  // namespace larchmoor::conn
