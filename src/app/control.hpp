#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "config/config.hpp"
#include "logx/logger.hpp"
#include "stats/recorder.hpp"

namespace larchmoor::app {

// What the control interface reads and the one thing it does. Everything it points to is
// owned by the application, never changes while the server runs, and outlives it.
struct ControlState {
  const config::File* cfg = nullptr;
  const stats::Recorder* recorder = nullptr;  // none: "/v1/stats" answers {}
  logx::Logger* log = nullptr;
  std::function<void()> quit;  // ends the process; called after the 204 reached the socket
};

// One answer of the control interface, before it is framed as HTTP.
struct ControlAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type field
  std::string body;
  bool quit = false;
};

// The answer for one request: the four paths under /v1 with any method, 404 for every other
// path, and 403 for a request that a web page may have sent: any page the user opens may send
// requests to loopback ports, and none may end the core or read its log. Refused are a Host
// that names something other than this machine's loopback, an Origin that is a web page
// elsewhere or the opaque "null" (a sandboxed frame, a redirect), and a Sec-Fetch-Site other
// than "same-origin" or "none" (a browser's cross-site or same-site request: an image or a
// form sends no Origin but this); the front end and curl send no Sec-Fetch-Site. target is the
// request target as sent; fetch_site is none when the field is absent, and every value of a
// repeated field, joined by ", ".
ControlAnswer Answer(const ControlState& state, std::string_view target, std::string_view host,
                     std::string_view origin,
                     std::optional<std::string_view> fetch_site = std::nullopt);

// The HTTP/1.1 server of the control interface on 127.0.0.1. Start returns at once; the
// server listens and serves in tasks of its own on the executor, and a failure to listen is
// logged once as "control: " and the error. A request is answered as soon as its head is in:
// no body is ever read, and a connection whose request announced one is closed after the
// answer. Shutdown (from a thread outside the executor) stops listening, closes idle
// connections (a client stalled in the middle of a head among them) and waits until the
// requests whose heads are in have been answered; an answer that its client does not take
// within kShutdownGrace has its connection closed, so Shutdown ends in bounded time whatever
// the clients do.
class ControlServer {
 public:
  ControlServer(asio::any_io_executor executor, int port, ControlState state);
  ~ControlServer();

  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  static constexpr std::chrono::seconds kShutdownGrace{2};

  void Start();
  void Shutdown();

  // The port the server listens on once it does (for tests that pass port 0); 0 before.
  unsigned short port() const;

  struct Shared;  // between the server's tasks and Shutdown; defined with them

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace larchmoor::app
