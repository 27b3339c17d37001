/*
 * Tests a logger that stamps each message with the time of day and sends it to a bounded in-memory
 * tail, to standard output and, when one can be opened, to a file. The tests print through a
 * logger, then compare what Lines() returns with the text of the file and the captured output.
 * Tests that read the file call Close() first, while the tail stays readable afterwards. The
 * fixture owns the output capture, and the small helpers split a line into its nine-character
 * stamp and its message.
 */
#include "logx/logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "base/file.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::logx {
namespace {

// Every test captures standard output, both to check it and to keep thousands of lines out
// of the test log.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  // Ends the capture for tests that never looked at the output; after one that did, Stdout() just
  // returns its saved text.
  void TearDown() override { Stdout(); }

  // GoogleTest hands over the captured text once and stops capturing, so the first call saves it
  // for later ones. Call it after the last Print that matters: what is printed later is not in the
  // result.
  const std::string& Stdout() {
    if (!captured_) {
      stdout_ = ::testing::internal::GetCapturedStdout();
      captured_ = true;
    }
    return stdout_;
  }

 private:
  bool captured_ = false;
  std::string stdout_;
};

// Whether line starts with "HH:MM:SS " of a 24-hour clock.
bool HasStamp(std::string_view line) {
  // Reads two digits at the given position and requires a value under the exclusive bound. It does
  // no length check of its own, so the size test below has to come first in the && chain.
  auto two = [&](std::size_t at, int below) {
    if (!std::isdigit(static_cast<unsigned char>(line[at])) ||
        !std::isdigit(static_cast<unsigned char>(line[at + 1]))) {
      return false;
    }
    return (line[at] - '0') * 10 + (line[at + 1] - '0') < below;
  };
  // The bound of 61 lets a leap second through: "23:59:60 " passes, "24:00:00 " does not.
  return line.size() >= 9 && two(0, 24) && line[2] == ':' && two(3, 60) && line[5] == ':' &&
         two(6, 61) && line[8] == ' ';
}

// The message of a stamped line, after checking the stamp's shape.
std::string MessageOf(const std::string& line) {
  // A bad stamp is recorded without ending the test; a line under nine characters then yields ""
  // instead of making substr throw.
  EXPECT_TRUE(HasStamp(line)) << line;
  return line.size() >= 9 ? line.substr(9) : "";
}

std::string StampAt(std::time_t t) {
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", std::localtime(&t));
  return stamp;
}

TEST_F(LoggerTest, TailKeepsTheNewestLinesOldestFirst) {
  struct Case {
    int wanted;
    // The tail size expected for the wanted one: 0, -1 and 99 all give 500, while 100 and 800 are
    // taken as they are.
    std::size_t capacity;
  } const cases[] = {{0, 500}, {-1, 500}, {99, 500}, {100, 100}, {800, 800}};
  for (const Case& c : cases) {
    SCOPED_TRACE("wanted " + std::to_string(c.wanted));
    auto log = Logger::New("", c.wanted);
    EXPECT_TRUE(log->Lines().empty());
    // One line more than the tail holds, then the ring goes round once more past its start.
    for (std::size_t i = 1; i <= c.capacity + 1; ++i) log->Print("line " + std::to_string(i));
    std::vector<std::string> lines = log->Lines();
    ASSERT_EQ(lines.size(), c.capacity);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      ASSERT_EQ(MessageOf(lines[k]), "line " + std::to_string(k + 2)) << "at " << k;
    }
    // Prints exactly capacity more lines, replacing the whole tail: for 100 these are 102 to 201.
    for (std::size_t i = c.capacity + 2; i <= 2 * c.capacity + 1; ++i) {
      log->Print("line " + std::to_string(i));
    }
    lines = log->Lines();
    ASSERT_EQ(lines.size(), c.capacity);
    EXPECT_EQ(MessageOf(lines.front()), "line " + std::to_string(c.capacity + 2));
    EXPECT_EQ(MessageOf(lines.back()), "line " + std::to_string(2 * c.capacity + 1));
  }
}

TEST_F(LoggerTest, LinesIsACopy) {
  auto log = Logger::New("", 100);
  log->Print("a");
  std::vector<std::string> before = log->Lines();
  log->Print("b");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(MessageOf(before[0]), "a");
  EXPECT_EQ(log->Lines().size(), 2u);
}

TEST_F(LoggerTest, StampIsTheLocalTimeOfDayAndTheMessageIsKept) {
  test::TempDir dir;
  auto log = Logger::New(dir.File("core.log"), 100);
  const std::time_t before = std::time(nullptr);
  log->Print("two\nlines <&> 代理");
  const std::time_t after = std::time(nullptr);
  log->Close();

  std::vector<std::string> lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(MessageOf(line), "two\nlines <&> 代理");
  std::set<std::string> stamps;
  // The clock may tick between the two readings, so the stamp of each second from before to after
  // is accepted.
  for (std::time_t t = before; t <= after; ++t) stamps.insert(StampAt(t));
  EXPECT_TRUE(stamps.contains(line.substr(0, 9))) << line;

  // The message's own newline is written as it is, so this one entry spans two lines of the file
  // and the whole text is compared.
  EXPECT_EQ(test::Slurp(dir.File("core.log")), line + "\n");
  EXPECT_EQ(Stdout(), line + "\n");
}

