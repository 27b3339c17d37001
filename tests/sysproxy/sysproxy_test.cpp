/*
 * Drives Apply and Restore against a MemoryPlatform and compares the calls it recorded as lines of
 * text, so that content and order are checked together. For a known mode Apply reads the user's
 * settings, saves them to the backup file, sets the option list, sends two notifications and runs
 * netsh; a failed read, save or set ends the sequence there. An existing backup or an empty backup
 * path leaves out the read. Restore chooses its list from the backup file and falls back to a
 * direct connection when the file is of no use.
 */
#include "sysproxy/sysproxy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file.hpp"
#include "sysproxy/memory_platform.hpp"
#include "testing/platform.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::sysproxy {
namespace {

using Kind = MemoryPlatform::Call::Kind;

// One line per call: "read", "set 1=<flags> 2=\"<text>\" ...", "notify 39", "netsh <args>".
std::string Render(const MemoryPlatform::Call& call) {
  // Only the flags option is shown as a number. The others are shown by their text, and one
  // without a text as null, which keeps it apart from an empty text, shown as "".
  std::string line;
  switch (call.kind) {
    case Kind::kReadSettings:
      return "read";
    case Kind::kSetOptions:
      line = "set";
      for (const Option& o : call.options) {
        line += " " + std::to_string(o.option) + "=";
        if (o.option == kPerConnFlags) {
          line += std::to_string(o.flags);
        } else {
          line += o.text ? "\"" + FromUTF16(*o.text) + "\"" : "null";
        }
      }
      return line;
    case Kind::kNotify:
      return "notify " + std::to_string(call.code);
    case Kind::kNetsh:
      line = "netsh";
      for (const std::string& arg : call.args) line += " " + arg;
      return line;
  }
  return "?";
}

// Covers the calls since the platform was made or last cleared, so a test that is after one step
// calls ClearCalls before it.
std::vector<std::string> Trace(const MemoryPlatform& platform) {
  std::vector<std::string> lines;
  for (const auto& call : platform.Calls()) lines.push_back(Render(call));
  return lines;
}

// Automatic detection stays off in every list written.
void ExpectNoAutoDetect(const MemoryPlatform& platform) {
  for (const auto& call : platform.Calls()) {
    for (const Option& o : call.options) {
      if (o.option == kPerConnFlags) {
        // Masked, because the other flags differ by mode: the lists expected below carry 1, 3 or
        // 5.
        EXPECT_EQ(o.flags & kProxyTypeAutoDetect, 0u) << Render(call);
      }
    }
  }
}

// Must stay above kSetAuto, which is built from it: constants of one file are initialized in the
// order they are declared.
const std::string kBypass(kBypassList);
const std::string kSetAuto = "set 1=3 2=\"127.0.0.1:1081\" 3=\"" + kBypass + "\"";
const std::string kNotified[] = {"notify 39", "notify 37"};
const std::string kImport = "netsh winhttp import proxy source=ie";
const std::string kReset = "netsh winhttp reset proxy";

// Lets a braced list stand inside EXPECT_EQ: the macro takes no bare braces, and the parentheses
// of the call keep the commas from splitting its arguments.
std::vector<std::string> Lines(std::initializer_list<std::string> lines) { return lines; }

class SysproxyTest : public ::testing::Test {
 protected:
  SysproxyTest() { platform_.Seed(user_); }

