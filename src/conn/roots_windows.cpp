// windows.h comes before the other Windows headers, which need its types, and wincrypt.h
// before OpenSSL's, which take back the names it defines (X509_NAME and others).
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "conn/tls_conn.hpp"

namespace larchmoor::conn {

// OpenSSL does not see the Windows certificate stores, and its default paths point at a
// directory that nothing on Windows fills: copy the ROOT store (the current user's view, which
// includes the machine's roots) into the settings' verify store.
void LoadSystemRoots(asio::ssl::context& settings) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  X509_STORE* trust = SSL_CTX_get_cert_store(settings.native_handle());
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    X509_STORE_add_cert(trust, x509);  // a duplicate is refused harmlessly
    X509_free(x509);
  }
  ::CertCloseStore(store, 0);
}

}  // namespace larchmoor::conn
