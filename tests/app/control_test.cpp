#include "app/control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "base/listen.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::app {
namespace {

config::File withServer(std::string name) {
  config::File cfg = config::Defaults();
  cfg.Servers = std::vector<config::Server>{{.ID = "a", .Name = std::move(name), .Host = "h"}};
  cfg.Normalize();
  return cfg;
}

TEST(ControlAnswerTest, TheFourPathsAnswerAsTheFrontEndReadsThem) {
  config::File cfg = withServer("Tokyo-1");
  cfg.RouteMode = "Global";
  auto log = logx::Logger::New("", 100);
  log->Print("a<b>&c");
  ControlState state{&cfg, nullptr, log.get(), nullptr};
  const std::string host = "127.0.0.1:18790";

  ControlAnswer s = Answer(state, "/v1/status", host, "");
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(s.content_type, "application/json");
  EXPECT_EQ(s.body,
            "{\"active\":\"Tokyo-1\",\"ok\":true,\"proxy\":\"unchanged\",\"route\":\"Global\"}\n");
  EXPECT_EQ(Answer(state, "/v1/stats", host, "").body, "{}");
  ControlAnswer l = Answer(state, "/v1/logs?tail=1", host, "");
  EXPECT_EQ(l.body, "[\"" + log->Lines()[0].substr(0, 9) + "a\\u003cb\\u003e\\u0026c\"]\n");
  ControlAnswer q = Answer(state, "/v1/quit", host, "");
  EXPECT_EQ(q.status, 204u);
  EXPECT_TRUE(q.quit);
  EXPECT_TRUE(q.content_type.empty());

  auto recorder = stats::Recorder::New(asio::system_executor(), "", false);
  recorder->Add(120, 300);
  state.recorder = recorder.get();
  EXPECT_EQ(Answer(state, "/v1/stats", host, "").body,
            "{\"bytes_down\":300,\"bytes_up\":120,\"rate_down\":0,\"rate_up\":0}\n");

  auto empty_log = logx::Logger::New("", 100);
  state.log = empty_log.get();
  EXPECT_EQ(Answer(state, "/v1/logs", host, "").body, "[]\n");
  config::File none = config::Defaults();
  state.cfg = &none;
  EXPECT_EQ(Answer(state, "/v1/status", host, "").body,
            "{\"active\":\"\",\"ok\":true,\"proxy\":\"unchanged\",\"route\":\"blacklist\"}\n");
}

TEST(ControlAnswerTest, OtherPathsAreNotFound) {
  config::File cfg = withServer("x");
  ControlState state{&cfg, nullptr, nullptr, nullptr};
  for (const char* target : {"/v1/status/", "/v1", "/", "/v1/STATUS", "/v2/status", "v1/status"}) {
    SCOPED_TRACE(target);
    ControlAnswer a = Answer(state, target, "localhost", "");
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_FALSE(a.quit);
  }
  EXPECT_EQ(Answer(state, "http://127.0.0.1:1/v1/status", "127.0.0.1:1", "").status, 200u);
}

TEST(ControlAnswerTest, OnlyThisMachineMayAsk) {
  config::File cfg = withServer("x");
  ControlState state{&cfg, nullptr, nullptr, nullptr};
  struct Case {
    const char* host;
    const char* origin;
    unsigned status;
  } const cases[] = {
      {"127.0.0.1:18790", "", 204},
      {"127.0.0.1", "", 204},
      {"127.9.9.9:1", "", 204},
      {"localhost:18790", "", 204},
      {"LocalHost", "", 204},
      {"[::1]:18790", "", 204},
      {"127.0.0.1:18790", "file://", 204},
      {"127.0.0.1:18790", "app://front-end", 204},
      {"127.0.0.1:18790", "http://localhost:3000", 204},
      {"127.0.0.1:18790", "https://127.0.0.1", 204},
      {"", "", 403},  // a browser always sends Host; nothing on this machine omits it
      {"evil.test", "", 403},
      {"evil.test:18790", "", 403},
      {"127.0.0.1.evil.test:18790", "", 403},  // DNS rebinding
      {"localhost.evil.test", "", 403},
      {"192.168.1.2:18790", "", 403},
      {"[::1", "", 403},
      {"127.0.0.1:18790", "http://evil.test", 403},
      {"127.0.0.1:18790", "HTTPS://evil.test:443", 403},
      {"127.0.0.1:18790", "http://127.0.0.1.evil.test", 403},
      {"127.0.0.1:18790", "http://127.0.0.1.evil.test/", 403},
      {"127.0.0.1:18790", "http://127.0.0.1.evil.test:80", 403},
      {"127.0.0.1:18790", "HTTP://LOCALHOST:3000", 204},
      {"127.0.0.1:18790", "http://[::1]:3000/", 204},
      {"127.0.0.1:18790", "http://[::ffff:127.0.0.1]", 204},
      {"127.0.0.1:18790", "chrome-extension://front-end", 204},
      {"127.0.0.1:18790", "http://user@127.0.0.1", 403},
      // A web origin that does not parse stays foreign.
      {"127.0.0.1:18790", "http://", 403},
      {"127.0.0.1:18790", "http:localhost", 403},
      {"127.0.0.1:18790", "http://[::1", 403},
      {"127.0.0.1:18790", "http://localhost:abc", 403},
      {"127.0.0.1:18790", "http://local{host}", 403},
      {"user@127.0.0.1", "", 403},
      {"127.0.0.1:abc", "", 403},
      {"::1", "", 403},
      // A sandboxed frame, a data: page or a page behind a cross-origin redirect.
      {"127.0.0.1:18790", "null", 403},
      {"127.0.0.1:18790", "NULL", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.origin);
    ControlAnswer a = Answer(state, "/v1/quit", c.host, c.origin);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.quit, c.status == 204);
  }
}

