/*
 * Checks how a proxy auto-config script is generated, written to disk and named by a file URL. The
 * text is compared line by line with the expected script, then the file tests cover replacement,
 * permissions and failure. The last test runs the written script in Node.js, if that is installed,
 * to check the decisions it makes and not only its wording.
 */
#include "pac/pac.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "testing/platform.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::pac {
namespace {

// getline drops each newline and gives no extra empty line after a final one, so a script of six
// terminated lines yields six entries. Whether the last newline is there has to be checked
// separately.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PacFileURL, FollowsTheDriveLetterRule) {
  struct Case {
    std::string_view path, url;
  } const cases[] = {
      {R"(D:\Users\a b\proxy.pac)", "file:///D:/Users/a b/proxy.pac"},  // nothing encoded
      {"/tmp/proxy.pac", "file:///tmp/proxy.pac"},
      {R"(\\srv\share\proxy.pac)", "file:////srv/share/proxy.pac"},
      {R"(x\proxy.pac)", "file://x/proxy.pac"},
      {"x", "file://x"},
      {"", "file://"},
      {"C:", "file:///C:"},
      {"/:x", "file:///:x"},  // a leading slash wins over the colon
      {"C:\\Users\\Zoë\\代理.pac", "file:///C:/Users/Zoë/代理.pac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileURL(c.path), c.url);
  }
}

TEST(PacGenerate, FillsTheTemplateOnly) {
  // That makes 337 bytes.
  const std::string script = Generate("127.0.0.1", 1081);
  // The template is 328 bytes; "127.0.0.1" and "1081" take the place of "%s" and "%d".
  EXPECT_EQ(script.size(), 328u - 4u + 9u + 4u);
  const std::vector<std::string> lines = Lines(script);
  ASSERT_EQ(lines.size(), 6u);
  const std::vector<std::string> want = {
      R"(function FindProxyForURL(url, host) {)",
      R"(  host = (host || "").toLowerCase();)",
      R"(  if (isPlainHostName(host) || host === "127.0.0.1" || host === "localhost" || host === "::1") return "DIRECT";)",
      R"(  if (shExpMatch(host, "10.*") || shExpMatch(host, "192.168.*") || shExpMatch(host, "169.254.*")) return "DIRECT";)",
      R"(  return "PROXY 127.0.0.1:1081";)",
      R"(})",
  };
  EXPECT_EQ(lines, want);
  // Lines hides the final newline, so it is checked on the raw text.
  EXPECT_TRUE(script.ends_with("}\n"));

  // With empty marks the output is the template less its four mark bytes.
  EXPECT_EQ(Generate("", 0).size(), 328u - 4u + 1u);
  // Inserted text is not searched for marks again: the "%d" given as host stays, and 7 goes to the
  // template's own mark.
  EXPECT_EQ(Lines(Generate("%d", 7))[4], "  return \"PROXY %d:7\";");  // the host goes in as is
}

TEST(PacWriteFile, ReplacesAnEarlierFileWhole) {
  test::TempDir tmp;
  const std::string dir = tmp.path() + "/a/b";
  ASSERT_TRUE(MakeDirs(dir));
  // Longer than the 337 bytes of the new script, so a write that did not truncate would leave a
  // tail of "x" for the comparison below to find.
  ASSERT_TRUE(larchmoor::WriteFile(dir + "/proxy.pac", std::string(4096, 'x'), 0644));

  Result<std::string> path = WriteFile(dir, "127.0.0.1", 1081);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, CleanPath(dir + "/proxy.pac"));  // with the platform's separator
  EXPECT_EQ(test::Slurp(*path), Generate("127.0.0.1", 1081));
}

TEST(PacWriteFile, CreatesTheDirectoryAndAReadableFile) {
  test::TempDir tmp;
  const std::string dir = tmp.path() + "/new/conf";
  // The umask belongs to the whole process and differs between environments, so it is fixed while
  // the modes are decided. It is put back before the first ASSERT, which could leave the test
  // early.
  const mode_t old_mask = ::umask(022);
  Result<std::string> path = WriteFile(dir, "127.0.0.1", 1081);
  ::umask(old_mask);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(test::FileMode(*path), 0644u);
  EXPECT_EQ(test::FileMode(dir), 0755u);
}

