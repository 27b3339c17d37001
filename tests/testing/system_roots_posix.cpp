#include <stdlib.h>

#include "testing/tls_files.hpp"

namespace larchmoor::test {

// OpenSSL's default verify paths read the variable at each use.
void TrustAsSystemRoot(const std::string& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }

void ForgetTestRoots() { ::unsetenv("SSL_CERT_FILE"); }

}  // namespace larchmoor::test
