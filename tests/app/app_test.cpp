#include "app/app.hpp"

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::app {
namespace {

class AppTest : public ::testing::Test {
 protected:
  std::string writeConfig(const std::string& json) {
    std::string path = dir_.File("conf/config.json");
    EXPECT_TRUE(MakeDirs(dir_.File("conf")));
    EXPECT_TRUE(WriteFile(path, json, 0600));
    return path;
  }
  test::TempDir dir_;
};

TEST_F(AppTest, NewOpensTheLogBesideTheConfiguration) {
  auto app = App::New(dir_.File("a/b/config.json"));
  EXPECT_EQ(app->Dir, dir_.File("a/b"));
  EXPECT_EQ(app->CfgPath, dir_.File("a/b/config.json"));
  EXPECT_NE(test::Slurp(dir_.File("a/b/core.log")), "<missing>");
}

TEST_F(AppTest, StartReturnsTheReadersErrorUnchanged) {
  auto app = App::New(dir_.File("missing.json"));
  auto started = app->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), config::Load(dir_.File("missing.json")).error().text());
  EXPECT_EQ(app->cfg(), nullptr);
  EXPECT_EQ(app->st(), nullptr);

  auto invalid = App::New(writeConfig("{\"socks_port\": \"1080\"}"));
  ASSERT_FALSE(invalid->Start());
  EXPECT_EQ(invalid->cfg(), nullptr);
  invalid->Stop();  // only closes the log
}

TEST_F(AppTest, NoServerStopsBeforeAnythingStarts) {
  for (const char* servers : {"", R"(, "servers": [])", R"(, "servers": null)"}) {
    SCOPED_TRACE(servers);
    auto app = App::New(writeConfig(std::string(R"({"enable_stats": true)") + servers + "}"));
    auto started = app->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "没有激活的服务器");
    EXPECT_NE(app->cfg(), nullptr);  // the loaded record stays
    EXPECT_EQ(app->st(), nullptr);
    EXPECT_TRUE(app->Log->Lines().empty());
    app->Stop();
    EXPECT_EQ(test::Slurp(dir_.File("conf/stats.json")), "<missing>");
  }
}

TEST_F(AppTest, ActivationLineNamesTheChosenServerAndModesAsWritten) {
  auto app = App::New(writeConfig(R"({
    "active_id": "b", "route_mode": "GLOBAL", "sysproxy_mode": "Unchanged",
    "servers": [{"id": "a", "name": "Osaka", "host": "192.0.2.9"},
                {"id": "b", "name": "Tokyo-1", "host": "192.0.2.10"}]})"));
  ASSERT_TRUE(app->Start());
  auto lines = app->Log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(9), "已激活 Tokyo-1 192.0.2.10 路由=GLOBAL 系统代理=Unchanged");
  ASSERT_NE(app->st(), nullptr);
  EXPECT_EQ(app->st()->Snapshot().BytesUp, 0);
  app->Stop();
  app->Log->Print("after stop");
  EXPECT_EQ(app->Log->Lines().back().substr(9), "after stop");
  EXPECT_EQ(test::Slurp(dir_.File("conf/core.log")).find("after stop"), std::string::npos);
}

TEST_F(AppTest, UnmatchedActiveIdTakesTheFirstServer) {
  auto app = App::New(writeConfig(R"({"active_id": "zz",
    "servers": [{"id": "a", "host": "h1"}, {"id": "b", "host": "h2"}, {"id": "c", "host": "h3"}]})"));
  ASSERT_TRUE(app->Start());
  EXPECT_EQ(app->Log->Lines().back().substr(9), "已激活 h1 h1 路由=blacklist 系统代理=unchanged");
  app->Stop();
}

}  // namespace
}  // namespace larchmoor::app
