#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"

// How a TLS client of the core checks its server: the certificate chain against the system's
// trust (UseSystemTrust, per settings record) and the certificate's names against the host that
// was dialled (SetServerIdentity, per connection). The upstream dialer and the rule-list download
// both go through here. The platform part is roots_posix.cpp and roots_windows.cpp.
namespace larchmoor::conn {

// Makes `settings` verify each server's certificate against the system's trust, and fail any
// connection that has no identity set (SetServerIdentity) rather than verify it without one.
//
// Linux: OpenSSL verifies the chain against the system's root certificates (OpenSSL's default
// verify paths: the distribution's bundle, or what SSL_CERT_FILE and SSL_CERT_DIR name), and
// checks the identity itself. The roots are read once and shared, read-only, by every settings
// record, since parsing the bundle costs tens of milliseconds; again when SSL_CERT_FILE or
// SSL_CERT_DIR change, or after ReloadSystemTrust.
//
// Windows: OpenSSL makes the handshake, but the certificates the server sent go to the system's
// chain engine (CertGetCertificateChain, with them as an additional store) and its SSL policy
// (CertVerifyCertificateChainPolicy, CERT_CHAIN_POLICY_SSL, AUTHTYPE_SERVER, the server's name
// or address): roots that Windows fetches only when a chain needs them are fetched, and what the
// user or the administrator distrusts stays distrusted. The identity is also checked by OpenSSL's
// rules, as on Linux. That call may wait for Windows to fetch a root or an intermediate
// certificate from the network, on the thread that runs the handshake.
void UseSystemTrust(asio::ssl::context& settings);

// Makes the next verification read the system's trust again instead of using what was read
// before, for a store that changed while the process runs: on Linux the roots are read again;
// on Windows the next verification runs on a new chain engine, which reads the stores afresh.
void ReloadSystemTrust();

// A number that changes whenever a settings record that UseSystemTrust was given before might
// verify against other roots than a new one would: a caller that keeps its settings records
// makes them anew when it changed. On Linux the roots are read again here when SSL_CERT_FILE or
// SSL_CERT_DIR changed or after ReloadSystemTrust, and the number then changes; on Windows it
// never does, since every verification asks the system's current chain engine.
std::uint64_t SystemTrustVersion();

// Sets the identity that the server's certificate must show on a connection before its
// handshake, and the server name it sends. A name is sent as the server name indication and,
// when `verify`, must match a DNS name of the certificate (no partial wildcards). An IP literal
// (as Asio reads one, which is how the dial reads it) is sent no server name and, when
// `verify`, must match an IP address of the certificate. An IPv6 zone ("fe80::1%eth0") is left
// out of that check: it only chooses the interface that the dial leaves by, and a certificate
// holds addresses without one.
//
// Fails, and the connection must not go on, when OpenSSL refuses any part of it, or for a host
// that cannot be checked at all (empty, or with a NUL byte, of which OpenSSL's C strings would
// see only the first part): a connection without its identity would be verified against any
// name. The error names the host.
Result<> SetServerIdentity(SSL* ssl, std::string_view host, bool verify);

// The error of a failed client handshake on ssl: the TLS library's error unchanged, or, when
// the certificate failed verification, "certificate verify failed: " and the reason (OpenSSL's
// text for the verification result, and the system's code where the system verified).
Error HandshakeError(SSL* ssl, error_code ec);

// The system's own code for a verification of ssl that the system failed (Windows: the chain
// engine's or the SSL policy's HRESULT, for instance 0x800B0109 CERT_E_UNTRUSTEDROOT); 0 when
// the system did not fail it, and always on Linux.
unsigned long SystemVerifyError(const SSL* ssl);

}  // namespace larchmoor::conn
