#pragma once

#include <string>

namespace larchmoor::test {

// A throwaway certificate authority and a server certificate it signed, made in `dir` (with
// the openssl command line on Linux, with the library under wine): ca.pem and its key ca.key,
// cert.pem (RSA 2048, subjectAltName `san`, for example "IP:127.0.0.1,DNS:localhost") and its
// key key.pem. With `authority`, no new authority is made: the server certificate is signed by
// that one (whose ca.key lies beside its ca.pem), and `ca` names its ca.pem. Throws when it
// fails.
struct TlsFiles {
  std::string ca;
  std::string cert;
  std::string key;
};
TlsFiles MakeTlsFiles(const std::string& dir, const std::string& san,
                      const TlsFiles* authority = nullptr);

// An intermediate authority signed by `authority`, made in `dir`: its certificate in ca.pem (the
// result's `ca`; `cert` and `key` are empty) and its key in ca.key, so that MakeTlsFiles can
// sign with it. A server that sends it behind its own certificate lets a client that trusts only
// `authority` build the chain.
TlsFiles MakeIntermediate(const std::string& dir, const TlsFiles& authority);

// Makes the authority in the PEM file `ca` one of the system's root certificates as
// conn::UseSystemTrust finds them, until ForgetTestRoots: through SSL_CERT_FILE on Linux, in
// the current user's ROOT store on Windows (under wine; Windows itself would ask the user).
// Verification that has already read the roots must be told (conn::ReloadSystemTrust).
void TrustAsSystemRoot(const std::string& ca);
#ifdef _WIN32
// Puts the (intermediate) authority in the PEM file `ca` into the current user's CA store, where
// Windows' chain engine looks for the certificates that a server did not send, until
// ForgetTestRoots. Linux has no such store: OpenSSL's default paths hold trust anchors only.
void AddSystemIntermediate(const std::string& ca);
#endif
// Takes out again what TrustAsSystemRoot (and AddSystemIntermediate) put in.
void ForgetTestRoots();

// TrustAsSystemRoot(ca) when `trusted`, else ForgetTestRoots, and then makes verification read
// the roots again (conn::ReloadSystemTrust), so that the next handshake sees the change.
void SetTestRootTrusted(const std::string& ca, bool trusted);

}  // namespace larchmoor::test
