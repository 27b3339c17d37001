// ReplaceFile where POSIX differs: links the user made, files that are not regular, a file
// bind-mounted over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor {
namespace {

namespace fs = std::filesystem;

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ReplaceFilePosixTest, FollowsAChainOfLinksAndKeepsEachOne) {
  test::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.File("a/b")));
  ASSERT_TRUE(WriteFile(dir.File("a/b/real.json"), "old", 0644));
  fs::create_symlink("b/real.json", dir.File("a/middle.json"));  // relative to its own folder
  fs::create_symlink(dir.File("a/middle.json"), dir.File("first.json"));  // absolute
  ASSERT_TRUE(ReplaceFile(dir.File("first.json"), "new", 0600));
  EXPECT_TRUE(fs::is_symlink(dir.File("first.json")));
  EXPECT_TRUE(fs::is_symlink(dir.File("a/middle.json")));
  EXPECT_EQ(test::Slurp(dir.File("a/b/real.json")), "new");
  EXPECT_EQ(dir.Names("a/b"), std::vector<std::string>{"real.json"});
}

TEST(ReplaceFilePosixTest, ALinkToAMissingFileCreatesItWithTheGivenMode) {
  test::TempDir dir;
  fs::create_symlink("made.json", dir.File("link.json"));
  ASSERT_TRUE(ReplaceFile(dir.File("link.json"), "new", 0600));
  EXPECT_TRUE(fs::is_symlink(dir.File("link.json")));
  EXPECT_EQ(test::Slurp(dir.File("made.json")), "new");
  EXPECT_EQ(fs::status(dir.File("made.json")).permissions(), fs::perms(0600));
}

TEST(ReplaceFilePosixTest, ALinkThatLoopsIsAnError) {
  test::TempDir dir;
  fs::create_symlink("b", dir.File("a"));
  fs::create_symlink("a", dir.File("b"));
  Result<> replaced = ReplaceFile(dir.File("a"), "x", 0600);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().code().value(), ELOOP) << replaced.error().text();
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a", "b"}));
}

// A link to a device or a FIFO (stats.json pointed at /dev/null to turn it off) is written
// through, as open would; renaming over it would put a file in the device's place.
TEST(ReplaceFilePosixTest, SomethingOtherThanAFileIsWrittenInPlace) {
  test::TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  fs::create_symlink(fifo, dir.File("stats.json"));
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // so the write end opens
  ASSERT_GE(reader, 0) << std::strerror(errno);
  EXPECT_TRUE(ReplaceFile(dir.File("stats.json"), "{}", 0644, {.durable = false}));
  char got[8] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 2);
  EXPECT_STREQ(got, "{}");
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"pipe", "stats.json"}));
}

// A file bind-mounted over (as a container gets its configuration) cannot be renamed over:
// EBUSY. The in-place fallback writes into it; without it the error comes back. Needs a mount
// namespace of the test's own, which takes CAP_SYS_ADMIN.
TEST(ReplaceFilePosixTest, ABindMountedFileIsWrittenInPlaceWhenAllowed) {
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  test::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("source"), "old", 0644));
  ASSERT_TRUE(WriteFile(dir.File("stats.json"), "", 0644));
  ASSERT_EQ(::mount(dir.File("source").c_str(), dir.File("stats.json").c_str(), nullptr, MS_BIND,
                    nullptr),
            0)
      << std::strerror(errno);
  const ino_t mounted = Inode(dir.File("stats.json"));

  Result<> strict = ReplaceFile(dir.File("stats.json"), "new", 0644);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().code().value(), EBUSY) << strict.error().text();
  EXPECT_EQ(test::Slurp(dir.File("stats.json")), "old");

  EXPECT_TRUE(ReplaceFile(dir.File("stats.json"), "newer", 0644, {.in_place_if_busy = true}));
  EXPECT_EQ(test::Slurp(dir.File("stats.json")), "newer");
  EXPECT_EQ(Inode(dir.File("stats.json")), mounted);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"source", "stats.json"}));
  ::umount(dir.File("stats.json").c_str());
}

}  // namespace
}  // namespace larchmoor
