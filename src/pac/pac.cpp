/*
 * Builds the PAC script by cutting a fixed template at its two marks and putting host and port
 * between the pieces. WriteFile saves what Generate returns and hands back the path, which FileURL
 * can turn into an address without touching the disk. Nothing is kept between calls.
 */
#include "pac/pac.hpp"

#include <algorithm>

#include "base/file.hpp"

namespace larchmoor::pac {
namespace {

constexpr std::string_view kTemplate =
    "function FindProxyForURL(url, host) {\n"
    "  host = (host || \"\").toLowerCase();\n"
    "  if (isPlainHostName(host) || host === \"127.0.0.1\" || host === \"localhost\" || host "
    "=== \"::1\") return \"DIRECT\";\n"
    "  if (shExpMatch(host, \"10.*\") || shExpMatch(host, \"192.168.*\") || shExpMatch(host, "
    "\"169.254.*\")) return \"DIRECT\";\n"
    "  return \"PROXY %s:%d\";\n"
    "}\n";

constexpr std::string_view kHostMark = "%s";
constexpr std::string_view kPortMark = "%d";

}  // namespace

std::string Generate(std::string_view host, int port) {
  // The template holds each mark once, the host's before the port's, and no other '%'.
  const std::size_t at_host = kTemplate.find(kHostMark);
  const std::size_t at_port = kTemplate.find(kPortMark, at_host);
  std::string script;
  // The marks' 4 characters stay in the count, so with the 8 there is room for 12, enough for a
  // 32-bit port's longest text, "-2147483648".
  script.reserve(kTemplate.size() + host.size() + 8);
  script.append(kTemplate.substr(0, at_host));
  script.append(host);
  script.append(kTemplate.substr(at_host + kHostMark.size(), at_port - at_host - kHostMark.size()));
  script.append(std::to_string(port));
  script.append(kTemplate.substr(at_port + kPortMark.size()));
  return script;
}

Result<std::string> WriteFile(const std::string& dir, std::string_view host, int port) {
  if (auto made = MakeDirs(dir); !made) return std::unexpected(made.error());
  std::string path = JoinPath(dir, "proxy.pac");
  // Qualified because the bare name would find this very function, whose parameters these
  // arguments also fit.
  if (auto written = larchmoor::WriteFile(path, Generate(host, port), 0644); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

std::string FileURL(std::string_view path) {
  std::string url(path);
  std::replace(url.begin(), url.end(), '\\', '/');
  if (url.starts_with('/') || url.size() < 2 || url[1] != ':') return "file://" + url;
  return "file:///" + url;
}

}  // namespace larchmoor::pac
