/*
 * Serves canned replies over loopback from a thread of its own. The accept loop starts one
 * coroutine per connection, which reads a request, records its path and answers from the map. They
 * all run on that one thread; only hits_ is shared with the test's thread, under mu_.
 */
#include "testing/http_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace larchmoor::test {

namespace beast = boost::beast;
namespace http = beast::http;

// Port 0 lets the system pick a free one, which Url reports. The acceptor listens before the
// thread starts, so clients may connect once the constructor returns.
HttpServer::HttpServer(std::map<std::string, Reply> replies)
    : replies_(std::move(replies)), acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
  asio::co_spawn(ioc_, acceptLoop(), RethrowIfFailed{});
  thread_ = std::thread([this] { ioc_.run(); });
}

HttpServer::~HttpServer() {
  // Must come before the join: the pending accept would otherwise keep run() from returning.
  ioc_.stop();
  thread_.join();
}

std::string HttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
         std::string(path);
}

std::vector<std::string> HttpServer::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

awaitable<void> HttpServer::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow_awaitable);
    if (ec) co_return;
    asio::co_spawn(ioc_, serve(std::move(socket)), RethrowIfFailed{});
  }
}

awaitable<void> HttpServer::serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(socket, buffer, req, use_nothrow_awaitable);
  if (ec) co_return;
  const std::string path(req.target());
  {
    // Recorded before any answer, so a client that has its reply finds the path in Hits, and
    // stalled requests count too.
    std::lock_guard lock(mu_);
    hits_.push_back(path);
  }
  auto it = replies_.find(path);
  const Reply reply = it == replies_.end() ? Reply{404, "not found"} : it->second;
  if (reply.stall) {  // until the client gives up and closes
    char byte;
    co_await socket.async_read_some(asio::buffer(&byte, 1), use_nothrow_awaitable);
    co_return;
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  if (!reply.location.empty()) res.set(http::field::location, reply.location);
  res.body() = reply.body;
  res.prepare_payload();
  co_await http::async_write(socket, res, use_nothrow_awaitable);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace larchmoor::test
