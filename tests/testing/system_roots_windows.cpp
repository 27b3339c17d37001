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
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor::test {
namespace {

std::mutex g_lock;
// What ForgetTestRoots takes out again: the store's name and the certificate.
std::vector<std::pair<std::wstring, std::vector<unsigned char>>> g_added;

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

// No context of the added certificate is kept: the store writes its changes to the registry
// only when it is closed, which a live context of it would put off.
void addToUserStore(const std::string& pem, const std::wstring& store_name) {
  std::vector<unsigned char> der = derOf(pem);
  std::lock_guard lock(g_lock);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                   store_name.c_str());
  if (store == nullptr) {
    throw std::runtime_error("open a system store: Windows error " +
                             std::to_string(GetLastError()));
  }
  const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size()),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!ok) {
    throw std::runtime_error("add " + pem + " to a system store: Windows error " +
                             std::to_string(error));
  }
  g_added.emplace_back(store_name, std::move(der));
}

}  // namespace

void TrustAsSystemRoot(const std::string& ca) { addToUserStore(ca, L"ROOT"); }

void AddSystemIntermediate(const std::string& ca) { addToUserStore(ca, L"CA"); }

// Windows keeps the current user's certificates in the registry, one key per certificate
// named by its SHA-1 thumbprint under the store's key; deleting that key is what removing the
// certificate from the store does (wine's store accepts CertDeleteCertificateFromStore but
// keeps the certificate).
void ForgetTestRoots() {
  std::lock_guard lock(g_lock);
  for (const auto& [store_name, der] : g_added) {
    unsigned char sha1[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), sha1);
    std::wstring key =
        L"Software\\Microsoft\\SystemCertificates\\" + store_name + L"\\Certificates\\";
    for (unsigned char b : sha1) {
      key += L"0123456789ABCDEF"[b >> 4];
      key += L"0123456789ABCDEF"[b & 15];
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
  }
  g_added.clear();
}

}  // namespace larchmoor::test