  // The user's own settings before the core runs.
  const Backup user_{1, "10.0.0.1:3128", "", "<local>"};
  // New for each test, as the whole fixture is, so neither recorded calls nor settings carry over
  // from one test to the next.
  MemoryPlatform platform_;
  test::TempDir tmp_;
};

// The exact length catches a pattern added or lost in the middle, which the checks of the two ends
// would miss.
TEST_F(SysproxyTest, BypassListIsTheCallersNinetyNineCharacters) {
  EXPECT_EQ(kBypassList.size(), 99u);
  EXPECT_TRUE(kBypassList.starts_with("localhost;127.*;10.*;172.16.*;"));
  EXPECT_TRUE(kBypassList.ends_with(";192.168.*;<local>"));
}

// Modes match in any letter case but are not trimmed: "PAC" works, while " auto" and "pac\n" are
// unknown. An unknown or empty mode is no error; like "unchanged", it succeeds without a call and
// without a backup.
TEST_F(SysproxyTest, ApplyWritesEachModesListAndSyncsWinHTTP) {
  const std::string pac_url = "file:///tmp/conf/proxy.pac";
  struct Case {
    std::string mode;
    std::vector<std::string> trace;  // after the backup's "read"; empty: nothing at all
  } const cases[] = {
      {"pac", {"set 1=5 4=\"" + pac_url + "\"", "notify 39", "notify 37", kImport}},
      {"PAC", {"set 1=5 4=\"" + pac_url + "\"", "notify 39", "notify 37", kImport}},
      {"auto", {kSetAuto, "notify 39", "notify 37", kImport}},
      {"Auto", {kSetAuto, "notify 39", "notify 37", kImport}},
      {"clear", {"set 1=1", "notify 39", "notify 37", kReset}},
      {"unchanged", {}},
      {"UNCHANGED", {}},
      {"", {}},
      {"direct", {}},
      {" auto", {}},
      {"pac\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode \"" + c.mode + "\"");
    // Each case needs its own platform and directory: a backup left by the case before would keep
    // Apply from reading, and "read" would be missing from the trace.
    MemoryPlatform platform;
    platform.Seed(user_);
    test::TempDir tmp;
    // The conf directory does not exist yet, so the cases that write a backup also show that Apply
    // creates it.
    const std::string backup = tmp.path() + "/conf/sysproxy.bak.json";

    Result<> applied = Apply(platform, c.mode, "127.0.0.1:1081", pac_url, backup);
    ASSERT_TRUE(applied) << applied.error().text();

    // For "clear" this becomes read, set 1=1, notify 39, notify 37 and the netsh reset.
    std::vector<std::string> want;
    if (!c.trace.empty()) {
      want.push_back("read");
      want.insert(want.end(), c.trace.begin(), c.trace.end());
    }
    EXPECT_EQ(Trace(platform), want);
    ExpectNoAutoDetect(platform);
    if (c.trace.empty()) {
      EXPECT_FALSE(PathExists(backup));
    } else {
      EXPECT_EQ(test::Slurp(backup), EncodeBackup(user_));
    }
  }
}

TEST_F(SysproxyTest, TextsReachTheSystemAsUTF16WithNullForAZeroCharacter) {
  const std::string url = "file:///C:/Users/Zoë/代理 😀.pac";
  ASSERT_TRUE(Apply(platform_, "pac", "", url, ""));
  // The list, two notifications and netsh. With an empty backup path there is no read, so the list
  // is call 0.
  ASSERT_EQ(platform_.Calls().size(), 4u);
  EXPECT_EQ(platform_.Calls()[0].options,
            (std::vector<Option>{
                {.option = kPerConnFlags, .flags = 5},
                {.option = kPerConnAutoConfigURL, .text = u"file:///C:/Users/Zoë/代理 😀.pac"}}));

  platform_.ClearCalls();
  // The length of 12 takes in the zero character and the ":1" after it. The server cannot be
  // converted and is passed as null, yet the list is still set.
  ASSERT_TRUE(Apply(platform_, "auto", std::string("127.0.0.1\0:1", 12), "", ""));
  ASSERT_FALSE(platform_.Calls().empty());
  EXPECT_EQ(Render(platform_.Calls()[0]), "set 1=3 2=null 3=\"" + kBypass + "\"");
}

TEST_F(SysproxyTest, BackupFileHoldsTheUsersSettingsExactly) {
  const std::string backup = tmp_.path() + "/new/dir/sysproxy.bak.json";
  // Fixes the mode of the directories created below, whatever mask the tests were started with.
  // The mask belongs to the whole process, so it is put back before the first assertion that could
  // leave the test.
  const mode_t old_mask = ::umask(022);
  Result<> applied = Apply(platform_, "auto", "127.0.0.1:1081", "", backup);
  ::umask(old_mask);
  ASSERT_TRUE(applied) << applied.error().text();

  EXPECT_EQ(test::Slurp(backup),
            "{\n"
            "  \"proxy_enable\": 1,\n"
            "  \"proxy_server\": \"10.0.0.1:3128\",\n"
            "  \"auto_config_url\": \"\",\n"
            "  \"proxy_override\": \"\\u003clocal\\u003e\"\n"
            "}");
  EXPECT_EQ(test::FileMode(backup), 0600u);
  EXPECT_EQ(test::FileMode(tmp_.path() + "/new/dir"), 0755u);

  Result<Backup> read = ReadBackup(backup);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, user_);
  EXPECT_EQ(read->ProxyOverride, "<local>");
}

