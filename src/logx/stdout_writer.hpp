#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace larchmoor::logx {

// Standard output as the logger feeds it: lines go into a bounded queue that one thread of
// its own writes out, so no caller ever waits for the reader of standard output (a front end
// that reads slowly, or not at all, or has gone).
//
// While the queue is full, new lines are dropped; once the writer has taken what the queue
// held, it writes one stamped line "stdout: N lines dropped" where they are missing. Once
// standard output has failed for good (closed, reader gone) lines are dropped silently.
class StdoutWriter {
 public:
  // The queue's bound: a front end that reads at all catches up well within it, and it costs
  // at most this much memory when nothing reads. On Windows a pipe's own buffer holds only
  // about 4 KiB, some 50 lines.
  static constexpr std::size_t kMaxLines = 1000;
  static constexpr std::size_t kMaxBytes = 256 << 10;

  StdoutWriter();
  // Flushes, then stops the writer: a writer that waits for a reader is left to end by itself
  // (within a fraction of a second) rather than waited for.
  ~StdoutWriter();
  StdoutWriter(const StdoutWriter&) = delete;
  StdoutWriter& operator=(const StdoutWriter&) = delete;

  // Queues one whole line, its line feed included (writes it, to a file). Never waits for a
  // reader of standard output.
  void Push(std::string line);

  // Waits until the lines pushed before the call have been written, or standard output has
  // failed for good, or its reader has taken nothing for a quarter of a second.
  void Flush();

 private:
  struct State;
  static void run(std::shared_ptr<State> s);

  // Standard output was a file when the logger started: each line is written by its caller,
  // as to core.log, so none is ever dropped and nothing waits.
  const bool file_;
  std::shared_ptr<State> s_;
  std::thread thread_;
};

}  // namespace larchmoor::logx
