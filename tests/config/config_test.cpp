/*
 * Takes configuration texts through Load and records through Save, and compares the results with
 * records, error texts or file contents spelled out in full. Load decodes JSON over the values of
 * Defaults() and normalises the outcome; Save normalises the record it is called on and then
 * writes it. Further tests cover what Save does with missing parents, symbolic links and existing
 * permissions, and how Active picks a server. File tests share a fixture whose temporary directory
 * is new for each test.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "testing/platform.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::config {

// Failures show the record as Save writes it (normalised).
void PrintTo(const File& file, std::ostream* os) {
  // GoogleTest finds this function by argument-dependent lookup, so it has to stay in the
  // namespace of File and outside the unnamed one below.
  test::TempDir dir;
  // Save changes the record it writes, and the one being printed is const.
  File copy = file;
  Result<> saved = copy.Save(dir.File("print.json"));
  *os << (saved ? test::Slurp(dir.File("print.json")) : saved.error().text());
}

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  Result<File> LoadText(std::string_view text) {
    std::string path = dir_.File("config.json");
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has a
    // result. Each call overwrites the same file.
    EXPECT_TRUE(WriteFile(path, text, 0600));
    return Load(path);
  }

  test::TempDir dir_;
};

TEST_F(ConfigTest, EmptyObjectGivesLoadDefaults) {
  Result<File> f = LoadText("{}");
  ASSERT_TRUE(f) << f.error().text();
  // This alone would follow any change made to Defaults(), so the lines below pin the values
  // themselves.
  EXPECT_EQ(*f, Defaults());
  EXPECT_EQ(f->Version, 1);
  EXPECT_EQ(f->RouteMode, "blacklist");
  EXPECT_EQ(f->SysProxyMode, "unchanged");
  EXPECT_EQ(f->SocksPort, 1080);
  EXPECT_EQ(f->HTTPPort, 1081);
  EXPECT_EQ(f->LANPort, 1088);
  EXPECT_EQ(f->MuxPool, 4);
  EXPECT_EQ(f->ControlPort, 18790);
  EXPECT_TRUE(f->EnableStats && f->ShowSpeed && f->MinimizeToTray);
  EXPECT_FALSE(f->UDPEnabled || f->LANEnabled || f->AllowInsecure || f->StartOnBoot ||
               f->HideAfterStart);
  // These two lists are optional and start out unset, unlike Servers, which starts as a list with
  // no elements. Save writes the difference as null and [].
  EXPECT_FALSE(f->ForceProxy || f->ForceDirect);
  ASSERT_TRUE(f->Servers);
  EXPECT_TRUE(f->Servers->empty());
  EXPECT_EQ(f->Active(), nullptr);
}

// Each case states only how the result differs from Defaults(). An HTTP port out of range becomes
// the SOCKS port plus one: 2000 gives 2001, but 65535 would give 65536, so 1081 is used. The pool
// size is clamped to 1 to 16. A control port of 70000 stays as it is, while 0 gives the default.
// Modes are recognised in any letter case and keep their spelling; an unknown one falls back to
// the default.
TEST_F(ConfigTest, DecodesOverDefaultsAndNormalizes) {
  struct Case {
    std::string json;
    std::function<void(File&)> want;  // applied to Defaults()
  } const cases[] = {
      {R"({"socks_port":0})", [](File& f) { f.SocksPort = 1080; }},
      {R"({"socks_port":2000,"http_port":70000})",
       [](File& f) { f.SocksPort = 2000, f.HTTPPort = 2001; }},
      {R"({"socks_port":65535,"http_port":0})",
       [](File& f) { f.SocksPort = 65535, f.HTTPPort = 1081; }},
      {R"({"socks_port":-1,"http_port":65536,"lan_port":0})", [](File&) {}},
      {R"({"mux_pool":0})", [](File& f) { f.MuxPool = 1; }},
      {R"({"mux_pool":-3})", [](File& f) { f.MuxPool = 1; }},
      {R"({"mux_pool":100})", [](File& f) { f.MuxPool = 16; }},
      {R"({"mux_pool":16})", [](File& f) { f.MuxPool = 16; }},
      {R"({"control_port":70000})", [](File& f) { f.ControlPort = 70000; }},
      {R"({"control_port":2147483647})", [](File& f) { f.ControlPort = 2147483647; }},
      {R"({"control_port":0,"socks_port":-2147483648})", [](File&) {}},
      {R"({"version":0})", [](File& f) { f.Version = 1; }},
      {R"({"version":7})", [](File& f) { f.Version = 7; }},
      {R"({"route_mode":"GLOBAL","sysproxy_mode":"PAC"})",
       [](File& f) { f.RouteMode = "GLOBAL", f.SysProxyMode = "PAC"; }},
      {R"({"route_mode":"Bypass_CN","sysproxy_mode":"Clear"})",
       [](File& f) { f.RouteMode = "Bypass_CN", f.SysProxyMode = "Clear"; }},
      {R"({"route_mode":"direct","sysproxy_mode":"none"})", [](File&) {}},
      {R"({"route_mode":"","sysproxy_mode":" auto"})", [](File&) {}},
      {R"({"servers":[{"id":"a","host":"h.example"}]})",
       [](File& f) {
         // A server without a name takes its host as the name, and a missing port and scheme
         // become 443 and https.
         f.Servers = {
             {.ID = "a", .Name = "h.example", .Host = "h.example", .Port = 443, .Scheme = "https"}};
       }},
      {R"({"servers":[{"id":"s1","name":"东京","host":"h","port":8443,"scheme":"HTTP",
           "username":"u","password":"p<&>","allow_insecure":true},null]})",
       [](File& f) {
         // A null element still counts as a server. It has no host to take a name from, so its
         // name stays empty.
         f.Servers = {{"s1", "东京", "h", 8443, "HTTP", "u", "p<&>", true},
                      {.Port = 443, .Scheme = "https"}};
       }},
      {R"({"servers":null})", [](File& f) { f.Servers.reset(); }},
      {R"({"servers":[{"id":"a","port":1}],"servers":[{"id":"b"}]})",
       [](File& f) { f.Servers = {{.ID = "b", .Port = 443, .Scheme = "https"}}; }},
      {R"({"force_proxy":["a.example",null,"b"],"force_direct":[]})",
       [](File& f) {
         // A null inside a list of strings becomes an empty string and keeps its place.
         f.ForceProxy = {"a.example", "", "b"};
         // An empty array gives a list that is set but has no elements, which is not equal to an
         // unset one.
         f.ForceDirect.emplace();
       }},
      {R"({"force_proxy":["x"],"force_proxy":null})", [](File&) {}},
      // Keys in any letter case, including the two non-ASCII letters that fold to ours.
      {R"({"SOCKS_PORT":2000,"Route_Mode":"global","SERVERS":[{"ID":"a","Host":"h"}]})",
       [](File& f) {
         // The HTTP port was not in the input and its default is valid, so it does not follow the
         // SOCKS port to 2001.
         f.SocksPort = 2000, f.HTTPPort = 1081, f.RouteMode = "global";
         f.Servers = {{"a", "h", "h", 443, "https"}};
       }},
      {"{\"\u017Focks_port\":2000}", [](File& f) { f.SocksPort = 2000; }},  // long s
      {"{\"soc\u212As_port\":2000}", [](File& f) { f.SocksPort = 2000; }},  // Kelvin sign
      {R"({"socks-port":2000,"socks_port ":2000,"socksport":2000})", [](File&) {}},
      {R"({"socks_port":1,"SOCKS_PORT":2,"socks_port":3})", [](File& f) { f.SocksPort = 3; }},
      {R"({"socks_port":3,"Socks_Port":2})", [](File& f) { f.SocksPort = 2; }},
      {R"({"socks_port":null,"route_mode":null,"enable_stats":null,"servers":[{"port":null}]})",
       [](File& f) { f.Servers = {{.Port = 443, .Scheme = "https"}}; }},
      {R"({"extra":{"deep":[[[1.5e300,{"x":null}],"s"]]},"version":2,"zz":1e999999})",
       [](File& f) { f.Version = 2; }},
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", [](File&) {}},
      {R"({"udp_enabled":true,"lan_enabled":true,"enable_stats":false,"show_speed":false,
          "minimize_to_tray":false,"start_on_boot":true,"hide_after_start":true})",
       [](File& f) {
         f.UDPEnabled = f.LANEnabled = f.StartOnBoot = f.HideAfterStart = true;
         f.EnableStats = f.ShowSpeed = f.MinimizeToTray = false;
       }},
      {"{\"gfwlist_text\":\"a\\u0026b\\n\\ud83d\\ude00\",\"lan_password\":\"p\xffq\xe4\xb8\"}",
       [](File& f) {
         // The surrogate pair d83d de00 joins into one character: 0x10000 + 0x3d * 0x400 + 0x200 =
         // 0x1F600.
         f.GFWListText = "a&b\n\U0001F600";
         // Each invalid byte gives its own replacement character. The cut-off sequence e4 b8
         // therefore gives two, not one.
         f.LANPassword = "p\uFFFDq\uFFFD\uFFFD";
       }},
      {"null", [](File&) {}},
      {" \t\r\n{}\n ", [](File&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<File> got = LoadText(c.json);
    ASSERT_TRUE(got) << got.error().text();
    File want = Defaults();
    c.want(want);
    EXPECT_EQ(*got, want);
    // Save normalises what Load has already normalised, so a second pass that changed anything
    // would make settings drift with each load and save.
    File again = *got;
    again.Normalize();
    EXPECT_EQ(again, *got) << "a second Normalize changed the record";
  }
}

TEST_F(ConfigTest, RejectsSyntaxAndTypeErrors) {
  // Syntax errors give a line and column, both counted from 1: in {"socks_port":01} the second
  // digit is the 16th character. Type errors give the path to the field in its own spelling, so
  // PORT inside SERVERS is reported as servers[0].port. Of several type errors the first in the
  // text is reported. An integer field refuses 1.0 and 1e2 although their values are whole, and
  // 2147483648 because it is one more than an int32 holds.
  struct Case {
    std::string json, error;
  } const cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "json: invalid byte 0xef at line 1, column 1"},
      {"{\"socks_port\":", "json: unexpected end of JSON input"},
      {"{\n  \"socks_port\": 1080,\n}", "json: invalid character '}' at line 3, column 1"},
      {"{} x", "json: invalid character 'x' after top-level value at line 1, column 4"},
      {"// note\n{}", "json: invalid character '/' at line 1, column 1"},
      {"{\"name\":\"a\tb\"}", "json: invalid byte 0x09 at line 1, column 11"},
      {R"({"socks_port":01})", "json: invalid character '1' at line 1, column 16"},
      // A syntax error anywhere wins over an earlier type error.
      {R"({"socks_port":"x",)", "json: unexpected end of JSON input"},
      {R"({"socks_port":"1080"})",
       "json: cannot unmarshal string into field socks_port of type int32"},
      {R"({"socks_port":1.0})",
       "json: cannot unmarshal number 1.0 into field socks_port of type int32"},
      {R"({"mux_pool":1e2})",
       "json: cannot unmarshal number 1e2 into field mux_pool of type int32"},
      {R"({"control_port":2147483648})",
       "json: cannot unmarshal number 2147483648 into field control_port of type int32"},
      {R"({"control_port":-2147483649})",
       "json: cannot unmarshal number -2147483649 into field control_port of type int32"},
      {R"({"version":99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into field version of type int32"},
      {R"({"enable_stats":1})",
       "json: cannot unmarshal number into field enable_stats of type bool"},
      {R"({"route_mode":true})",
       "json: cannot unmarshal bool into field route_mode of type string"},
      {R"({"active_id":{}})", "json: cannot unmarshal object into field active_id of type string"},
      {R"({"servers":{}})",
       "json: cannot unmarshal object into field servers of type array of objects"},
      {R"({"servers":[{"id":"a"},"b"]})",
       "json: cannot unmarshal string into field servers[1] of type object"},
      {R"({"SERVERS":[{"PORT":"443"}]})",
       "json: cannot unmarshal string into field servers[0].port of type int32"},
      {R"({"force_direct":[1]})",
       "json: cannot unmarshal number into field force_direct[0] of type string"},
      {R"({"force_proxy":"a"})",
       "json: cannot unmarshal string into field force_proxy of type array of strings"},
      {R"({"socks_port":"x","http_port":true})",
       "json: cannot unmarshal string into field socks_port of type int32"},
      {"[]", "json: cannot unmarshal array into the configuration of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<File> got = LoadText(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST_F(ConfigTest, MissingFileGivesTheReadError) {
  std::string path = dir_.File("absent.json");
  Result<File> got = Load(path);
  ASSERT_FALSE(got);
  // The expected error comes from reading the same path directly, so no system message is written
  // down here. Load must pass on both the text and the code unchanged.
  Result<std::string> read = ReadFile(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(got.error().text(), read.error().text());
  EXPECT_EQ(got.error().code(), read.error().code());
}

TEST_F(ConfigTest, SaveWritesExactlyThisDocument) {
  File f = Defaults();
  f.ActiveID = "s1";
  f.RouteMode = "Global";
  f.SocksPort = 0;  // Save normalises the record first
  f.ForceDirect = {"lan.example"};
  // Holds the characters that Save has to escape: a newline, &, <, > and the line separator
  // U+2028.
  f.GFWListText = "||a.example\n@@|b&c<d>\u2028";
  f.Servers = {{.ID = "s1", .Host = "东京.example", .Password = "p\xff"}};
  std::string path = dir_.File("config.json");
  ASSERT_TRUE(f.Save(path));
  // Save normalises the caller's record itself and not a copy, so the record and the file agree
  // afterwards.
  EXPECT_EQ(f.SocksPort, 1080);
  EXPECT_EQ((*f.Servers)[0].Port, 443);
  EXPECT_EQ(test::Slurp(path), R"({
  "version": 1,
  "active_id": "s1",
  "route_mode": "Global",
  "sysproxy_mode": "unchanged",
  "socks_port": 1080,
  "http_port": 1081,
  "udp_enabled": false,
  "lan_enabled": false,
  "lan_port": 1088,
  "lan_username": "",
  "lan_password": "",
  "mux_pool": 4,
  "allow_insecure": false,
  "start_on_boot": false,
  "enable_stats": true,
  "show_speed": true,
  "hide_after_start": false,
  "minimize_to_tray": true,
  "control_port": 18790,
  "force_proxy": null,
  "force_direct": [
    "lan.example"
  ],
  "gfwlist_text": "||a.example\n@@|b\u0026c\u003cd\u003e\u2028",
  "subscription_url": "",
  "servers": [
    {
      "id": "s1",
      "name": "东京.example",
      "host": "东京.example",
      "port": 443,
      "scheme": "https",
      "username": "",
      "password": "p\ufffd",
      "allow_insecure": false
    }
  ]
})");
}

TEST_F(ConfigTest, SaveAndLoadKeepEverySetting) {
  File f = Defaults();
  f.Version = 3;
  f.SysProxyMode = "auto";
  f.LANEnabled = true;
  f.LANUsername = "lan";
  f.LANPassword = "p\"w\\";
  f.StartOnBoot = f.HideAfterStart = true;
  f.EnableStats = f.ShowSpeed = f.MinimizeToTray = false;
  f.Subscription = "https://sub.example/list?a=1&b=2";
  f.GFWListText = "[AutoProxy]\n||a&b.example\n";
  // The empty string has to survive as an element of its own.
  f.ForceProxy = {"x.example", ""};
  f.Servers = {{"s1", "一", "a.example", 8443, "http", "u", "p&w<>", true},
               {.ID = "s2", .Host = "b.example"}};
  std::string path = dir_.File("config.json");
  ASSERT_TRUE(f.Save(path));
  std::string text = test::Slurp(path);
  EXPECT_NE(text.find(R"("gfwlist_text": "[AutoProxy]\n||a\u0026b.example\n")"), std::string::npos);
  // The subscription, the rule text and a password all contain an ampersand, so this covers
  // escaping in each of them.
  EXPECT_EQ(text.find('&'), std::string::npos);
  Result<File> back = Load(path);
  ASSERT_TRUE(back) << back.error().text();
  // Equal only because Save has already filled in the name, port and scheme of the second server
  // in f.
  EXPECT_EQ(*back, f);
  ASSERT_TRUE(back->Save(dir_.File("again.json")));
  // Saving what was loaded gives the same bytes again.
  EXPECT_EQ(test::Slurp(dir_.File("again.json")), text);
}

TEST_F(ConfigTest, AbsentListsAreWrittenAsNullAndEmptyOnesAsBrackets) {
  struct Case {
    // The tail can be checked with ends_with because servers is the last key and no newline
    // follows the closing brace.
    std::string json, tail;
  } const cases[] = {
      {R"({"servers":null})", "\"servers\": null\n}"},
      {R"({})", "\"servers\": []\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<File> f = LoadText(c.json);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->Save(dir_.File("out.json")));
    std::string text = test::Slurp(dir_.File("out.json"));
    EXPECT_TRUE(text.ends_with(c.tail)) << text;
  }
  // Covers a list given as empty beside one that was never mentioned: the first stays [], the
  // second is null.
  Result<File> f = LoadText(R"({"force_proxy":[],"socks_port":2000})");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Save(dir_.File("out.json")));
  std::string text = test::Slurp(dir_.File("out.json"));
  EXPECT_NE(text.find("\"socks_port\": 2000,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"force_proxy\": [],\n  \"force_direct\": null,"), std::string::npos)
      << text;
}

TEST_F(ConfigTest, SaveCreatesParentsAndAPrivateFile) {
  namespace fs = std::filesystem;
  std::string path = dir_.File("a/b/config.json");
  File f = Defaults();
  ASSERT_TRUE(f.Save(path));
  EXPECT_TRUE(fs::is_directory(dir_.File("a/b")));
  // The file holds passwords in plain text, so nobody but its owner may read it.
  EXPECT_EQ(test::FileMode(path), 0600u);
  Result<File> back = Load(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, f);

  // A file where the directory should be: nothing is written and the error comes back.
  ASSERT_TRUE(WriteFile(dir_.File("block"), "x", 0600));
  // The parent path runs through a regular file, so the directories cannot be made. Only the name
  // is looked for in the message, as the rest depends on the system.
  Result<> blocked = f.Save(dir_.File("block/sub/config.json"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find("block"), std::string::npos) << blocked.error().text();
}

TEST_F(ConfigTest, SaveWritesThroughASymlinkToItsTarget) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(MakeDirs(dir_.File("real")));
  ASSERT_TRUE(WriteFile(dir_.File("real/config.json"), "{}", 0600));
  const std::string link = dir_.File("config.json");
  // A relative target counts from the directory of the link and not from the working directory, so
  // Save has to resolve it that way.
  const fs::path target = fs::path("real") / "config.json";  // relative, as users make them
  std::error_code ec;
  // The overload with an error code does not throw, which lets the test skip where links cannot be
  // made.
  fs::create_symlink(target, link, ec);
  if (ec || !fs::is_symlink(link)) {  // Windows without the privilege; wine only pretends
    GTEST_SKIP() << "no symbolic links here: " << ec.message();
  }
  File f = Defaults();
  f.SocksPort = 2000;
  ASSERT_TRUE(f.Save(link));
  ASSERT_TRUE(fs::is_symlink(link)) << "the link stays a link";
  EXPECT_EQ(fs::read_symlink(link), target);
  // Reads the target by its own path, to show that the new content arrived there and not in a file
  // that took the link's place.
  Result<File> back = Load(dir_.File("real/config.json"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, f);
  EXPECT_EQ(test::FileMode(dir_.File("real/config.json")), 0600u);
  // Both directories are listed, since a temporary file could be left beside the link or beside
  // the target.
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"config.json", "real"}));
  EXPECT_EQ(dir_.Names("real"), std::vector<std::string>{"config.json"}) << "no temporary left";
}

// A file the user gave other permissions keeps them: 0640 where the platform has group bits;
// on Windows the access list that the file inherits from its folder, which Save would not
// give a new file.
TEST_F(ConfigTest, SaveKeepsTheProtectionOfTheFileItReplaces) {
  const std::string path = dir_.File("config.json");
  ASSERT_TRUE(WriteFile(path, "{}", 0644));
  std::filesystem::permissions(path, std::filesystem::perms(0640));  // no change on Windows
  // The mode is read back and not assumed to be 0640, because the call above has no effect on
  // Windows.
  const unsigned before = test::FileMode(path);
  // With 0600 here the test could not tell a kept protection from the one a new file gets.
  ASSERT_NE(before, 0600u) << "a protection unlike that of a new file";
  File f = Defaults();
  ASSERT_TRUE(f.Save(path));
  EXPECT_EQ(test::FileMode(path), before);
  ASSERT_TRUE(Load(path));
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"config.json"}) << "no temporary left";

  // Every time, not only the first.
  ASSERT_TRUE(f.Save(path));
  EXPECT_EQ(test::FileMode(path), before);
}

TEST(ActiveTest, ExactIdElseFirstElseNone) {
  File f = Defaults();
  // B and b differ only in case, so an exact match is needed to tell them apart. With b present
  // twice, the first one, at index 2, must win.
  f.Servers = {{.ID = "x"}, {.ID = "B"}, {.ID = "b"}, {.ID = "b"}};
  struct Case {
    std::string active_id;
    std::size_t index;
  } const cases[] = {{"b", 2}, {"B", 1}, {"x", 0}, {"", 0}, {"nope", 0}, {"b ", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active_id);
    f.ActiveID = c.active_id;
    // Compares addresses, which tells the two servers with the same ID apart. The pointer leads
    // into the list itself, so it holds only while the list is unchanged.
    EXPECT_EQ(f.Active(), &(*f.Servers)[c.index]);
  }
  f.Servers->clear();
  EXPECT_EQ(f.Active(), nullptr);
  // An unset list must give the same answer as an empty one, without being dereferenced.
  f.Servers.reset();
  EXPECT_EQ(f.Active(), nullptr);
}

}  // namespace
}  // namespace larchmoor::config
