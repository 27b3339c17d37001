#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "logx/platform.hpp"

namespace larchmoor::logx {

// Binary mode keeps the CRT from turning each line feed into CR LF; the file holds bare line
// feeds on every platform.
int openAppend(const std::string& path) noexcept {
  try {
    std::filesystem::path native(std::u8string(path.begin(), path.end()));
    return ::_wopen(native.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  } catch (...) {
    return -1;
  }
}

void writeFile(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    unsigned chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<unsigned>(data.size());
    int n = ::_write(fd, data.data(), chunk);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void closeFile(int fd) noexcept { ::_close(fd); }

void writeStdout(std::string_view data) noexcept {
  std::fwrite(data.data(), 1, data.size(), stdout);
  std::fflush(stdout);
}

std::tm localTime(std::time_t t) noexcept {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

}  // namespace larchmoor::logx
