#include "app/control.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/authority_view.hpp>
#include <list>
#include <optional>

#include "base/ip.hpp"
#include "base/json_writer.hpp"
#include "base/listen.hpp"
#include "base/text.hpp"

namespace larchmoor::app {
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::size_t kControlHeadLimit = 64 * 1024;

// Whether an authority ("host", "host:port", "[v6]:port") of the URI grammar, without user
// information, names this machine's loopback. A bare IPv6 literal is not a valid Host either.
// Boost.URL 1.81 refuses a name that begins like an IPv4 address ("127.0.0.1.evil.test"),
// which is never loopback anyway.
bool isLoopbackAuthority(std::string_view text) {
  const auto authority = urls::parse_authority(text);
  if (!authority || authority->has_userinfo()) return false;
  const std::string_view host = authority->encoded_host_address();  // IPv6 without brackets
  if (beast::iequals(host, "localhost")) return true;
  const std::optional<asio::ip::address> ip = ParseIP(host);
  return ip && Unmap(*ip).is_loopback();
}

// A web page's origin elsewhere, or the opaque "null" that a sandboxed frame, a page behind a
// cross-origin redirect or a data: page sends; file and application origins are local. A web
// origin is local only when its authority is this machine's loopback. The authority is cut
// out here rather than by Boost.URL 1.81's URL parser, which reads "http://127.0.0.1.evil.test"
// as the host 127.0.0.1 followed by a path.
bool isForeignWebOrigin(std::string_view origin) {
  if (beast::iequals(origin, "null")) return true;
  const std::size_t colon = origin.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, colon);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return false;
  std::string_view rest = origin.substr(colon + 1);
  if (!rest.starts_with("//")) return true;
  rest.remove_prefix(2);
  return !isLoopbackAuthority(rest.substr(0, rest.find_first_of("/?#")));
}

// What a browser says of where a request comes from: only the control interface's own pages
// ("same-origin", which it has none of) and what the user did themselves ("none": typed into
// the address bar) are this machine's. "same-site" is refused too: a page on localhost at any
// port is the same site.
bool isForeignFetch(std::optional<std::string_view> fetch_site) {
  if (!fetch_site) return false;
  return !beast::iequals(*fetch_site, "same-origin") && !beast::iequals(*fetch_site, "none");
}

std::string_view pathOf(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      std::size_t slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

ControlAnswer json(std::string body) { return {200, std::string(kJson), std::move(body)}; }

ControlAnswer status(const ControlState& state) {
  const config::File& cfg = *state.cfg;
  const config::Server* active = cfg.Active();
  JsonWriter w;
  w.BeginObject();
  w.Key("active").String(active ? active->Name : "");
  w.Key("ok").Bool(true);
  w.Key("proxy").String(cfg.SysProxyMode);
  w.Key("route").String(cfg.RouteMode);
  w.EndObject();
  return json(w.Take() + "\n");
}

ControlAnswer statistics(const ControlState& state) {
  if (state.recorder == nullptr) return json("{}");
  const stats::Counts c = state.recorder->Snapshot();
  JsonWriter w;
  w.BeginObject();
  w.Key("bytes_down").Int(c.BytesDown);
  w.Key("bytes_up").Int(c.BytesUp);
  w.Key("rate_down").Int(c.RateDown);
  w.Key("rate_up").Int(c.RateUp);
  w.EndObject();
  return json(w.Take() + "\n");
}

ControlAnswer logs(const ControlState& state) {
  JsonWriter w;
  w.BeginArray();
  if (state.log) {
    for (const std::string& line : state.log->Lines()) w.String(line);
  }
  w.EndArray();
  return json(w.Take() + "\n");
}

}  // namespace

ControlAnswer Answer(const ControlState& state, std::string_view target, std::string_view host,
                     std::string_view origin, std::optional<std::string_view> fetch_site) {
  if (!isLoopbackAuthority(host) || isForeignWebOrigin(origin) || isForeignFetch(fetch_site)) {
    return {403, std::string(kText), "Forbidden\n"};
  }
  const std::string_view path = pathOf(target);
  if (path == "/v1/status") return status(state);
  if (path == "/v1/stats") return statistics(state);
  if (path == "/v1/logs") return logs(state);
  if (path == "/v1/quit") return {204, "", "", true};
  return {404, std::string(kText), "404 page not found\n"};
}

