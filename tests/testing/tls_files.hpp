#pragma once

#include <string>

namespace larchmoor::test {

// A throwaway certificate authority and a server certificate it signed, made with the openssl
// command line in `dir`: ca.pem, cert.pem (RSA 2048, subjectAltName `san`, for example
// "IP:127.0.0.1,DNS:localhost") and its key key.pem. Throws with openssl's output when it
// fails.
struct TlsFiles {
  std::string ca;
  std::string cert;
  std::string key;
};
TlsFiles MakeTlsFiles(const std::string& dir, const std::string& san);

// Makes the authority in the PEM file `ca` one of the system's root certificates as
// conn::LoadSystemRoots reads them, until ForgetTestRoots: through SSL_CERT_FILE on Linux, in
// the current user's ROOT store on Windows (under wine; Windows itself would ask the user).
void TrustAsSystemRoot(const std::string& ca);
void ForgetTestRoots();

}  // namespace larchmoor::test
