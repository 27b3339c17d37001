#include "cnip/cnip.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "base/text.hpp"
#include "cnip/table.hpp"

namespace larchmoor::cnip {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

address v4(std::uint32_t a) { return address_v4(a); }
address mapped(std::uint32_t a) {
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address_v4(a));
}
address ip(std::string_view text) { return *ParseIP(text); }

// Must stay the first test: in a process of its own (as ctest runs each test) nothing has
// built the table yet.
TEST(ContainsTest, NoAddressIsFalseAndBuildsNothing) {
  const bool before = loaded();
  EXPECT_FALSE(Contains(std::nullopt));
  EXPECT_EQ(loaded(), before);
  EXPECT_TRUE(Contains(ip("1.0.1.0")));
  EXPECT_TRUE(loaded());
}

TEST(ContainsTest, BordersOfTheTable) {
  for (std::uint32_t a = 0x01000100; a <= 0x010001FF; ++a) {  // 1.0.1.0 to 1.0.1.255
    ASSERT_TRUE(Contains(v4(a))) << address_v4(a).to_string();
    ASSERT_TRUE(Contains(mapped(a))) << address_v4(a).to_string();
  }
  struct Case {
    std::string_view addr;
    bool in;
  } const cases[] = {
      {"1.0.0.255", false},
      {"::ffff:1.0.0.255", false},
      {"1.0.2.0", true},
      {"1.0.3.255", true},  // second row, a /23
      {"1.0.4.0", false},
      {"223.255.252.0", true},  // last row, a /23
      {"223.255.253.255", true},
      {"223.255.254.0", false},
      {"::ffff:223.255.253.1", true},
      {"10.0.0.1", false},
      {"127.0.0.1", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"::1", false},
      {"2001:db8::1", false},
      {"::1.0.1.1", false},
      {"1:0:1:1::", false},  // IPv6 that is not IPv4-mapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr));
    EXPECT_EQ(Contains(ip(c.addr)), c.in);
  }
}

// The stated lookup: every row parsed as network and mask, tried in order.
struct Row {
  std::uint32_t net, mask;
};
std::vector<Row> scanRows(std::string_view text) {
  std::vector<Row> rows;
  while (!text.empty()) {
    const std::string_view row = TrimSpace(TakeLine(text));
    const std::size_t slash = row.find('/');
    const std::uint32_t a = ParseIP(row.substr(0, slash))->to_v4().to_uint();
    const int bits = std::stoi(std::string(row.substr(slash + 1)));
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    rows.push_back({a & mask, mask});
  }
  return rows;
}
bool scanContains(const std::vector<Row>& rows, std::uint32_t a) {
  for (const Row& r : rows) {
    if ((a & r.mask) == r.net) return true;
  }
  return false;
}

TEST(ContainsTest, SameAnswersAsTheScanOfEveryRow) {
  const std::vector<Row> rows = scanRows(builtinText());
  ASSERT_EQ(rows.size(), 7456u);
  EXPECT_EQ(NetworkTable::Parse(builtinText()).rows(), 7456u);

  std::vector<std::uint32_t> probes;
  for (const Row& r : rows) {  // both sides of both ends of every row
    const std::uint32_t last = r.net | ~r.mask;
    probes.insert(probes.end(), {r.net - 1, r.net, r.net + 1, last - 1, last, last + 1});
  }
  std::mt19937 rng(4);
  for (int i = 0; i < 50000; ++i) probes.push_back(static_cast<std::uint32_t>(rng()));
  probes.insert(probes.end(), {0u, 0xFFFFFFFFu});

  int contained = 0;
  for (std::uint32_t a : probes) {
    const bool want = scanContains(rows, a);
    contained += want;
    ASSERT_EQ(Contains(v4(a)), want) << address_v4(a).to_string();
    ASSERT_EQ(Contains(mapped(a)), want) << address_v4(a).to_string();
  }
  EXPECT_GT(contained, 7456);  // the probes reach inside the table, not only around it
}

TEST(NetworkTableTest, ParsesRowsAsCidrNetworks) {
  const NetworkTable t = NetworkTable::Parse(
      "# comment\r\n"
      "\r\n"
      "  10.1.2.3/24 \r\n"  // host bits set: the network is 10.1.2.0/24
      "10.1.2.128/25\r\n"   // inside the row before
      "10.1.3.0/24\n"       // adjacent
      "20.0.0.0/33\n"       // too long a prefix
      "30.0.0.1\n"          // no prefix
      "40.0.0.0/\n"         // empty prefix
      "050.0.0.0/8\n"       // leading zero in the address
      "60.0.0.0/08\n"       // leading zero in the prefix is fine
      "2001:db8::/32\n"
      "::ffff:70.0.0.0/104\n"  // a mapped IPv6 network counts as 70.0.0.0/8
      "80.0.0.0/0x8\n"
      "fe80::1%eth0/64\n"
      "255.255.255.255/32");  // no final line end
  EXPECT_EQ(t.rows(), 7u);
  struct Case {
    std::string_view addr;
    bool in;
  } const cases[] = {
      {"10.1.2.0", true},        {"10.1.3.255", true},       {"10.1.1.255", false},
      {"10.1.4.0", false},       {"20.0.0.0", false},        {"30.0.0.1", false},
      {"40.0.0.0", false},       {"50.0.0.0", false},        {"60.255.0.1", true},
      {"2001:db8::1", true},     {"2001:db9::", false},      {"::ffff:2001:db8", false},
      {"70.1.2.3", true},        {"::ffff:70.1.2.3", true},  {"80.0.0.1", false},
      {"255.255.255.255", true}, {"255.255.255.254", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr));
    EXPECT_EQ(t.Contains(ip(c.addr)), c.in);
  }
}

TEST(DomainIsCNTest, CountryDomainsAndServiceDomains) {
  struct Case {
    std::string_view host;
    bool cn;
  } const cases[] = {
      {"cn", true},
      {"CN", true},
      {"cn.", true},
      {"www.gov.cn", true},
      {"Example.CN.", true},
      {"example.cn..", false},  // only one trailing dot is removed
      {"examplecn", false},
      {"cn.example.com", false},
      {"\xE4\xB8\xAD\xE5\x9B\xBD", true},                           // 中国
      {"\xE4\xBE\x8B\xE5\xAD\x90.\xE4\xB8\xAD\xE5\x9B\xBD", true},  // 例子.中国
      {"xn--fiqs8s", false},                                        // its ASCII-compatible form
      {"baidu.com", true},
      {"WWW.Baidu.Com.", true},
      {"img.alicdn.com", true},
      {"notbaidu.com", false},
      {"baidu.com.evil.test", false},
      {"12306.cn", true},
      {"mi.com", true},
      {"xiaomi.com", true},
      {"m.mi.com", true},
      {"emi.com", false},
      {"csdn.net", true},
      {"", false},
      {".", false},
      {"example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(DomainIsCN(c.host), c.cn);
  }
}

}  // namespace
}  // namespace larchmoor::cnip
