// windows.h comes before the other Windows headers, which need its types, and wincrypt.h
// before OpenSSL's, which take back the names it defines (X509_NAME and others).
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/windows.hpp"
#include "conn/roots.hpp"

namespace larchmoor::conn {
namespace {

// The chain engine that verifications run on: one of the process's own, made at the first
// verification with the default configuration (the current user's stores, the system's roots
// with their automatic update, fetching of missing intermediates), and made anew after
// ReloadSystemTrust. Verifications that hold the old one finish on it.
//
// Not the shared default engine (HCCE_CURRENT_USER): that one cannot be made to read its stores
// again, and wine's keeps the ROOT store as it was when first used, so that a test could not
// take a root out again.
std::mutex engine_mu;
std::shared_ptr<void> engine;  // an HCERTCHAINENGINE; guarded by engine_mu

std::shared_ptr<void> chainEngine(DWORD& error) {
  std::lock_guard lock(engine_mu);
  if (!engine) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The size of the first version of the structure, which every Windows and wine take; none
    // of the later members is used.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);
    HCERTCHAINENGINE made = nullptr;
    if (!::CertCreateCertificateChainEngine(&config, &made)) {
      error = ::GetLastError();
      return nullptr;
    }
    engine.reset(
        made, [](void* e) { ::CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(e)); });
  }
  return engine;
}

// Where a connection keeps the system's code of its failed verification (see
// SystemVerifyError), as a number in the pointer.
int systemErrorIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The identity that SetServerIdentity set: a name, or an address as text.
struct Identity {
  std::string text;
  bool ip = false;
};

std::optional<Identity> identityOf(X509_VERIFY_PARAM* param) {
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return Identity{host, false};
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  if (ip == nullptr) return std::nullopt;
  Identity identity{ip, true};
  OPENSSL_free(ip);
  // OpenSSL writes every group of an IPv6 address; Windows gets the usual short form.
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(identity.text, ec);
  if (!ec) identity.text = address.to_string();
  return identity;
}

// The error that Windows' SSL policy gives for the chain engine's trust status: wine's policy
// lets some statuses pass (a chain that ends before any root, CERT_TRUST_IS_PARTIAL_CHAIN, is
// one), so the status is judged here too, and any error in it fails, as in Go's verifier.
HRESULT statusError(DWORD status) {
  if (status == CERT_TRUST_NO_ERROR) return S_OK;
  if (status & CERT_TRUST_IS_EXPLICIT_DISTRUST) return TRUST_E_EXPLICIT_DISTRUST;
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return TRUST_E_CERT_SIGNATURE;
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return CERT_E_UNTRUSTEDROOT;
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return CERT_E_CHAINING;
  if (status & CERT_TRUST_IS_REVOKED) return CRYPT_E_REVOKED;
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return CERT_E_EXPIRED;
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return CERT_E_WRONG_USAGE;
  return CERT_E_CHAINING;
}

// OpenSSL's verification result for an error of the SSL policy.
int x509Error(HRESULT policy, bool ip) {
  switch (policy) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case TRUST_E_EXPLICIT_DISTRUST:
      return X509_V_ERR_CERT_REJECTED;
    case CERT_E_EXPIRED:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case CERT_E_CN_NO_MATCH:
      return ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_WRONG_USAGE:
      return X509_V_ERR_INVALID_PURPOSE;
    case CRYPT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    case TRUST_E_CERT_SIGNATURE:
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    default:
      return X509_V_ERR_APPLICATION_VERIFICATION;
  }
}

struct StoreClose {
  void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const { ::CertFreeCertificateContext(cert); }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};

// Adds cert to store as DER; the context of the copy in the store, or null.
std::unique_ptr<const CERT_CONTEXT, CertFree> addDer(HCERTSTORE store, X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return nullptr;
  PCCERT_CONTEXT added = nullptr;
  const BOOL ok = ::CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, der, static_cast<DWORD>(size), CERT_STORE_ADD_USE_EXISTING, &added);
  OPENSSL_free(der);
  return std::unique_ptr<const CERT_CONTEXT, CertFree>(ok ? added : nullptr);
}

