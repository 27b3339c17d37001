#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "base/fd_limit.hpp"
#include "cmd/console.hpp"
#include "cmd/flags.hpp"
#include "cmd/qr.hpp"
#include "cmd/signals.hpp"

int main(int argc, char** argv) {
  using namespace larchmoor;
  cmd::IgnoreBrokenPipes();
  const std::vector<std::string> args = cmd::CommandLineArgs(argc, argv);
  const std::string program = args.empty() ? std::string() : args.front();
  const cmd::ParseResult flags =
      cmd::EntryFlags(program).Parse(std::span(args).subspan(args.empty() ? 0 : 1));
  if (flags.exit_status) {
    cmd::WriteStderr(flags.err_text);
    return *flags.exit_status;
  }

  // QR mode wins over a configuration given beside it, which is then never read.
  if (const std::string& text = flags.Get("qr-encode"); !text.empty()) {
    const std::string& out = flags.Get("qr-out");
    if (auto written = cmd::WriteQR(text, out.empty() ? "qr.png" : out); !written) {
      cmd::WriteStderr(written.error().text() + "\n");
      return 1;
    }
    return 0;
  }

  const std::string& cfg_path = flags.Get("config");
  if (cfg_path.empty()) {
    cmd::WriteStderr("usage: larchmoor-core -config config.json\n");
    return 2;
  }
  // Before anything opens: every relay holds two descriptors, and the LAN port's bound on
  // clients that have not authenticated is a share of what the process may hold.
  RaiseDescriptorLimit();
  std::unique_ptr<app::App> core = app::App::New(cfg_path);
  if (auto started = core->Start(); !started) {
    cmd::WriteStderr(started.error().text() + "\n");
    return 1;
  }
  cmd::WaitForStopSignal();
  core->Stop();
  cmd::ExitAfterStop();  // status 0 now: the App's threads, lookups among them, are not joined
}
