#include "rulefetch/fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "gfwlist/gfwlist.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::rulefetch {
namespace {

// The limit of one request where the next source must be fetched in full within the same
// limit, on a loaded machine too.
constexpr std::chrono::milliseconds kRoomyLimit{2000};

// An address where nothing listens: connecting is refused at once.
std::string refusedUrl() {
  return "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/gfwlist.txt";
}

const std::string kList =
    "[AutoProxy 0.2.9]\n! a list long enough to count\n||foo.test\n||bar.test\n";
// What Fetch gives for the body kList: the whole body through Decode, which returns a plain
// text trimmed.
const std::string kListText =
    "[AutoProxy 0.2.9]\n! a list long enough to count\n||foo.test\n||bar.test";

class FetchTest : public ::testing::Test {
 protected:
  test::HttpServer server_{{
      {"/", {200, kList}},
      {"/list", {200, kList}},
      {"/published", {200, test::Slurp(LARCHMOOR_GFWLIST_FILE)}},
      {"/blank", {200, " \r\n "}},
      {"/short", {200, "||a.test\n"}},
      {"/50", {200, std::string(48, 'x') + "||"}},  // decodes (as plain text) to 50 bytes
      {"/51", {200, std::string(49, 'x') + "||"}},
      {"/missing", {404, kList}},
      {"/moved", {302, "", "/list"}},
      {"/moved-twice", {301, "", "/moved"}},
      {"/relative/dir", {307, "", "../list"}},
      {"/no-location", {302, kList}},
      {"/loop", {302, "", "/loop"}},
      {"/stall", {200, "", "", true}},
      {"/big", {200, bigList()}},
  }};

  // A plain list larger than an HTTP client's usual default body limit (8 MiB), ending in a
  // rule: any byte lost at the end shows.
  static std::string bigList() {
    std::string text = "[AutoProxy 0.2.9]\n";
    for (int i = 0; text.size() < (std::size_t{9} << 20); ++i) {
      text += "||host" + std::to_string(i) + ".example.test\n";
    }
    return text + "||last.test";
  }

  FetchResult fetch(std::vector<std::string> sources) {
    return Fetch({.sources = std::move(sources), .per_request = std::chrono::seconds(15)});
  }
};

TEST_F(FetchTest, FirstGoodSourceWins) {
  const FetchResult r = fetch({server_.Url("/list"), server_.Url("/published")});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, kListText);
  EXPECT_EQ(server_.Hits(), std::vector<std::string>{"/list"});
}

// A server whose chunked response ends in a trailer field longer than any head: that source
// fails and the next one is fetched.
TEST_F(FetchTest, OversizedTrailerFailsThatSourceOnly) {
  asio::io_context ioc;
  test::TestUpstream hostile(ioc.get_executor(), [](tcp::socket s, std::size_t) -> awaitable<void> {
    co_await test::ReadHead(s);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "9\r\n||a.test\n\r\n0\r\nX-Long: " +
        std::string(70'000, 'a') + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(reply), use_nothrow_awaitable);
  });
  std::thread serving([&ioc] { ioc.run_for(std::chrono::seconds(60)); });
  const FetchResult r =
      fetch({"http://127.0.0.1:" + std::to_string(hostile.port()) + "/list", server_.Url("/list")});
  ioc.stop();
  serving.join();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, kListText);
  EXPECT_EQ(server_.Hits(), std::vector<std::string>{"/list"});
}

TEST_F(FetchTest, BodyIsReadWhole) {
  const FetchResult r = fetch({server_.Url("/big")});
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.text.size(), bigList().size());
  EXPECT_TRUE(r.text == bigList());
}

TEST_F(FetchTest, PublishedBase64IsDecoded) {
  const FetchResult r = fetch({server_.Url("/published")});
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.text, gfwlist::Decode(test::Slurp(LARCHMOOR_GFWLIST_FILE)));
}

