#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
// path, and 403 for a request whose Host names something other than this machine's loopback or
// whose Origin is a web page elsewhere: any page the user opens may send requests to loopback
// ports, and none may end the core or read its log. target is the request target as sent.
ControlAnswer Answer(const ControlState& state, std::string_view target, std::string_view host,
                     std::string_view origin);

// The HTTP/1.1 server of the control interface on 127.0.0.1. Start returns at once; the
// server listens and serves in tasks of its own on the executor, and a failure to listen is
// logged once as "control: " and the error. Shutdown (from a thread outside the executor)
// stops listening, closes idle connections and waits, without a time limit, until requests in
// progress have been answered.
class ControlServer {
 public:
  ControlServer(asio::any_io_executor executor, int port, ControlState state);
  ~ControlServer();

  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  void Start();
  void Shutdown();

  // The port the server listens on once it does (for tests that pass port 0); 0 before.
  unsigned short port() const;

  struct Shared;  // between the server's tasks and Shutdown; defined with them

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace larchmoor::app
