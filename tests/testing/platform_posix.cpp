#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

#include "testing/platform.hpp"

namespace larchmoor::test {

unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<unsigned>(-1);
  return st.st_mode & 07777;
}

std::string MissingFileMessage(const std::string&) {
  return boost::system::system_category().message(ENOENT);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

void KeepFromChildren(std::uintptr_t handle) {
  const int fd = static_cast<int>(handle);
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace larchmoor::test