TEST_F(FetchTest, FailingSourcesAreSkipped) {
  const FetchResult r =
      fetch({refusedUrl(), "ftp://127.0.0.1/x", server_.Url("/missing"), server_.Url("/list")});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, kListText);
  EXPECT_EQ(server_.Hits(), (std::vector<std::string>{"/missing", "/list"}));
}

TEST_F(FetchTest, BlankBodyGivesTheFallbackAsSuccess) {
  const FetchResult r = fetch({server_.Url("/blank"), server_.Url("/list")});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, gfwlist::kFallbackText);
  EXPECT_EQ(server_.Hits(), std::vector<std::string>{"/blank"});
}

TEST_F(FetchTest, ShortBodyIsRejected) {
  const FetchResult r =
      fetch({server_.Url("/short"), server_.Url("/50"), server_.Url("/51"), server_.Url("/list")});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, std::string(49, 'x') + "||");
  EXPECT_EQ(server_.Hits(), (std::vector<std::string>{"/short", "/50", "/51"}));
}

TEST_F(FetchTest, RedirectsAreFollowed) {
  struct Case {
    std::string path;
    std::vector<std::string> hits;
  } const cases[] = {
      {"/moved", {"/moved", "/list"}},
      {"/moved-twice", {"/moved-twice", "/moved", "/list"}},
      {"/relative/dir", {"/relative/dir", "/list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = server_.Hits().size();
    const FetchResult r = fetch({server_.Url(c.path)});
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.text, kListText);
    const std::vector<std::string> hits = server_.Hits();
    EXPECT_EQ(std::vector<std::string>(hits.begin() + before, hits.end()), c.hits);
  }
}

TEST_F(FetchTest, AbsoluteRedirectToAnotherServer) {
  test::HttpServer other({{"/elsewhere", {303, "", server_.Url("/list")}}});
  const FetchResult r = fetch({other.Url("/elsewhere")});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, kListText);
}

// Each Location is resolved against the address that answered (RFC 3986): what the next server
// is asked for shows where the redirect led.
TEST_F(FetchTest, LocationIsResolvedAgainstTheAddressThatAnswered) {
  const std::string main = server_.Url("");  // "http://127.0.0.1:<port>"
  const std::string authority = main.substr(std::string_view("http:").size());
  struct Case {
    std::string start;     // on the redirecting server
    std::string location;  // its answer
    std::string asked;     // what the server that finally answers is asked for
  } const cases[] = {
      {"/absolute", server_.Url("/list"), "/list"},       {"/absolute-no-path", main, "/"},
      {"/scheme-relative", authority + "/list", "/list"}, {"/a/absolute-path", "/list", "/list"},
      {"/a/b/relative", "c/../d/list", "/a/b/d/list"},    {"/a/b/dots", "./.././list", "/a/list"},
      {"/a/above-root", "../../../list", "/list"},  // ".." cannot climb above the root
      {"/query/page?old=1", "?v=2", "/query/page?v=2"},   {"/a/fragment", "../list#part", "/list"},
  };
  std::map<std::string, test::Reply> replies;
  for (const Case& c : cases) replies[c.start] = {302, "", c.location};
  for (const Case& c : cases) replies.try_emplace(c.asked, test::Reply{200, kList});
  test::HttpServer redirecting(std::move(replies));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " -> " + c.location);
    const std::size_t here = redirecting.Hits().size(), there = server_.Hits().size();
    const std::string source = redirecting.Url(c.start);
    const FetchResult r = fetch({source});
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.text, kListText);
    std::vector<std::string> asked = redirecting.Hits();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(here));
    const std::vector<std::string> main_hits = server_.Hits();
    asked.insert(asked.end(), main_hits.begin() + static_cast<std::ptrdiff_t>(there),
                 main_hits.end());
    EXPECT_EQ(asked, (std::vector<std::string>{c.start, c.asked}));
  }
}

