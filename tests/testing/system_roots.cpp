/*
 * Switches system trust for tests; turning it off ignores `ca` and forgets every authority added.
 */
#include "conn/roots.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor::test {

void SetTestRootTrusted(const std::string& ca, bool trusted) {
  if (trusted) {
    TrustAsSystemRoot(ca);
  } else {
    ForgetTestRoots();
  }
  conn::ReloadSystemTrust();
}

}  // namespace larchmoor::test
