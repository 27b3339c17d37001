#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "base/windows.hpp"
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

// Straight to the handle, as on other systems: no stdio buffer and no line-end translation, so
// a front end reading the pipe gets the same bytes everywhere. A console gets the characters
// as UTF-16, since its code page is rarely UTF-8 and the lines are. A pipe cannot be asked
// whether it has room, so the write blocks while the reader is behind; wakeStdoutWriter
// cancels it.
StdoutWrite writeStdout(std::string_view data, const std::atomic<bool>& stopping) noexcept {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return StdoutWrite::kGone;
  if (data.empty()) return StdoutWrite::kDone;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    const std::wstring wide = Wide(data);
    DWORD written = 0;
    ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return StdoutWrite::kDone;
  }
  while (!data.empty()) {
    if (stopping) return StdoutWrite::kStopped;
    DWORD written = 0;
    if (!::WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
      switch (::GetLastError()) {
        case ERROR_OPERATION_ABORTED:
          return StdoutWrite::kStopped;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_INVALID_HANDLE:
          return StdoutWrite::kGone;
        default:
          return StdoutWrite::kDone;
      }
    }
    if (written == 0) return StdoutWrite::kDone;
    data.remove_prefix(written);
  }
  return StdoutWrite::kDone;
}

bool stdoutIsFile() noexcept {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) == FILE_TYPE_DISK;
}

// A real handle of the writer thread (GetCurrentThread's is a pseudo handle), with the right
// that CancelSynchronousIo needs.
void* enterStdoutWriter() noexcept {
  return ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
}

void leaveStdoutWriter(void* writer) noexcept {
  if (writer != nullptr) ::CloseHandle(static_cast<HANDLE>(writer));
}

void wakeStdoutWriter(void* writer) noexcept {
  if (writer != nullptr) ::CancelSynchronousIo(static_cast<HANDLE>(writer));
}

std::tm localTime(std::time_t t) noexcept {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

}  // namespace larchmoor::logx
