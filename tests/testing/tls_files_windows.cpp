/*
 * Builds keys and certificates in memory with OpenSSL and writes them out as PEM files. A
 * certificate starts in newCert, then gets its issuer name and extensions, and is signed last,
 * because the signature covers all of that. MakeTlsFiles makes an authority or reads one back from
 * its files, and signs a server certificate with it; MakeIntermediate signs a further authority,
 * whose files can be read back in the same way. Failures end in a runtime_error.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "base/file.hpp"
#include "testing/tls_files.hpp"

// The same files as the openssl command line makes them on Linux, made with the library: under
// wine no Linux program can be started from a test.
namespace larchmoor::test {
namespace {

// Lets unique_ptr free the key also when a later check() throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS files: ") + what);
}

// `value` is written as in an OpenSSL configuration file. Some values are computed from the
// context: the subject key identifier from the key of `cert`, the authority key identifier from
// `issuer`. So `cert` must already have its public key, and `issuer` its own identifier.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  // X509_add_ext put a copy into the certificate, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer name; the caller adds both.
Cert newCert(EVP_PKEY* key, const char* cn, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so that a slightly different clock does not reject it, until two days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This points into the certificate, so the entry added below changes the certificate itself.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return cert;
}

// `write` puts one PEM object into a memory BIO and returns 1 on success, as the PEM_write_bio
// functions do.
template <class Write>
void writePem(const std::string& path, Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the file is written before the BIO is freed. Mode
  // 0600 is used for keys and certificates alike.
  Result<> written = WriteFile(path, std::string_view(data, static_cast<std::size_t>(size)), 0600);
  BIO_free(bio);
  if (!written) throw std::runtime_error(written.error().text());
}

// `read` returns a raw pointer, or null when the file holds no such PEM object; `Owned` takes it
// over.
template <class Owned, class Read>
Owned readPem(const std::string& path, Read read) {
  Result<std::string> pem = ReadFile(path);
  if (!pem) throw std::runtime_error(pem.error().text());
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  check(bio != nullptr, "BIO");
  Owned owned(read(bio));
  BIO_free(bio);
  check(owned != nullptr, "PEM");
  return owned;
}

// Serial numbers of the server certificates made in this process, distinct per authority.
long nextSerial() {
  // Starts at 2 because a self-signed authority made below has serial number 1.
  static std::atomic<long> serial{2};
  return serial++;
}

}  // namespace

TlsFiles MakeTlsFiles(const std::string& dir, const std::string& san, const TlsFiles* authority) {
  Key ca_key;
  Cert ca;
  if (authority == nullptr) {
    // RSA, not ECDSA: under wine the chain check of a certificate signed with ECDSA failed now
    // and then ("certificate signature failure"), in a different test each run.
    ca_key.reset(EVP_RSA_gen(2048));
    check(ca_key != nullptr, "key generation");
    // A name of its own for each authority: wine's chain engine picks an issuer by its name,
    // and would take another test's authority, left in the store or added beside this one.
    unsigned char tag[8];
    check(RAND_bytes(tag, sizeof tag) == 1, "random name");
    std::string cn = "throwaway test authority ";
    // Two hex digits per byte, high half first: 0x3f adds "3f", so the name ends in 16 digits.
    for (unsigned char b : tag) {
      cn += "0123456789abcdef"[b >> 4];
      cn += "0123456789abcdef"[b & 15];
    }
    ca = newCert(ca_key.get(), cn.c_str(), 1);
    // Issuer and subject are the same name, which makes this a self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The certificates signed by this authority refer to this identifier, so it has to be there
    // before they are made.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the length of the signature, not 1, hence the comparison with 0.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");
  } else {
    const std::string& pem = authority->ca;
    // Both separators count: "C:\\t\\ca.pem" gives "C:\\t\\ca.key". Without a separator, npos + 1
    // wraps to 0 and the result is plain "ca.key".
    const std::string key_path = pem.substr(0, pem.find_last_of("/\\") + 1) + "ca.key";
    ca = readPem<Cert>(pem, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); });
    ca_key = readPem<Key>(
        key_path, [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); });
  }
  Key leaf_key(EVP_RSA_gen(2048));
  check(leaf_key != nullptr, "key generation");

  Cert leaf = newCert(leaf_key.get(), "throwaway test server", nextSerial());
  // The issuer name must equal the authority's subject, since a chain is built by matching the
  // two.
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  addExtension(leaf.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(leaf.get(), ca.get(), NID_subject_alt_name, san);
  // "keyid" copies the subject key identifier of `ca`, which tells apart authorities by key and
  // not just by name.
  addExtension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  const TlsFiles files{authority != nullptr ? authority->ca : JoinPath(dir, "ca.pem"),
                       JoinPath(dir, "cert.pem"), JoinPath(dir, "key.pem")};
  // A borrowed authority already has its files, so only a new one is written.
  if (authority == nullptr) {
    writePem(JoinPath(dir, "ca.key"), [&](BIO* b) {
      // No cipher is given, so the key is stored unencrypted and can be read back without a
      // password.
      return PEM_write_bio_PrivateKey(b, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    writePem(files.ca, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  }
  writePem(files.cert, [&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); });
  writePem(files.key, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

// `dir` must differ from the directory of `authority`, or the root's ca.pem and ca.key would be
// overwritten.
TlsFiles MakeIntermediate(const std::string& dir, const TlsFiles& authority) {
  const std::string& pem = authority.ca;
  const std::string root_key_path = pem.substr(0, pem.find_last_of("/\\") + 1) + "ca.key";
  Cert root =
      readPem<Cert>(pem, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); });
  Key root_key = readPem<Key>(
      root_key_path, [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); });
  Key key(EVP_RSA_gen(2048));  // RSA, as the authority above
  check(key != nullptr, "key generation");
  Cert ca = newCert(key.get(), "throwaway test intermediate", nextSerial());
  X509_set_issuer_name(ca.get(), X509_get_subject_name(root.get()));
  addExtension(ca.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The hash is of this certificate's own key, although the root is passed as issuer; the next
  // line takes the root's identifier.
  addExtension(ca.get(), root.get(), NID_subject_key_identifier, "hash");
  addExtension(ca.get(), root.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(ca.get(), root_key.get(), EVP_sha256()) > 0, "intermediate signature");
  const TlsFiles files{JoinPath(dir, "ca.pem"), "", ""};
  // The key goes beside ca.pem under the name that MakeTlsFiles derives when this result is its
  // `authority`.
  writePem(JoinPath(dir, "ca.key"), [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  writePem(files.ca, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  return files;
}

}  // namespace larchmoor::test
