#include "outbound/tls_settings.hpp"

#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>

#include "conn/roots.hpp"
#include "conn/tls_conn.hpp"

namespace larchmoor::outbound {
namespace {

namespace ssl = boost::asio::ssl;

// The library's default suites plus those with RSA key exchange and with 3DES, which some
// servers still need; whatever of these the library was built without is simply missing.
constexpr const char* kCipherList = "DEFAULT:kRSA:3DES";
// The classic default groups, named so that a newer library does not add a hybrid
// post-quantum key share.
constexpr const char* kGroups =
    "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";

// A new settings record. Nothing set here keeps state of a connection: no session cache, no
// tickets, so that no session outlives its connection.
std::unique_ptr<ssl::context> newTlsSettings(bool insecure) {
  conn::InitTls();
  auto settings = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = settings->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_cipher_list(ctx, kCipherList);
  SSL_CTX_set1_groups_list(ctx, kGroups);
  if (insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    conn::UseSystemTrust(*settings);
  }
  return settings;
}

// The settings record of every connection with one verification setting.
struct SharedSettings {
  std::mutex mu;
  std::shared_ptr<ssl::context> settings;  // guarded by mu; null until the first use
  std::uint64_t trust = 0;  // guarded by mu: conn::SystemTrustVersion() when it was made
};

// Shared rather than made per connection: a record of its own for each connection cost it 200
// to 300 us of CPU (OpenSSL fetches its algorithms and builds its cipher and group lists for
// each record), a fifth to a third of the client's part of a TLS dial (bench/dial). What a
// connection sends is the same as with a record of its own: the record is complete before it is
// shared and never changed after, and no session is kept on it.
std::shared_ptr<ssl::context> tlsSettings(bool insecure) {
  // Never destroyed: connections that hold their record may end after exit.
  static SharedSettings* const shared = new SharedSettings[2];
  SharedSettings& slot = shared[insecure ? 1 : 0];
  // Taken before the record is made: roots read again meanwhile leave the new record marked
  // older than it is, which only makes it again on the next use.
  const std::uint64_t trust = insecure ? 0 : conn::SystemTrustVersion();
  std::lock_guard lock(slot.mu);
  if (!slot.settings || slot.trust != trust) {
    slot.settings = newTlsSettings(insecure);
    slot.trust = trust;
  }
  return slot.settings;
}

}  // namespace

std::shared_ptr<ssl::context> VerifyingTlsSettings() { return tlsSettings(false); }

std::shared_ptr<ssl::context> InsecureTlsSettings() { return tlsSettings(true); }

}  // namespace larchmoor::outbound
