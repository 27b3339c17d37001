#pragma once

#include <atomic>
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

// How a write to standard output ended.
enum class StdoutWrite {
  kDone,     // written, or lost to an error that may pass
  kStopped,  // stopping was set while standard output could take nothing
  kGone,     // closed, or its reader has gone: later writes cannot succeed either
};

// Writes data to standard output from the logger's one writer thread. It may wait while the
// reader is behind, but gives up soon once stopping is set, and at once when wakeStdoutWriter
// is called where waits cannot be watched.
StdoutWrite writeStdout(std::string_view data, const std::atomic<bool>& stopping) noexcept;

// Whether standard output is a file on disk, which takes a write at once and never makes the
// writer wait for a reader.
bool stdoutIsFile() noexcept;

// Called on the writer thread when it starts and ends: what wakeStdoutWriter needs to reach it
// (nothing on POSIX, whose waits look at stopping themselves).
void* enterStdoutWriter() noexcept;
void leaveStdoutWriter(void* writer) noexcept;
// From another thread, after stopping was set: ends a write that waits for a reader.
void wakeStdoutWriter(void* writer) noexcept;

// The local calendar time of t.
std::tm localTime(std::time_t t) noexcept;

}  // namespace larchmoor::logx
