// Standard output as a front end may leave it: a pipe that nobody reads, or whose reader has
// gone. The logger must neither wait for it nor lose a line of the file or the tail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "logx/logger.hpp"
#include "logx/stdout_writer.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::logx {
namespace {

using namespace std::chrono_literals;

// Bounds for work that finishes at once unless something waits for the pipe's reader.
constexpr auto kBound = 30s;

// Standard output turned into a pipe for as long as this lives; the test holds the reading
// end. gtest's own output in the meantime would go into the pipe, so checks come after.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    reader_ = fds[0];
#ifdef F_SETPIPE_SZ
    // As small as the system allows (a page), near the 4 KiB of a pipe on Windows.
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
#endif
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~StdoutPipe() {
    Restore();
    CloseReader();
  }
  bool ok() const { return reader_ >= 0 && saved_ >= 0; }

  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  void CloseReader() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }

  // Reads into out until it holds `until` (true) or nothing came for the whole bound (false).
  bool ReadUntil(std::string& out, std::string_view until) {
    char buf[65536];
    while (out.find(until) == std::string::npos) {
      pollfd in{reader_, POLLIN, 0};
      if (::poll(&in, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0)
        return false;
      const ssize_t n = ::read(reader_, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int reader_ = -1;
  int saved_ = -1;
};

// Runs fn on a thread of its own and waits for it. A thread still running after the bound
// waits for standard output, which is the failure tested for: the process then ends with a
// message, since that thread still uses the test's locals.
template <class Fn>
void finishes(Fn fn, const char* what) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(kBound) == std::future_status::ready) return;
  std::fprintf(stderr, "%s waited for the reader of standard output\n", what);
  std::_Exit(1);
}

TEST(StdoutTest, AReaderThatIsFarBehindLosesLinesWithANoteAndTheFileLosesNone) {
  constexpr int kLines = 3000;  // far more than the pipe and the queue hold together
  test::TempDir dir;
  StdoutPipe pipe;
  ASSERT_TRUE(pipe.ok());
  auto log = Logger::New(dir.File("core.log"), 100);
  finishes(
      [&] {
        for (int i = 0; i < kLines; ++i) log->Print("line " + std::to_string(i));
      },
      "Print");
  // The reader catches up: what was queued comes out, then the note.
  std::string out;
  const bool noted = pipe.ReadUntil(out, " lines dropped\n");
  if (noted) log->Print("after");
  const bool after = noted && pipe.ReadUntil(out, " after\n");
  finishes([&] { log.reset(); }, "The logger's destructor");
  pipe.Restore();
  ASSERT_TRUE(noted) << out.size() << " bytes, no note";
  ASSERT_TRUE(after) << out.substr(out.size() > 200 ? out.size() - 200 : 0);

  // Standard output: the first lines in order, then the note in place of the others.
  const std::vector<std::string> lines = test::SplitLines(out);
  ASSERT_GE(lines.size(), 3u);
  const std::size_t written = lines.size() - 2;
  for (std::size_t i = 0; i < written; ++i)
    ASSERT_EQ(lines[i].substr(9), "line " + std::to_string(i)) << lines[i];
  EXPECT_EQ(lines[written].substr(9),
            "stdout: " + std::to_string(kLines - written) + " lines dropped");
  // What the writer had taken when the pipe filled, and one full queue behind it.
  EXPECT_LE(written, 2 * StdoutWriter::kMaxLines);
  EXPECT_EQ(lines.back().substr(9), "after");

  const std::vector<std::string> file = test::SplitLines(test::Slurp(dir.File("core.log")));
  ASSERT_EQ(file.size(), static_cast<std::size_t>(kLines) + 1);
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(file[i].substr(9), "line " + std::to_string(i));
}

TEST(StdoutTest, NeitherABlockedNorAClosedStdoutHoldsPrintOrClose) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // What the executable does first thing; without it the closed pipe ends this process.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  for (const bool reader_gone : {false, true}) {
    SCOPED_TRACE(reader_gone ? "the reader has gone" : "nobody reads");
    test::TempDir dir;
    StdoutPipe pipe;
    ASSERT_TRUE(pipe.ok());
    if (reader_gone) pipe.CloseReader();
    std::vector<std::string> tail;
    finishes(
        [&] {
          auto log = Logger::New(dir.File("core.log"), 5000);
          for (int i = 0; i < 2000; ++i) log->Print("line " + std::to_string(i));
          log->Close();
          log->Print("after close");
          tail = log->Lines();
        },  // and destroyed
        "Print, Close or the destructor");
    pipe.Restore();
    EXPECT_EQ(tail.size(), 2001u);
    EXPECT_EQ(test::SplitLines(test::Slurp(dir.File("core.log"))).size(), 2000u);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace larchmoor::logx
