/*
 * Splits and joins host and port text, copying both parts as written. SplitHostPort is the strict
 * split that needs a port; SplitAuthority also accepts a host alone and otherwise leaves text with
 * a colon to SplitHostPort. ParseAddress relies on SplitHostPort for its result and asks
 * SplitAuthority only to choose the error's wording.
 */
#include "base/host_port.hpp"

#include <charconv>
#include <utility>

namespace larchmoor {

std::string HostPort::Joined() const { return JoinHostPort(host, port); }

std::optional<std::uint16_t> HostPort::PortNumber() const noexcept {
  unsigned long number = 0;
  const char* end = port.data() + port.size();
  const auto [stop, ec] = std::from_chars(port.data(), end, number);
  // from_chars takes no sign or space, and stop != end refuses a tail, as in "80x". The wide type
  // lets 65536 reach the range check instead of wrapping to 0; "0080" passes as 80.
  if (ec != std::errc{} || stop != end || number < 1 || number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The size test must precede the read of text[close + 1]: "[::1]" ends here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

Result<HostPort> ParseAddress(std::string_view text) {
  std::optional<HostPort> parts = SplitHostPort(text);
  if (parts && !parts->port.empty()) return std::move(*parts);
  const char* what = ": misplaced bracket";
  // "name" and "[::1]" pass SplitAuthority, so they lack only a port; "::1" fails both splits and
  // holds no bracket.
  if (parts || SplitAuthority(text)) {
    what = ": missing port";
  } else if (text.find_first_of("[]") == std::string_view::npos) {
    what = ": too many colons";
  }
  return std::unexpected(Error("address " + std::string(text) + what));
}

std::optional<HostPort> SplitAuthority(std::string_view text) {
  // Comes before the colon test, since SplitHostPort would refuse "[::1]" for want of a port.
  if (text.starts_with('[') && text.ends_with(']')) {
    const std::string_view host = text.substr(1, text.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(host), {}};
  }
  if (text.find(':') != std::string_view::npos) return SplitHostPort(text);
  if (text.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(text), {}};
}

}  // namespace larchmoor
