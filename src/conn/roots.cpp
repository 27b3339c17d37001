/*
 * Binds a TLS connection to the host it was dialled for and words the error when its handshake
 * fails. SetServerIdentity comes before the handshake, as it stores on the SSL object what is sent
 * and later compared. HandshakeError comes after, reading the verification result from that same
 * object.
 */
#include "conn/roots.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>
#include <cstdio>
#include <string>

#include "base/text.hpp"

namespace larchmoor::conn {
namespace {

Error identityError(std::string_view host, std::string_view why) {
  return Error("cannot check the server certificate against \"" + LogText(host) +
               "\": " + std::string(why));
}

}  // namespace

Result<> SetServerIdentity(SSL* ssl, std::string_view host, bool verify) {
  if (host.empty()) return std::unexpected(identityError(host, "empty host"));
  if (host.find('\0') != std::string_view::npos)
    return std::unexpected(identityError(host, "the host holds a NUL byte"));
  const std::string text(host);
  // Borrowed from ssl, which keeps ownership: it must not be freed here, and the settings affect
  // this connection alone.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  error_code not_ip;
  const asio::ip::address ip = asio::ip::make_address(text, not_ip);
  // A parse failure is no error; it selects the host name path below.
  if (!not_ip) {
    // No server name for an address (RFC 6066). The bytes leave the zone behind.
    if (!verify) return {};
    // Generic because the two families give arrays of different sizes; the length, 4 or 16, tells
    // OpenSSL which family it is.
    auto setIp = [param](const auto& bytes) {
      return X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
    };
    if (!(ip.is_v4() ? setIp(ip.to_v4().to_bytes()) : setIp(ip.to_v6().to_bytes())))
      return std::unexpected(identityError(host, "OpenSSL refused the address"));
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, text.c_str()) != 1)
    return std::unexpected(identityError(host, "OpenSSL refused it as the server name"));
  if (!verify) return {};
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, text.data(), text.size()) != 1)
    return std::unexpected(identityError(host, "OpenSSL refused the name"));
  return {};
}

Error HandshakeError(SSL* ssl, error_code ec) {
  // The result is kept even where a failed verification does not end the handshake (no
  // verification asked for): only the library's own "certificate verify failed" refers to it.
  const long result = SSL_get_verify_result(ssl);
  // The category is tested first, since only an OpenSSL value can be unpacked by ERR_GET_REASON. A
  // result of X509_V_OK would give no reason to report, so the original error is returned.
  if (ec.category() != asio::error::get_ssl_category() ||
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) != SSL_R_CERTIFICATE_VERIFY_FAILED ||
      result == X509_V_OK)
    return Error::FromCode(ec);
  std::string text = "certificate verify failed: ";
  text += X509_verify_cert_error_string(result);
  if (const unsigned long system = SystemVerifyError(ssl); system != 0) {
    // Room for the widest case: 16 hex digits of a 64-bit long take 35 bytes with the NUL.
    char code[48];
    std::snprintf(code, sizeof code, " (system error 0x%08lX)", system);
    text += code;
  }
  return Error(std::move(text));
}

}  // namespace larchmoor::conn
