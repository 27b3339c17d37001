#pragma once

#include <ctime>
#include <string>
#include <string_view>

// What the logger needs from the platform: an append-only file, standard output and the
// local clock. Nothing here reports errors; the log carries on without them.
namespace larchmoor::logx {

// A descriptor for appending to path, created with permission 0644; -1 when it cannot be
// opened.
int openAppend(const std::string& path) noexcept;

// Writes all of data, retrying partial writes; gives up silently on an error.
void writeFile(int fd, std::string_view data) noexcept;
void closeFile(int fd) noexcept;
void writeStdout(std::string_view data) noexcept;

// The local calendar time of t.
std::tm localTime(std::time_t t) noexcept;

}  // namespace larchmoor::logx
