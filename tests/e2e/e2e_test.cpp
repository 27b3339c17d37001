#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/file.hpp"
#include "pac/pac.hpp"
#include "testing/ports.hpp"
#include "testing/squid.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_upstream.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor {
namespace {

using namespace std::chrono_literals;

const std::string kCore = LARCHMOOR_CORE_PATH;
const std::string kCurl = LARCHMOOR_CURL;

// A name that is not private, so the core routes it by its rules; only squid's own hosts file
// knows it, as 127.0.0.1.
constexpr const char* kProxiedName = "proxied.example";
constexpr const char* kBody = "hello from the origin\n";

// The origin: an HTTP/1.1 server that answers every request with kBody and closes.
class Origin {
 public:
  Origin()
      : server_(ioc_.get_executor(), [](tcp::socket s, std::size_t) -> awaitable<void> {
          co_await test::ReadHead(s);
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                    std::to_string(std::string_view(kBody).size()) +
                                    "\r\nConnection: close\r\n\r\n" + kBody;
          co_await asio::async_write(s, asio::buffer(reply), use_nothrow_awaitable);
          error_code ignored;
          s.shutdown(tcp::socket::shutdown_send, ignored);
        }) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Origin() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.port(); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  test::TestUpstream server_;
  std::thread thread_;
};

struct Ports {
  unsigned short socks = test::FreePort();
  unsigned short http = test::FreePort();
  unsigned short control = test::FreePort();
};

// One squid for the whole suite: starting it takes a second or two.
class E2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::Squid::Available()) return;
    squid_dir_ = new test::TempDir();
    auto tls = test::MakeTlsFiles(squid_dir_->path(), "IP:127.0.0.1,DNS:localhost");
    squid_ =
        test::Squid::Start(squid_dir_->path(), tls.cert, tls.key, "alice", "s3cret", {kProxiedName})
            .release();
  }
  static void TearDownTestSuite() {
    delete squid_;
    squid_ = nullptr;
    delete squid_dir_;
    squid_dir_ = nullptr;
  }
  void SetUp() override {
    if (squid_ == nullptr) GTEST_SKIP() << "squid is not installed";
  }

  // upstream_port 0: squid's HTTPS port.
  std::string config(const Ports& p, const std::string& extra = "",
                     unsigned short upstream_port = 0) {
    return R"({"socks_port": )" + std::to_string(p.socks) + R"(, "http_port": )" +
           std::to_string(p.http) + R"(, "control_port": )" + std::to_string(p.control) +
           R"(, "enable_stats": true, "mux_pool": 2,
        "gfwlist_text": "! test rules\n||)" +
           kProxiedName + R"(\n", )" + extra + R"(
        "servers": [{"id": "up", "name": "Squid", "host": "127.0.0.1", "port": )" +
           std::to_string(upstream_port != 0 ? upstream_port : squid_->https_port()) +
           R"(, "username": "alice", "password": "s3cret", "allow_insecure": true}]})";
  }

  std::string writeConfig(const std::string& json) {
    const std::string path = dir_.File("core/config.json");
    EXPECT_TRUE(MakeDirs(dir_.File("core")));
    EXPECT_TRUE(WriteFile(path, json, 0600));
    return path;
  }

  // Starts the core and waits until its control interface answers; the bound only keeps a
  // core that never comes up from hanging the test.
  std::unique_ptr<test::Process> startCore(const std::string& cfg_path, const Ports& p) {
    auto core =
        std::make_unique<test::Process>(std::vector<std::string>{kCore, "-config", cfg_path});
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      if (control(p, "/v1/status").status == 0) return core;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the control interface never answered";
    return core;
  }

  // The limits only keep a request that hangs from hanging the test.
  static test::ProcessResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {kCurl, "-sS", "--max-time", "30", "--noproxy", ""});
    return test::RunProcess(args, {.bound = 60s});
  }
  static test::ProcessResult control(const Ports& p, const std::string& path) {
    return curl({"-f", "http://127.0.0.1:" + std::to_string(p.control) + path});
  }

  std::string coreLog() const { return test::Slurp(dir_.File("core/core.log")); }

  static test::TempDir* squid_dir_;
  static test::Squid* squid_;
  test::TempDir dir_;
  Origin origin_;
};
test::TempDir* E2ETest::squid_dir_ = nullptr;
test::Squid* E2ETest::squid_ = nullptr;

