#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/file.hpp"
#include "gfwlist/gfwlist.hpp"
#include "rulefetch/fetch.hpp"
#include "testing/ports.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tls_files.hpp"

// Fetch over verified TLS against a real server, openssl s_server. A Linux peer, like squid:
// the Windows build under wine cannot stop it, so it leaves this file out.
namespace larchmoor::rulefetch {
namespace {

const std::string kList =
    "[AutoProxy 0.2.9]\n! a list long enough to count\n||foo.test\n||bar.test\n";
const std::string kListText =  // through Decode: plain text, trimmed
    "[AutoProxy 0.2.9]\n! a list long enough to count\n||foo.test\n||bar.test";

// A real TLS web server: openssl s_server serving the files of a directory, with a certificate
// for "list.test" from a throwaway authority.
class FetchTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = test::MakeTlsFiles(dir_.path(), "DNS:list.test");
    ASSERT_TRUE(WriteFile(dir_.File("list.txt"), kList, 0644));
    port_ = test::FreePort();
    server_ = std::make_unique<test::Process>(
        std::vector<std::string>{"/usr/bin/openssl", "s_server", "-accept",
                                 "127.0.0.1:" + std::to_string(port_), "-cert", files_.cert, "-key",
                                 files_.key, "-WWW", "-quiet"},
        dir_.path());
    const auto until = Clock::now() + std::chrono::seconds(60);  // only against a hang
    while (!test::Accepts(port_)) {
      ASSERT_LT(Clock::now(), until) << "openssl s_server did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override {
    trust(false);
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait(std::chrono::seconds(5));
    }
  }

  // The throwaway authority among the system's roots, or not: the download verifies with the
  // system's trust only, as the upstream dial does.
  void trust(bool trusted) const { test::SetTestRootTrusted(files_.ca, trusted); }

  // Every name is this machine.
  static Result<std::vector<asio::ip::address>> local(const std::string&) {
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  }
  std::string url(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + "/list.txt";
  }

  test::TempDir dir_;
  test::TlsFiles files_;
  unsigned short port_ = 0;
  std::unique_ptr<test::Process> server_;
};

TEST_F(FetchTlsTest, VerifiedServerGivesTheList) {
  trust(true);
  const FetchResult r = Fetch({.sources = {url("list.test")}, .resolve = local});
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.text, kListText);
}

TEST_F(FetchTlsTest, ServerThatFailsVerificationIsSkipped) {
  struct Case {
    std::string name;
    std::string source;
    bool trusted;
  } const cases[] = {
      {"certificate for another name", url("other.test"), true},
      {"address literal not in the certificate", url("127.0.0.1"), true},
      {"authority the system does not trust", url("list.test"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trust(c.trusted);
    const FetchResult r = Fetch({.sources = {c.source}, .resolve = local});
    ASSERT_TRUE(r.error);
    // Refused for the certificate, not for want of a connection.
    EXPECT_NE(r.error->text().find("certificate verify failed: "), std::string::npos)
        << r.error->text();
    EXPECT_EQ(r.text, gfwlist::kFallbackText);
  }
}

}  // namespace
}  // namespace larchmoor::rulefetch
