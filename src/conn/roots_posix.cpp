#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "conn/roots.hpp"

namespace larchmoor::conn {
namespace {

// The sources OpenSSL reads the system's roots from, as the environment may redirect them.
std::string rootsSource() {
  std::string key;
  for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
    const char* value = std::getenv(name);
    key.append(value ? value : "").push_back('\0');
  }
  return key;
}

// The system's root certificates, read once and shared by every settings record, the way the
// trust store of the platform is. The store is read-only after loading and OpenSSL locks its
// lookups, so sharing it shares no session state.
std::mutex roots_mu;
X509_STORE* roots = nullptr;      // guarded by roots_mu, one reference held here
std::string roots_key;            // guarded by roots_mu
std::uint64_t roots_version = 0;  // guarded by roots_mu; counts the reads

// Reads the store again when it was dropped or its sources changed. roots_mu is held.
void refreshRoots(const std::string& key) {
  if (roots != nullptr && key == roots_key) return;
  // OpenSSL's default file and directory, which on these systems hold the distribution's CA
  // bundle (SSL_CERT_FILE and SSL_CERT_DIR name others). Errors are ignored: without roots
  // every verification fails, which is the safe way to fail.
  X509_STORE* loaded = X509_STORE_new();
  if (loaded != nullptr) X509_STORE_set_default_paths(loaded);
  if (roots != nullptr) X509_STORE_free(roots);
  roots = loaded;
  roots_key = key;
  ++roots_version;
}

// A new reference to the shared store, read first if need be.
X509_STORE* systemRoots() {
  const std::string key = rootsSource();
  std::lock_guard lock(roots_mu);
  refreshRoots(key);
  if (roots != nullptr) X509_STORE_up_ref(roots);
  return roots;
}

// OpenSSL's own verification, the identity included, once the connection is known to have an
// identity to check: without one OpenSSL would accept a certificate for any name.
int verifyWithIdentity(X509_STORE_CTX* ctx, void*) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  bool identity = X509_VERIFY_PARAM_get0_host(param, 0) != nullptr;
  if (!identity) {
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    identity = ip != nullptr;
    OPENSSL_free(ip);
  }
  if (!identity) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return X509_verify_cert(ctx) == 1 ? 1 : 0;
}

}  // namespace

void UseSystemTrust(asio::ssl::context& settings) {
  SSL_CTX* ctx = settings.native_handle();
  X509_STORE* store = systemRoots();
  if (store != nullptr) SSL_CTX_set_cert_store(ctx, store);  // takes over the reference
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithIdentity, nullptr);
}

void ReloadSystemTrust() {
  std::lock_guard lock(roots_mu);
  if (roots != nullptr) X509_STORE_free(roots);
  roots = nullptr;
}

std::uint64_t SystemTrustVersion() {
  const std::string key = rootsSource();
  std::lock_guard lock(roots_mu);
  refreshRoots(key);
  return roots_version;
}

unsigned long SystemVerifyError(const SSL*) { return 0; }

}  // namespace larchmoor::conn