TEST_F(E2ETest, CurlThroughEveryPortDirectAndProxied) {
  Ports p;
  auto core = startCore(writeConfig(config(p)), p);
  const std::string socks = "127.0.0.1:" + std::to_string(p.socks);
  const std::string http = "http://127.0.0.1:" + std::to_string(p.http);
  const std::string port = std::to_string(origin_.port());
  const std::string direct_url = "http://127.0.0.1:" + port + "/d";
  const std::string proxied_url = std::string("http://") + kProxiedName + ":" + port + "/p";

  struct Case {
    std::vector<std::string> args;
    std::string route_line;
  };
  const std::vector<Case> cases = {
      {{"--socks5", socks, direct_url}, "DIRECT 127.0.0.1:" + port},
      {{"--socks5-hostname", socks, proxied_url},
       std::string("PROXY ") + kProxiedName + ":" + port},
      {{"-x", http, direct_url}, "DIRECT 127.0.0.1:" + port},
      {{"-x", http, proxied_url}, std::string("PROXY ") + kProxiedName + ":" + port},
      {{"-p", "-x", http, proxied_url}, std::string("PROXY ") + kProxiedName + ":" + port},
      {{"-p", "-x", http, direct_url}, "DIRECT 127.0.0.1:" + port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::ProcessResult r = curl(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBody);
    EXPECT_NE(coreLog().find(c.route_line), std::string::npos) << coreLog();
  }

  const std::string logs = control(p, "/v1/logs").out;
  EXPECT_NE(logs.find("已激活 Squid 127.0.0.1 路由=blacklist 系统代理=unchanged"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(std::string("PROXY ") + kProxiedName), std::string::npos);

  // Only tunnelled bytes count: three proxied requests, each a head up and a reply down.
  const std::string stats = control(p, "/v1/stats").out;
  EXPECT_EQ(stats.find("\"bytes_down\":0,"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("\"bytes_up\":0,"), std::string::npos) << stats;
  // The file is rewritten every second, and may be read half written: wait for a whole
  // record that counts bytes, for as long as a loaded machine may take to write one.
  auto counted = [&] {
    const std::string file = test::Slurp(dir_.File("core/stats.json"));
    return file.find("\"bytes_down\":") != std::string::npos &&
           file.find("\"bytes_down\":0") == std::string::npos && file.ends_with('}');
  };
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !counted() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(counted()) << test::Slurp(dir_.File("core/stats.json"));

  test::ProcessResult quit = curl({"-X", "POST", "-o", "/dev/null", "-w", "%{http_code}",
                                   "http://127.0.0.1:" + std::to_string(p.control) + "/v1/quit"});
  EXPECT_EQ(quit.out, "204");
  test::ProcessResult ended = core->Wait(30s);
  EXPECT_EQ(ended.status, 0) << ended.err;
}

TEST_F(E2ETest, DirectBytesAreNotCounted) {
  Ports p;
  auto core = startCore(writeConfig(config(p)), p);
  test::ProcessResult r = curl({"--socks5", "127.0.0.1:" + std::to_string(p.socks),
                                "http://127.0.0.1:" + std::to_string(origin_.port()) + "/"});
  EXPECT_EQ(r.out, kBody);
  EXPECT_NE(control(p, "/v1/stats").out.find("\"bytes_down\":0,\"bytes_up\":0"), std::string::npos);
  core->Signal(SIGTERM);
  EXPECT_EQ(core->Wait(30s).status, 0);
}

TEST_F(E2ETest, SigtermRunsStopAfterThePacModeWroteItsFiles) {
  Ports p;
  auto core = startCore(writeConfig(config(p, R"("sysproxy_mode": "pac",)")), p);
  // The pac mode writes the PAC file for the HTTP port and keeps the user's settings.
  const std::string pac = test::Slurp(dir_.File("core/proxy.pac"));
  EXPECT_EQ(pac, pac::Generate("127.0.0.1", p.http));
  EXPECT_NE(test::Slurp(dir_.File("core/sysproxy.bak.json")), "<missing>");
  core->Signal(SIGTERM);
  test::ProcessResult ended = core->Wait(30s);
  EXPECT_EQ(ended.status, 0) << ended.err;
  // Stop ran: the log file was closed after the last line, and the ports are free again.
  asio::io_context ioc;
  tcp::acceptor again(ioc);
  error_code ec;
  again.open(tcp::v4(), ec);
  again.bind({asio::ip::address_v4::loopback(), p.http}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(E2ETest, TakenPortFailsStartAndLeavesTheSystemProxyAlone) {
  Ports p;
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), p.http));
  test::Process core({kCore, "-config", writeConfig(config(p, R"("sysproxy_mode": "auto",)"))});
  test::ProcessResult ended = core.Wait(20s);
  EXPECT_EQ(ended.status, 1);
  // The port is named, and the step that failed, before the system's words.
  EXPECT_NE((ended.out + ended.err)
                .find("http listen: listen tcp 127.0.0.1:" + std::to_string(p.http) +
                      ": bind: " + error_code(asio::error::address_in_use).message()),
            std::string::npos)
      << ended.out << ended.err;
  EXPECT_EQ(test::Slurp(dir_.File("core/sysproxy.bak.json")), "<missing>");
}

// A failure line says where the dial failed: the address that refused a DIRECT dial, and the
// upstream server when it was the server (or what it reached) that failed, never the bare
// system text that reads as if the client's target had refused.
TEST_F(E2ETest, FailureLinesNameWhereTheDialFailed) {
  const std::string refused = error_code(asio::error::connection_refused).message();
  const std::string closed = std::to_string(test::FreePort());
  const std::string squid = "127.0.0.1:" + std::to_string(squid_->https_port());
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the failure line, or its start
  };
  Ports p;
  {
    auto core = startCore(writeConfig(config(p)), p);
    const std::string socks = "127.0.0.1:" + std::to_string(p.socks);
    const std::string http = "http://127.0.0.1:" + std::to_string(p.http);
    const std::string target = "127.0.0.1:" + closed;
    const std::string proxied = std::string(kProxiedName) + ":" + closed;
    const std::string direct_error = ": dial tcp " + target + ": connect: " + refused;
    const std::vector<Case> cases = {
        {{"--socks5", socks, "http://" + target + "/"}, "socks dial fail " + target + direct_error},
        {{"-x", http, "http://" + target + "/"}, "http proxy fail " + target + direct_error},
        {{"-p", "-x", http, "http://" + target + "/"},
         "http CONNECT fail " + target + direct_error},
        // Squid could not reach the target: its refusal, behind the server's name.
        {{"--socks5-hostname", socks, "http://" + proxied + "/"},
         "socks dial fail " + proxied + ": upstream " + squid + ": proxy CONNECT: HTTP/1.1 "},
        {{"-p", "-x", http, "http://" + proxied + "/"},
         "http CONNECT fail " + proxied + ": upstream " + squid + ": proxy CONNECT: HTTP/1.1 "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      curl(c.args);  // a 502 or a failed SOCKS5 reply
      EXPECT_NE(coreLog().find(c.line), std::string::npos) << coreLog();
    }
    core->Signal(SIGTERM);
    EXPECT_EQ(core->Wait(30s).status, 0);
  }

  // An upstream server nobody listens on: the server's address is named, not the target's.
  Ports q;
  const unsigned short no_server = test::FreePort();
  auto core = startCore(writeConfig(config(q, "", no_server)), q);
  const std::string upstream = "127.0.0.1:" + std::to_string(no_server);
  const std::string proxied = std::string(kProxiedName) + ":" + closed;
  test::ProcessResult r =
      curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(q.socks), "http://" + proxied});
  EXPECT_NE(r.status, 0);
  const std::string line = "socks dial fail " + proxied + ": upstream " + upstream + ": dial tcp " +
                           upstream + ": connect: " + refused + "\n";
  EXPECT_NE(coreLog().find(line), std::string::npos) << coreLog();
  // The front end reads the same line.
  EXPECT_NE(control(q, "/v1/logs")
                .out.find("socks dial fail " + proxied + ": upstream " + upstream + ": dial tcp " +
                          upstream),
            std::string::npos);
  core->Signal(SIGTERM);
  EXPECT_EQ(core->Wait(30s).status, 0);
}

