/*
 * Checks the path of "host:port" text from a split through the numeric port and back to joined
 * text. SplitHostPort demands a port separator, SplitAuthority accepts text without one, and
 * ParseAddress reports a refusal as an error that quotes its input. The port stays text until
 * PortNumber converts it, so a split can succeed on a port that has no number.
 */
#include "base/host_port.hpp"

#include <gtest/gtest.h>

namespace larchmoor {
namespace {

struct SplitCase {
  const char* in;
  bool ok;
  const char* host;
  const char* port;
};

// The assertion returns from this helper alone, so a mismatch neither dereferences an empty
// optional nor keeps the caller's loop from reaching its next case.
void expectSplit(const SplitCase& c, const std::optional<HostPort>& got) {
  SCOPED_TRACE(c.in);
  ASSERT_EQ(got.has_value(), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(got->host, c.host);
  EXPECT_EQ(got->port, c.port);
}

TEST(HostPortTest, SplitsAsClientsWriteIt) {
  const SplitCase cases[] = {
      {"example.test:443", true, "example.test", "443"},
      {"192.0.2.1:80", true, "192.0.2.1", "80"},
      {"[2001:db8::1]:8443", true, "2001:db8::1", "8443"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {"[::1]:", true, "::1", ""},
      {"example.test:", true, "example.test", ""},
      {":443", true, "", "443"},
      {"example.test:0080", true, "example.test", "0080"},  // the client's text, unchanged
      {"example.test", false, "", ""},
      {"2001:db8::1", false, "", ""},  // an IPv6 address needs brackets before a port
      {"::1:80", false, "", ""},
      {"[2001:db8::1]", false, "", ""},
      {"[2001:db8::1]80", false, "", ""},
      {"[::1", false, "", ""},
      {"[[::1]]:80", false, "", ""},
      {"a]:80", false, "", ""},
      {"[::1]:8]0", false, "", ""},
      {"", false, "", ""},
  };
  for (const SplitCase& c : cases) expectSplit(c, SplitHostPort(c.in));
}

TEST(HostPortTest, AuthorityMayLeaveOutThePort) {
  // Only the missing port is forgiven here: "[::1]" now splits with an empty port, while a bare
  // "::1" still fails because its colons do not mark where a host ends.
  const SplitCase cases[] = {
      {"localhost", true, "localhost", ""},
      {"127.0.0.1:18790", true, "127.0.0.1", "18790"},
      {"[::1]", true, "::1", ""},
      {"[::1]:18790", true, "::1", "18790"},
      {"::1", false, "", ""},
      {"[::1]x", false, "", ""},
      {"[]]", false, "", ""},
      {"a[b", false, "", ""},
  };
  for (const SplitCase& c : cases) expectSplit(c, SplitAuthority(c.in));
}

TEST(HostPortTest, AddressMustNameAPortAndSaysWhatIsWrong) {
  const struct {
    const char* in;
    const char* error;  // empty: parsed
  } cases[] = {
      {"127.0.0.1:1080", ""},
      {"[::1]:1080", ""},
      {"127.0.0.1", "address 127.0.0.1: missing port"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port"},
      {"[::1]:", "address [::1]:: missing port"},
      {"[::1]", "address [::1]: missing port"},
      {"::1:1080", "address ::1:1080: too many colons"},
      {"[::1]1080", "address [::1]1080: misplaced bracket"},
      {"a]:80", "address a]:80: misplaced bracket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<HostPort> got = ParseAddress(c.in);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << got.error().text();
      // Joining must restore the input, so "[::1]:1080" also shows that the brackets are put back.
      EXPECT_EQ(got->Joined(), c.in);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Values past the range must give no number instead of wrapping: cut to 16 bits, 65536 would
// become 0 and 89479 would become 23943. The twenty-digit case does not fit even 64 bits.
TEST(HostPortTest, PortNumberIsPlainDecimalFrom1To65535) {
  const struct {
    const char* port;
    std::optional<std::uint16_t> number;
  } cases[] = {
      {"1", 1},      {"443", 443},  {"65535", 65535}, {"0080", 80}, {"0", {}},
      {"65536", {}}, {"89479", {}}, {"", {}},         {"+80", {}},  {" 80", {}},
      {"80 ", {}},   {"-1", {}},    {"0x50", {}},     {"http", {}}, {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Building the HostPort directly brings port texts to the conversion without a split. The
    // outer parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ((HostPort{"example.test", c.port}.PortNumber()), c.number);
  }
}

TEST(HostPortTest, JoinPutsAColonHostInBrackets) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  EXPECT_EQ(JoinHostPort("Example.TEST", "80"), "Example.TEST:80");
  EXPECT_EQ((HostPort{"192.0.2.1", "8080"}.Joined()), "192.0.2.1:8080");
  // For these texts split and join are inverses, zone included.
  for (const char* text : {"example.test:443", "[2001:db8::1]:8443", "[fe80::1%eth0]:80"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SplitHostPort(text)->Joined(), text);
  }
}

}  // namespace
}  // namespace larchmoor
