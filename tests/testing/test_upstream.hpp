#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/asio.hpp"

namespace larchmoor::test {

// A TCP server on 127.0.0.1 for tests: each accepted connection runs `serve` with the socket
// and the connection's number (from 0), on the server's executor. Stops accepting when
// destroyed; connections already being served run on until their coroutines end.
class TestUpstream {
 public:
  using Serve = std::function<awaitable<void>(tcp::socket socket, std::size_t number)>;

  TestUpstream(asio::any_io_executor executor, Serve serve,
               asio::ip::address address = asio::ip::address_v4::loopback());
  ~TestUpstream();
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;

  unsigned short port() const { return port_; }
  std::size_t accepted() const { return state_->accepted; }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : acceptor(ex) {}
    tcp::acceptor acceptor;
    Serve serve;
    std::size_t accepted = 0;
  };
  static awaitable<void> acceptLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
};

// The request head read from socket: everything up to and including the first empty line
// (CR LF CR LF), at most 64 KiB; what was read so far when the stream ends first.
awaitable<std::string> ReadHead(tcp::socket& socket);

// Sends back everything it reads until the end of the stream, then half-closes.
awaitable<void> Echo(tcp::socket& socket);

}  // namespace larchmoor::test
