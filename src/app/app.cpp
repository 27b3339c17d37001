#include "app/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/file.hpp"

namespace larchmoor::app {

namespace {
constexpr int kLogTail = 800;
}  // namespace

std::unique_ptr<App> App::New(std::string cfg_path) {
  std::string dir = DirOf(cfg_path);
  auto log = logx::Logger::New(JoinPath(dir, "core.log"), kLogTail);
  return std::unique_ptr<App>(new App(std::move(cfg_path), std::move(dir), std::move(log)));
}

App::App(std::string cfg_path, std::string dir, std::unique_ptr<logx::Logger> log)
    : CfgPath(std::move(cfg_path)), Dir(std::move(dir)), Log(std::move(log)) {}

App::~App() {
  ioc_.stop();
  for (std::thread& t : threads_) t.join();
}

void App::runThreads() {
  if (!threads_.empty()) return;
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // The context runs until the App is destroyed, whether or not any task is pending.
      auto guard = asio::make_work_guard(ioc_);
      ioc_.run();
    });
  }
}

Result<> App::Start() {
  auto loaded = config::Load(CfgPath);
  if (!loaded) return std::unexpected(loaded.error());
  loaded->Normalize();
  cfg_ = std::make_unique<config::File>(std::move(*loaded));
  const config::File& cfg = *cfg_;

  const config::Server* active = cfg.Active();
  if (active == nullptr) return std::unexpected(Error("没有激活的服务器"));

  runThreads();
  st_ = stats::Recorder::New(ioc_.get_executor(), JoinPath(Dir, "stats.json"),
                             cfg.EnableStats || cfg.ShowSpeed);

  // Rule text: the configuration's, else downloaded and saved, else the built-in fallback;
  // then compiled. [routing]

  // Routing engine over the active host, the force lists and the compiled rules. [routing]

  // Upstream dialer; its warm pool starts filling here. [upstream tunnel]

  // Listener set, then its Start; an error is returned as it is. [listeners]

  // System proxy: a failure is logged with "系统代理: " and Start goes on. [system proxy]

  Log->Print("已激活 " + active->Name + " " + active->Host + " 路由=" + cfg.RouteMode +
             " 系统代理=" + cfg.SysProxyMode);

  startControl(cfg.ControlPort);

  return {};
}

void App::startControl(int port) {
  ControlState state{cfg_.get(), st_.get(), Log.get(), [] {
                       // Quit skips Stop on purpose: the front end asked for the process to end.
                       std::fflush(nullptr);
                       std::_Exit(0);
                     }};
  http_srv_ = std::make_unique<ControlServer>(ioc_.get_executor(), port, std::move(state));
  http_srv_->Start();
}

void App::Stop() {
  std::lock_guard lock(mu_);
  // System proxy restored first, so that nothing points at the ports about to close.
  // [system proxy]

  // Listeners closed; accepted connections run on. [listeners]

  // Dialer's pool closed; tunnels already handed out run on. [upstream tunnel]

  if (http_srv_) http_srv_->Shutdown();

  Log->Close();
}

}  // namespace larchmoor::app
