/*
 * Checks that tunConn hands out its early bytes ahead of the wrapped connection's data, passes
 * writes and control calls down to that connection, and adds transferred payload bytes to a stats
 * recorder. The tests move a scripted connection into a tunConn, drive reads and writes as
 * coroutines through Run, then compare the recorder's snapshot and the connection's record.
 */
#include "outbound/tun_conn.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/co_test.hpp"
#include "testing/scripted_conn.hpp"

namespace larchmoor::outbound {
namespace {

class TunConnTest : public test::CoTest {
 protected:
  std::shared_ptr<stats::Recorder> recorder_ = stats::Recorder::New(ioc_.get_executor(), "", false);
};

TEST_F(TunConnTest, EarlyBytesComeFirstAndEveryPayloadByteIsCounted) {
  for (std::size_t split : {1u, 3u, 4096u}) {
    SCOPED_TRACE("pieces of " + std::to_string(split));
    // A new recorder for each split, since counts carried over from an earlier pass would break
    // the exact totals below.
    auto recorder = stats::Recorder::New(ioc_.get_executor(), "", false);
    auto upstream = std::make_unique<test::ScriptedConn>(ioc_.get_executor(), "-later", split);
    // Taken before the move below, which leaves upstream null.
    auto record = upstream->record();
    tunConn tun(std::move(upstream), "early", recorder.get());
    auto task = [](tunConn& tun, std::size_t split) -> awaitable<std::string> {
      // Reads no larger than the split, so that the early bytes too come in pieces.
      std::string got;
      std::vector<char> buf(std::min<std::size_t>(split, 64));
      // Pieces of one byte need at least 11 reads for the data; the bound turns a stream that
      // never ends into a failed comparison.
      for (int i = 0; i < 100; ++i) {
        auto [ec, n] = co_await tun.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
        // Appended before ec is examined, so bytes that arrive together with an error are kept.
        got.append(buf.data(), n);
        if (ec) break;
      }
      co_await asio::async_write(tun, asio::buffer(std::string("up-bytes")), asio::use_awaitable);
      co_return got;
    };
    EXPECT_EQ(Run(task(tun, split)), "early-later");
    EXPECT_EQ(record->written, "up-bytes");
    stats::Counts counts = recorder->Snapshot();
    // Early bytes count as received payload: 5 for "early" plus 6 for "-later".
    EXPECT_EQ(counts.BytesDown, 11);
    EXPECT_EQ(counts.BytesUp, 8);
  }
}

TEST_F(TunConnTest, ZeroByteTransfersAndFailuresCountNothing) {
  auto upstream = std::make_unique<test::ScriptedConn>(ioc_.get_executor(), "");
  upstream->FailFrom(2, asio::error::connection_reset);
  tunConn tun(std::move(upstream), "", recorder_.get());
  auto task = [](tunConn& tun) -> awaitable<void> {
    char buf[8];
    auto [ec1, n1] = co_await tun.async_write_some(asio::const_buffer(), use_nothrow_awaitable);
    auto [ec2, n2] = co_await tun.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    EXPECT_EQ(n1, 0u);
    EXPECT_EQ(ec2, asio::error::eof);
    auto [ec3, n3] = co_await tun.async_write_some(asio::buffer(buf), use_nothrow_awaitable);
    EXPECT_EQ(ec3, asio::error::connection_reset);
  };
  Run(task(tun));
  // The failed write offered 8 bytes; the count follows what was transferred.
  EXPECT_EQ(recorder_->Snapshot().BytesUp, 0);
  EXPECT_EQ(recorder_->Snapshot().BytesDown, 0);
}

TEST_F(TunConnTest, WithoutRecorderCarriesDataAndCountsNothing) {
  auto upstream = std::make_unique<test::ScriptedConn>(ioc_.get_executor(), "data");
  tunConn tun(std::move(upstream), "early-", nullptr);
  EXPECT_EQ(Run(test::ReadAll(tun)), "early-data");
}

TEST_F(TunConnTest, ForwardsTheRestAndIsNeverPlainTcp) {
  auto upstream = std::make_unique<test::ScriptedConn>(ioc_.get_executor(), "");
  auto record = upstream->record();
  tunConn tun(std::move(upstream), "", recorder_.get());
  EXPECT_EQ(tun.PlainTcp(), nullptr);
  auto strand = asio::make_strand(ioc_);
  tun.Rebind(strand);
  // Executors compare equal only when they wrap the same strand, so this shows that Rebind took
  // effect.
  EXPECT_EQ(tun.get_executor(), asio::any_io_executor(strand));
  tun.ShutdownSend();
  EXPECT_TRUE(record->send_shut);
  tun.Close();
  EXPECT_TRUE(record->closed);
}

}  // namespace
}  // namespace larchmoor::outbound