// Only the presence of the file counts. Its content here is not even a backup, and Apply still
// keeps it and goes straight to setting the list.
TEST_F(SysproxyTest, AnExistingBackupIsNeverOverwrittenNorReadFor) {
  const std::string backup = tmp_.File("sysproxy.bak.json");
  for (std::string_view mode : {"pac", "auto", "clear"}) {
    SCOPED_TRACE(std::string(mode));
    ASSERT_TRUE(WriteFile(backup, "left by an earlier run", 0600));
    platform_.ClearCalls();
    ASSERT_TRUE(Apply(platform_, mode, "127.0.0.1:1081", "file:///x/proxy.pac", backup));
    EXPECT_EQ(test::Slurp(backup), "left by an earlier run");
    ASSERT_FALSE(platform_.Calls().empty());
    EXPECT_NE(platform_.Calls()[0].kind, Kind::kReadSettings);
  }
}

TEST_F(SysproxyTest, AnEmptyBackupPathSkipsTheBackupButSetsTheProxy) {
  ASSERT_TRUE(Apply(platform_, "clear", "127.0.0.1:1081", "", ""));
  EXPECT_EQ(Trace(platform_), Lines({"set 1=1", "notify 39", "notify 37", kReset}));
}

TEST_F(SysproxyTest, AFailedBackupLeavesTheSettingsAlone) {
  ASSERT_TRUE(WriteFile(tmp_.File("file"), "", 0644));
  // A regular file stands where a directory is needed, so the backup cannot be created, whatever
  // rights the tests run with.
  const std::string under_a_file = tmp_.File("file") + "/conf/sysproxy.bak.json";
  for (std::string_view mode : {"pac", "auto", "clear"}) {
    SCOPED_TRACE(std::string(mode));
    platform_.ClearCalls();
    Result<> applied =
        Apply(platform_, mode, "127.0.0.1:1081", "file:///x/proxy.pac", under_a_file);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().text().find(tmp_.File("file")), std::string::npos)
        << applied.error().text();
    // The settings were read, but the save failed before the list was set: the user's settings
    // must not be changed while there is no way back.
    EXPECT_EQ(Trace(platform_), Lines({"read"}));
  }

  platform_.ClearCalls();
  // Now the read itself fails. Its error must come through unchanged, and no backup file may
  // appear, since a later run would take it for the user's settings.
  platform_.FailReads(Error("The system cannot find the file specified."));
  Result<> applied = Apply(platform_, "auto", "127.0.0.1:1081", "", tmp_.File("bak.json"));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "The system cannot find the file specified.");
  EXPECT_EQ(Trace(platform_), Lines({"read"}));
  EXPECT_FALSE(PathExists(tmp_.File("bak.json")));
}

TEST_F(SysproxyTest, ARejectedListStopsBeforeTheNotificationsAndNetsh) {
  platform_.FailSets(Error("The parameter is incorrect."));
  const std::string backup = tmp_.File("sysproxy.bak.json");
  Result<> applied = Apply(platform_, "auto", "127.0.0.1:1081", "", backup);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "The parameter is incorrect.");
  EXPECT_EQ(Trace(platform_), Lines({"read", kSetAuto}));

  // Sets still fail here, so Restore stops at its list too. That list comes from the backup Apply
  // saved before its own set was rejected.
  platform_.ClearCalls();
  Result<> restored = Restore(platform_, backup);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(), "The parameter is incorrect.");
  EXPECT_EQ(Trace(platform_), Lines({"set 1=3 2=\"10.0.0.1:3128\" 3=\"" + kBypass + "\""}));
}

