#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/control.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/io_threads.hpp"
#include "config/config.hpp"
#include "gfwlist/gfwlist.hpp"
#include "inbound/server.hpp"
#include "logx/logger.hpp"
#include "outbound/dialer.hpp"
#include "router/engine.hpp"
#include "rulefetch/fetch.hpp"
#include "stats/recorder.hpp"

namespace larchmoor::app {

// One run of the core: owns the configuration, the logger, the recorder, the dialer, the
// listener set and the control interface, and the I/O threads (one io_context each) that run
// them all.
// The entry makes one with New, calls Start once and Stop at most once; nothing of it
// changes after Start, so other threads read it without locks.
class App {
 public:
  // Opens the logger on Dir/core.log (tail of 800 lines). Never fails; the configuration
  // is not read yet.
  static std::unique_ptr<App> New(std::string cfg_path);
  ~App();  // stops the I/O threads and joins them

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Wires the subsystems in their fixed order. Returns the configuration's or the
  // listeners' error unchanged, or "没有激活的服务器" when there is no server.
  Result<> Start();

  // Restores the system proxy (unless "unchanged"), closes the listeners, the dialer's pool
  // and the control interface, and closes the log file. Connections already accepted run on.
  void Stop();

  const std::string CfgPath;
  const std::string Dir;  // cleaned directory of CfgPath: all the core's files live here
  const std::unique_ptr<logx::Logger> Log;

  // Where Start downloads the rule list when the configuration holds none. Tests point it at
  // local servers; the default is the published list's public addresses.
  rulefetch::FetchOptions RuleSources;

  const config::File* cfg() const { return cfg_.get(); }
  const router::Engine* engine() const { return engine_.get(); }
  outbound::Dialer* dialer() const { return dial_.get(); }
  const inbound::Server* listeners() const { return in_.get(); }
  stats::Recorder* recorder() const { return st_.get(); }
  // The control interface, once Start has started it; for tests that ask for port 0.
  const ControlServer* control() const { return http_srv_.get(); }

 private:
  App(std::string cfg_path, std::string dir, std::unique_ptr<logx::Logger> log);
  void runThreads();
  void startControl(int port);
  Result<> applySysProxy(const config::File& cfg);
  std::string ruleText();
  std::string backupPath() const;

  std::unique_ptr<IoThreads> io_;  // first: destroyed last, after what its tasks use
  std::unique_ptr<config::File> cfg_;
  std::shared_ptr<stats::Recorder> st_;
  std::unique_ptr<gfwlist::List> gfw_;
  std::unique_ptr<router::Engine> engine_;
  std::shared_ptr<outbound::Dialer> dial_;
  std::shared_ptr<inbound::Server> in_;
  std::unique_ptr<ControlServer> http_srv_;
  std::mutex mu_;  // held by Stop for its whole run
};

}  // namespace larchmoor::app
