#include "app/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/file.hpp"
#include "base/text.hpp"
#include "pac/pac.hpp"
#include "sysproxy/sysproxy.hpp"

namespace larchmoor::app {

namespace {

constexpr int kLogTail = 800;

std::string loopbackAddr(int port) { return "127.0.0.1:" + std::to_string(port); }

// The listener ports are within 1-65535 once the configuration is normalised.
tcp::endpoint listenAt(const asio::ip::address_v4& ip, int port) {
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

std::unique_ptr<App> App::New(std::string cfg_path) {
  std::string dir = DirOf(cfg_path);
  auto log = logx::Logger::New(JoinPath(dir, "core.log"), kLogTail);
  return std::unique_ptr<App>(new App(std::move(cfg_path), std::move(dir), std::move(log)));
}

App::App(std::string cfg_path, std::string dir, std::unique_ptr<logx::Logger> log)
    : CfgPath(std::move(cfg_path)), Dir(std::move(dir)), Log(std::move(log)) {}

App::~App() {
  if (!io_) return;
  io_->Stop();
  io_->Join();
}

void App::runThreads() {
  // The contexts run until the App is destroyed, whether or not any task is pending.
  if (!io_) io_ = std::make_unique<IoThreads>();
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
  st_ = stats::Recorder::New(io_->Next(), JoinPath(Dir, "stats.json"),
                             cfg.EnableStats || cfg.ShowSpeed);

  gfw_ = std::make_unique<gfwlist::List>(gfwlist::Parse(gfwlist::Decode(ruleText())));

  engine_ = std::make_unique<router::Engine>();
  engine_->Mode = router::ParseRouteMode(cfg.RouteMode);
  engine_->ProxyHost = active->Host;
  if (cfg.ForceProxy) engine_->ForceProxy = *cfg.ForceProxy;
  if (cfg.ForceDirect) engine_->ForceDirect = *cfg.ForceDirect;
  engine_->GFW = gfw_.get();

  // The pool's own tasks share one I/O thread; a connection it hands out moves to its taker's.
  dial_ = outbound::NewDialer(io_->Next(), active, cfg.MuxPool, cfg.AllowInsecure, st_.get());

  const auto loopback = asio::ip::address_v4::loopback();
  inbound::ListenAddrs ports{.SocksAddr = listenAt(loopback, cfg.SocksPort),
                             .HTTPAddr = listenAt(loopback, cfg.HTTPPort)};
  if (cfg.LANEnabled) ports.LANAddr = listenAt(asio::ip::address_v4::any(), cfg.LANPort);
  in_ = inbound::Server::New(io_->Next(), std::move(ports));
  // Clients go to the I/O threads in turn; each stays on its thread to the end.
  in_->ClientExecutor = [io = io_.get()] { return io->Next(); };
  in_->UDPEnabled = cfg.UDPEnabled;
  in_->Log = [log = Log.get()](std::string_view line) { log->Print(line); };
  in_->Router = engine_.get();
  in_->Dialer = dial_.get();
  if (cfg.LANEnabled) {
    in_->LANUser = cfg.LANUsername;
    in_->LANPass = cfg.LANPassword;
  }
  // Nothing is undone on failure: the entry ends the process.
  if (auto started = in_->Start(); !started) return started;

  if (auto applied = applySysProxy(cfg); !applied) {
    Log->Print("系统代理: " + applied.error().text());
  }

  Log->Print("已激活 " + active->Name + " " + active->Host + " 路由=" + cfg.RouteMode +
             " 系统代理=" + cfg.SysProxyMode);

  startControl(cfg.ControlPort);

  return {};
}

// The configuration's rule text, else a downloaded one (kept in the configuration file so
// that the next start needs no download), else the built-in fallback.
std::string App::ruleText() {
  const std::string& stored = cfg_->GFWListText;
  if (!TrimSpace(stored).empty()) return stored;
  rulefetch::FetchResult fetched = rulefetch::Fetch(RuleSources);
  if (fetched.error) return std::string(gfwlist::kFallbackText);
  cfg_->GFWListText = fetched.text;
  (void)cfg_->Save(CfgPath);  // this run uses the text whether or not it could be kept
  return std::move(fetched.text);
}

Result<> App::applySysProxy(const config::File& cfg) {
  const std::string mode = ToLower(cfg.SysProxyMode);
  std::string pac_url;
  if (mode == "pac") {
    auto written = pac::WriteFile(Dir, "127.0.0.1", cfg.HTTPPort);
    if (!written) return std::unexpected(written.error());
    pac_url = pac::FileURL(*written);
  }
  return sysproxy::Apply(mode, loopbackAddr(cfg.HTTPPort), pac_url, backupPath());
}

std::string App::backupPath() const { return JoinPath(Dir, "sysproxy.bak.json"); }

void App::startControl(int port) {
  ControlState state{cfg_.get(), st_.get(), Log.get(), [] {
                       // Quit skips Stop on purpose: the front end asked for the process to end.
                       std::fflush(nullptr);
                       std::_Exit(0);
                     }};
  http_srv_ = std::make_unique<ControlServer>(io_->Next(), port, std::move(state));
  http_srv_->Start();
}

void App::Stop() {
  std::lock_guard lock(mu_);
  // System proxy restored first, so that nothing points at the ports about to close.
  if (cfg_ && ToLower(cfg_->SysProxyMode) != "unchanged") {
    (void)sysproxy::Restore(backupPath());
  }

  // Accepted connections run on; only the listeners close.
  if (in_) in_->Close();

  // Tunnels already handed out run on; only the warm pool closes.
  if (dial_) dial_->Close();

  if (http_srv_) http_srv_->Shutdown();

  Log->Close();
}

}  // namespace larchmoor::app
