// The SOCKS5 handler (RFC 1928, with the username/password method of RFC 1929 on the LAN
// port).
#include <array>
#include <cstdint>
#include <string>

#include "inbound/relay.hpp"
#include "inbound/server.hpp"
#include "inbound/target.hpp"

namespace larchmoor::inbound {
namespace {

using Reply = std::array<std::uint8_t, 10>;

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kAuthVersion = 0x01;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kUdpAssociate = 0x03;
constexpr std::uint8_t kIPv4 = 0x01;
constexpr std::uint8_t kName = 0x03;
constexpr std::uint8_t kIPv6 = 0x04;

// The reply never reports the bound address: 0.0.0.0 port 0.
constexpr Reply reply(std::uint8_t code) { return {kVersion, code, 0, kIPv4, 0, 0, 0, 0, 0, 0}; }
constexpr Reply kSucceeded = reply(0x00);
constexpr Reply kGeneralFailure = reply(0x01);
constexpr Reply kNotSupported = reply(0x07);

awaitable<bool> readExact(conn::StreamConn& c, void* data, std::size_t n) {
  if (n == 0) co_return true;
  auto [ec, got] = co_await asio::async_read(c, asio::buffer(data, n), use_nothrow_awaitable);
  co_return !ec;
}

awaitable<bool> writeAll(conn::StreamConn& c, const void* data, std::size_t n) {
  auto [ec, put] = co_await asio::async_write(c, asio::buffer(data, n), use_nothrow_awaitable);
  co_return !ec;
}

// The host of a request: the address text, or the name exactly as sent. None for an unknown
// address type.
awaitable<std::optional<std::string>> readHost(conn::StreamConn& c, std::uint8_t atyp) {
  switch (atyp) {
    case kIPv4: {
      asio::ip::address_v4::bytes_type bytes;
      if (!co_await readExact(c, bytes.data(), bytes.size())) co_return std::nullopt;
      co_return addressHost(asio::ip::address_v4(bytes));
    }
    case kIPv6: {
      asio::ip::address_v6::bytes_type bytes;
      if (!co_await readExact(c, bytes.data(), bytes.size())) co_return std::nullopt;
      co_return addressHost(asio::ip::address_v6(bytes));
    }
    case kName: {
      std::uint8_t len = 0;
      if (!co_await readExact(c, &len, 1)) co_return std::nullopt;
      std::string name(len, '\0');
      if (!co_await readExact(c, name.data(), len)) co_return std::nullopt;
      co_return name;
    }
    default:
      co_return std::nullopt;
  }
}

// A request as read: the command, the host and the target text.
struct Request {
  std::uint8_t cmd = 0;
  std::string host;
  std::string target;
};

// Greeting, credentials (when user and password are given) and request. None when the
// connection is to end: a malformed or cut exchange, or wrong credentials (answered here).
awaitable<std::optional<Request>> readRequest(conn::StreamConn& c, const std::string* user,
                                              const std::string* password) {
  std::array<std::uint8_t, 2> head;
  if (!co_await readExact(c, head.data(), 2) || head[0] != kVersion) co_return std::nullopt;
  {
    std::string methods(head[1], '\0');  // offered methods are not looked at
    if (!co_await readExact(c, methods.data(), methods.size())) co_return std::nullopt;
  }
  // The one method this port uses is chosen whatever the client offered.
  const std::array<std::uint8_t, 2> method{kVersion, std::uint8_t(user ? 0x02 : 0x00)};
  if (!co_await writeAll(c, method.data(), method.size())) co_return std::nullopt;

  if (user) {
    std::uint8_t len = 0;
    if (!co_await readExact(c, head.data(), 2) || head[0] != kAuthVersion) co_return std::nullopt;
    std::string name(head[1], '\0');
    if (!co_await readExact(c, name.data(), name.size())) co_return std::nullopt;
    if (!co_await readExact(c, &len, 1)) co_return std::nullopt;
    std::string pass(len, '\0');
    if (!co_await readExact(c, pass.data(), pass.size())) co_return std::nullopt;
    // Both compared in full, so that the time taken tells nothing about either.
    const bool user_ok = sameSecret(name, *user);
    const bool pass_ok = sameSecret(pass, *password);
    if (!(user_ok & pass_ok)) {
      const std::array<std::uint8_t, 2> refused{kAuthVersion, 0x01};
      co_await writeAll(c, refused.data(), refused.size());
      co_return std::nullopt;
    }
    const std::array<std::uint8_t, 2> accepted{kAuthVersion, 0x00};
    if (!co_await writeAll(c, accepted.data(), accepted.size())) co_return std::nullopt;
  }

  std::array<std::uint8_t, 4> request;  // VER, CMD, RSV, ATYP; VER and RSV not looked at
  if (!co_await readExact(c, request.data(), request.size())) co_return std::nullopt;
  std::optional<std::string> host = co_await readHost(c, request[3]);
  if (!host) co_return std::nullopt;
  std::array<std::uint8_t, 2> port_bytes;
  if (!co_await readExact(c, port_bytes.data(), 2)) co_return std::nullopt;
  const unsigned port = port_bytes[0] << 8 | port_bytes[1];
  Request out;
  out.cmd = request[1];
  out.target = joinHostPort(*host, std::to_string(port));
  out.host = std::move(*host);
  co_return out;
}

}  // namespace

awaitable<void> Server::handleSOCKS(conn::ConnPtr client, bool auth) {
  conn::ConnPtr upstream;
  Closer closer{client, upstream};
  client->SetDeadline(Clock::now() + Limits.SOCKSHandshake);
  // A coroutine of its own, so that what the exchange needed is gone while the relay runs.
  std::optional<Request> request =
      co_await readRequest(*client, auth ? &LANUser : nullptr, auth ? &LANPass : nullptr);
  if (!request) co_return;

  if (request->cmd == kUdpAssociate) {
    log("拒绝 SOCKS UDP ASSOCIATE（当前协议不支持 UDP） " + request->target);
    co_await writeAll(*client, kNotSupported.data(), kNotSupported.size());
    co_return;
  }
  if (request->cmd != kConnect) {
    co_await writeAll(*client, kNotSupported.data(), kNotSupported.size());
    co_return;
  }

  Result<conn::ConnPtr> dialled = co_await dial(request->host, request->target);
  if (!dialled) {
    log("socks dial fail " + request->target + ": " + dialled.error().text());
    co_await writeAll(*client, kGeneralFailure.data(), kGeneralFailure.size());
    co_return;
  }
  upstream = std::move(*dialled);
  request.reset();
  if (!co_await writeAll(*client, kSucceeded.data(), kSucceeded.size())) co_return;
  client->SetDeadline(Clock::time_point{});
  co_await pipe(*client, *upstream);
}

}  // namespace larchmoor::inbound
