/*
 * Pins down the text handling behind the inbound proxies: how an address is written as a host, how
 * a target gets its port, how an absolute URL is taken apart, and which credentials pass. The
 * functions under test are called directly with literal input, so no server or socket takes part.
 * The larger tests walk a table of input and expected output, and SCOPED_TRACE puts the row's
 * input into a failure message. The tests share no state and can run in whatever order.
 */
#include "inbound/target.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>

#include "base/host_port.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"
#include "inbound/http_proxy.hpp"
#include "inbound/server.hpp"

namespace larchmoor::inbound {
namespace {

// Parses the text and writes the address back, so different spellings of one address must end in
// the same host. In the hex row the bytes 192, 0, 2, 7 are c0 00 02 07, hence the groups c000 and
// 0207, and the latter loses its leading zero.
TEST(AddressHostTest, WritesTheShortestStandardForm) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"::ffff:192.0.2.7", "192.0.2.7"},                 // mapped: dotted IPv4
      {"::192.0.2.7", "::c000:207"},                     // not mapped: hex
      {"fe80::abcd:ef01", "fe80::abcd:ef01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    // Leaves the test on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(ip);
    EXPECT_EQ(addressHost(*ip), c.out);
  }
}

// The host comes without brackets, while the target keeps or gains them so that its port can be
// told from the address. An unbracketed "2001:db8::1" is taken as an address in full: its last
// group is not read as port 1. Empty input is no error and gives just ":443".
TEST(TargetTest, DefaultPortOnlyWhereNoneIsGiven) {
  struct Case {
    const char* in;
    const char* host;
    const char* target;
  } const cases[] = {
      {"example.test", "example.test", "example.test:443"},
      {"example.test:8443", "example.test", "example.test:8443"},
      {"192.0.2.1", "192.0.2.1", "192.0.2.1:443"},
      {"[2001:db8::1]", "2001:db8::1", "[2001:db8::1]:443"},
      {"2001:db8::1", "2001:db8::1", "[2001:db8::1]:443"},
      {"[2001:db8::1]:8443", "2001:db8::1", "[2001:db8::1]:8443"},
      {"", "", ":443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Target t = withDefaultPort(c.in, "443");
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.target, c.target);
  }
  // A colon in the host is what calls for brackets; a name passes with its letter case untouched.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("Example.TEST", "80"), "Example.TEST:80");
}

// The accepted rows show what is normalised and what is not. The scheme comes out in lower case,
// user information and fragment are dropped, and a missing path becomes "/", so "?q" turns into
// "/?q". The host keeps its port and brackets as written, even an empty or out-of-range port such
// as 99999.
TEST(AbsoluteURLTest, SplitsSchemeHostAndOriginForm) {
  struct Case {
    const char* in;
    // False for text that must give no URL at all; the expected parts of such a row are not looked
    // at.
    bool ok;
    const char* scheme;
    const char* host;
    const char* origin;
  } const cases[] = {
      {"http://example.test/a?b=1", true, "http", "example.test", "/a?b=1"},
      {"HTTPS://example.test", true, "https", "example.test", "/"},
      {"http://example.test:8080?q", true, "http", "example.test:8080", "/?q"},
      {"http://user:pw@[2001:db8::1]:81/x#frag", true, "http", "[2001:db8::1]:81", "/x"},
      {"/index.html", false, "", "", ""},
      {"*", false, "", "", ""},
      {"192.0.2.1:443", false, "", "", ""},
      {"1http://example.test/", false, "", "", ""},
      {"ht_tp://example.test/", false, "", "", ""},
      {"://example.test/", false, "", "", ""},
      {"a+b-c.d://example.test/", true, "a+b-c.d", "example.test", "/"},
      // Paths and queries pass byte for byte, whatever the URI grammar says of them.
      {"http://example.test/a|b^c?q={x}^y|%zz\\", true, "http", "example.test",
       "/a|b^c?q={x}^y|%zz\\"},
      {"http://example.test/a?b#c?d", true, "http", "example.test", "/a?b"},
      {"http://example.test", true, "http", "example.test", "/"},
      {"http://example.test#x", true, "http", "example.test", "/"},
      {"http:///x", true, "http", "", "/x"},
      {"http:x", true, "http", "", "x"},
      {"http://example.test:/", true, "http", "example.test:", "/"},
      {"http://example.test:99999/", true, "http", "example.test:99999", "/"},
      {"http://ex%41mple.test/", true, "http", "ex%41mple.test", "/"},
      {"http://[v1.x]/", true, "http", "[v1.x]", "/"},
      // Names that begin like an IPv4 address are names.
      {"http://10.0.0.1.nip.io:8080/x", true, "http", "10.0.0.1.nip.io:8080", "/x"},
      {"http://127.0.0.1.example.test", true, "http", "127.0.0.1.example.test", "/"},
      // User information goes up to the last "@", whatever it holds.
      {"http://a@b|c@example.test/", true, "http", "example.test", "/"},
      {"http://@example.test:81/", true, "http", "example.test:81", "/"},
      // A bare IPv6 address is the host alone, as in a CONNECT request.
      {"http://2001:db8::1/x", true, "http", "2001:db8::1", "/x"},
      // Hosts and ports that the URI grammar does not allow: no name can have them.
      {"http://a{b}.test/", false, "", "", ""},
      {"http://a|b.test/", false, "", "", ""},
      {"http://a^b.test/", false, "", "", ""},
      {"http://ex%zz.test/", false, "", "", ""},
      {"http://example.test:abc/", false, "", "", ""},
      {"http://example.test:80:80/", false, "", "", ""},
      {"http://[2001:db8::1/", false, "", "", ""},
      {"http://[fe80::1%25eth0]/", false, "", "", ""},
      {"http://[fe80::1%eth0]/", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = parseAbsoluteURL(c.in);
    ASSERT_EQ(url.has_value(), c.ok);
    // Past the assertion above, no value means that the row expected none, so there are no parts
    // to compare.
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->origin_form, c.origin);
  }
}

