#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/subprocess.hpp"

namespace larchmoor::test {

// A squid for tests: an HTTPS port and a plain HTTP port on 127.0.0.1 that accept CONNECT
// to loopback targets only, any port, for one Basic user checked by squid's basic_ncsa_auth
// helper. Everything it needs and writes lives in `dir`; it never looks up a name outside
// loopback. Stopped (by its PID) when destroyed.
class Squid {
 public:
  static constexpr const char* kProgram = "/usr/sbin/squid";

  // Whether squid and its helper are installed.
  static bool Available();

  // Writes the password file and the configuration into dir and starts squid with the given
  // certificate and key on its HTTPS port. Squid resolves each of local_names to 127.0.0.1
  // from a hosts file of its own, so that tests can name targets that are not private. The ports
  // are free ones unless given (to start squid again where an earlier one listened). Returns once
  // both ports accept connections, at most after 60 seconds; throws with squid's log otherwise.
  static std::unique_ptr<Squid> Start(const std::string& dir, const std::string& cert,
                                      const std::string& key, const std::string& user,
                                      const std::string& password,
                                      const std::vector<std::string>& local_names = {},
                                      unsigned short https_port = 0, unsigned short http_port = 0);
  ~Squid();

  unsigned short https_port() const { return https_port_; }
  unsigned short http_port() const { return http_port_; }
  pid_t pid() const { return process_->pid(); }

 private:
  Squid() = default;
  std::unique_ptr<Process> process_;
  unsigned short https_port_ = 0;
  unsigned short http_port_ = 0;
};

}  // namespace larchmoor::test