// What a browser says of a request's source: an <img> or a form of any web page sends no
// Origin, but Sec-Fetch-Site; only the user's own navigation ("none") and the control
// interface's own pages ("same-origin") may act. The front end and curl send no such field.
TEST(ControlAnswerTest, OnlyTheUserOrTheInterfaceItselfMayAskThroughABrowser) {
  config::File cfg = withServer("x");
  ControlState state{&cfg, nullptr, nullptr, nullptr};
  struct Case {
    std::optional<std::string_view> fetch_site;
    const char* origin;
    unsigned status;
  } const cases[] = {
      {std::nullopt, "", 204},
      {"same-origin", "", 204},
      {"none", "", 204},
      {"Same-Origin", "", 204},
      {"cross-site", "", 403},
      {"same-site", "", 403},  // a page on localhost at another port
      {"", "", 403},
      {"something-new", "", 403},
      {"same-origin, cross-site", "", 403},  // a repeated field, joined
      {"same-origin", "http://evil.test", 403},
      {std::nullopt, "null", 403},
      {"cross-site", "null", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fetch_site.value_or("(absent)")) + " / " + c.origin);
    const bool allowed = c.status == 204;
    ControlAnswer quit = Answer(state, "/v1/quit", "127.0.0.1:18790", c.origin, c.fetch_site);
    EXPECT_EQ(quit.status, c.status);
    EXPECT_EQ(quit.quit, allowed);
    ControlAnswer logs = Answer(state, "/v1/logs", "127.0.0.1:18790", c.origin, c.fetch_site);
    EXPECT_EQ(logs.status, allowed ? 200u : 403u);
  }
}

struct Received {
  std::string text;
  bool ended = false;  // the end of the stream, or a reset
};

// GCC 12 takes the frame allocation of this coroutine (Asio's recycling allocator) and its
// release for a mismatched pair; they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> readInto(tcp::socket& socket, std::size_t enough, Received& got) {
  char buf[65536];
  while (got.text.size() < enough) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    got.text.append(buf, n);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      got.ended = true;
      co_return;
    }
  }
}
#pragma GCC diagnostic pop

// A real server on an io_context thread, spoken to over blocking loopback sockets.
class ControlServerTest : public ::testing::Test {
 protected:
  ControlServerTest() : cfg_(withServer("Tokyo-1")), log_(logx::Logger::New("", 100)) {}
  ~ControlServerTest() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start(ControlServer& server) {
    server.Start();
    if (!thread_.joinable())
      thread_ = std::thread([this] {
        auto guard = asio::make_work_guard(ioc_);
        ioc_.run();
      });
    // Until it listens or has said why not; the bound only keeps a hang from lasting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.port() == 0 && log_->Lines().empty() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static std::string exchange(tcp::socket& socket, const std::string& request) {
    asio::write(socket, asio::buffer(request));
    std::string reply;
    char buf[4096];
    error_code ec;
    // Reads until the answer's end: a blank line plus the announced body, or the peer closing.
    for (int i = 0; i < 1000; ++i) {
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      reply.append(buf, n);
      if (ec) break;
      std::size_t head = reply.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      std::size_t length = 0;
      if (std::size_t at = reply.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(reply.substr(at + 16));
      }
      if (reply.size() >= head + 4 + length && request.rfind("HEAD", 0) != 0) break;
      if (request.rfind("HEAD", 0) == 0) break;
    }
    return reply;
  }

