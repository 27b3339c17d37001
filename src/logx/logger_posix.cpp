#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "logx/platform.hpp"

namespace larchmoor::logx {
namespace {

void writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int openAppend(const std::string& path) noexcept {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void writeFile(int fd, std::string_view data) noexcept { writeAll(fd, data); }

void closeFile(int fd) noexcept { ::close(fd); }

// Straight to the descriptor: no stdio buffer to interleave with, one write per line.
void writeStdout(std::string_view data) noexcept { writeAll(STDOUT_FILENO, data); }

std::tm localTime(std::time_t t) noexcept {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace larchmoor::logx
