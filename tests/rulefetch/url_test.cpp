#include "rulefetch/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace larchmoor::rulefetch {
namespace {

// What the download makes of an address: where it connects, what it asks for, the Host field.
struct Expected {
  bool tls;
  std::string dial_host;
  std::uint16_t port;
  std::string target;
  std::string host_header;
};

void expectUrl(const std::optional<Url>& got, const std::optional<Expected>& want) {
  if (!want) {
    EXPECT_FALSE(got) << got->DialHost() << " " << got->target;
    return;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tls, want->tls);
  EXPECT_EQ(got->DialHost(), want->dial_host);
  EXPECT_EQ(got->port, want->port);
  EXPECT_EQ(got->target, want->target);
  EXPECT_EQ(got->HostHeader(), want->host_header);
}

TEST(ParseUrlTest, SourceAddresses) {
  struct Case {
    std::string text;
    std::optional<Expected> want;  // none: refused
  } const cases[] = {
      {"http://list.test/gfwlist.txt",
       Expected{false, "list.test", 80, "/gfwlist.txt", "list.test"}},
      {"HTTPS://List.Test", Expected{true, "List.Test", 443, "/", "List.Test"}},
      {"https://list.test:443/a", Expected{true, "list.test", 443, "/a", "list.test"}},
      {"http://list.test:443/a", Expected{false, "list.test", 443, "/a", "list.test:443"}},
      {"http://list.test:/a", Expected{false, "list.test", 80, "/a", "list.test"}},
      {"http://list.test:8080?q=1#part",
       Expected{false, "list.test", 8080, "/?q=1", "list.test:8080"}},
      {"http://list.test/a/../b?c#d", Expected{false, "list.test", 80, "/a/../b?c", "list.test"}},
      {"http://192.0.2.1:81/l", Expected{false, "192.0.2.1", 81, "/l", "192.0.2.1:81"}},
      {"http://[2001:db8::1]/l", Expected{false, "2001:db8::1", 80, "/l", "[2001:db8::1]"}},
      {"https://[2001:db8::1]:8443/l",
       Expected{true, "2001:db8::1", 8443, "/l", "[2001:db8::1]:8443"}},
      // A zone is dialled as the system writes it and sent as the address wrote it.
      {"https://[fe80::1%25eth0]/l", Expected{true, "fe80::1%eth0", 443, "/l", "[fe80::1%25eth0]"}},
      {"http://[fe80::1%25eth0]:81/l",
       Expected{false, "fe80::1%eth0", 81, "/l", "[fe80::1%25eth0]:81"}},
      {"ftp://list.test/l", std::nullopt},
      {"list.test/l", std::nullopt},
      {"//list.test/l", std::nullopt},
      {"http:/l", std::nullopt},
      {"http:///l", std::nullopt},
      {"http://user@list.test/l", std::nullopt},
      {"http://user:secret@list.test/l", std::nullopt},
      {"http://list.test:0/l", std::nullopt},
      {"http://list.test:65536/l", std::nullopt},
      {"http://list.test:99999/l", std::nullopt},  // never taken modulo 65536
      {"http://list.test:http/l", std::nullopt},
      {"http://[fe80::1%25]/l", std::nullopt},
      {"http://[fe80::1%25eth0/x]/l", std::nullopt},
      {"http://[2001:db8::1/l", std::nullopt},
      {"http://list.test/a list", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expectUrl(ParseUrl(c.text), c.want);
  }
}

TEST(ResolveLocationTest, ReferencesAgainstTheAnsweringAddress) {
  const std::optional<Url> base = ParseUrl("http://list.test:8080/a/b/c?q=1#f");
  const std::optional<Url> zoned = ParseUrl("https://[fe80::1%25eth0]/a/b");
  ASSERT_TRUE(base && zoned);
  struct Case {
    const Url& base;
    std::string location;
    std::optional<Expected> want;
  } const cases[] = {
      {*base, "https://other.test/x", Expected{true, "other.test", 443, "/x", "other.test"}},
      {*base, "//other.test/x", Expected{false, "other.test", 80, "/x", "other.test"}},
      {*base, "//other.test", Expected{false, "other.test", 80, "/", "other.test"}},
      {*base, "/x?y", Expected{false, "list.test", 8080, "/x?y", "list.test:8080"}},
      {*base, "d", Expected{false, "list.test", 8080, "/a/b/d", "list.test:8080"}},
      {*base, "./d/./e/../f", Expected{false, "list.test", 8080, "/a/b/d/f", "list.test:8080"}},
      {*base, "../d", Expected{false, "list.test", 8080, "/a/d", "list.test:8080"}},
      {*base, "../../../../d", Expected{false, "list.test", 8080, "/d", "list.test:8080"}},
      {*base, "/../d", Expected{false, "list.test", 8080, "/d", "list.test:8080"}},
      {*base, "..", Expected{false, "list.test", 8080, "/a/", "list.test:8080"}},
      {*base, "?v=2", Expected{false, "list.test", 8080, "/a/b/c?v=2", "list.test:8080"}},
      {*base, "#g", Expected{false, "list.test", 8080, "/a/b/c?q=1", "list.test:8080"}},
      {*base, "d#g", Expected{false, "list.test", 8080, "/a/b/d", "list.test:8080"}},
      {*zoned, "c", Expected{true, "fe80::1%eth0", 443, "/a/c", "[fe80::1%25eth0]"}},
      {*zoned, "//[fe80::2%25eth1]:81/",
       Expected{true, "fe80::2%eth1", 81, "/", "[fe80::2%25eth1]:81"}},
      {*zoned, "//list.test/", Expected{true, "list.test", 443, "/", "list.test"}},
      {*base, "ftp://other.test/x", std::nullopt},
      {*base, "http:x", std::nullopt},
      {*base, "mailto:someone@list.test", std::nullopt},
      {*base, "//user@other.test/x", std::nullopt},
      {*base, "//other.test:0/x", std::nullopt},
      {*base, "/a b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.HostHeader() + c.base.target + " + " + c.location);
    expectUrl(ResolveLocation(c.base, c.location), c.want);
  }
}

}  // namespace
}  // namespace larchmoor::rulefetch
