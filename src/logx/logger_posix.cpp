#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logx/platform.hpp"

namespace larchmoor::logx {
namespace {

// While standard output cannot take more, the writer looks at its stop flag this often.
constexpr int kStopCheckMs = 100;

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

// Straight to the descriptor: no stdio buffer to interleave with. The descriptor stays in
// blocking mode, since its open file may be shared with the parent (a terminal, the front
// end's pipe); instead each write waits in poll, where the stop flag is seen, and then writes
// at most PIPE_BUF bytes, which a pipe that polls writable takes without blocking.
StdoutWrite writeStdout(std::string_view data, const std::atomic<bool>& stopping) noexcept {
  // A file never makes a writer wait: all of it in one call.
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    writeAll(STDOUT_FILENO, data);
    return StdoutWrite::kDone;
  }
  while (!data.empty()) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, stopping ? 0 : kStopCheckMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return StdoutWrite::kDone;
    }
    if (ready == 0) {
      if (stopping) return StdoutWrite::kStopped;
      continue;
    }
    if (out.revents & POLLNVAL) return StdoutWrite::kGone;
    // POLLERR on a pipe means its reader has gone; the write says so with EPIPE.
    const ssize_t n =
        ::write(STDOUT_FILENO, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: someone made it non-blocking
      if (errno == EPIPE || errno == EBADF) return StdoutWrite::kGone;
      return StdoutWrite::kDone;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return StdoutWrite::kDone;
}

bool stdoutIsFile() noexcept {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

void* enterStdoutWriter() noexcept { return nullptr; }
void leaveStdoutWriter(void*) noexcept {}
void wakeStdoutWriter(void*) noexcept {}

std::tm localTime(std::time_t t) noexcept {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace larchmoor::logx
