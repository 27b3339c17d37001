#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/asio.hpp"

namespace larchmoor::test {

// What the server answers for one path. A stalled path reads the request and never answers.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string location;
  bool stall = false;
};

// An HTTP/1.1 server on 127.0.0.1 with canned replies (404 for any other path), on a thread of
// its own; one request per connection. Records the paths it was asked for.
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, Reply> replies);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string Url(std::string_view path) const;
  std::vector<std::string> Hits() const;

 private:
  awaitable<void> acceptLoop();
  awaitable<void> serve(tcp::socket socket);

  const std::map<std::string, Reply> replies_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> hits_;
};

}  // namespace larchmoor::test
