#pragma once

#include <boost/system/error_code.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace larchmoor {

// A failure as a value: the text users and logs see and, when it wraps another
// error, that cause. Copies share the cause; nothing here throws.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // Keeps the platform's message for the code.
  static Error FromCode(boost::system::error_code ec) {
    Error e(ec.message());
    e.code_ = ec;
    return e;
  }

  // The text is prefix + the cause's text; the cause stays retrievable through cause().
  static Error Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.text_);
    e.code_ = cause.code_;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& text() const noexcept { return text_; }
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost system code, if the failure came from the system.
  boost::system::error_code code() const noexcept { return code_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  boost::system::error_code code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// A failed network operation, saying what was done where: "dial tcp 192.0.2.1:443: " (or
// "listen tcp ...") followed by the cause's text, e.g. "connect: Connection refused". The
// system's message is kept as it stands (on Windows it may be localised), and so is the
// cause's code.
inline Error NetError(std::string_view op, std::string_view address, Error cause) {
  std::string prefix;
  prefix.append(op).append(" tcp ").append(address).append(": ");
  return Error::Wrap(prefix, std::move(cause));
}

// The system's failure of one step of an operation ("connect", "bind", "read"): the step,
// ": " and the system's message.
inline Error StepError(std::string_view step, boost::system::error_code ec) {
  std::string prefix(step);
  prefix.append(": ");
  return Error::Wrap(prefix, Error::FromCode(ec));
}

}  // namespace larchmoor
