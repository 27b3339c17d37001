/*
 * Checks the command-line parser in process: an argument list goes in and a ParseResult comes out,
 * with no program started. A parse has two outcomes here. Either exit_status is empty and the
 * values are read with Get, or it holds the status to end with and err_text holds the whole text
 * to show. The usage text is compared by itself first, then reused as the tail of the expected
 * complaints. Flag sets built by hand cover what the entry's own flags cannot show.
 */
#include "cmd/flags.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace larchmoor::cmd {
namespace {

// Compared byte for byte, so the path in its first line must equal the name the tests pass to
// EntryFlags.
const std::string kUsage =
    "Usage of /opt/core/larchmoor-core:\n"
    "  -config string\n"
    "    \tconfig.json path\n"
    "  -qr-encode string\n"
    "    \tencode URI to PNG\n"
    "  -qr-out string\n"
    "    \tPNG output path\n";

// The brackets keep empty arguments visible in a failure trace: "-config" followed by "" gives
// [-config][].
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

TEST(FlagsTest, UsageListsTheFlagsByName) {
  EXPECT_EQ(EntryFlags("/opt/core/larchmoor-core").Usage(), kUsage);

  // Declared in reverse order, so a listing in order of declaration would fail. The line feed
  // checks that each line of a description gets its own indent.
  FlagSet flags("prog");
  flags.String("zeta", "last");
  flags.String("alpha", "first\nsecond line");
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n"
            "  -alpha string\n"
            "    \tfirst\n"
            "    \tsecond line\n"
            "  -zeta string\n"
            "    \tlast\n");
}

TEST(FlagsTest, ValuesAndWhereParsingStops) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> set;  // flags expected non-empty; the rest is left alone
  } const cases[] = {
      {{}, {}},
      {{"-config", "a.json"}, {{"config", "a.json"}}},
      {{"-config=a.json"}, {{"config", "a.json"}}},
      {{"--config", "a.json"}, {{"config", "a.json"}}},
      {{"--config=a.json"}, {{"config", "a.json"}}},
      {{"-config="}, {}},
      {{"-config=x=y"}, {{"config", "x=y"}}},
      {{"-config", ""}, {}},
      // The next argument is the value whatever it looks like.
      {{"-config", "-qr-out"}, {{"config", "-qr-out"}}},
      {{"-config", "--"}, {{"config", "--"}}},
      {{"-config", "a", "-config", "b"}, {{"config", "b"}}},
      {{"-qr-encode", "你好 🌏 a=b", "-qr-out", "o.png"},
       {{"qr-encode", "你好 🌏 a=b"}, {"qr-out", "o.png"}}},
      {{"-config", "a", "rest", "-qr-out", "x"}, {{"config", "a"}}},
      {{"-", "-config", "a"}, {}},
      {{"", "-config", "a"}, {}},
      {{"--", "-config", "a"}, {}},
      {{"-config", "a", "--", "--", "-bogus"}, {{"config", "a"}}},
      {{"x", "-bogus", "-h"}, {}},
  };
  // One const set serves all rows, so a value left over from an earlier row would show up as a
  // mismatch.
  const FlagSet flags = EntryFlags("larchmoor-core");
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    ParseResult r = flags.Parse(c.args);
    ASSERT_FALSE(r.exit_status) << r.err_text;
    EXPECT_EQ(r.err_text, "");
    for (const char* name : {"config", "qr-encode", "qr-out"}) {
      auto want = c.set.find(name);
      // Flags missing from the row must read as "". In the row with "rest", parsing stops there,
      // so qr-out stays empty although "-qr-out" "x" follows.
      EXPECT_EQ(r.Get(name), want == c.set.end() ? "" : want->second) << name;
    }
    // Each declared flag has an entry even when it was not given, so the empty command line also
    // yields 3.
    EXPECT_EQ(r.values.size(), 3u);
  }
}

TEST(FlagsTest, ComplaintsAndHelpEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string complaint;  // the line before the usage list, "" for none
  } const cases[] = {
      {{"-port", "1080"}, 2, "flag provided but not defined: -port\n"},
      {{"-port=1080"}, 2, "flag provided but not defined: -port\n"},
      {{"--port"}, 2, "flag provided but not defined: -port\n"},
      {{"-H"}, 2, "flag provided but not defined: -H\n"},
      {{"-config", "a", "-bogus", "b"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-config"}, 2, "flag needs an argument: -config\n"},
      {{"-qr-out", "a", "--qr-encode"}, 2, "flag needs an argument: -qr-encode\n"},
      {{"---x"}, 2, "bad flag syntax: ---x\n"},
      {{"---config", "a"}, 2, "bad flag syntax: ---config\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      {{"--=x"}, 2, "bad flag syntax: --=x\n"},
      {{"-="}, 2, "bad flag syntax: -=\n"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=yes"}, 0, ""},
      {{"-config", "a", "-h", "-bogus"}, 0, ""},
      // The first problem decides.
      {{"-bogus", "-h"}, 2, "flag provided but not defined: -bogus\n"},
  };
  const FlagSet flags = EntryFlags("/opt/core/larchmoor-core");
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    ParseResult r = flags.Parse(c.args);
    ASSERT_TRUE(r.exit_status);
    EXPECT_EQ(*r.exit_status, c.status);
    // Help has an empty complaint, which leaves the usage list alone. An undefined flag is
    // reported with one dash ("--port" gives -port), while bad syntax is quoted as typed.
    EXPECT_EQ(r.err_text, c.complaint + kUsage);
  }
}

// Declaring h makes "-h" take a value, but help stays undeclared, so "--help" still ends with
// status 0.
TEST(FlagsTest, HelpNamesAreOrdinaryFlagsWhenDeclared) {
  FlagSet flags("prog");
  flags.String("h", "hue");
  ParseResult r = flags.Parse(std::vector<std::string>{"-h", "red"});
  ASSERT_FALSE(r.exit_status) << r.err_text;
  EXPECT_EQ(r.Get("h"), "red");

  r = flags.Parse(std::vector<std::string>{"--help"});
  ASSERT_TRUE(r.exit_status);
  EXPECT_EQ(*r.exit_status, 0);
  EXPECT_EQ(r.err_text, "Usage of prog:\n  -h string\n    \thue\n");
}

}  // namespace
}  // namespace larchmoor::cmd
