#include "outbound/tun_conn.hpp"

#include <algorithm>
#include <cstring>

namespace larchmoor::outbound {
namespace {

// Completion token that counts the bytes moved into the recorder, then completes unchanged.
// A transfer that also failed is counted all the same: its bytes did move.
template <bool Up>
auto countInto(stats::Recorder* stats) {
  return asio::deferred([stats](error_code ec, std::size_t n) {
    if (stats && n > 0) {
      const auto count = static_cast<std::int64_t>(n);
      Up ? stats->Add(count, 0) : stats->Add(0, count);
    }
    return asio::deferred.values(ec, n);
  });
}

}  // namespace

tunConn::tunConn(conn::ConnPtr upstream, std::string early, stats::Recorder* stats)
    : upstream_(std::move(upstream)), early_(std::move(early)), stats_(stats) {}

void tunConn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (early_taken_ < early_.size()) {
    const std::size_t n = std::min(buffer.size(), early_.size() - early_taken_);
    std::memcpy(buffer.data(), early_.data() + early_taken_, n);
    early_taken_ += n;
    if (early_taken_ == early_.size()) std::string().swap(early_);
    if (early_.empty()) early_taken_ = 0;
    if (stats_ && n > 0) stats_->Add(0, static_cast<std::int64_t>(n));
    return completeLater(std::move(handler), {}, n);
  }
  upstream_->async_read_some(buffer, countInto<false>(stats_))(std::move(handler));
}

void tunConn::writeSome(asio::const_buffer buffer, IoHandler handler) {
  upstream_->async_write_some(buffer, countInto<true>(stats_))(std::move(handler));
}

}  // namespace larchmoor::outbound
