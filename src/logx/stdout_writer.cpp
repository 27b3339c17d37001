#include "logx/stdout_writer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "logx/logger.hpp"
#include "logx/platform.hpp"

namespace larchmoor::logx {
namespace {

using namespace std::chrono_literals;

// How long Flush waits for a reader that takes nothing, and how long the destructor waits for
// the writer to end before leaving it to end by itself.
constexpr auto kNoProgress = 250ms;
constexpr auto kStopWait = 1s;

}  // namespace

struct StdoutWriter::State {
  std::mutex mu;
  std::condition_variable work;      // lines queued, or stopping
  std::condition_variable progress;  // a batch written, standard output gone, or the end
  std::string queued;                // whole lines, oldest first
  std::size_t lines = 0;             // in queued
  bool dropping = false;             // the queue filled up: refuse lines until it is taken
  std::uint64_t dropped = 0;
  std::uint64_t pushed = 0;   // lines queued so far
  std::uint64_t written = 0;  // of those, how many the writer has finished with
  std::atomic<bool> gone{false};
  std::atomic<bool> stopping{false};
  bool ended = false;
  void* thread = nullptr;  // what wakeStdoutWriter needs, while the writer runs
};

StdoutWriter::StdoutWriter()
    : file_(stdoutIsFile()), s_(std::make_shared<State>()), thread_(run, s_) {}

StdoutWriter::~StdoutWriter() {
  Flush();
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  s_->work.notify_all();
  wakeStdoutWriter(s_->thread);
  const bool ended = s_->progress.wait_for(lock, kStopWait, [&] { return s_->ended; });
  lock.unlock();
  // The writer owns a share of the state, so one still stuck in a write may run on alone.
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void StdoutWriter::Push(std::string line) {
  if (s_->gone) return;
  if (file_) {
    if (writeStdout(line, s_->stopping) == StdoutWrite::kGone) s_->gone = true;
    return;
  }
  {
    std::lock_guard lock(s_->mu);
    // A line longer than the whole bound still goes into an empty queue: dropping always has
    // a queue behind it that the writer will take.
    if (s_->dropping || s_->lines >= kMaxLines ||
        (s_->lines > 0 && s_->queued.size() + line.size() > kMaxBytes)) {
      // Once one line is refused, so are the rest until the writer takes the queue: the note
      // then stands exactly where lines are missing.
      s_->dropping = true;
      ++s_->dropped;
      return;
    }
    s_->queued += line;
    ++s_->lines;
    ++s_->pushed;
  }
  s_->work.notify_one();
}

void StdoutWriter::Flush() {
  std::unique_lock lock(s_->mu);
  const std::uint64_t until = s_->pushed;
  for (;;) {
    if (s_->written >= until || s_->gone || s_->ended) return;
    const std::uint64_t before = s_->written;
    s_->progress.wait_for(lock, kNoProgress);
    if (s_->written == before && !s_->gone && !s_->ended) return;
  }
}

void StdoutWriter::run(std::shared_ptr<State> s) {
  {
    std::lock_guard lock(s->mu);
    s->thread = enterStdoutWriter();
  }
  std::string batch;
  for (;;) {
    std::uint64_t upto = 0;
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(s->mu);
      s->work.wait(lock, [&] { return s->stopping || !s->queued.empty(); });
      if (s->queued.empty() && s->dropped == 0) break;  // stopping, and nothing left
      batch.clear();
      batch.swap(s->queued);
      s->lines = 0;
      s->dropping = false;
      dropped = s->dropped;
      s->dropped = 0;
      upto = s->pushed;
    }
    if (dropped > 0) {
      batch += stamped("stdout: " + std::to_string(dropped) + " lines dropped");
      batch += '\n';
    }
    const StdoutWrite result = s->gone ? StdoutWrite::kGone : writeStdout(batch, s->stopping);
    {
      std::lock_guard lock(s->mu);
      s->written = upto;
      if (result == StdoutWrite::kGone) s->gone = true;
    }
    s->progress.notify_all();
    if (result == StdoutWrite::kStopped) break;
  }
  std::lock_guard lock(s->mu);
  leaveStdoutWriter(s->thread);
  s->thread = nullptr;
  s->ended = true;
  s->progress.notify_all();
}

}  // namespace larchmoor::logx
