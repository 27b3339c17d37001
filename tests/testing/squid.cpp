/*
 * Runs a real squid as a child process, configured from scratch in a directory the caller
 * supplies. Start hashes the password, writes the password, hosts and configuration files, hands
 * them to squid's user when running as root, launches squid and then polls both ports until they
 * accept. The order matters: the ports must be chosen before the configuration is built, and all
 * files must exist before their owner is changed and squid reads them.
 */
#include "testing/squid.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/file.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::test {
namespace {

constexpr const char* kAuthHelper = "/usr/lib/squid/basic_ncsa_auth";

// Turns WriteFile's error into an exception, so that Start stops before squid is launched on
// incomplete files.
void write(const std::string& path, const std::string& data) {
  if (auto written = WriteFile(path, data, 0644); !written)
    throw std::runtime_error(written.error().text());
}

}  // namespace

bool Squid::Available() {
  return ::access(kProgram, X_OK) == 0 && ::access(kAuthHelper, X_OK) == 0;
}

std::unique_ptr<Squid> Squid::Start(const std::string& dir, const std::string& cert,
                                    const std::string& key, const std::string& user,
                                    const std::string& password,
                                    const std::vector<std::string>& local_names,
                                    unsigned short https_port, unsigned short http_port) {
  // The helper compares passwords with hashes, and Apache's apr1 format is one it reads.
  // RunProcess waits for openssl to end, so the hash is complete here.
  ProcessResult hash = RunProcess({"/usr/bin/openssl", "passwd", "-apr1", password});
  if (hash.status != 0) throw std::runtime_error("openssl passwd failed: " + hash.err);
  // openssl ends its output with a newline, which would otherwise leave an empty line in the
  // password file.
  while (!hash.out.empty() && (hash.out.back() == '\n' || hash.out.back() == '\r'))
    hash.out.pop_back();
  write(dir + "/htpasswd", user + ":" + hash.out + "\n");

  std::string hosts = "127.0.0.1 localhost";
  for (const std::string& name : local_names) hosts += " " + name;
  write(dir + "/hosts", hosts + "\n");

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Squid> squid(new Squid());
  squid->https_port_ = https_port != 0 ? https_port : FreePort();
  squid->http_port_ = http_port != 0 ? http_port : FreePort();
  const bool root = ::geteuid() == 0;
  // Squid applies the first http_access rule that matches. A target outside loopback is therefore
  // refused before credentials matter, a loopback target needs the Basic user, and whatever is
  // left is denied.
  std::string conf = "http_port 127.0.0.1:" + std::to_string(squid->http_port_) + "\n" +
                     "https_port 127.0.0.1:" + std::to_string(squid->https_port_) +
                     " tls-cert=" + cert + " tls-key=" + key + "\n" + "pid_filename " + dir +
                     "/squid.pid\n"
                     "access_log stdio:" +
                     dir +
                     "/access.log\n"
                     "cache_log " +
                     dir +
                     "/cache.log\n"
                     "coredump_dir " +
                     dir +
                     "\n"
                     "cache_store_log none\n"
                     "cache deny all\n"
                     "cache_mem 8 MB\n"
                     // Nothing may leave loopback: no name server but a local one, no own-name
                     // lookup, no ICMP or ICP.
                     "visible_hostname localhost\n"
                     "dns_nameservers 127.0.0.1\n"
                     "hosts_file " +
                     dir +
                     "/hosts\n"
                     "pinger_enable off\n"
                     "icp_port 0\n"
                     "shutdown_lifetime 0 seconds\n"
                     "auth_param basic program " +
                     std::string(kAuthHelper) + " " + dir +
                     "/htpasswd\n"
                     "auth_param basic realm larchmoor-test\n"
                     "acl authed proxy_auth REQUIRED\n"
                     "acl loopback dst 127.0.0.0/8 ::1\n"
                     "http_access deny !loopback\n"
                     "http_access allow authed\n"
                     "http_access deny all\n";
  if (root) {
    // Squid will not run as root: it switches to this user, which must read and write dir.
    conf += "cache_effective_user proxy\n";
  }
  // Written before the ownership change below, whose loop covers only the files that are in dir by
  // then.
  write(dir + "/squid.conf", conf);
  if (root) {
    if (const passwd* pw = ::getpwnam("proxy")) {
      ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
      for (const auto& entry : std::filesystem::directory_iterator(dir))
        ::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
  }

  // -N keeps squid in the foreground as a single process, so pid() and the destructor's signal
  // refer to squid itself. The child changes into dir first, so dir must be absolute: a relative
  // one would be looked up inside itself.
  squid->process_ = std::make_unique<Process>(
      std::vector<std::string>{kProgram, "-N", "-f", dir + "/squid.conf"}, dir);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A plain TCP connection is enough to show that squid listens; no TLS handshake or login is
  // tried.
  while (!(Accepts(squid->https_port_) && Accepts(squid->http_port_))) {
    if (std::chrono::steady_clock::now() > until || ::kill(squid->process_->pid(), 0) != 0) {
      ProcessResult r = squid->process_->Wait(std::chrono::seconds(5));
      throw std::runtime_error("squid did not come up: " + r.err + Slurp(dir + "/cache.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return squid;
}

Squid::~Squid() {
  // There is no process when Start threw before launching squid, for example because a file could
  // not be written.
  if (!process_) return;
  // The configured shutdown_lifetime of 0 lets squid end without waiting for its open connections.
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(10));  // kills it once that has passed
}

}  // namespace larchmoor::test
