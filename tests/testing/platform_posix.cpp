/*
 * Answers the platform questions of the tests with POSIX calls and, for counting sockets, with the
 * links under /proc/self/fd.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "testing/platform.hpp"

namespace larchmoor::test {

unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<unsigned>(-1);
  return st.st_mode & 07777;
}

// The path is not needed: a missing file and a missing directory both give ENOENT.
std::string MissingFileMessage(const std::string&) {
  return boost::system::system_category().message(ENOENT);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

void KeepFromChildren(std::uintptr_t handle) {
  // The descriptor's flags are read first and written back with FD_CLOEXEC added, so the others
  // stay set.
  const int fd = static_cast<int>(handle);
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

int OpenSockets() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return -1;
  int sockets = 0;
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;  // a descriptor closed while we looked is no socket
    // The link of a socket reads like "socket:[12345]". A failed read gives an empty path, which
    // does not match.
    if (std::filesystem::read_symlink(it->path(), link_ec).string().starts_with("socket:"))
      ++sockets;
  }
  return sockets;
}

}  // namespace larchmoor::test