// A Location that names no http or https address of a host fails that source with the same
// error, however it is wrong; the next source is still tried.
TEST_F(FetchTest, UnusableLocationFailsTheSource) {
  const std::string port = server_.Url("").substr(std::string_view("http://127.0.0.1:").size());
  const std::string locations[] = {
      "ftp://127.0.0.1:" + port + "/list",
      "http://user@127.0.0.1:" + port + "/list",  // credentials are never sent
      "http://127.0.0.1:99999/list",
      "http:///list",
      "http:list",  // a scheme and a path but no host: not relative to the answering address
      "/a list",    // not a URI reference
  };
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    test::HttpServer redirecting({{"/moved", {302, "", location}}});
    const FetchResult alone = fetch({redirecting.Url("/moved")});
    ASSERT_TRUE(alone.error);
    EXPECT_EQ(alone.error->text(), "gfwlist download failed: unusable redirect location");
    const FetchResult next = fetch({redirecting.Url("/moved"), server_.Url("/list")});
    EXPECT_FALSE(next.error);
    EXPECT_EQ(next.text, kListText);
  }
  const std::vector<std::string> hits = server_.Hits();
  EXPECT_EQ(std::count(hits.begin(), hits.end(), "/list"),
            static_cast<std::ptrdiff_t>(std::size(locations)));
}

TEST_F(FetchTest, EndlessRedirectsFailTheSource) {
  const FetchResult r = fetch({server_.Url("/loop"), server_.Url("/list")});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, kListText);
  EXPECT_EQ(server_.Hits().size(), 11u + 1u);  // the first request and ten redirects
}

TEST_F(FetchTest, RedirectWithoutLocationIsAnAnswer) {
  const FetchResult r = fetch({server_.Url("/no-location"), server_.Url("/list")});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(server_.Hits(), (std::vector<std::string>{"/no-location", "/list"}));
}

TEST_F(FetchTest, StalledSourceIsAbandonedAtItsLimit) {
  const FetchResult r =
      Fetch({.sources = {server_.Url("/stall"), server_.Url("/list")}, .per_request = kRoomyLimit});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, kListText);
}

TEST_F(FetchTest, NamesGoThroughTheGivenResolver) {
  std::vector<std::string> asked;
  const std::string port = server_.Url("").substr(std::string_view("http://127.0.0.1:").size());
  const FetchResult r = Fetch(
      {.sources = {"http://nowhere.test:" + port + "/list", "http://list.test:" + port + "/list"},
       .resolve = [&asked](const std::string& host) -> Result<std::vector<asio::ip::address>> {
         asked.push_back(host);  // Fetch waits for this lookup: no lock needed
         if (host == "nowhere.test") return std::unexpected(Error("no such name"));
         return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
       }});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, kListText);
  EXPECT_EQ(asked, (std::vector<std::string>{"nowhere.test", "list.test"}));
  EXPECT_EQ(server_.Hits(), std::vector<std::string>{"/list"});
}

TEST_F(FetchTest, HangingLookupIsAbandonedAtTheLimit) {
  // The lookup of the first source hangs until the test ends (at most 60 s); the request must
  // give up at its limit instead of waiting for it, and the second source must be used.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool finished = false;
  };
  auto gate = std::make_shared<Gate>();
  const std::string port = server_.Url("").substr(std::string_view("http://127.0.0.1:").size());
  const FetchResult r =
      Fetch({.sources = {"http://hang.test:" + port + "/list", server_.Url("/list")},
             .per_request = kRoomyLimit,
             .resolve = [gate](const std::string&) -> Result<std::vector<asio::ip::address>> {
               std::unique_lock lock(gate->mu);
               gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
               gate->finished = true;
               return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
             }});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, kListText);
  std::lock_guard lock(gate->mu);
  EXPECT_FALSE(gate->finished);  // Fetch returned while the lookup still hung
  EXPECT_EQ(server_.Hits(), std::vector<std::string>{"/list"});
  gate->open = true;
  gate->cv.notify_all();
}

TEST_F(FetchTest, AllFailingGiveTheFallbackAndAnError) {
  const FetchResult r = fetch({refusedUrl(), server_.Url("/missing"), server_.Url("/short")});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.text, gfwlist::kFallbackText);
  EXPECT_TRUE(fetch({}).error);
}

}  // namespace
}  // namespace larchmoor::rulefetch
