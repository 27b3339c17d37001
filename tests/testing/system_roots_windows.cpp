// windows.h comes before the other Windows headers, which need its types, and wincrypt.h
// before OpenSSL's, which take back the names it defines (X509_NAME and others).
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor::test {
namespace {

std::mutex g_lock;
std::vector<std::vector<unsigned char>> g_added;  // what ForgetTestRoots takes out again

std::vector<unsigned char> derOf(const std::string& pem_path) {
  Result<std::string> pem = ReadFile(pem_path);
  if (!pem) throw std::runtime_error(pem.error().text());
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("no certificate in " + pem_path);
  const int size = i2d_X509(cert, nullptr);
  std::vector<unsigned char> der(static_cast<std::size_t>(size > 0 ? size : 0));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  X509_free(cert);
  return der;
}

HCERTSTORE openUserRoot() {
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) {
    throw std::runtime_error("open the ROOT store: Windows error " +
                             std::to_string(GetLastError()));
  }
  return store;
}

}  // namespace

// No context of the added certificate is kept: the store writes its changes to the registry
// only when it is closed, which a live context of it would put off.
void TrustAsSystemRoot(const std::string& ca) {
  std::vector<unsigned char> der = derOf(ca);
  std::lock_guard lock(g_lock);
  HCERTSTORE store = openUserRoot();
  const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size()),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!ok) {
    throw std::runtime_error("add " + ca + " to the ROOT store: Windows error " +
                             std::to_string(error));
  }
  g_added.push_back(std::move(der));
}

// Windows keeps the current user's roots in the registry, one key per certificate named by its
// SHA-1 thumbprint; deleting that key is what removing the certificate from the store does
// (wine's store accepts CertDeleteCertificateFromStore but keeps the certificate).
void ForgetTestRoots() {
  std::lock_guard lock(g_lock);
  for (const std::vector<unsigned char>& der : g_added) {
    unsigned char sha1[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), sha1);
    std::wstring key = L"Software\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\";
    for (unsigned char b : sha1) {
      key += L"0123456789ABCDEF"[b >> 4];
      key += L"0123456789ABCDEF"[b & 15];
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
  }
  g_added.clear();
}

}  // namespace larchmoor::test
