/*
 * Stamps each message with the local time, keeps it in a bounded ring in memory, appends it to a
 * file when one is open, and hands it to a StdoutWriter. The ring and the descriptor share mu_, so
 * both get lines in the same order. The hand-over comes after unlocking, so concurrent lines may
 * reach out_ in another order.
 */
#include "logx/logger.hpp"

#include <chrono>
#include <cstdio>

#include "base/file.hpp"
#include "logx/platform.hpp"
#include "logx/stdout_writer.hpp"

namespace larchmoor::logx {
namespace {

constexpr int kMinLines = 100;
constexpr std::size_t kDefaultLines = 500;

}  // namespace

std::string stamped(std::string_view message) {
  const std::tm tm =
      localTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  char stamp[16];
  int n = std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Room for the line feed that each destination gets in the same write.
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n)).append(message);
  return line;
}

std::unique_ptr<Logger> Logger::New(const std::string& path, int max) {
  // A max of 99 or less, negatives included, gives 500, so the modulo by max_ never divides by
  // zero.
  const std::size_t lines = max >= kMinLines ? static_cast<std::size_t>(max) : kDefaultLines;
  int fd = -1;
  if (!path.empty()) {
    if (MakeDirs(DirOf(path))) fd = openAppend(path);
  }
  return std::unique_ptr<Logger>(new Logger(fd, lines));
}

Logger::Logger(int fd, std::size_t max)
    : fd_(fd), max_(max), out_(std::make_unique<StdoutWriter>()) {}

Logger::~Logger() { Close(); }

void Logger::Print(std::string_view message) {
  // The line and its line feed in one buffer, so that each destination gets one write.
  std::string out = stamped(message);
  out.push_back('\n');
  const std::string_view line(out.data(), out.size() - 1);
  {
    std::lock_guard lock(mu_);
    if (buf_.size() < max_) {
      buf_.emplace_back(line);
    } else {
      // The ring is full and start_ marks its oldest line, replaced here; with max_ 500, a start_
      // of 499 wraps to 0.
      buf_[start_].assign(line);
      start_ = (start_ + 1) % max_;
    }
    if (fd_ >= 0) writeFile(fd_, out);
  }
  out_->Push(std::move(out));
}

std::vector<std::string> Logger::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  lines.reserve(buf_.size());
  for (std::size_t i = 0; i < buf_.size(); ++i) lines.push_back(buf_[(start_ + i) % buf_.size()]);
  return lines;
}

void Logger::Close() {
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) closeFile(fd_);
    // A second Close, such as the destructor's, then skips closeFile, and a later Print skips the
    // file.
    fd_ = -1;
  }
  out_->Flush();
}

}  // namespace larchmoor::logx
