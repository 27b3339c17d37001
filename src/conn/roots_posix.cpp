#include "conn/tls_conn.hpp"

namespace larchmoor::conn {

// OpenSSL's default file and directory, which on these systems hold the distribution's CA
// bundle (SSL_CERT_FILE and SSL_CERT_DIR name others).
void LoadSystemRoots(asio::ssl::context& settings) {
  error_code ignored;
  settings.set_default_verify_paths(ignored);
}

}  // namespace larchmoor::conn