TEST_F(LoggerTest, FileIsAppendedAcrossRuns) {
  test::TempDir dir;
  const std::string path = dir.File("nested/dirs/core.log");
  ASSERT_TRUE(MakeDirs(dir.File("nested/dirs")));
  ASSERT_TRUE(WriteFile(path, "an older run\n", 0644));
  {
    auto first = Logger::New(path, 100);
    first->Print("first run");
  }  // destroyed without Close, as when the process ends
  auto second = Logger::New(path, 100);
  second->Print("second run");
  second->Close();

  std::vector<std::string> file = test::SplitLines(test::Slurp(path));
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[0], "an older run");
  EXPECT_EQ(MessageOf(file[1]), "first run");
  EXPECT_EQ(MessageOf(file[2]), "second run");
  // Each logger's tail holds its own run only.
  ASSERT_EQ(second->Lines().size(), 1u);
}

TEST_F(LoggerTest, MissingDirectoriesAreCreated) {
  test::TempDir dir;
  const std::string path = dir.File("a/b/core.log");
  auto log = Logger::New(path, 100);
  log->Print("made");
  log->Close();
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("a/b")));
  EXPECT_EQ(test::SplitLines(test::Slurp(path)), log->Lines());
}

TEST_F(LoggerTest, LinesAfterCloseReachTailAndStdoutOnly) {
  test::TempDir dir;
  const std::string path = dir.File("core.log");
  auto log = Logger::New(path, 100);
  log->Print("before");
  log->Close();
  log->Print("after");
  log->Close();  // a second close is harmless

  std::vector<std::string> lines = log->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[1]), "after");
  EXPECT_EQ(test::Slurp(path), lines[0] + "\n");
  EXPECT_EQ(Stdout(), lines[0] + "\n" + lines[1] + "\n");
}

TEST_F(LoggerTest, WithoutAFileWhenItCannotBeOpened) {
  test::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("blocker"), "not a directory", 0644));
  struct Case {
    std::string name, path;
  } const cases[] = {
      {"no path", ""},
      {"a file where a directory must be", dir.File("blocker/logs/core.log")},
      {"the path is a directory", dir.path()},
  };
  // Output can be collected only once per test, so the lines of all three cases are gathered here
  // and compared after the loop.
  std::string expected_stdout;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = Logger::New(c.path, 100);
    log->Print(c.name);
    std::vector<std::string> lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MessageOf(lines[0]), c.name);
    expected_stdout += lines[0] + "\n";
    log->Close();
  }
  EXPECT_EQ(test::Slurp(dir.File("blocker")), "not a directory");
  EXPECT_EQ(Stdout(), expected_stdout);
}

TEST_F(LoggerTest, BareNameIsInTheCurrentDirectory) {
  test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Declared after dir, so it is destroyed first: the process leaves the temporary directory
  // before dir's destructor runs, also when an exception ends the test early.
  struct Restore {
    std::filesystem::path to;
    ~Restore() { std::filesystem::current_path(to); }
  } restore{previous};

  auto log = Logger::New("core.log", 100);
  log->Print("here");
  log->Close();
  EXPECT_EQ(test::SplitLines(test::Slurp(dir.File("core.log"))), log->Lines());
}

TEST_F(LoggerTest, ConcurrentPrintsKeepWholeLinesInOneOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  test::TempDir dir;
  const std::string path = dir.File("core.log");
  // Room for all 4000 lines, so none is pushed out and the tail can be compared with the whole
  // file.
  auto log = Logger::New(path, kThreads * kPerThread);
  {
    // The jthreads join when this block ends, so Close() and Lines() run after the last Print.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&log, t] {
        // Long enough that a line cut in two by another thread would show.
        const std::string padding(200, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) {
          log->Print(std::to_string(t) + " " + std::to_string(i) + " " + padding);
        }
      });
    }
  }
  log->Close();

  std::vector<std::string> lines = log->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(test::SplitLines(test::Slurp(path)), lines);

  // The number expected next from each thread: threads may interleave freely, but a lost, repeated
  // or swapped line breaks its own thread's count.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    // Holds the 255 characters %255s may store plus the terminator; the padding needs 200.
    char tail[256] = {};
    ASSERT_EQ(std::sscanf(MessageOf(line).c_str(), "%d %d %255s", &t, &i, tail), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(std::string(tail), std::string(200, static_cast<char>('a' + t))) << line;
    EXPECT_EQ(i, next[t]++) << "each thread's lines stay in the order it printed them";
  }

  // Standard output may order them differently, but never cuts one.
  std::vector<std::string> out = test::SplitLines(Stdout());
  std::ranges::sort(out);
  // Sorting lines is fine only now, after the checks above that depend on its order.
  std::ranges::sort(lines);
  EXPECT_EQ(out, lines);
}

}  // namespace
}  // namespace larchmoor::logx
