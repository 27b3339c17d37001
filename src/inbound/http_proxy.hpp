#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace larchmoor::inbound {

// The fixed replies of the HTTP proxy port, each written as one block.
inline constexpr std::string_view kReplyAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"larchmoor-lan\"\r\n"
    "Content-Length: 0\r\n\r\n";
inline constexpr std::string_view kReplyEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kReplyBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
// A LAN client's target on this machine's loopback.
inline constexpr std::string_view kReplyForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kReplyBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

// Whether the first Proxy-Authorization field of req carries Basic credentials (the scheme
// word exactly "Basic", then standard padded Base64 of "user:password") equal to user and
// password, compared byte for byte in a time that does not depend on their contents.
bool httpAuthOK(const boost::beast::http::request_header<>& req, std::string_view user,
                std::string_view password);

// An absolute request target as a client sends it to a proxy: the scheme (lower-cased), the
// host with its port if any, as written (user information removed), and the path and query
// in origin form, byte for byte as sent ("/" put in front when the path is empty). None when
// the target has no scheme, or when its host and port break the URI grammar (a bare IPv6
// address passes, as the host alone); the path and query are never judged.
struct AbsoluteURL {
  std::string scheme;
  std::string host;
  std::string origin_form;
};
std::optional<AbsoluteURL> parseAbsoluteURL(std::string_view target);

}  // namespace larchmoor::inbound
