// The SOCKS5 handler (RFC 1928, with the username/password method of RFC 1929 on the LAN
// port).
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/host_port.hpp"
#include "inbound/relay.hpp"
#include "inbound/server.hpp"
#include "inbound/target.hpp"
#include "outbound/tcp_dial.hpp"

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
constexpr Reply kNotAllowed = reply(0x02);  // connection not allowed by ruleset
constexpr Reply kNotSupported = reply(0x07);

// The client's side of the exchange, read as it arrives: one read usually brings a whole
// message (or several, from a client that does not wait for the answers), where a read per
// field cost a system call and a resumption each. What it holds past the request is relayed
// ahead of the rest.
class exchangeReader {
 public:
  explicit exchangeReader(conn::StreamConn& c) : c_(c) {}

  // Waits until n bytes not yet taken have arrived (n at most kSize). False when the
  // connection fails or ends first.
  awaitable<bool> need(std::size_t n) {
    while (end_ - begin_ < n) {
      if (kSize - begin_ < n) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      auto [ec, got] = co_await c_.async_read_some(asio::buffer(buf_.data() + end_, kSize - end_),
                                                   use_nothrow_awaitable);
      end_ += got;
      if (ec && end_ - begin_ < n) co_return false;
    }
    co_return true;
  }

  // Byte i of those not yet taken; i is below what need waited for.
  std::uint8_t at(std::size_t i) const { return buf_[begin_ + i]; }
  std::string_view text(std::size_t from, std::size_t n) const {
    return std::string_view(reinterpret_cast<const char*>(buf_.data() + begin_ + from), n);
  }
  void take(std::size_t n) { begin_ += n; }

  // The bytes read but not yet taken.
  std::string rest() const { return std::string(text(0, end_ - begin_)); }

  // The longest message: the credentials, 3 bytes and two fields of up to 255.
  static constexpr std::size_t kSize = 3 + 255 + 255;

 private:
  conn::StreamConn& c_;
  std::array<std::uint8_t, kSize> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

awaitable<bool> writeAll(conn::StreamConn& c, const void* data, std::size_t n) {
  auto [ec, put] = co_await asio::async_write(c, asio::buffer(data, n), use_nothrow_awaitable);
  co_return !ec;
}

// The host of a request from its DST.ADDR (of the length its type gives): the address text, or
// the name exactly as sent.
std::string hostText(std::uint8_t atyp, std::string_view addr) {
  if (atyp == kName) return std::string(addr);
  if (atyp == kIPv4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), addr.data(), bytes.size());
    return addressHost(asio::ip::address_v4(bytes));
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), addr.data(), bytes.size());
  return addressHost(asio::ip::address_v6(bytes));
}

// A request as read: the command, the host and the target text.
struct Request {
  std::uint8_t cmd = 0;
  std::string host;
  std::string target;
  std::string early;  // what the client sent after the request, not waiting for the reply
};

// Greeting, credentials (when user and password are given; pending is then given back once
// they are accepted) and request. None when the connection is to end: a malformed or cut
// exchange, or wrong credentials (answered here).
awaitable<std::optional<Request>> readRequest(conn::StreamConn& c, const std::string* user,
                                              const std::string* password, PendingAuth* pending) {
  exchangeReader in(c);
  // VER, NMETHODS, then the offered methods, which are not looked at.
  if (!co_await in.need(2) || in.at(0) != kVersion) co_return std::nullopt;
  if (!co_await in.need(2 + in.at(1))) co_return std::nullopt;
  in.take(2 + in.at(1));
  // The one method this port uses is chosen whatever the client offered.
  const std::array<std::uint8_t, 2> method{kVersion, std::uint8_t(user ? 0x02 : 0x00)};
  if (!co_await writeAll(c, method.data(), method.size())) co_return std::nullopt;

  if (user) {
    // VER, ULEN, UNAME, PLEN, PASSWD.
    if (!co_await in.need(2) || in.at(0) != kAuthVersion) co_return std::nullopt;
    const std::size_t ulen = in.at(1);
    if (!co_await in.need(3 + ulen)) co_return std::nullopt;
    const std::size_t plen = in.at(2 + ulen);
    if (!co_await in.need(3 + ulen + plen)) co_return std::nullopt;
    // Both compared in full, so that the time taken tells nothing about either.
    const bool user_ok = sameSecret(in.text(2, ulen), *user);
    const bool pass_ok = sameSecret(in.text(3 + ulen, plen), *password);
    in.take(3 + ulen + plen);
    if (!(user_ok & pass_ok)) {
      const std::array<std::uint8_t, 2> refused{kAuthVersion, 0x01};
      co_await writeAll(c, refused.data(), refused.size());
      co_return std::nullopt;
    }
    if (pending != nullptr) pending->Release();
    const std::array<std::uint8_t, 2> accepted{kAuthVersion, 0x00};
    if (!co_await writeAll(c, accepted.data(), accepted.size())) co_return std::nullopt;
  }

  // VER, CMD, RSV, ATYP (VER and RSV not looked at), DST.ADDR, DST.PORT.
  if (!co_await in.need(4)) co_return std::nullopt;
  Request out;
  out.cmd = in.at(1);
  std::size_t addr = 4;  // where DST.ADDR starts
  std::size_t len = 0;   // and its length
  switch (in.at(3)) {
    case kIPv4:
      len = 4;
      break;
    case kIPv6:
      len = 16;
      break;
    case kName:
      if (!co_await in.need(5)) co_return std::nullopt;
      addr = 5, len = in.at(4);
      break;
    default:
      co_return std::nullopt;
  }
  if (!co_await in.need(addr + len + 2)) co_return std::nullopt;
  out.host = hostText(in.at(3), in.text(addr, len));
  const unsigned port = in.at(addr + len) << 8 | in.at(addr + len + 1);
  in.take(addr + len + 2);
  out.target = JoinHostPort(out.host, std::to_string(port));
  out.early = in.rest();
  co_return out;
}

}  // namespace

// GCC 12 takes the frame allocation of the exchange's coroutine, inlined here (Asio's recycling
// allocator, which may fall back to aligned_alloc), and its release for a mismatched pair; they
// match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> Server::handleSOCKS(conn::ConnPtr client, PendingAuth* lan) {
  conn::ConnPtr upstream;
  Closer closer{client, upstream};
  client->SetDeadline(Clock::now() + Limits.SOCKSHandshake);
  const bool auth = lan != nullptr;
  // A coroutine of its own, so that what the exchange needed is gone while the relay runs.
  std::optional<Request> request =
      co_await readRequest(*client, auth ? &LANUser : nullptr, auth ? &LANPass : nullptr, lan);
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

  Result<conn::ConnPtr> dialled = co_await dial(request->host, request->target, auth);
  if (!dialled) {
    log("socks dial fail " + request->target + ": " + dialled.error().text());
    const Reply& failure =
        dialled.error().code() == outbound::AddressNotAllowed() ? kNotAllowed : kGeneralFailure;
    co_await writeAll(*client, failure.data(), failure.size());
    co_return;
  }
  upstream = std::move(*dialled);
  std::string early = std::move(request->early);
  request.reset();
  if (!co_await writeAll(*client, kSucceeded.data(), kSucceeded.size())) co_return;
  client->SetDeadline(Clock::time_point{});
  co_await pipeReaders(*client, std::move(early), *upstream);
}
#pragma GCC diagnostic pop

}  // namespace larchmoor::inbound
