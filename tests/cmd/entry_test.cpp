#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/file.hpp"
#include "testing/platform.hpp"
#include "testing/ports.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor {
namespace {

const std::string kCore = LARCHMOOR_CORE_PATH;
const std::string kUsageLine = "usage: larchmoor-core -config config.json\n";

std::string usageList() {
  return "Usage of " + kCore +
         ":\n"
         "  -config string\n"
         "    \tconfig.json path\n"
         "  -qr-encode string\n"
         "    \tencode URI to PNG\n"
         "  -qr-out string\n"
         "    \tPNG output path\n";
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

std::string decode(const std::string& png_path) {
  test::ProcessResult r = test::RunProcess({LARCHMOOR_ZBARIMG, "--raw", "-q", png_path});
  if (r.status != 0) return "<zbarimg status " + std::to_string(r.status) + ": " + r.err + ">";
  return r.out.ends_with('\n') ? r.out.substr(0, r.out.size() - 1) : "<zbarimg: " + r.out + ">";
}

// Every run happens in a fresh directory, so whatever the core writes beside a relative
// path shows up there.
class EntryTest : public ::testing::Test {
 protected:
  test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), kCore);
    return test::RunProcess(args, {.cwd = dir_.path()});
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  test::TempDir dir_;
};

TEST_F(EntryTest, CommandLinesThatEndBeforeAnyWork) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } const cases[] = {
      {{}, 2, kUsageLine},
      {{"-qr-encode", ""}, 2, kUsageLine},  // an empty text is run mode
      {{"-qr-out", "x.png"}, 2, kUsageLine},
      {{"-config="}, 2, kUsageLine},
      {{"--", "-config", "c.json"}, 2, kUsageLine},
      {{"-h"}, 0, usageList()},
      {{"--help", "-config", "c.json"}, 0, usageList()},
      {{"-port", "1080"}, 2, "flag provided but not defined: -port\n" + usageList()},
      {{"-config"}, 2, "flag needs an argument: -config\n" + usageList()},
      {{"---config", "c.json"}, 2, "bad flag syntax: ---config\n" + usageList()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    test::ProcessResult r = run(c.args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(files().empty()) << join(files());
  }
}

TEST_F(EntryTest, QRModeWinsAndReadsNoConfiguration) {
  ::umask(022);
  const std::string text = "https://example.com/s/一二三?k=v&x=1";
  // The configuration named beside it does not exist: reading it would fail the run, and the
  // application would have opened core.log beside it.
  test::ProcessResult r = run({"-config", "missing.json", "-qr-encode", text});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(files(), std::vector<std::string>{"qr.png"});
  EXPECT_EQ(test::FileMode(dir_.File("qr.png")), 0644u);
  EXPECT_EQ(decode(dir_.File("qr.png")), text);

  r = run({"-qr-encode=second", "-qr-out", "named.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(decode(dir_.File("named.png")), "second");
}

TEST_F(EntryTest, QRModeFailuresEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"-qr-encode", "x", "-qr-out", "absent/qr.png"},
       "open absent/qr.png: " + test::MissingFileMessage(dir_.File("absent/qr.png")) + "\n"},
      {{"-qr-encode", std::string(2332, 'q')}, "qr: input data is too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    test::ProcessResult r = run(c.args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(files().empty()) << join(files());
  }
}

TEST_F(EntryTest, FailedStartEndsWithStatusOne) {
  struct Case {
    std::string name, content, err;  // content "" leaves the file out
  } const cases[] = {
      {"absent.json", "",
       "open " + dir_.File("absent.json") + ": " +
           test::MissingFileMessage(dir_.File("absent.json")) + "\n"},
      {"empty.json", R"({"servers": []})", "没有激活的服务器\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) {
      ASSERT_TRUE(WriteFile(dir_.File(c.name), c.content, 0600));
    }
    test::ProcessResult r = run({"-config", dir_.File(c.name)});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// Windows has no signals; the console's Ctrl+C is checked against the .exe under wine by
// scripts/test-windows.sh.
#ifndef _WIN32

// Whether the process catches both stop signals, from the mask the kernel reports.
bool catchesStopSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGINT - 1) & 1) && (mask >> (SIGTERM - 1) & 1);
  }
  return false;
}

TEST_F(EntryTest, StopSignalEndsTheRunWithStatusZero) {
  // The upstream port is closed and the rule text is given, so the core dials nothing but
  // loopback and downloads nothing.
  const std::string cfg = dir_.File("config.json");
  const std::string json = R"({"version": 1, "active_id": "a", "route_mode": "global",
      "sysproxy_mode": "unchanged", "socks_port": )" +
                           std::to_string(test::FreePort()) + R"(, "http_port": )" +
                           std::to_string(test::FreePort()) + R"(, "control_port": )" +
                           std::to_string(test::FreePort()) +
                           R"(, "mux_pool": 1, "enable_stats": false, "show_speed": false,
      "gfwlist_text": "||example.com\n",
      "servers": [{"id": "a", "name": "test", "host": "127.0.0.1", "port": )" +
                           std::to_string(test::FreePort()) + R"(, "scheme": "http"}]})";
  ASSERT_TRUE(WriteFile(cfg, json, 0600));

  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    test::Process core({kCore, "-config", cfg}, dir_.path());
    // The entry subscribes only once Start has returned; a signal before that would end it
    // by the default action, which is not what is tested here.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!catchesStopSignals(core.pid()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a condition
    }
    ASSERT_TRUE(catchesStopSignals(core.pid())) << core.Wait(std::chrono::seconds(1)).err;
    core.Signal(signo);
    // Whenever this one lands, before or during Stop or at the exit, it changes nothing.
    core.Signal(signo == SIGINT ? SIGTERM : SIGINT);
    test::ProcessResult r = core.Wait();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("已激活 test 127.0.0.1"), std::string::npos) << r.out;
  }
  EXPECT_NE(test::Slurp(dir_.File("core.log")).find("已激活 test 127.0.0.1"), std::string::npos);
}

#endif  // _WIN32

}  // namespace
}  // namespace larchmoor