  // What the server sends within bound, or until `enough` bytes have come, and whether the
  // connection ended (the end of the stream, or a reset) by then. Reads on the client's own
  // context, so a server that sends nothing cannot hold the test.
  Received receive(tcp::socket& socket, std::chrono::seconds bound,
                   std::size_t enough = std::string::npos) {
    Received got;
    client_ioc_.restart();
    asio::co_spawn(client_ioc_, readInto(socket, enough, got), RethrowIfFailed());
    client_ioc_.run_for(bound);
    socket.cancel();
    client_ioc_.run();
    return got;
  }

  tcp::socket connect(unsigned short port) {
    tcp::socket socket(client_ioc_);
    socket.connect({asio::ip::address_v4::loopback(), port});
    return socket;
  }

  asio::io_context ioc_;
  asio::io_context client_ioc_;
  std::thread thread_;
  config::File cfg_;
  std::unique_ptr<logx::Logger> log_;
};

TEST_F(ControlServerTest, ServesAnyMethodOnAPersistentConnectionAndQuitsAfterAnswering) {
  std::promise<void> quit;
  ControlServer server(ioc_.get_executor(), 0,
                       {&cfg_, nullptr, log_.get(), [&] { quit.set_value(); }});
  start(server);
  ASSERT_NE(server.port(), 0);
  tcp::socket socket = connect(server.port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string status_body =
      "{\"active\":\"Tokyo-1\",\"ok\":true,\"proxy\":\"unchanged\",\"route\":\"blacklist\"}\n";
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    std::string reply = exchange(socket, std::string(method) + " /v1/status HTTP/1.1\r\n" + host +
                                             "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + status_body)) << reply;
  }
  // Refused, and the quit handler is not reached (a second call would fail the promise).
  for (const char* field :
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Site: same-site", "Origin: null"}) {
    SCOPED_TRACE(field);
    std::string reply = exchange(socket, "GET /v1/quit HTTP/1.1\r\n" + host + field + "\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
  }
  std::string same_origin = exchange(
      socket, "GET /v1/status HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-origin\r\n\r\n");
  EXPECT_TRUE(same_origin.ends_with("\r\n\r\n" + status_body)) << same_origin;
  std::string head = exchange(socket, "HEAD /v1/status HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(status_body.size())), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  std::string missing = exchange(socket, "GET /v1/status/ HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
  std::string refused = exchange(socket, "GET /v1/quit HTTP/1.1\r\nHost: evil.test\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;

  std::string bye = exchange(socket, "GET /v1/quit HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(bye.starts_with("HTTP/1.1 204 No Content\r\n")) << bye;
  EXPECT_EQ(bye.find("Content-Type"), std::string::npos);
  EXPECT_EQ(quit.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  server.Shutdown();
}

// No body is ever read, so none can hold an answer up, be too large for one, or fail it (a
// chunked body's trailer that no head could hold): the answer goes out once the head is in, and
// the connection, which cannot carry a request behind a body left unread, ends after it.
TEST_F(ControlServerTest, ARequestIsAnsweredOnceItsHeadIsInAndItsBodyIsNeverRead) {
  std::atomic<int> quits{0};
  ControlServer server(ioc_.get_executor(), 0, {&cfg_, nullptr, log_.get(), [&] { ++quits; }});
  start(server);
  ASSERT_NE(server.port(), 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string status_body =
      "{\"active\":\"Tokyo-1\",\"ok\":true,\"proxy\":\"unchanged\",\"route\":\"blacklist\"}\n";
  const std::string cases[] = {
      // Stalled in the middle of the body it announced.
      "POST /v1/status HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\nabc",
      "POST /v1/status HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nab",
      // Larger than any body the server once took.
      "POST /v1/status HTTP/1.1\r\n" + host + "Content-Length: 2000000\r\n\r\n",
      // Whole, with another request behind it that the connection no longer carries.
      "POST /v1/status HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc" +
          "GET /v1/logs HTTP/1.1\r\n" + host + "\r\n",
      "POST /v1/status HTTP/1.1\r\n" + host +
          "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 'a') +
          "\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, 100));
    tcp::socket socket = connect(server.port());
    asio::write(socket, asio::buffer(request));
    Received reply = receive(socket, std::chrono::seconds(10));
    EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 200 OK\r\n")) << reply.text;
    EXPECT_NE(reply.text.find("Connection: close\r\n"), std::string::npos) << reply.text;
    EXPECT_TRUE(reply.text.ends_with("\r\n\r\n" + status_body)) << reply.text;
    EXPECT_TRUE(reply.ended) << "the connection stayed open";
  }

  // A quit whose body never comes is carried out all the same.
  tcp::socket socket = connect(server.port());
  asio::write(socket,
              asio::buffer("POST /v1/quit HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n"));
  Received bye = receive(socket, std::chrono::seconds(10));
  EXPECT_TRUE(bye.text.starts_with("HTTP/1.1 204 No Content\r\n")) << bye.text;
  EXPECT_TRUE(bye.ended);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (quits == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the quit is posted
  }
  EXPECT_EQ(quits, 1);
  server.Shutdown();
  EXPECT_TRUE(log_->Lines().empty());
}

// Whatever its clients do, Shutdown ends: one stalled in the middle of a head, one that left
// the body it announced unsent and reads nothing, one that reads nothing of a large answer.
// The first two are closed at once, the third once kShutdownGrace has passed.
TEST_F(ControlServerTest, ShutdownEndsInBoundedTimeWhateverTheClientsDo) {
  // An answer far larger than what the socket buffers of both sides can hold.
  const config::File huge = withServer(std::string(20 << 20, 'x'));
  ControlServer server(ioc_.get_executor(), 0, {&huge, nullptr, log_.get(), [] {}});
  start(server);
  ASSERT_NE(server.port(), 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  tcp::socket mid_head = connect(server.port());
  asio::write(mid_head, asio::buffer("GET /v1/status HTTP/1.1\r\nHo"));
  tcp::socket mid_body = connect(server.port());
  asio::write(mid_body, asio::buffer("POST /v1/status HTTP/1.1\r\n" + host +
                                     "Content-Length: 100\r\n\r\nabc"));
  tcp::socket unread = connect(server.port());
  asio::write(unread, asio::buffer("GET /v1/status HTTP/1.1\r\n" + host + "\r\n"));
  // Its answer has begun, so its request is in progress: the rest waits for a reader.
  EXPECT_TRUE(receive(unread, std::chrono::seconds(30), 1).text.starts_with("H"));

  const auto began = std::chrono::steady_clock::now();
  auto shutdown = std::async(std::launch::async, [&] { server.Shutdown(); });
  const bool prompt = shutdown.wait_for(ControlServer::kShutdownGrace + std::chrono::seconds(10)) ==
                      std::future_status::ready;
  if (!prompt) {  // let it end so that the test can
    mid_head.close();
    mid_body.close();
    unread.close();
  }
  shutdown.wait();
  EXPECT_TRUE(prompt) << "Shutdown waited for the clients";
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1))
      << "the answer in progress was not given its time";
  if (prompt) {
    EXPECT_TRUE(receive(mid_head, std::chrono::seconds(10)).ended);
    EXPECT_TRUE(receive(mid_body, std::chrono::seconds(10)).ended);
    EXPECT_TRUE(receive(unread, std::chrono::seconds(30)).ended);
  }
}

TEST_F(ControlServerTest, ListenFailuresAreLoggedOnceAndNothingElseHappens) {
  tcp::acceptor taken(client_ioc_, {asio::ip::address_v4::loopback(), 0});
  const int port = taken.local_endpoint().port();
  ControlServer busy(ioc_.get_executor(), port, {&cfg_, nullptr, log_.get(), nullptr});
  start(busy);
  busy.Shutdown();  // returns although the server never listened
  ControlServer invalid(ioc_.get_executor(), 70000, {&cfg_, nullptr, log_.get(), nullptr});
  start(invalid);
  invalid.Shutdown();
  std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The system's own complaint about the taken port ("Address already in use" on Linux; on
  // Windows, where the listener asks for exclusive use, the access is denied).
  error_code in_use;
  tcp::acceptor probe(client_ioc_, tcp::v4());
  SetListenerOptions(probe, in_use);
  probe.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, in_use);
  ASSERT_TRUE(in_use) << "a second listener took the port";
  EXPECT_EQ(lines[0].substr(9), "control: listen tcp 127.0.0.1:" + std::to_string(port) +
                                    ": bind: " + in_use.message());
  EXPECT_EQ(lines[1].substr(9), "control: listen tcp 127.0.0.1:70000: invalid port");
}

TEST_F(ControlServerTest, ShutdownClosesIdleConnectionsAndStopsListening) {
  // A port of this process's own: after Shutdown no other process can be listening there.
  ControlServer server(ioc_.get_executor(), test::FreePort(),
                       {&cfg_, nullptr, log_.get(), nullptr});
  start(server);
  const unsigned short port = server.port();
  tcp::socket idle = connect(port);
  std::string reply = exchange(idle, "GET /v1/logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(reply.ends_with("\r\n\r\n[]\n")) << reply;
  server.Shutdown();
  char byte;
  error_code ec;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  tcp::socket late(client_ioc_);
  late.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_TRUE(ec) << "the port still accepts after Shutdown";
  EXPECT_TRUE(log_->Lines().empty());
}

}  // namespace
}  // namespace larchmoor::app
