#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

namespace larchmoor::outbound {

// The TLS client settings records of the core's connections, one per verification setting,
// shared by every connection that has it, on any thread: TLS 1.2 at least, OpenSSL's default
// suites plus RSA key exchange and 3DES where the library has them, the classic groups only, no
// session cache, no tickets, no ALPN. Each is made at its first use, and a verifying one again
// once the system's roots have been read again (conn::SystemTrustVersion). Nothing may be set
// on a record: per-connection settings (the server name and the identity to verify,
// conn::SetServerIdentity) go on the connection. A connection holds a reference to its record,
// so a record that was replaced lives on with the connections made with it.

// Verifies each server against the system's trust (conn::UseSystemTrust); a connection without
// an identity set fails its handshake.
std::shared_ptr<boost::asio::ssl::context> VerifyingTlsSettings();

// Verifies nothing: for a server whose configuration allows that.
std::shared_ptr<boost::asio::ssl::context> InsecureTlsSettings();

}  // namespace larchmoor::outbound