// The PAC file as a browser runs it, with the two helpers it relies on defined as browsers do.
TEST(PacTest, RealJavaScriptEngineAnswers) {
  test::TempDir dir;
  const std::string script = pac::Generate("127.0.0.1", 1081) + R"(
function isPlainHostName(h) { return h.indexOf('.') < 0; }
function shExpMatch(s, p) {
  var re = new RegExp('^' + p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*')
                               .replace(/\?/g, '.') + '$');
  return re.test(s);
}
var hosts = process.argv.slice(2);
for (var i = 0; i < hosts.length; i++)
  console.log(hosts[i] + ' ' + FindProxyForURL('http://' + hosts[i] + '/', hosts[i]));
)";
  ASSERT_TRUE(WriteFile(dir.File("pac.js"), script, 0600));
  const std::vector<std::string> hosts = {"intranet", "localhost",   "127.0.0.1",
                                          "10.1.2.3", "192.168.1.5", "169.254.0.9",
                                          "::1",      "Example.COM", "172.16.0.1"};
  std::vector<std::string> argv = {LARCHMOOR_NODE, dir.File("pac.js")};
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  test::ProcessResult r = test::RunProcess(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "intranet DIRECT\n"
            "localhost DIRECT\n"
            "127.0.0.1 DIRECT\n"
            "10.1.2.3 DIRECT\n"
            "192.168.1.5 DIRECT\n"
            "169.254.0.9 DIRECT\n"
            "::1 DIRECT\n"
            "Example.COM PROXY 127.0.0.1:1081\n"
            "172.16.0.1 PROXY 127.0.0.1:1081\n");
}

}  // namespace
}  // namespace larchmoor
