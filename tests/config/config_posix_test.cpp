// Save where POSIX has more to keep than the permission bits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "config/config.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::config {
namespace {

// A configuration that belongs to another user (root edits it for a service account) stays
// theirs: root may give the new file to its owner. Anyone else could not, and need not.
TEST(ConfigPosixTest, SaveKeepsTheOwnerAndGroupWhereTheProcessMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  test::TempDir dir;
  const std::string path = dir.File("config.json");
  ASSERT_TRUE(WriteFile(path, "{}", 0600));
  constexpr uid_t kUser = 65534;  // nobody
  constexpr gid_t kGroup = 65533;
  ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0) << std::strerror(errno);
  File f = Defaults();
  ASSERT_TRUE(f.Save(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(Load(path));
}

}  // namespace
}  // namespace larchmoor::config
