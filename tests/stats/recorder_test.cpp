#include "stats/recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "testing/co_test.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::stats {

bool operator==(const Counts& a, const Counts& b) {
  return a.BytesUp == b.BytesUp && a.BytesDown == b.BytesDown && a.RateUp == b.RateUp &&
         a.RateDown == b.RateDown;
}

void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{up " << c.BytesUp << ", down " << c.BytesDown << ", rate up " << c.RateUp
      << ", rate down " << c.RateDown << "}";
}

namespace {

std::string StatsJson(std::int64_t down, std::int64_t up, std::int64_t rate_down,
                      std::int64_t rate_up) {
  return "{\"bytes_down\":" + std::to_string(down) + ",\"bytes_up\":" + std::to_string(up) +
         ",\"rate_down\":" + std::to_string(rate_down) + ",\"rate_up\":" + std::to_string(rate_up) +
         "}";
}

// The recorders here are driven by calling Tick; their own task is spawned on an io_context
// that never runs and is destroyed with the fixture.
class RecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> Make(std::string path = "", bool enabled = false) {
    return Recorder::New(ioc_.get_executor(), std::move(path), enabled);
  }

  asio::io_context ioc_;
  test::TempDir dir_;
};

TEST_F(RecorderTest, AddTouchesOnlyWhatItIsGiven) {
  auto rec = Make();
  EXPECT_EQ(rec->Snapshot(), (Counts{}));
  rec->Add(0, 0);
  EXPECT_EQ(rec->Snapshot(), (Counts{}));
  rec->Add(7, 0);
  EXPECT_EQ(rec->Snapshot(), (Counts{.BytesUp = 7}));
  rec->Add(0, 9);
  rec->Add(3, 1);
  EXPECT_EQ(rec->Snapshot(), (Counts{.BytesUp = 10, .BytesDown = 10}));
}

TEST_F(RecorderTest, RatesAreTheDifferenceBetweenTicks) {
  auto rec = Make();
  rec->Add(100, 1000);
  EXPECT_EQ(rec->Snapshot(), (Counts{100, 1000, 0, 0})) << "no rate before the first tick";
  rec->Tick();  // covers everything since creation
  EXPECT_EQ(rec->Snapshot(), (Counts{100, 1000, 100, 1000}));
  rec->Add(5, 0);
  rec->Add(0, 50);
  rec->Tick();
  EXPECT_EQ(rec->Snapshot(), (Counts{105, 1050, 5, 50}));
  rec->Add(1, 0);
  rec->Tick();
  EXPECT_EQ(rec->Snapshot(), (Counts{106, 1050, 1, 0}));
  rec->Tick();  // the second tick after the last byte
  EXPECT_EQ(rec->Snapshot(), (Counts{106, 1050, 0, 0}));
  rec->Tick();
  EXPECT_EQ(rec->Snapshot(), (Counts{106, 1050, 0, 0}));
}

TEST_F(RecorderTest, TickWritesTheFileExactly) {
  const std::string path = dir_.File("stats.json");
  auto rec = Make(path, true);
  EXPECT_EQ(test::Slurp(path), "<missing>") << "nothing is written before the first tick";
  rec->Add(1234, 56789);
  rec->Tick();
  EXPECT_EQ(test::Slurp(path),
            R"({"bytes_down":56789,"bytes_up":1234,"rate_down":56789,"rate_up":1234})");
  rec->Add(1, 0);
  rec->Tick();
  EXPECT_EQ(test::Slurp(path), StatsJson(56789, 1235, 0, 1));
}