// The verification of a server's chain, in place of OpenSSL's (SSL_CTX_set_cert_verify_callback):
// 1 when the system's chain engine and SSL policy accept it for the identity, and OpenSSL's
// rules match the identity too; else 0, with the reason set on ctx and the system's code on the
// connection.
int verifyWithSystem(X509_STORE_CTX* ctx, void*) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto fail = [&](int reason, DWORD system) {
    X509_STORE_CTX_set_error(ctx, reason);
    if (ssl != nullptr) {
      SSL_set_ex_data(ssl, systemErrorIndex(),
                      reinterpret_cast<void*>(static_cast<std::uintptr_t>(system)));
    }
    return 0;
  };

  const std::optional<Identity> identity = identityOf(X509_STORE_CTX_get0_param(ctx));
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!identity || leaf == nullptr) return fail(X509_V_ERR_APPLICATION_VERIFICATION, 0);

  // Everything the server sent, for the engine to build the chain from besides its own stores.
  std::unique_ptr<void, StoreClose> sent(
      ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return fail(X509_V_ERR_OUT_OF_MEM, ::GetLastError());
  auto leaf_context = addDer(sent.get(), leaf);
  if (!leaf_context) return fail(X509_V_ERR_APPLICATION_VERIFICATION, ::GetLastError());
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) addDer(sent.get(), sk_X509_value(chain, i));
  }

  DWORD error = 0;
  const std::shared_ptr<void> chain_engine = chainEngine(error);
  if (!chain_engine) return fail(X509_V_ERR_APPLICATION_VERIFICATION, error);

  // A server's certificate: for server authentication (one without extended key usages is
  // good for any).
  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(chain_engine.get()),
                                 leaf_context.get(), nullptr, sent.get(), &para, 0, nullptr,
                                 &built)) {
    return fail(X509_V_ERR_APPLICATION_VERIFICATION, ::GetLastError());
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(built);
  std::wstring name = Wide(identity->text);
  HTTPSPolicyCallbackData https{};
  https.cbStruct = sizeof https;
  https.dwAuthType = AUTHTYPE_SERVER;
  https.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &https;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
    return fail(X509_V_ERR_APPLICATION_VERIFICATION, ::GetLastError());

  // OpenSSL's rules for the identity, the same as on Linux.
  const bool matches = identity->ip
                           ? X509_check_ip_asc(leaf, identity->text.c_str(), 0) == 1
                           : X509_check_host(leaf, identity->text.data(), identity->text.size(),
                                             X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
  HRESULT policy_error = static_cast<HRESULT>(status.dwError);
  // Wine's policy, and that of some Windows versions, compares a server name with the DNS names
  // of a certificate only, never with its IP addresses: there OpenSSL's match of the address
  // decides.
  if (policy_error == CERT_E_CN_NO_MATCH && identity->ip && matches) policy_error = S_OK;
  if (policy_error == S_OK) policy_error = statusError(chain->TrustStatus.dwErrorStatus);
  if (policy_error != S_OK)
    return fail(x509Error(policy_error, identity->ip), static_cast<DWORD>(policy_error));
  if (!matches)
    return fail(identity->ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH, 0);
  return 1;
}

}  // namespace

void UseSystemTrust(asio::ssl::context& settings) {
  SSL_CTX* ctx = settings.native_handle();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithSystem, nullptr);
}

void ReloadSystemTrust() {
  std::lock_guard lock(engine_mu);
  engine.reset();
}

// The chain engine is looked up at each verification: a settings record never holds the trust.
std::uint64_t SystemTrustVersion() { return 0; }

unsigned long SystemVerifyError(const SSL* ssl) {
  return static_cast<unsigned long>(
      reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, systemErrorIndex())));
}

}  // namespace larchmoor::conn