// State shared by the listener task, the connection tasks and Shutdown. The mutex guards the
// connection list and the flags; sockets themselves are touched only on their own strands.
struct ControlServer::Shared {
  Shared(asio::any_io_executor ex, int p, ControlState s)
      : executor(std::move(ex)),
        port(p),
        state(std::move(s)),
        strand(asio::make_strand(executor)) {}

  struct Conn {
    asio::any_io_executor strand;
    std::shared_ptr<tcp::socket> socket;
    bool idle = true;
  };

  asio::any_io_executor executor;
  const int port;
  const ControlState state;
  asio::strand<asio::any_io_executor> strand;  // the listener's
  std::shared_ptr<tcp::acceptor> acceptor;
  std::atomic<unsigned short> bound_port{0};

  std::mutex mu;
  std::condition_variable done;
  bool shutting_down = false;
  bool serving = false;
  std::list<Conn> conns;

  void log(const std::string& line) const {
    if (state.log) state.log->Print(line);
  }
  void finished(std::list<Conn>::iterator it) {
    std::lock_guard lock(mu);
    conns.erase(it);
    done.notify_all();
  }
  void setIdle(std::list<Conn>::iterator it, bool idle) {
    std::lock_guard lock(mu);
    it->idle = idle;
  }
  bool stopping() {
    std::lock_guard lock(mu);
    return shutting_down;
  }
};

namespace {

// Closes a control connection and takes it off the list on every way out of its task, an
// exception included, so that Shutdown never waits for it.
struct SessionEnd {
  ControlServer::Shared& s;
  std::shared_ptr<tcp::socket> socket;
  std::list<ControlServer::Shared::Conn>::iterator me;
  ~SessionEnd() {
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    socket->close(ignored);
    s.finished(me);
  }
};

// Every value of the request's Sec-Fetch-Site fields, joined by ", "; none without one.
std::optional<std::string> fetchSite(const http::request_header<>& req) {
  std::optional<std::string> joined;
  for (auto [it, last] = req.equal_range("Sec-Fetch-Site"); it != last; ++it) {
    if (!joined) {
      joined.emplace(it->value());
    } else {
      *joined += ", ";
      *joined += it->value();
    }
  }
  return joined;
}

// The end of a connection whose request body was left unread. Closing with unread bytes
// resets the connection, and a reset can destroy the answer at the client before the client
// has read it (Windows drops what it has not handed over yet): so the sending side closes
// first, and whatever the client still sends is read and dropped, for kLingerTime at most.
constexpr auto kLingerTime = std::chrono::seconds(1);

awaitable<void> linger(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer timer(socket.get_executor(), kLingerTime);
  std::array<char, 4096> scrap;
  for (;;) {
    auto done = co_await (socket.async_read_some(asio::buffer(scrap), use_nothrow_awaitable) ||
                          timer.async_wait(use_nothrow_awaitable));
    if (done.index() == 1 || std::get<0>(std::get<0>(done))) co_return;
  }
}

// GCC 12 takes the frame allocation of this coroutine (Asio's recycling allocator, which may
// fall back to aligned_alloc) and its release for a mismatched pair; they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> session(std::shared_ptr<ControlServer::Shared> s, tcp::socket accepted) {
  auto socket = std::make_shared<tcp::socket>(std::move(accepted));
  std::list<ControlServer::Shared::Conn>::iterator me;
  {
    std::lock_guard lock(s->mu);
    if (s->shutting_down) co_return;
    me = s->conns.insert(s->conns.end(), {socket->get_executor(), socket, true});
  }
  const SessionEnd end{*s, socket, me};
  // Holds heads only: a request's body, and anything behind it, is never read.
  beast::flat_buffer buffer(kControlHeadLimit);
  for (;;) {
    s->setIdle(me, true);
    if (s->stopping()) break;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kControlHeadLimit);
    // Beast checks its body limit against the announced length as soon as the head is in; no
    // body is read here, so none is too large.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(*socket, buffer, parser, use_nothrow_awaitable);
    if (ec) break;
    s->setIdle(me, false);
    // No body is read, so none can hold the answer up; the connection cannot carry another
    // request behind an unread body, so it closes after this answer.
    const bool body_unread = !parser.is_done();
    const http::request<http::empty_body>& req = parser.get();
    const std::optional<std::string> fetch_site = fetchSite(req);
    ControlAnswer answer = Answer(s->state, req.target(), req[http::field::host],
                                  req[http::field::origin], fetch_site);
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    if (!answer.content_type.empty()) {
      res.set(http::field::content_type, answer.content_type);
      if (answer.content_type == kText) res.set("X-Content-Type-Options", "nosniff");
    }
    const bool keep_alive = req.keep_alive() && !body_unread && !answer.quit && !s->stopping();
    res.keep_alive(keep_alive);
    if (answer.status != 204) res.content_length(answer.body.size());
    if (req.method() != http::verb::head) res.body() = std::move(answer.body);
    http::response_serializer<http::string_body> serializer(res);
    auto [write_ec, written] =
        co_await http::async_write(*socket, serializer, use_nothrow_awaitable);
    if (answer.quit) {
      // The answer is in the socket's hands; the process ends now, from a task of its own.
      asio::post(s->executor, s->state.quit);
      break;
    }
    if (write_ec || !keep_alive) {
      // Answered: from here on Shutdown closes the connection at once.
      s->setIdle(me, true);
      if (!write_ec && body_unread && !s->stopping()) co_await linger(*socket);
      break;
    }
  }
}
#pragma GCC diagnostic pop

