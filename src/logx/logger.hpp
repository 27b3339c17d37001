#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace larchmoor::logx {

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

  void Print(std::string_view message);

  // A copy of the tail, oldest line first; empty before the first Print.
  std::vector<std::string> Lines() const;

  // Closes the file. Later lines still reach the tail and standard output.
  void Close();

 private:
  Logger(std::FILE* file, int max);

  mutable std::mutex mu_;
  std::FILE* file_;
  // A ring of max_ slots: start_ is the oldest line, count_ how many are filled.
  std::vector<std::string> buf_;
  std::size_t start_ = 0;
  std::size_t count_ = 0;
  std::size_t max_;
};

// Everything before the last slash or backslash of path; "." when there is none.
std::string parent(std::string_view path);

}  // namespace larchmoor::logx
