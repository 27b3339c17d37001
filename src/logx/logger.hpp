#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace larchmoor::logx {

class StdoutWriter;

// The one log of the core. Each message is stamped "HH:MM:SS " with the local time of day
// and goes to an in-memory tail of the newest lines, to the log file (appended) and to
// standard output. Safe to use from any thread; Print never fails.
class Logger {
 public:
  // max below 100 means 500. A path that is empty, or whose directory cannot be created or
  // whose file cannot be opened, gives a logger without a file; it never fails.
  static std::unique_ptr<Logger> New(const std::string& path, int max);
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The tail and the file receive whole lines in one order; standard output is written
  // outside the lock and may order concurrent lines differently. Write errors are ignored.
  // Never waits for the reader of standard output: its lines are queued for a writer thread,
  // and dropped (with a note of how many) while that reader is far behind.
  void Print(std::string_view message);

  // A copy of the tail, oldest line first; empty before the first Print.
  std::vector<std::string> Lines() const;

  // Closes the file, and gives standard output a moment to take the lines queued for it
  // (while its reader makes progress; at most a quarter of a second after the reader stops
  // taking any). Later lines still reach the tail and standard output.
  void Close();

 private:
  Logger(int fd, std::size_t max);

  mutable std::mutex mu_;
  int fd_;  // the log file, or -1
  // A ring that grows to max_ slots; once full, start_ is the oldest line and the newest
  // overwrites it, so dropping a line never moves the others.
  std::vector<std::string> buf_;
  std::size_t start_ = 0;
  std::size_t max_;
  std::unique_ptr<StdoutWriter> out_;
};

// message behind the local time of day: "HH:MM:SS message".
std::string stamped(std::string_view message);

}  // namespace larchmoor::logx