TEST_F(RecorderTest, NoFileUnlessEnabledWithAPath) {
  struct Case {
    std::string name;
    bool enabled;
    std::string path;
  } const cases[] = {
      {"disabled", false, dir_.File("stats.json")},
      {"enabled without a path", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Make(c.path, c.enabled);
    rec->Add(3, 4);
    rec->Tick();
    EXPECT_EQ(rec->Snapshot(), (Counts{3, 4, 3, 4}));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  }
}

TEST_F(RecorderTest, UnwritableFileIsRetriedWhileCountingGoesOn) {
  const std::string path = dir_.File("missing/stats.json");
  auto rec = Make(path, true);
  rec->Add(10, 20);
  rec->Tick();
  rec->Add(1, 2);
  rec->Tick();
  EXPECT_EQ(rec->Snapshot(), (Counts{11, 22, 1, 2}));
  EXPECT_EQ(test::Slurp(path), "<missing>");

  ASSERT_TRUE(MakeDirs(dir_.File("missing")));
  rec->Tick();
  EXPECT_EQ(test::Slurp(path), StatsJson(22, 11, 0, 0));
}

TEST_F(RecorderTest, OldFileIsReplacedWithTotalsFromZero) {
  const std::string path = dir_.File("stats.json");
  const std::string old = StatsJson(987654321, 123456789, 4444, 5555) + "\n and more";
  ASSERT_TRUE(WriteFile(path, old, 0644));
  auto rec = Make(path, true);
  EXPECT_EQ(test::Slurp(path), old) << "creating the recorder touches no file";
  rec->Tick();
  EXPECT_EQ(rec->Snapshot(), (Counts{}));
  EXPECT_EQ(test::Slurp(path), StatsJson(0, 0, 0, 0));
}

// A front end reads the file in a loop while the recorder rewrites it: every read finds one
// whole document, never an empty or a cut one. The writer's ticks bound the test, the reader
// reads at least once after the last; nothing is timed. (Windows: a reader that shares delete,
// as base's ReadFile does; the fallback for one that does not is in recorder_windows_test.)
TEST_F(RecorderTest, AReaderNeverSeesPartOfTheFile) {
  const std::string path = dir_.File("stats.json");
  auto rec = Make(path, true);
  rec->Tick();
  const std::regex whole(R"(\{"bytes_down":\d+,"bytes_up":\d+,"rate_down":\d+,"rate_up":\d+\})");
  std::atomic<bool> ticking = true;
  std::vector<std::string> bad;  // the reader's until it is joined
  std::size_t reads = 0;
  std::jthread reader([&] {
    do {
      Result<std::string> text = ReadFile(path);
      ++reads;
      if (!text) {
        bad.push_back(text.error().text());
      } else if (!std::regex_match(*text, whole)) {
        bad.push_back("\"" + *text + "\"");
      }
    } while (ticking.load() && bad.size() < 10);
  });
  constexpr int kTicks = 2000;
  for (int i = 1; i <= kTicks; ++i) {
    rec->Add(i * 7919, i);  // the length of the text changes from tick to tick
    rec->Tick();
  }
  ticking = false;
  reader.join();
  EXPECT_EQ(bad, std::vector<std::string>{}) << bad.size() << " bad of " << reads << " reads";
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"stats.json"}) << "no temporary left";
}

// The temporary file has one fixed name, so a crash leaves at most one; the next tick removes
// it.
TEST_F(RecorderTest, ALeftoverTemporaryIsRemovedByTheNextTick) {
  const std::string path = dir_.File("stats.json");
  ASSERT_TRUE(WriteFile(path + ".new", "{\"bytes_do", 0644));
  auto rec = Make(path, true);
  rec->Tick();
  EXPECT_EQ(test::Slurp(path), StatsJson(0, 0, 0, 0));
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"stats.json"});
}

TEST_F(RecorderTest, ConcurrentAddsAreNotLost) {
  constexpr int kThreads = 4;
  constexpr int kAdds = 50000;
  auto rec = Make();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&rec, t] {
        for (int i = 0; i < kAdds; ++i) rec->Add(1, t + 1);
      });
    }
    for (int i = 0; i < 100; ++i) rec->Snapshot();  // reads meanwhile
  }
  const std::int64_t down = std::int64_t{kAdds} * (1 + 2 + 3 + 4);
  EXPECT_EQ(rec->Snapshot(), (Counts{kThreads * kAdds, down, 0, 0}));
}

class RecorderLoopTest : public test::CoTest {};

// The one test of the real timer: it asserts only that a tick came, not when; the bound on
// the wait is many ticks long and only keeps a missing tick from hanging the test.
TEST_F(RecorderLoopTest, TaskTicksOnItsOwn) {
  test::TempDir dir;
  const std::string path = dir.File("stats.json");
  auto rec = Recorder::New(ioc_.get_executor(), path, true);
  rec->Add(2, 3);
  auto wait_for_file = [](std::string path) -> awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(use_nothrow_awaitable);
      if (std::filesystem::exists(path)) co_return true;
    }
    co_return false;
  };
  ASSERT_TRUE(Run(wait_for_file(path)));
  EXPECT_EQ(test::Slurp(path), StatsJson(3, 2, 3, 2));
  EXPECT_EQ(rec->Snapshot(), (Counts{2, 3, 2, 3}));
  // The fixture destroys the io_context with the task still waiting on its timer.
}

TEST(RecorderLifetimeTest, TaskEndsOnceTheRecorderIsDropped) {
  asio::io_context ioc;
  std::weak_ptr<Recorder> weak = Recorder::New(ioc.get_executor(), "", false);
  EXPECT_TRUE(weak.expired()) << "the task holds no strong reference while it waits";
  ioc.run_for(std::chrono::seconds(30));  // returns as soon as the task has ended
  EXPECT_TRUE(ioc.stopped()) << "the task should have ended at its first tick";
}

}  // namespace
}  // namespace larchmoor::stats
