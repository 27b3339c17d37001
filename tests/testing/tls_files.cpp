/*
 * Makes test certificates by running the openssl program in the target directory. MakeTlsFiles
 * creates or borrows an authority, writes a signing request and has the authority sign it;
 * MakeIntermediate does the same for an authority below another. Both find a signer's key as
 * ca.key beside its certificate, so the two files must stay together.
 */
#include "testing/tls_files.hpp"

#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/file.hpp"
#include "testing/subprocess.hpp"

namespace larchmoor::test {
namespace {

// The names without a directory in `args` refer to `dir`, where the program runs. A path to an
// authority elsewhere should be absolute, or it would be looked up from `dir`.
void openssl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  ProcessResult r = RunProcess(args, {.cwd = dir});
  // After the insert, args[1] is the subcommand, such as "req" or "x509".
  if (r.status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
}

// Serial numbers of the server certificates made in this process, distinct per authority.
long nextSerial() {
  static std::atomic<long> serial{2};
  return serial++;
}

}  // namespace

TlsFiles MakeTlsFiles(const std::string& dir, const std::string& san, const TlsFiles* authority) {
  // The request carries no subjectAltName; the signing step takes it from this file.
  const std::string ext = dir + "/leaf.ext";
  if (auto written =
          WriteFile(ext, "basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n", 0644);
      !written)
    throw std::runtime_error(written.error().text());
  std::string ca = dir + "/ca.pem";
  if (authority == nullptr) {
    openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                  "/CN=throwaway test authority"});
  } else {
    ca = authority->ca;
  }
  // "/tmp/a/ca.pem" gives "/tmp/a/ca.key", whether the authority is new or borrowed.
  const std::string ca_key = ca.substr(0, ca.rfind('/')) + "/ca.key";
  openssl(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "leaf.csr",
                "-subj", "/CN=throwaway test server"});
  // Certificates of one authority must not share a serial number.
  openssl(dir,
          {"x509", "-req", "-in", "leaf.csr", "-CA", ca, "-CAkey", ca_key, "-set_serial",
           std::to_string(nextSerial()), "-out", "cert.pem", "-days", "2", "-extfile", "leaf.ext"});
  return TlsFiles{ca, dir + "/cert.pem", dir + "/key.pem"};
}

// `dir` must not be the directory of `authority`: the new ca.key and ca.pem would replace the ones
// there.
TlsFiles MakeIntermediate(const std::string& dir, const TlsFiles& authority) {
  // CA:TRUE and keyCertSign are what allow this certificate to sign others in a chain check.
  if (auto written = WriteFile(dir + "/ca.ext",
                               "basicConstraints=critical,CA:TRUE\n"
                               "keyUsage=critical,keyCertSign,cRLSign\n"
                               "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n",
                               0644);
      !written)
    throw std::runtime_error(written.error().text());
  const std::string& root = authority.ca;
  const std::string root_key = root.substr(0, root.rfind('/')) + "/ca.key";
  openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "ca.key", "-out", "ca.csr", "-subj", "/CN=throwaway test intermediate"});
  openssl(dir,
          {"x509", "-req", "-in", "ca.csr", "-CA", root, "-CAkey", root_key, "-set_serial",
           std::to_string(nextSerial()), "-out", "ca.pem", "-days", "2", "-extfile", "ca.ext"});
  return TlsFiles{dir + "/ca.pem", "", ""};
}

}  // namespace larchmoor::test