// The scheme word, the Base64 text and the decoded name and password must all match exactly,
// letter case included; the one freedom is white space around the encoded text. The last row sends
// no field at all.
TEST(HttpAuthTest, AcceptsOnlyExactBasicCredentials) {
  struct Case {
    std::vector<std::string> values;  // Proxy-Authorization fields in order
    bool ok;
  } const cases[] = {
      {{"Basic YWxpY2U6czNjcmV0"}, true},                // alice:s3cret
      {{"Basic   YWxpY2U6czNjcmV0  "}, true},            // white space around the text
      {{"Basic YWxpY2U6czNjcmV0", "Basic eDp5"}, true},  // the first field counts
      {{"Basic eDp5", "Basic YWxpY2U6czNjcmV0"}, false},
      {{"basic YWxpY2U6czNjcmV0"}, false},  // scheme word in lower case
      {{"BASIC YWxpY2U6czNjcmV0"}, false},
      {{"Basic YWxpY2U6czNjcmV0="}, false},  // not Base64
      {{"Basic YWxpY2U6czNjcmV"}, false},    // unpadded
      {{"Basic YWxpY2U6UzNjcmV0"}, false},   // alice:S3cret
      {{"Basic QWxpY2U6czNjcmV0"}, false},   // Alice:s3cret
      {{"Basic YWxpY2VzM2NyZXQ="}, false},   // no colon
      {{"Basic "}, false},
      {{"Basic"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    boost::beast::http::request_header<> req;
    std::string trace;
    for (const auto& v : c.values) {
      // insert() adds another field of the same name where set() would replace the earlier one,
      // and the rows with two fields depend on that.
      req.insert("Proxy-Authorization", v);
      trace += v + " | ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(httpAuthOK(req, "alice", "s3cret"), c.ok);
  }
  // A password may hold colons: the text splits at the first one.
  boost::beast::http::request_header<> req;
  // Splitting at the last colon would give user "a:b" and password "c" instead. The field name is
  // in lower case here, which must not matter since HTTP field names ignore case.
  req.set("proxy-authorization", "Basic YTpiOmM=");  // a:b:c
  EXPECT_TRUE(httpAuthOK(req, "a", "b:c"));
}

// Empty text is valid and decodes to an empty string, which is a different result from a refusal.
// "+/+/" covers the two symbols that the URL-safe alphabet replaces: the values 62, 63, 62, 63 at
// six bits apiece make the bytes fb ff bf.
TEST(Base64Test, StandardPaddedOnly) {
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_EQ(DecodeBase64("Zg=="), "f");
  EXPECT_EQ(DecodeBase64("Zm8="), "fo");
  EXPECT_EQ(DecodeBase64("Zm9v"), "foo");
  EXPECT_EQ(DecodeBase64("+/+/"), "\xfb\xff\xbf");
  // Missing, short and excess padding, text after the padding, a foreign character, the URL-safe
  // alphabet and an embedded space: a lenient decoder would let some of these through.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!", "-_-_", "Zm 9v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad));
  }
}

// Differences in the first byte, at the end and in length must all be seen, so a shared prefix
// such as "s3cre" is not enough. Two empty texts are equal: emptiness has no special meaning here.
TEST(SameSecretTest, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(sameSecret("s3cret", "s3cret"));
  EXPECT_FALSE(sameSecret("s3cret", "S3cret"));
  EXPECT_FALSE(sameSecret("s3cre", "s3cret"));
  EXPECT_FALSE(sameSecret("s3crets", "s3cret"));
  EXPECT_FALSE(sameSecret("", "s3cret"));
  EXPECT_FALSE(sameSecret("x", ""));
  EXPECT_TRUE(sameSecret("", ""));
}

}  // namespace
}  // namespace larchmoor::inbound
