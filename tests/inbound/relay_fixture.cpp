/*
 * Puts pipeReaders between two socket pairs so that tests can drive it from the outer ends.
 * StartRelay wires the pairs and spawns runRelay, which sets done and ended once pipeReaders
 * returns; WaitEnded waits on done, and FinishRelay closes the outer sockets first to bring that
 * about.
 */
#include "relay_fixture.hpp"

#include <gtest/gtest.h>

#include "conn/tcp_conn.hpp"
#include "fixture.hpp"
#include "inbound/peek_conn.hpp"
#include "inbound/relay.hpp"
#include "testing/tcp_pair.hpp"

namespace larchmoor::inbound::test {
namespace {

conn::ConnPtr wrapIf(bool wrap, tcp::socket socket) {
  conn::ConnPtr c = std::make_unique<conn::TcpConn>(std::move(socket));
  if (!wrap) return c;
  return newPeekConn(std::move(c), PeekBuffer{});  // nothing peeked: a plain pass-through
}

awaitable<void> runRelay(Relay& r, std::string early) {
  co_await pipeReaders(*r.client, std::move(early), *r.upstream);
  r.done = true;
  r.ended = Clock::now();
}

}  // namespace

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kBothPlain:
      return "both plain TCP";
    case Mode::kClientWrapped:
      return "client wrapped";
    case Mode::kUpstreamWrapped:
      return "upstream wrapped";
  }
  return "";
}

awaitable<std::unique_ptr<Relay>> StartRelay(Mode mode, std::string early) {
  auto [app, client] = co_await larchmoor::test::TcpPair();
  auto [upstream, server] = co_await larchmoor::test::TcpPair();
  // On the heap because runRelay keeps a reference: the address must hold while the unique_ptr is
  // moved between callers.
  auto r = std::make_unique<Relay>(
      Relay{std::move(app), wrapIf(mode == Mode::kClientWrapped, std::move(client)),
            wrapIf(mode == Mode::kUpstreamWrapped, std::move(upstream)), std::move(server)});
  asio::co_spawn(co_await asio::this_coro::executor, runRelay(*r, std::move(early)),
                 RethrowIfFailed{});
  co_return r;
}

awaitable<bool> WaitEnded(std::unique_ptr<Relay>& r) {
  Relay& relay = *r;
  if (co_await WaitFor([&relay] { return relay.done; })) co_return true;
  // Leaves r null, so after a false result the caller must not touch the relay again.
  r.release();
  co_return false;
}

awaitable<void> FinishRelay(std::unique_ptr<Relay> r) {
  error_code ignored;
  r->app.close(ignored);
  r->server.close(ignored);
  EXPECT_TRUE(co_await WaitEnded(r)) << "the relay did not end";
}

std::string Pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  // The offset is (i * 7) % 251, so it repeats every 251 bytes: i = 35 adds 245, i = 36 adds 1.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 % 251);
  return out;
}

awaitable<void> SendAll(tcp::socket& s, const std::string& data) { co_await Send(s, data); }

}  // namespace larchmoor::inbound::test
