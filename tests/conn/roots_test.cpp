#include "conn/roots.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conn/tls_conn.hpp"

namespace larchmoor::conn {
namespace {

// What SetServerIdentity left on a fresh client connection.
struct Set {
  Result<> result;
  std::optional<std::string> server_name;  // sent as SNI
  std::optional<std::string> host;         // checked against DNS names
  std::optional<std::string> ip;           // checked against IP addresses, as OpenSSL writes it
};

Set identity(std::string_view host, bool verify) {
  InitTls();
  asio::ssl::context settings(asio::ssl::context::tls_client);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(settings.native_handle()), SSL_free);
  Set set{SetServerIdentity(ssl.get(), host, verify), {}, {}, {}};
  if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name))
    set.server_name = name;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (const char* checked = X509_VERIFY_PARAM_get0_host(param, 0)) set.host = checked;
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    set.ip = ip;
    OPENSSL_free(ip);
  }
  return set;
}

TEST(SetServerIdentityTest, NameIsSentAndChecked) {
  const Set set = identity("proxy.example.test", true);
  ASSERT_TRUE(set.result) << set.result.error().text();
  EXPECT_EQ(set.server_name, "proxy.example.test");
  EXPECT_EQ(set.host, "proxy.example.test");
  EXPECT_EQ(set.ip, std::nullopt);
}

TEST(SetServerIdentityTest, InsecureSendsTheNameAndChecksNothing) {
  const Set set = identity("proxy.example.test", false);
  ASSERT_TRUE(set.result);
  EXPECT_EQ(set.server_name, "proxy.example.test");
  EXPECT_EQ(set.host, std::nullopt);
  EXPECT_EQ(set.ip, std::nullopt);
}

TEST(SetServerIdentityTest, AddressIsCheckedWithoutAZoneAndNotSent) {
  struct Case {
    std::string host;
    std::string ip;  // OpenSSL's text of the checked address
  };
  std::vector<Case> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8::7", "2001:DB8:0:0:0:0:0:7"},
      {"fe80::1%2", "FE80:0:0:0:0:0:0:1"},
      {"::ffff:127.0.0.1%1", "0:0:0:0:0:FFFF:7F00:1"},
  };
#ifndef _WIN32
  // Windows writes a zone as the interface's number only: there a named zone makes no address
  // (and no host that the dial could look up either).
  cases.push_back({"fe80::1%eth0", "FE80:0:0:0:0:0:0:1"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const Set set = identity(c.host, true);
    ASSERT_TRUE(set.result) << set.result.error().text();
    EXPECT_EQ(set.ip, c.ip);
    EXPECT_EQ(set.host, std::nullopt);
    EXPECT_EQ(set.server_name, std::nullopt);  // RFC 6066: no address as a server name
  }
}

// Nothing is left half set: a host that OpenSSL refuses, or that it would read only in part,
// fails, so that the dial does not go on without an identity.
TEST(SetServerIdentityTest, HostThatCannotBeCheckedFails) {
  struct Case {
    std::string what;
    std::string host;
    std::string error;
  } const cases[] = {
      {"empty", "", "cannot check the server certificate against \"\": empty host"},
      {"NUL byte", std::string("good.test\0evil.test", 19),
       "cannot check the server certificate against \"good.test\\x00evil.test\": the host holds a "
       "NUL byte"},
      {"longer than a server name may be", std::string(300, 'a') + ".test",
       "cannot check the server certificate against \"" + std::string(300, 'a') +
           ".test\": OpenSSL refused it as the server name"},
  };
  for (const Case& c : cases) {
    for (bool verify : {true, false}) {
      SCOPED_TRACE(c.what + (verify ? ", verified" : ", insecure"));
      const Set set = identity(c.host, verify);
      ASSERT_FALSE(set.result);
      EXPECT_EQ(set.result.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace larchmoor::conn