awaitable<void> serve(std::shared_ptr<ControlServer::Shared> s) {
  auto end = [&] {
    std::lock_guard lock(s->mu);
    s->serving = false;
    s->done.notify_all();
  };
  const std::string address = "127.0.0.1:" + std::to_string(s->port);
  if (s->port < 0 || s->port > 65535) {
    s->log("control: listen tcp " + address + ": invalid port");
    co_return end();
  }
  auto acceptor = std::make_shared<tcp::acceptor>(s->strand);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                               static_cast<unsigned short>(s->port));
  if (Result<> opened = OpenListener(*acceptor, endpoint, address); !opened) {
    s->log("control: " + opened.error().text());
    co_return end();
  }
  bool stopped_early = false;
  {
    std::lock_guard lock(s->mu);
    stopped_early = s->shutting_down;
    if (!stopped_early) s->acceptor = acceptor;
  }
  if (stopped_early) co_return end();
  s->bound_port = acceptor->local_endpoint().port();
  AcceptBackoff backoff;
  for (;;) {
    tcp::socket socket(asio::make_strand(s->executor));
    auto [accept_ec] = co_await acceptor->async_accept(socket, use_nothrow_awaitable);
    if (accept_ec == asio::error::operation_aborted || !acceptor->is_open() || s->stopping()) break;
    if (accept_ec) {
      // Out of descriptors or memory for now: the port must come back once they are.
      asio::steady_timer pause(s->strand, backoff.Next());
      co_await pause.async_wait(use_nothrow_awaitable);
      continue;
    }
    backoff.Reset();
    auto executor = socket.get_executor();
    // What one request's work throws ends that connection only, with one line.
    auto failed = [s](std::string_view what) { s->log("control: " + LogText(what)); };
    asio::co_spawn(executor, session(s, std::move(socket)), ContainFailure{std::move(failed)});
  }
  end();
}

}  // namespace

ControlServer::ControlServer(asio::any_io_executor executor, int port, ControlState state)
    : shared_(std::make_shared<Shared>(std::move(executor), port, std::move(state))) {}

ControlServer::~ControlServer() = default;

void ControlServer::Start() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->serving = true;
  }
  asio::co_spawn(shared_->strand, serve(shared_), RethrowIfFailed());
}

void ControlServer::Shutdown() {
  std::unique_lock lock(shared_->mu);
  shared_->shutting_down = true;
  if (auto acceptor = shared_->acceptor) {
    asio::post(shared_->strand, [acceptor] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }
  auto close = [](const Shared::Conn& c) {
    asio::post(c.strand, [socket = c.socket] {
      error_code ignored;
      // Cancelled first: wine leaves a write pending on a socket closed under it until the
      // peer goes, where Windows and Linux end it with the close.
      socket->cancel(ignored);
      socket->close(ignored);
    });
  };
  for (const Shared::Conn& c : shared_->conns) {
    if (c.idle) close(c);  // a busy one is answered first, then closed by its own task
  }
  auto finished = [&] { return !shared_->serving && shared_->conns.empty(); };
  if (!shared_->done.wait_for(lock, kShutdownGrace, finished)) {
    // An answer that its client does not read would hold Stop for as long as the client likes.
    for (const Shared::Conn& c : shared_->conns) close(c);
    shared_->done.wait(lock, finished);
  }
}

unsigned short ControlServer::port() const { return shared_->bound_port; }

}  // namespace larchmoor::app