TEST(PacWriteFile, ReturnsTheErrorWhenTheDirectoryCannotBeMade) {
  test::TempDir tmp;
  // A regular file where a parent directory is needed makes creation fail whatever the user's
  // permissions, even for root.
  ASSERT_TRUE(larchmoor::WriteFile(tmp.File("file"), "", 0644));
  Result<std::string> path = WriteFile(tmp.File("file") + "/sub", "127.0.0.1", 1081);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().text().find(tmp.File("file")), std::string::npos) << path.error().text();
}

// Browsers' own helpers: a plain host name has no dot; shExpMatch is a shell glob turned into
// an anchored regular expression.
constexpr std::string_view kHarness = R"js(
const fs = require("fs");
const vm = require("vm");
const sandbox = {
  isPlainHostName: (host) => host.indexOf(".") < 0,
  shExpMatch: (str, glob) => {
    const re = glob.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".");
    return new RegExp("^" + re + "$").test(str);
  },
};
vm.runInNewContext(fs.readFileSync(process.argv[2], "utf8"), sandbox);
for (const host of process.argv.slice(3)) {
  const h = host === "<undefined>" ? undefined : host;
  console.log(host + "\t" + sandbox.FindProxyForURL("http://" + host + "/", h));
}
)js";

// Returns the first regular file called name in the PATH directories, or empty text if there is
// none. An empty PATH entry stands for the current directory, and an unset PATH gives no entries.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    // With ec given, a directory that cannot be examined counts as no match instead of throwing.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return "";
}

TEST(PacScript, DecidesInAJavaScriptEngineAsStated) {
  const std::string node = FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  test::TempDir tmp;
  Result<std::string> pac = WriteFile(tmp.path(), "127.0.0.1", 1081);
  ASSERT_TRUE(pac) << pac.error().text();
  ASSERT_TRUE(larchmoor::WriteFile(tmp.File("harness.js"), kHarness, 0644));

  struct Case {
    std::string host, answer;
  } const cases[] = {
      {"intranet", "DIRECT"},
      {"127.0.0.1", "DIRECT"},
      {"localhost", "DIRECT"},
      {"LOCALHOST", "DIRECT"},
      {"::1", "DIRECT"},
      {"10.1.2.3", "DIRECT"},
      {"192.168.1.1", "DIRECT"},
      {"169.254.1.1", "DIRECT"},
      {"<undefined>", "DIRECT"},  // a missing host is empty text, and so plain
      {"example.com", "PROXY 127.0.0.1:1081"},
      {"172.16.0.1", "PROXY 127.0.0.1:1081"},  // not among the direct ranges
      {"8.8.8.8", "PROXY 127.0.0.1:1081"},
      {"127.0.0.2", "PROXY 127.0.0.1:1081"},
      {"localhost.example", "PROXY 127.0.0.1:1081"},
      {"110.1.2.3", "PROXY 127.0.0.1:1081"},  // the globs are anchored
      {"10x1.example", "PROXY 127.0.0.1:1081"},
  };
  // Node puts itself and the harness at argv[0] and argv[1], so the harness finds the script at
  // argv[2] and the hosts from argv[3] on.
  std::vector<std::string> argv = {node, tmp.File("harness.js"), *pac};
  for (const Case& c : cases) argv.push_back(c.host);
  test::ProcessResult run = test::RunProcess(argv);
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<std::string> lines = Lines(run.out);
  // Must hold before the loop, which uses the line number as an index into cases.
  ASSERT_EQ(lines.size(), std::size(cases)) << run.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].host);
    // The harness echoes the host as it was passed, so the entry for a missing host still reads
    // "<undefined>" here.
    EXPECT_EQ(lines[i], cases[i].host + "\t" + cases[i].answer);
  }
}

}  // namespace
}  // namespace larchmoor::pac
