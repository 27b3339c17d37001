#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace larchmoor::test {

struct RunOptions {
  std::string cwd;  // the child's working directory; "" = ours
  std::chrono::milliseconds bound = std::chrono::seconds(20);  // RunProcess kills it after this
};

struct ProcessResult {
  int status = -1;         // the exit status, or -1 when a signal ended the child
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // killed for running past the bound
  std::string out;         // everything it wrote to standard output
  std::string err;         // and to standard error
};

// A child process started from argv[0] (a path, not searched for) with argv. It inherits our
// environment; its standard input is empty and both outputs are collected by Wait, so a child
// that writes more than a pipe holds (64 KiB) before Wait is called stalls until then.
class Process {
 public:
  // Throws std::runtime_error when the child cannot be started.
  explicit Process(const std::vector<std::string>& argv, const std::string& cwd = "");
  ~Process();  // kills and reaps a child that was never waited for
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo);

  // Collects the outputs until the child ends, killing it once the bound has passed. Once.
  ProcessResult Wait(std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  void* native_ = nullptr;  // on Windows: the process and pipe handles
};

// Starts a child and waits for it as Process does.
ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace larchmoor::test
