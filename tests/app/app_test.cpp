/*
 * Runs whole App objects against configuration files in a temporary directory and checks what
 * Start and Stop leave behind: log lines, saved files, listeners and system proxy settings. The
 * fixture writes a configuration, builds an App on it and narrows its rule-list sources before
 * Start can download anything. The system proxy is an in-memory platform reached through
 * SystemPlatform(), so tests that look at it seed it first. Log messages are compared from the
 * tenth character on, past the prefix the logger puts before each one.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "pac/pac.hpp"
#include "sysproxy/memory_platform.hpp"
#include "sysproxy/platform.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::app {
namespace {

constexpr std::string_view kDownloadedList =
    "[AutoProxy 0.2.9]\n! served by the test\n||blocked.test\n||also-blocked.test\n";

// GoogleTest builds a new fixture for each test, so each starts with a directory of its own. An
// App held in a test body is destroyed before dir_, while its log file's directory still exists.
class AppTest : public ::testing::Test {
 protected:
  // An App whose rule-list download can only reach addresses the test names: none by default.
  std::unique_ptr<App> newApp(const std::string& cfg_path, std::vector<std::string> sources = {}) {
    auto app = App::New(cfg_path);
    // The sources must be replaced before Start, which is where a blank rule list is fetched. With
    // the default empty vector a test without "gfwlist_text" has no address to download from.
    app->RuleSources.sources = std::move(sources);
    app->RuleSources.per_request = std::chrono::seconds(5);
    return app;
  }
  static sysproxy::MemoryPlatform& platform() {
    // The cast is to a reference, so a platform of another type throws std::bad_cast here and
    // fails the test at once.
    return dynamic_cast<sysproxy::MemoryPlatform&>(sysproxy::SystemPlatform());
  }

  // Writes the configuration with ports of its own unless it names them, so that tests running
  // side by side never meet on the default ports.
  std::string writeConfig(std::string json) {
    // A text that names "socks_port" is written exactly as given, so such a test has to list the
    // other ports it cares about too. The invalid-port test relies on this to get its quoted
    // "1080" through.
    if (json.find("\"socks_port\"") == std::string::npos && json.starts_with('{')) {
      // The ports go in right after the opening brace. The trailing comma depends on whether the
      // caller's object has a member, judged by a colon in it: {"a": 1} needs the comma, while {}
      // would become invalid JSON with one.
      json.insert(1, "\"socks_port\": " + std::to_string(test::FreePort()) +
                         ", \"http_port\": " + std::to_string(test::FreePort()) +
                         ", \"control_port\": " + std::to_string(test::FreePort()) +
                         (json.find(':') == std::string::npos ? "" : ","));
    }
    std::string path = dir_.File("conf/config.json");
    EXPECT_TRUE(MakeDirs(dir_.File("conf")));
    // The path is the same on each call, so a test that loops over configurations overwrites the
    // previous one, while other files in conf stay unless the test removes them.
    EXPECT_TRUE(WriteFile(path, json, 0600));
    return path;
  }
  test::TempDir dir_;
};

TEST_F(AppTest, NewOpensTheLogBesideTheConfiguration) {
  auto app = App::New(dir_.File("a/b/config.json"));
  EXPECT_EQ(app->Dir, dir_.File("a/b"));
  EXPECT_EQ(app->CfgPath, dir_.File("a/b/config.json"));
  // Slurp yields "<missing>" for a file that is not there, so this holds even for an empty log.
  // New also had to create the directories a/b, which nothing else here does.
  EXPECT_NE(test::Slurp(dir_.File("a/b/core.log")), "<missing>");
}

TEST_F(AppTest, StartReturnsTheReadersErrorUnchanged) {
  auto app = newApp(dir_.File("missing.json"));
  auto started = app->Start();
  ASSERT_FALSE(started);
  // The expected text comes from calling the reader on the same path, so the test does not depend
  // on the wording or on the temporary directory's name.
  EXPECT_EQ(started.error().text(), config::Load(dir_.File("missing.json")).error().text());
  EXPECT_EQ(app->cfg(), nullptr);
  EXPECT_EQ(app->recorder(), nullptr);

  auto invalid = newApp(writeConfig("{\"socks_port\": \"1080\"}"));
  ASSERT_FALSE(invalid->Start());
  EXPECT_EQ(invalid->cfg(), nullptr);
  invalid->Stop();  // only closes the log
}

TEST_F(AppTest, NoServerStopsBeforeAnythingStarts) {
  // The three ways to have no server: the key left out, an empty array and null.
  for (const char* servers : {"", R"(, "servers": [])", R"(, "servers": null)"}) {
    SCOPED_TRACE(servers);
    auto app = newApp(writeConfig(std::string(R"({"enable_stats": true)") + servers + "}"));
    auto started = app->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "没有激活的服务器");
    EXPECT_NE(app->cfg(), nullptr);  // the loaded record stays
    EXPECT_EQ(app->recorder(), nullptr);
    // The failure is only returned to the caller; Start does not log it as well.
    EXPECT_TRUE(app->Log->Lines().empty());
    app->Stop();
    // Statistics are enabled in this configuration, so the file's absence shows that Stop writes
    // none when no recorder was ever made.
    EXPECT_EQ(test::Slurp(dir_.File("conf/stats.json")), "<missing>");
  }
}

TEST_F(AppTest, ActivationLineNamesTheChosenServerAndModesAsWritten) {
  auto app = newApp(writeConfig(R"({
    "active_id": "b", "route_mode": "GLOBAL", "sysproxy_mode": "Unchanged",
    "servers": [{"id": "a", "name": "Osaka", "host": "192.0.2.9"},
                {"id": "b", "name": "Tokyo-1", "host": "192.0.2.10"}]})"));
  ASSERT_TRUE(app->Start());
  auto lines = app->Log->Lines();
  ASSERT_FALSE(lines.empty());
  // The active id "b" picks the second entry, and both modes keep the spelling of the
  // configuration, capitals included.
  EXPECT_EQ(lines.back().substr(9), "已激活 Tokyo-1 192.0.2.10 路由=GLOBAL 系统代理=Unchanged");
  // The engine acts on the mode; the record keeps it as written.
  ASSERT_NE(app->engine(), nullptr);
  EXPECT_EQ(app->engine()->Mode, router::RouteMode::kGlobal);
  EXPECT_EQ(app->cfg()->RouteMode, "GLOBAL");
  ASSERT_NE(app->recorder(), nullptr);
  EXPECT_EQ(app->recorder()->Snapshot().BytesUp, 0);
  app->Stop();
  // Stop closes the log file but not the logger: a later line still reaches the lines held in
  // memory, and the file stays as it was.
  app->Log->Print("after stop");
  EXPECT_EQ(app->Log->Lines().back().substr(9), "after stop");
  EXPECT_EQ(test::Slurp(dir_.File("conf/core.log")).find("after stop"), std::string::npos);
}

TEST_F(AppTest, UnmatchedActiveIdTakesTheFirstServer) {
  auto app = newApp(writeConfig(R"({"active_id": "zz",
    "servers": [{"id": "a", "host": "h1"}, {"id": "b", "host": "h2"}, {"id": "c", "host": "h3"}]})"));
  ASSERT_TRUE(app->Start());
  // The host appears twice because this server has no name and its host stands in for one. The
  // modes are the defaults, since the configuration gives neither.
  EXPECT_EQ(app->Log->Lines().back().substr(9), "已激活 h1 h1 路由=blacklist 系统代理=unchanged");
  EXPECT_EQ(app->engine()->Mode, router::RouteMode::kBlacklist);
  app->Stop();
}

TEST_F(AppTest, SecondServerByIdIsTheEnginesProxyHost) {
  auto app = newApp(writeConfig(R"({"active_id": "b", "gfwlist_text": "||x.test",
    "servers": [{"id": "a", "host": "h1"}, {"id": "b", "name": "B", "host": "h2.example"}]})"));
  ASSERT_TRUE(app->Start());
  ASSERT_NE(app->engine(), nullptr);
  EXPECT_EQ(app->engine()->ProxyHost, "h2.example");
  EXPECT_EQ(app->dialer()->server()->ID, "b");
  app->Stop();
}

TEST_F(AppTest, BlankRuleListIsDownloadedOnceAndKept) {
  test::HttpServer server({{"/list", {.body = std::string(kDownloadedList)}}});
  const std::string path =
      writeConfig(R"({"gfwlist_text": " \n\t ", "servers": [{"id": "a", "host": "h1"}]})");
  {
    // The inner scope destroys the first App before the file is read back and a second App opens
    // the same directory.
    auto app = newApp(path, {server.Url("/list")});
    ASSERT_TRUE(app->Start());
    EXPECT_EQ(server.Hits().size(), 1u);
    EXPECT_TRUE(gfwlist::Match(app->engine()->GFW, "https://blocked.test", "blocked.test").matched);
    app->Stop();
  }
  auto saved = config::Load(path);
  ASSERT_TRUE(saved);
  // Kept as the download decoded it: a plain list comes back trimmed.
  EXPECT_EQ(saved->GFWListText, kDownloadedList.substr(0, kDownloadedList.size() - 1));
  EXPECT_EQ(saved->RouteMode, "blacklist");  // written back normalised

  auto again = newApp(path, {server.Url("/list")});
  ASSERT_TRUE(again->Start());
  // Still one hit: the second App found the saved list in the configuration and had no reason to
  // download, although the same source was on offer.
  EXPECT_EQ(server.Hits().size(), 1u);
  again->Stop();
}

TEST_F(AppTest, FailedDownloadUsesTheFallbackAndWritesNothing) {
  const std::string original = R"({"servers": [{"id": "a", "host": "h1"}]})";  // ports added
  const std::string path = writeConfig(original);
  // Read back from disk because writeConfig added random ports; comparing with the original text
  // would fail even if nothing was saved.
  const std::string written = test::Slurp(path);
  auto app = newApp(path, {"http://127.0.0.1:1/list"});
  ASSERT_TRUE(app->Start());
  EXPECT_TRUE(gfwlist::Match(app->engine()->GFW, "https://google.com", "google.com").matched);
  // The two hosts tell the lists apart: google.com is matched by the fallback, while blocked.test
  // is only in the list the test server hands out.
  EXPECT_FALSE(gfwlist::Match(app->engine()->GFW, "https://blocked.test", "blocked.test").matched);
  app->Stop();
  EXPECT_EQ(test::Slurp(path), written);
}

TEST_F(AppTest, StatisticsFileIsWrittenWhenOnlyTheSpeedIsShown) {
  auto app = newApp(writeConfig(R"({"enable_stats": false, "show_speed": true,
    "gfwlist_text": "||x.test", "servers": [{"id": "a", "host": "h1"}]})"));
  ASSERT_TRUE(app->Start());
  const std::string stats = dir_.File("conf/stats.json");
  // The first tick is a second away; the bound only keeps a broken tick from hanging the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polling ends as soon as the file appears, so a normal run takes about as long as the first
  // tick.
  while (test::Slurp(stats) == "<missing>" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(test::Slurp(stats), "<missing>");
  app->Stop();
}

// The system proxy as each mode leaves it, and what Stop gives back.
TEST_F(AppTest, SystemProxyModes) {
  struct Case {
    std::string mode;
    sysproxy::Backup applied;  // the settings while the core runs
    bool restored;             // Stop puts the user's settings back
  };
  // One HTTP port serves all the cases, as the expected proxy string contains it. Each round
  // therefore also needs the previous Stop to have released that port.
  const unsigned short http = test::FreePort();
  const std::string proxy = "127.0.0.1:" + std::to_string(http);
  const sysproxy::Backup user{1, "10.0.0.1:3128", "", std::string(sysproxy::kBypassList)};
  const std::string pac_url = pac::FileURL(dir_.File("conf/proxy.pac"));
  const std::vector<Case> cases = {
      {"auto", {1, proxy, "", std::string(sysproxy::kBypassList)}, true},
      {"clear", {0, "10.0.0.1:3128", "", ""}, true},
      // A server the user had set stays stored while it is switched off.
      {"pac", {0, "10.0.0.1:3128", pac_url, ""}, true},
      {"UNCHANGED", user, false},
      {"unchanged", user, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Both resets keep the rounds independent: the settings go back to the user's, and a backup
    // file found after Start can only come from this round. Removing a file that does not exist is
    // no error.
    platform().Seed(user);
    std::filesystem::remove(dir_.File("conf/sysproxy.bak.json"));
    auto app = newApp(writeConfig(R"({"socks_port": )" + std::to_string(test::FreePort()) +
                                  R"(, "http_port": )" + std::to_string(http) +
                                  R"(, "control_port": )" + std::to_string(test::FreePort()) +
                                  R"(, "gfwlist_text": "||x.test", "sysproxy_mode": ")" + c.mode +
                                  R"(", "servers": [{"id": "a", "host": "h1"}]})"));
    ASSERT_TRUE(app->Start());
    sysproxy::Backup now = platform().Settings();
    EXPECT_EQ(now.ProxyEnable, c.applied.ProxyEnable);
    EXPECT_EQ(now.ProxyServer, c.applied.ProxyServer);
    EXPECT_EQ(now.AutoConfigURL, c.applied.AutoConfigURL);
    if (c.mode == "pac") {
      EXPECT_NE(test::Slurp(dir_.File("conf/proxy.pac")).find("PROXY " + proxy), std::string::npos);
    }
    // A backup is written exactly in the modes that change the settings; both spellings of
    // "unchanged" must leave none.
    EXPECT_EQ(test::Slurp(dir_.File("conf/sysproxy.bak.json")) != "<missing>", c.restored);
    app->Stop();
    // Holds for all cases, by restoring in the first three and by never having touched the
    // settings in the others.
    EXPECT_EQ(platform().Settings(), user);
  }
}

TEST_F(AppTest, FailedSystemProxyIsLoggedBeforeTheActivationLine) {
  ASSERT_TRUE(MakeDirs(dir_.File("conf/proxy.pac")));  // the PAC file cannot be written
  platform().Seed({});
  auto app = newApp(writeConfig(R"({"gfwlist_text": "||x.test", "sysproxy_mode": "pac",
    "servers": [{"id": "a", "name": "A", "host": "h1"}]})"));
  // Start succeeds all the same: a system proxy that cannot be set is only logged, unlike a
  // listener that cannot open its port.
  ASSERT_TRUE(app->Start());
  auto lines = app->Log->Lines();
  // Must stop the test when it fails, because size() - 2 below would wrap around on a shorter
  // list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].substr(9).starts_with("系统代理: "))
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back().substr(9), "已激活 A h1 路由=blacklist 系统代理=pac");
  EXPECT_EQ(platform().Settings(), sysproxy::Backup{});
  app->Stop();
}

TEST_F(AppTest, ListenersFollowTheConfiguration) {
  const unsigned short socks = test::FreePort(), http = test::FreePort(), lan = test::FreePort();
  auto app = newApp(writeConfig(R"({"socks_port": )" + std::to_string(socks) +
                                R"(, "http_port": )" + std::to_string(http) +
                                R"(, "control_port": )" + std::to_string(test::FreePort()) +
                                R"(, "lan_enabled": false, "lan_port": )" + std::to_string(lan) +
                                R"(, "lan_username": "u", "lan_password": "p",
      "gfwlist_text": "||x.test", "servers": [{"id": "a", "host": "h1"}]})"));
  ASSERT_TRUE(app->Start());
  ASSERT_NE(app->listeners(), nullptr);
  const auto loopback = asio::ip::address_v4::loopback();
  EXPECT_EQ(app->listeners()->Listen.SocksAddr, tcp::endpoint(loopback, socks));
  EXPECT_EQ(app->listeners()->Listen.HTTPAddr, tcp::endpoint(loopback, http));
  // With "lan_enabled" false the LAN port, user and password from the file are all dropped, which
  // leaves the SOCKS and HTTP addresses as the two counted below.
  EXPECT_EQ(app->listeners()->Listen.LANAddr, std::nullopt);
  EXPECT_EQ(app->listeners()->LANUser, "");
  EXPECT_EQ(app->listeners()->LANPass, "");
  EXPECT_EQ(app->listeners()->Addrs().size(), 2u);
  app->Stop();
}

TEST_F(AppTest, TakenPortFailsStartBeforeTheSystemProxyIsTouched) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor stays open to the end of the test and so
  // keeps the port taken; the io_context need not run for that.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short port = taken.local_endpoint().port();
  platform().Seed({});
  // Cleared after seeding, so that the calls checked below are those made from here on.
  platform().ClearCalls();
  auto app = newApp(writeConfig(R"({"socks_port": )" + std::to_string(test::FreePort()) +
                                R"(, "http_port": )" + std::to_string(port) +
                                R"(, "sysproxy_mode": "auto", "gfwlist_text": "||x.test",
      "servers": [{"id": "a", "host": "h1"}]})"));
  auto started = app->Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text().starts_with("http listen: ")) << started.error().text();
  // No calls and no backup file mean the listeners are opened before the system proxy step, so a
  // failed Start leaves nothing to restore.
  EXPECT_TRUE(platform().Calls().empty());
  EXPECT_EQ(test::Slurp(dir_.File("conf/sysproxy.bak.json")), "<missing>");
  for (const std::string& line : app->Log->Lines()) {
    EXPECT_EQ(line.find("已激活"), std::string::npos);
  }
}

}  // namespace
}  // namespace larchmoor::app