// A PAC URL in the backup wins over a server, and a server counts only if the flag is not zero and
// the text not empty; otherwise the list is direct. A backup that is missing or does not decode
// also gives the direct list, but without netsh: compare "no file" with "empty object". The flag
// must be a whole number of 32 bits: 4294967295 passes, while 4294967296, -1 and 1.0 spoil the
// whole backup.
TEST_F(SysproxyTest, RestoreFollowsTheBackup) {
  const std::string direct = "set 1=1";
  struct Case {
    const char* name;
    std::string file;  // "<missing>": no file
    // The complete trace: it never holds "read", because Restore consults only the file.
    std::vector<std::string> trace;
  } const cases[] = {
      {"no file", "<missing>", {direct, "notify 39", "notify 37"}},
      {"not JSON", "{\"proxy_enable\": 1,", {direct, "notify 39", "notify 37"}},
      {"trailing bytes", "{} {}", {direct, "notify 39", "notify 37"}},
      {"an array", "[]", {direct, "notify 39", "notify 37"}},
      {"enable as text",
       R"({"proxy_enable": "1", "proxy_server": "s:1"})",
       {direct, "notify 39", "notify 37"}},
      {"enable negative",
       R"({"proxy_enable": -1, "proxy_server": "s:1"})",
       {direct, "notify 39", "notify 37"}},
      {"enable beyond 32 bits",
       R"({"proxy_enable": 4294967296, "proxy_server": "s:1"})",
       {direct, "notify 39", "notify 37"}},
      {"enable fractional",
       R"({"proxy_enable": 1.0, "proxy_server": "s:1"})",
       {direct, "notify 39", "notify 37"}},
      {"server as number",
       R"({"proxy_enable": 1, "proxy_server": 8080})",
       {direct, "notify 39", "notify 37"}},
      {"PAC URL over an enabled proxy",
       R"({"proxy_enable": 1, "proxy_server": "10.0.0.1:3128", "auto_config_url": "http://wpad/wpad.dat", "proxy_override": "<local>"})",
       {"set 1=5 4=\"http://wpad/wpad.dat\"", "notify 39", "notify 37", kImport}},
      {"enabled proxy",
       R"({"proxy_enable": 1, "proxy_server": "10.0.0.1:3128"})",
       {"set 1=3 2=\"10.0.0.1:3128\" 3=\"" + kBypass + "\"", "notify 39", "notify 37", kImport}},
      {"enabled proxy, largest flag",
       R"({"proxy_enable": 4294967295, "proxy_server": "p:1"})",
       {"set 1=3 2=\"p:1\" 3=\"" + kBypass + "\"", "notify 39", "notify 37", kImport}},
      {"enabled without a server",
       R"({"proxy_enable": 1, "proxy_server": ""})",
       {direct, "notify 39", "notify 37", kImport}},
      {"server switched off",
       R"({"proxy_enable": 0, "proxy_server": "10.0.0.1:3128"})",
       {direct, "notify 39", "notify 37", kImport}},
      {"empty object", "{}", {direct, "notify 39", "notify 37", kImport}},
      {"escaped texts and unknown members",
       R"({"x": [1, {"y": null}], "proxy_enable": 1, "proxy_server": "\u0031\u0030.0.0.1:3128\/"})",
       {"set 1=3 2=\"10.0.0.1:3128/\" 3=\"" + kBypass + "\"", "notify 39", "notify 37", kImport}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPlatform platform;
    test::TempDir tmp;
    const std::string backup = tmp.File("sysproxy.bak.json");
    if (c.file != "<missing>") {
      ASSERT_TRUE(WriteFile(backup, c.file, 0600));
    }

    Result<> restored = Restore(platform, backup);
    // An unusable backup is not an error for the caller; only the trace tells the cases apart.
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(Trace(platform), c.trace);
    ExpectNoAutoDetect(platform);
    // For the case without a file this expects Slurp to answer "<missing>".
    EXPECT_EQ(test::Slurp(backup), c.file);  // neither changed nor deleted
  }
}

// A run that ended without Restore leaves its backup behind; the next run keeps it, so the
// next Restore still brings back what the user had before the first run.
TEST_F(SysproxyTest, TheFirstBackupSurvivesARunThatNeverRestored) {
  const std::string backup = tmp_.File("sysproxy.bak.json");
  ASSERT_TRUE(Apply(platform_, "auto", "127.0.0.1:1081", "", backup));
  EXPECT_EQ(platform_.Settings().ProxyServer, "127.0.0.1:1081");
  ASSERT_TRUE(Apply(platform_, "auto", "127.0.0.1:1081", "", backup));
  EXPECT_EQ(test::Slurp(backup), EncodeBackup(user_));

  platform_.ClearCalls();
  ASSERT_TRUE(Restore(platform_, backup));
  EXPECT_EQ(Trace(platform_), Lines({"set 1=3 2=\"10.0.0.1:3128\" 3=\"" + kBypass + "\"",
                                     "notify 39", "notify 37", kImport}));
}

TEST(SysproxyProcessPlatform, ApplyAndRestoreUseTheProcessPlatform) {
  // The pointer form of the cast gives null for another type instead of throwing, and the test is
  // then skipped before it can change the real settings of the machine.
  auto* platform = dynamic_cast<MemoryPlatform*>(&SystemPlatform());
  if (platform == nullptr) {
    GTEST_SKIP() << "the process platform is the real one here";
  }
  platform->ClearCalls();
  ASSERT_TRUE(Apply("clear", "127.0.0.1:1081", "", ""));
  ASSERT_TRUE(Restore(""));
  // Restore with an empty path acts as if there were no backup: the direct list and both
  // notifications, but no netsh.
  EXPECT_EQ(Trace(*platform), Lines({"set 1=1", "notify 39", "notify 37", kReset, "set 1=1",
                                     "notify 39", "notify 37"}));
  // This platform outlives the test, so its calls are cleared for whatever runs next in the
  // process.
  platform->ClearCalls();
}

}  // namespace
}  // namespace larchmoor::sysproxy
