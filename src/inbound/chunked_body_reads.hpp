#pragma once

#include <algorithm>
#include <boost/version.hpp>
#include <cstddef>

#include "base/asio.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::inbound {

// Beast before 1.86, in builds with assertions, stops the process when the parser of a chunked
// body whose first chunk is the last one ("0" CRLF) is then handed just one byte more: it
// expects five unparsed bytes there (1.86 relaxed the check; the parse itself is right). A
// client or server that sends a few bytes at a time gets there. So while a chunked body's
// parser holds an unfinished chunk header, a read for it goes on until that header and what
// arrived behind it make five bytes. It never waits for bytes that a valid body lacks: from the
// start of any chunk header at least five remain ("0" CRLF CRLF).
#if BOOST_VERSION < 108600
inline constexpr std::size_t kChunkHeaderLeast = 5;
#else
inline constexpr std::size_t kChunkHeaderLeast = 1;
#endif

// Reads at least `at_least` bytes into `target` unless the stream ends or fails first. The end
// of the stream after some bytes is reported by the next read, as Beast's readers expect.
struct ReadAtLeast {
  conn::StreamConn& from;
  asio::mutable_buffer target;
  std::size_t at_least;
  std::size_t got = 0;
  bool reading = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (reading) {
      got += n;
      if (ec || n == 0 || got >= at_least) {
        if (ec == asio::error::eof && got > 0) ec = {};
        return self.complete(ec, got);
      }
    }
    reading = true;
    from.async_read_some(target + got, std::move(self));
  }
};

// The connection a body is parsed from, with reads topped up as kChunkHeaderLeast says.
// Incoming holds the body's parser (`parser`) and the buffer it parses from (`buffer`).
template <class Incoming>
class BodySource {
 public:
  using executor_type = conn::StreamConn::executor_type;

  BodySource(conn::StreamConn& from, const Incoming& in) : from_(from), in_(in) {}

  executor_type get_executor() { return from_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const asio::mutable_buffer target = *asio::buffer_sequence_begin(buffers);
    // The bytes the parser left in the buffer: the unfinished part of a chunk header.
    const std::size_t held = in_.buffer.size();
    std::size_t at_least = 1;
    if (in_.parser.chunked() && held > 0 && held < kChunkHeaderLeast)
      at_least = std::min(kChunkHeaderLeast - held, target.size());
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadAtLeast{from_, target, at_least}, token, from_.get_executor());
  }

 private:
  conn::StreamConn& from_;
  const Incoming& in_;
};

}  // namespace larchmoor::inbound
