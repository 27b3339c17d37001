#pragma once

#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "testing/temp_dir.hpp"

// What the benchmarks that dial a TLS server on loopback share.
namespace larchmoor::bench {

// Runs task on ioc, on this thread, until it ends (at most 60 s), and returns its result or
// throws what it threw. ioc runs only inside such calls, so that its work stays on the
// benchmark's thread and in its CPU time.
template <class T>
T RunTask(asio::io_context& ioc, awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  ioc.restart();
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!done && Clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(100));
  if (!done) throw std::runtime_error("benchmark task did not finish within 60 s");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The system's roots and the throwaway authority `ca` in one file in dir, for SSL_CERT_FILE:
// a trust store as large as a real system's.
inline std::string RootsWithTestAuthority(const test::TempDir& dir, const std::string& ca) {
  const std::string path = dir.File("roots.pem");
  std::ofstream out(path, std::ios::binary);
  for (const char* part : {"/etc/ssl/certs/ca-certificates.crt", ca.c_str()}) {
    std::ifstream in(part, std::ios::binary);
    out << in.rdbuf() << "\n";
  }
  return path;
}

}  // namespace larchmoor::bench
