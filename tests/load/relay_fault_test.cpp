// The built core relaying many tunnels at once, each ended by a fault of its own script: resets
// in the middle of a transfer, half-closes after which the other side keeps sending, both
// sides half-closing, a reset right behind a half-close. The tunnels go through the SOCKS5 and
// HTTP ports, DIRECT to an origin on loopback, so both ends of every relay are plain TCP and
// the bytes move inside the kernel. Nothing may end the core, every byte that was due must
// arrive in order, and the core must give back every descriptor.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "load/harness.hpp"

namespace larchmoor::load {
namespace {

using namespace asio::experimental::awaitable_operators;

enum class Fault {
  kClientResetsMidUpload,
  kOriginResetsMidDownload,
  kClientHalfClosesOriginSends,
  kOriginHalfClosesClientSends,
  kBothHalfClose,
  kClientResetsAfterHalfClose,
  kOriginResetsAfterHalfClose,
};

struct Script {
  const char* name;
  Fault fault;
};

const Script kScripts[] = {
    {"client resets mid-upload", Fault::kClientResetsMidUpload},
    {"origin resets mid-download", Fault::kOriginResetsMidDownload},
    {"client half-closes, origin keeps sending", Fault::kClientHalfClosesOriginSends},
    {"origin half-closes, client keeps sending", Fault::kOriginHalfClosesClientSends},
    {"both half-close", Fault::kBothHalfClose},
    {"client resets right after half-closing", Fault::kClientResetsAfterHalfClose},
    {"origin resets right after half-closing", Fault::kOriginResetsAfterHalfClose},
};
constexpr std::size_t kScriptCount = std::size(kScripts);

constexpr Via kVias[] = {Via::kSOCKS, Via::kHTTP};
// Tunnels of each script through each port, and how many run at once.
constexpr std::size_t kCopies = 8;
constexpr std::size_t kWidth = 24;
constexpr std::size_t kConnections = kScriptCount * std::size(kVias) * kCopies;
// What each side sends. What one side sends after the other has ended its direction has to
// pass within the relay's tail, so it is not more than loopback moves in a moment.
constexpr std::size_t kBytes = 64 << 10;
constexpr std::size_t kChunk = 16 << 10;

const Script& scriptOf(std::size_t i) { return kScripts[i % kScriptCount]; }
Via viaOf(std::size_t i) { return kVias[(i / kScriptCount) % std::size(kVias)]; }

// The bytes connection i sends in one direction ('u' up, 'd' down): no two connections or
// directions send the same.
std::string pattern(std::size_t i, char direction) {
  std::string out(kBytes, '\0');
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = static_cast<char>((k * 7 + i * 13 + static_cast<unsigned char>(direction)) % 251);
  return out;
}

// The first bytes of every upload: the connection's number, so the origin knows its script.
std::string header(std::size_t i) {
  std::string out(4, '\0');
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((i >> (8 * k)) & 0xff);
  return out;
}

// "" when got is what was due: all of it, or after a reset any beginning of it.
std::string judge(std::string_view what, const std::string& got, const std::string& due, bool all) {
  if (got.size() > due.size() || due.compare(0, got.size(), got) != 0)
    return std::string(what) + ": other bytes than were sent";
  if (all && got.size() != due.size())
    return std::string(what) + ": " + std::to_string(got.size()) + " of " +
           std::to_string(due.size()) + " bytes";
  return "";
}

// What both ends of each tunnel found.
struct Book {
  std::vector<std::string> client = std::vector<std::string>(kConnections);
  std::vector<std::string> origin = std::vector<std::string>(kConnections);
  std::vector<bool> opened = std::vector<bool>(kConnections);
  std::vector<bool> served = std::vector<bool>(kConnections);
  std::size_t strays = 0;  // origin connections that never said whose they were
};

// ---------------------------------------------------------------------------------------
// The origin's side.

awaitable<error_code> readToEnd(tcp::socket& s, std::string& got) {
  char buf[kChunk];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    got.append(buf, n);
    if (ec) co_return ec;
  }
}

awaitable<void> sendAll(tcp::socket& s, const std::string& data) {
  co_await asio::async_write(s, asio::buffer(data), use_nothrow_awaitable);
}

void resetSocket(tcp::socket& s) {
  error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

awaitable<void> serveScripted(std::shared_ptr<Book> book, tcp::socket s) {
  std::string head(4, '\0');
  auto [hec, hn] = co_await asio::async_read(s, asio::buffer(head), use_nothrow_awaitable);
  std::size_t i = 0;
  for (int k = 3; k >= 0; --k) i = (i << 8) | static_cast<unsigned char>(head[k]);
  if (hec || i >= kConnections) {
    ++book->strays;
    co_return;
  }
  const std::string up = pattern(i, 'u');
  const std::string down = pattern(i, 'd');
  std::string got;
  std::string error;
  error_code ignored;
  switch (scriptOf(i).fault) {
    case Fault::kClientResetsMidUpload:
    case Fault::kClientResetsAfterHalfClose:
      co_await readToEnd(s, got);
      error = judge("upload", got, up, false);
      break;
    case Fault::kOriginResetsMidDownload:
      co_await sendAll(s, down);
      resetSocket(s);
      break;
    case Fault::kClientHalfClosesOriginSends:
      co_await readToEnd(s, got);
      error = judge("upload", got, up, true);
      co_await sendAll(s, down);
      break;
    case Fault::kOriginHalfClosesClientSends:
      co_await sendAll(s, down);
      s.shutdown(tcp::socket::shutdown_send, ignored);
      co_await readToEnd(s, got);
      error = judge("upload", got, up, true);
      break;
    case Fault::kBothHalfClose: {
      auto send = [&]() -> awaitable<void> {
        co_await sendAll(s, down);
        s.shutdown(tcp::socket::shutdown_send, ignored);
      };
      auto sending = send();
      auto reading = readToEnd(s, got);
      co_await (std::move(sending) && std::move(reading));
      error = judge("upload", got, up, true);
      break;
    }
    case Fault::kOriginResetsAfterHalfClose:
      co_await sendAll(s, down);
      s.shutdown(tcp::socket::shutdown_send, ignored);
      resetSocket(s);
      break;
  }
  book->origin[i] = error.empty() ? "" : std::string(scriptOf(i).name) + ": origin: " + error;
  book->served[i] = true;
}

// ---------------------------------------------------------------------------------------
// The client's side.

awaitable<error_code> clientReadToEnd(Client& client, std::string& got) {
  for (;;) {
    if (error_code ec = co_await client.ReadSome(got, kChunk)) co_return ec;
  }
}

awaitable<error_code> clientSend(Client& client, const std::string& data) {
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    if (error_code ec = co_await client.Write(std::string_view(data).substr(at, kChunk)))
      co_return ec;
  }
  co_return error_code{};
}

awaitable<std::string> clientScript(Client& client, std::size_t i) {
  const std::string up = pattern(i, 'u');
  const std::string down = pattern(i, 'd');
  std::string got;
  switch (scriptOf(i).fault) {
    case Fault::kClientResetsMidUpload:
      if (error_code ec = co_await clientSend(client, up)) co_return "upload: " + ec.message();
      client.Reset();
      co_return "";
    case Fault::kOriginResetsMidDownload:
    case Fault::kOriginResetsAfterHalfClose:
      if (co_await clientReadToEnd(client, got) == asio::error::timed_out)
        co_return "download never ended";
      co_return judge("download", got, down, false);
    case Fault::kClientHalfClosesOriginSends:
      if (error_code ec = co_await clientSend(client, up)) co_return "upload: " + ec.message();
      client.ShutdownSend();
      if (error_code ec = co_await clientReadToEnd(client, got); ec != asio::error::eof)
        co_return "download: " + ec.message();
      co_return judge("download", got, down, true);
    case Fault::kOriginHalfClosesClientSends:
      if (error_code ec = co_await clientReadToEnd(client, got); ec != asio::error::eof)
        co_return "download: " + ec.message();
      if (error_code ec = co_await clientSend(client, up)) co_return "upload: " + ec.message();
      client.ShutdownSend();
      co_return judge("download", got, down, true);
    case Fault::kBothHalfClose: {
      error_code send_ec;
      auto send = [&]() -> awaitable<void> {
        send_ec = co_await clientSend(client, up);
        client.ShutdownSend();
      };
      auto sending = send();
      auto reading = clientReadToEnd(client, got);
      const error_code read_ec = co_await (std::move(sending) && std::move(reading));
      if (send_ec) co_return "upload: " + send_ec.message();
      if (read_ec != asio::error::eof) co_return "download: " + read_ec.message();
      co_return judge("download", got, down, true);
    }
    case Fault::kClientResetsAfterHalfClose:
      if (error_code ec = co_await clientSend(client, up)) co_return "upload: " + ec.message();
      client.ShutdownSend();
      client.Reset();
      co_return "";
  }
  co_return "unknown script";
}

awaitable<void> runClient(Book& book, std::size_t i, const Ports& ports, unsigned short origin) {
  Client client(co_await asio::this_coro::executor, 60s);
  std::string error = co_await OpenTunnel(client, viaOf(i), ports, "127.0.0.1", origin);
  if (error.empty()) {
    book.opened[i] = true;
    if (error_code ec = co_await client.Write(header(i))) error = "header: " + ec.message();
  }
  if (error.empty()) error = co_await clientScript(client, i);
  if (!error.empty())
    book.client[i] = std::string(Name(viaOf(i))) + ", " + scriptOf(i).name + ": " + error;
}

awaitable<int> runAll(std::shared_ptr<Book> book, const Ports& ports, unsigned short origin) {
  const std::function<awaitable<void>(std::size_t)> one = [&](std::size_t i) {
    return runClient(*book, i, ports, origin);
  };
  co_await ForEach(kConnections, kWidth, one);
  // The origin's side of an open tunnel may still be finishing.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto pending = [&] {
    for (std::size_t i = 0; i < kConnections; ++i) {
      if (book->opened[i] && !book->served[i]) return true;
    }
    return false;
  };
  for (const auto until = Clock::now() + 60s; pending() && Clock::now() < until;) {
    tick.expires_after(10ms);
    co_await tick.async_wait(use_nothrow_awaitable);
  }
  for (std::size_t i = 0; i < kConnections; ++i) {
    if (book->opened[i] && !book->served[i])
      book->origin[i] = std::string(scriptOf(i).name) + ": origin: its connection never ended";
  }
  co_return 0;
}

TEST_F(CoreTest, RelaysEndedByScriptedFaultsDeliverWhatWasDueAndGiveBackTheirDescriptors) {
  Core core(dir_);
  const FdCensus before = core.Quiet();
  auto book = std::make_shared<Book>();
  Origin origin(loop_.executor(),
                [book](tcp::socket s) { return serveScripted(book, std::move(s)); });

  loop_.Run(runAll(book, core.ports(), origin.port()), 300s);
  EXPECT_TRUE(AllSucceeded(book->client, "a client of a faulty relay"));
  EXPECT_TRUE(AllSucceeded(book->origin, "the origin of a faulty relay"));
  EXPECT_EQ(book->strays, 0u);

  EXPECT_TRUE(core.Settles(before));
  EXPECT_TRUE(core.StatusAnswers());
  EXPECT_TRUE(core.StopsCleanly());
  loop_.Halt();  // before the origin goes
}

}  // namespace
}  // namespace larchmoor::load
