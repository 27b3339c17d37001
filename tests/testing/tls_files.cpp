#include "testing/tls_files.hpp"

#include <stdexcept>
#include <vector>

#include "base/file.hpp"
#include "testing/subprocess.hpp"

namespace larchmoor::test {
namespace {

void openssl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  ProcessResult r = RunProcess(args, {.cwd = dir});
  if (r.status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
}

}  // namespace

TlsFiles MakeTlsFiles(const std::string& dir, const std::string& san) {
  const std::string ext = dir + "/leaf.ext";
  if (auto written =
          WriteFile(ext, "basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n", 0644);
      !written)
    throw std::runtime_error(written.error().text());
  openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                "/CN=throwaway test authority"});
  openssl(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "leaf.csr",
                "-subj", "/CN=throwaway test server"});
  openssl(dir, {"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "cert.pem", "-days", "2", "-extfile", "leaf.ext"});
  return TlsFiles{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
}

}  // namespace larchmoor::test
