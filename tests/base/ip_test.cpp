/*
 * Checks strict parsing of IP literals, the reduction of IPv4-mapped addresses to IPv4, and the
 * test for addresses that reach the local machine. ParseIP supplies the addresses for the Unmap
 * checks, while the loopback table goes through Boost's own parser because it includes zones,
 * which ParseIP refuses.
 */
#include "base/ip.hpp"

#include <gtest/gtest.h>

#include <string>

namespace larchmoor {
namespace {

TEST(ParseIPTest, AcceptsStrictLiteralsOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;  // address's text, "" for none
  } const cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", ""},
      {"01.2.3.4", ""},  // leading zero
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1..2.3", ""},
      {"1.2.3.4.", ""},
      {".1.2.3", ""},
      {" 1.2.3.4", ""},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"FD00::AB", "fd00::ab"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4::5:6:7:8", ""},  // "::" standing for no group
      {"1:2:3:4:5:6:7:8::", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {":1::", ""},
      {"1:", ""},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:01.2.3.4", ""},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:1.2.3.4", ""},  // the tail must replace the last two groups
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"localhost", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto ip = ParseIP(c.in);
    // A refused input turns into the empty text, which no address prints as, so one comparison
    // covers both outcomes.
    EXPECT_EQ(ip ? ip->to_string() : "", c.want);
  }
  EXPECT_TRUE(ParseIP("1.2.3.4")->is_v4());
  EXPECT_TRUE(ParseIP("::ffff:1.2.3.4")->is_v6());  // the 16-byte form stays 16 bytes
}

TEST(UnmapTest, OnlyMappedAddressesBecomeIPv4) {
  EXPECT_EQ(Unmap(*ParseIP("::ffff:10.0.0.1")), *ParseIP("10.0.0.1"));
  EXPECT_EQ(Unmap(*ParseIP("::10.0.0.1")), *ParseIP("::10.0.0.1"));  // compatible, not mapped
  EXPECT_EQ(Unmap(*ParseIP("10.0.0.1")), *ParseIP("10.0.0.1"));
}

// Every form in which a dial reaches this machine's loopback, and the private and public
// addresses around it that do not.
TEST(IsLoopbackTargetTest, LoopbackInEveryFormOnly) {
  struct Case {
    const char* ip;
    bool loopback;
  } const cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.9.9", true},
      {"::ffff:0.0.0.0", true},
      {"::127.0.0.1", true},
      {"::1%1", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"1.0.0.0", false},
      {"10.0.0.1", false},
      {"192.168.1.1", false},
      {"169.254.1.1", false},
      {"::ffff:10.0.0.1", false},
      {"::2:0:0:1", false},
      {"fe80::1", false},
      {"fe80::1%1", false},
      {"::ffff:0:127.0.0.1", false},
      {"64:ff9b::7f00:1", false},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsLoopbackTarget(boost::asio::ip::make_address(c.ip)), c.loopback);
  }
}

}  // namespace
}  // namespace larchmoor
