#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "conn/stream_conn.hpp"

namespace larchmoor::fuzz {

// A connection whose peer sends the fuzzer's bytes, in reads of at most `chunk` bytes (so that
// every way of splitting a message is tried), then ends the stream. Writes are kept.
class MemoryConn : public conn::StreamConn {
 public:
  MemoryConn(asio::any_io_executor executor, std::string_view input, std::size_t chunk)
      : executor_(std::move(executor)), input_(input), chunk_(std::max<std::size_t>(chunk, 1)) {}

  executor_type get_executor() override { return executor_; }
  void ShutdownSend() override {}
  void Close() override { closed = true; }
  void SetDeadline(Clock::time_point) override {}
  void Rebind(executor_type owner) override { executor_ = std::move(owner); }
  tcp::endpoint LocalAddr() const override { return {asio::ip::address_v4::loopback(), 1080}; }
  tcp::endpoint RemoteAddr() const override { return {asio::ip::address_v4::loopback(), 40000}; }

  std::string written;
  bool closed = false;

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    if (closed) return completeLater(std::move(handler), asio::error::bad_descriptor, 0);
    if (input_.empty()) return completeLater(std::move(handler), asio::error::eof, 0);
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size()});
    std::copy_n(input_.data(), n, static_cast<char*>(buffer.data()));
    input_.remove_prefix(n);
    completeLater(std::move(handler), {}, n);
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    if (closed) return completeLater(std::move(handler), asio::error::bad_descriptor, 0);
    written.append(static_cast<const char*>(buffer.data()), buffer.size());
    completeLater(std::move(handler), {}, buffer.size());
  }

 private:
  asio::any_io_executor executor_;
  std::string_view input_;
  const std::size_t chunk_;
};

// Splits the fuzzer's input into a read size (its first byte) and the bytes the peer sends.
inline std::pair<std::size_t, std::string_view> SplitInput(const std::uint8_t* data,
                                                           std::size_t size) {
  if (size == 0) return {1, {}};
  return {static_cast<std::size_t>(data[0]) + 1,
          {reinterpret_cast<const char*>(data) + 1, size - 1}};
}

}  // namespace larchmoor::fuzz
