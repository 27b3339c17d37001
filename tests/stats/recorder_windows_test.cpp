// The statistics file on Windows, where a reader can keep a file from being replaced: one that
// opened it without FILE_SHARE_DELETE makes the rename fail (under wine, any open handle does).
// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/windows.hpp"
#include "stats/recorder.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::stats {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A reader of path that shares what `share` says; null when it cannot open it.
Handle OpenReader(const std::string& path, DWORD share) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// The file's identity on its volume: it changes when the file is replaced, not when it is
// written.
std::uint64_t FileId(const std::string& path) {
  Handle h = OpenReader(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION info;
  if (!h || !GetFileInformationByHandle(h.get(), &info)) return 0;
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

std::string Text(std::int64_t down, std::int64_t up, std::int64_t rate_down, std::int64_t rate_up) {
  return "{\"bytes_down\":" + std::to_string(down) + ",\"bytes_up\":" + std::to_string(up) +
         ",\"rate_down\":" + std::to_string(rate_down) + ",\"rate_up\":" + std::to_string(rate_up) +
         "}";
}

class RecorderWindowsTest : public ::testing::Test {
 protected:
  asio::io_context ioc_;  // never run: the tests drive the ticks
  test::TempDir dir_;
  const std::string path_ = dir_.File("stats.json");
  std::shared_ptr<Recorder> rec_ = Recorder::New(ioc_.get_executor(), path_, true);
};

TEST_F(RecorderWindowsTest, AReaderThatDoesNotShareDeleteGetsTheFileWrittenInPlace) {
  rec_->Add(1, 2);
  rec_->Tick();
  const std::uint64_t first = FileId(path_);
  ASSERT_NE(first, 0u);
  {
    Handle reader = OpenReader(path_, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader) << GetLastError();
    rec_->Add(10, 20);
    rec_->Tick();
    EXPECT_EQ(ReadFile(path_).value_or("<unreadable>"), Text(22, 11, 20, 10));
    EXPECT_EQ(FileId(path_), first) << "written in place";
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"stats.json"}) << "no temporary left";
  }
  rec_->Tick();  // the reader has gone: replaced again
  EXPECT_EQ(ReadFile(path_).value_or("<unreadable>"), Text(22, 11, 0, 0));
  EXPECT_NE(FileId(path_), first);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"stats.json"});
}

// Windows 10 1607 and later replace the file under a reader that shares delete (the rename
// with POSIX semantics), and that reader goes on reading the old file. wine lacks that rename
// and writes in place: the test is left out there (scripts/test-windows.sh).
TEST_F(RecorderWindowsTest, AReaderThatSharesDeleteDoesNotKeepTheFileFromBeingReplaced) {
  rec_->Add(1, 2);
  rec_->Tick();
  const std::uint64_t first = FileId(path_);
  Handle reader = OpenReader(path_, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(reader) << GetLastError();
  rec_->Add(10, 20);
  rec_->Tick();
  EXPECT_NE(FileId(path_), first) << "replaced";
  EXPECT_EQ(ReadFile(path_).value_or("<unreadable>"), Text(22, 11, 20, 10));
  char old[256];
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(reader.get(), old, sizeof old, &got, nullptr)) << GetLastError();
  EXPECT_EQ(std::string(old, got), Text(2, 1, 2, 1));
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"stats.json"}) << "no temporary left";
}

// A reader that shares reading only lets nobody write: the tick is lost, the old content stays
// whole, counting goes on and the next tick writes.
TEST_F(RecorderWindowsTest, AReaderThatLetsNobodyWriteCostsATick) {
  rec_->Add(1, 2);
  rec_->Tick();
  {
    Handle reader = OpenReader(path_, FILE_SHARE_READ);
    ASSERT_TRUE(reader) << GetLastError();
    rec_->Add(10, 20);
    rec_->Tick();
    EXPECT_EQ(ReadFile(path_).value_or("<unreadable>"), Text(2, 1, 2, 1));
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"stats.json"}) << "no temporary left";
  }
  rec_->Add(100, 200);
  rec_->Tick();
  EXPECT_EQ(ReadFile(path_).value_or("<unreadable>"), Text(222, 111, 200, 100));
}

}  // namespace
}  // namespace larchmoor::stats
