#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "outbound/platform.hpp"

namespace larchmoor::outbound {

void setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(period.count() * 1000);
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
             &returned, nullptr, nullptr);
}

void loadSystemRoots(asio::ssl::context& settings) {
  // OpenSSL does not see the Windows certificate stores: copy the ROOT store into the
  // settings' verify store.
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

}  // namespace larchmoor::outbound
