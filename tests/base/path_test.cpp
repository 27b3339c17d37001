#include <gtest/gtest.h>

#include <algorithm>

#include "base/file.hpp"
#include "testing/platform.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor {
namespace {

// A path written with "/" as it comes out on this platform.
std::string native(std::string path) {
  std::replace(path.begin(), path.end(), '/', PathSeparator());
  return path;
}

TEST(PathTest, DirOfIsCleaned) {
  struct Case {
    std::string in, dir;
  } const cases[] = {
      {"config.json", "."},
      {"/etc/x/config.json", "/etc/x"},
      {"a//b/./c.json", "a/b"},
      {"/c.json", "/"},
      {"../c.json", ".."},
      {"a/../b/c.json", "b"},
      {"", "."},
      {"dir/", "dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DirOf(c.in), native(c.dir));
  }
  EXPECT_EQ(JoinPath(".", "core.log"), "core.log");
  EXPECT_EQ(JoinPath("/a/b", "core.log"), native("/a/b/core.log"));
  EXPECT_EQ(JoinPath("/", "core.log"), native("/core.log"));
}

// Drive letters and network shares: the volume stays in front, and both separators count.
TEST(PathTest, WindowsVolumesStayInFront) {
  if (PathSeparator() != '\\') GTEST_SKIP() << "a Windows path form";
  struct Case {
    std::string in, dir;
  } const cases[] = {
      {"C:\\Users\\me\\config.json", "C:\\Users\\me"},
      {"C:/Users/me/../you/config.json", "C:\\Users\\you"},
      {"C:\\config.json", "C:\\"},
      {"C:\\..\\config.json", "C:\\"},
      {"\\\\server\\share\\app\\config.json", "\\\\server\\share\\app"},
      {"\\\\server\\share\\config.json", "\\\\server\\share\\"},
      {"//server/share/../config.json", "\\\\server\\share\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DirOf(c.in), c.dir);
  }
  EXPECT_EQ(JoinPath("\\\\server\\share\\", "core.log"), "\\\\server\\share\\core.log");
  EXPECT_EQ(JoinPath("C:\\app", "core.log"), "C:\\app\\core.log");
}

TEST(FileTest, WriteCreatesWithModeAndReadsBack) {
  test::TempDir dir;
  std::string nested = dir.File("x/y/z");
  ASSERT_TRUE(MakeDirs(nested));
  ASSERT_TRUE(MakeDirs(nested));  // existing is fine
  std::string path = nested + "/f";
  ASSERT_TRUE(WriteFile(path, "hello", 0600));
  ASSERT_TRUE(WriteFile(path, "hi", 0644));  // truncates
  EXPECT_EQ(*ReadFile(path), "hi");
  auto missing = ReadFile(dir.File("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + dir.File("nope") + ": " + test::MissingFileMessage(dir.File("nope")));
  EXPECT_TRUE(missing.error().cause() != nullptr);
  EXPECT_FALSE(WriteFile(dir.File("absent/f"), "x", 0644));  // no directory is made
}

}  // namespace
}  // namespace larchmoor

namespace larchmoor {
namespace {

TEST(FileTest, ReplaceLeavesEitherTheOldOrTheNewContent) {
  test::TempDir dir;
  std::string path = dir.File("config.json");
  ASSERT_TRUE(ReplaceFile(path, "first", 0600));
  ASSERT_TRUE(ReplaceFile(path, "second, longer", 0600));
  EXPECT_EQ(*ReadFile(path), "second, longer");
  EXPECT_FALSE(PathExists(path + ".new"));
  // A leftover of an earlier failed attempt is not in the way.
  ASSERT_TRUE(WriteFile(path + ".new", "stale", 0600));
  ASSERT_TRUE(ReplaceFile(path, "third", 0600));
  EXPECT_EQ(*ReadFile(path), "third");
  // A rename that cannot happen (a directory in the way) keeps the old content.
  ASSERT_TRUE(MakeDirs(dir.File("taken/x")));
  EXPECT_FALSE(ReplaceFile(dir.File("taken"), "data", 0600));
  EXPECT_FALSE(PathExists(dir.File("taken.new")));
}

}  // namespace
}  // namespace larchmoor
