#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstring>

#include "app/app_update/component.hpp"
#include "app/app_update/fetch.hpp"
#include "app/app_update/test_feed.hpp"

namespace update_fetch_test {
namespace {

using namespace app_update;
using Fetched = std::expected<std::vector<std::uint8_t>, FetchError>;

struct Got {
  Fetched result;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces;
};

Got get(const update_test::TestFeed& feed, std::string_view path, Deadlines deadlines = {},
        std::optional<std::filesystem::path> ca = std::nullopt) {
  boost::asio::io_context io;
  Got run;
  FetchRequest request;
  request.url = feed.url(path);
  TlsOptions tls;
  tls.extra_ca = ca ? ca : std::optional(feed.ca());
  OnPiece on_piece = [&run](std::uint64_t received, std::optional<std::uint64_t> total) {
    run.pieces.emplace_back(received, total);
  };
  auto future = boost::asio::co_spawn(io, fetch(request, tls, deadlines, FetchLimits{}, on_piece), boost::asio::use_future);
  io.run();
  run.result = future.get();
  return run;
}

std::string error_of(const Got& run) { return run.result ? std::string("(fetched)") : run.result.error().message(); }

class UpdateFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { feed_ = new update_test::TestFeed(UPDATE_TESTDATA); }
  static void TearDownTestSuite() {
    delete feed_;
    feed_ = nullptr;
  }
  static update_test::TestFeed* feed_;
};
update_test::TestFeed* UpdateFetch::feed_ = nullptr;

TEST_F(UpdateFetch, TheCapOnTheArchive) {
  // exactly the cap is taken, in pieces of at most 1 MiB with the announced total
  std::string body(64 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
  update_test::write_file(feed_->root() / "cap.bin", body);
  const Got whole = get(*feed_, "file/cap.bin");
  ASSERT_TRUE(whole.result) << error_of(whole);
  EXPECT_EQ(whole.result->size(), body.size());
  EXPECT_EQ(std::memcmp(whole.result->data(), body.data(), body.size()), 0);
  ASSERT_FALSE(whole.pieces.empty());
  EXPECT_EQ(whole.pieces.back().first, body.size());
  EXPECT_EQ(whole.pieces.back().second, body.size());
  for (std::size_t i = 1; i < whole.pieces.size(); ++i) {
    EXPECT_LE(whole.pieces[i].first - whole.pieces[i - 1].first, 1024u * 1024u);
  }

  // one byte more is refused at the head: the server never sends a body here
  const auto before = std::chrono::steady_clock::now();
  const Got over = get(*feed_, "announce/67108865");
  EXPECT_EQ(error_of(over), "update archive advertised 67108865 bytes, over the size cap");
  EXPECT_EQ(over.result.error().reason(), FailReason::TooLarge);
  EXPECT_TRUE(over.pieces.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));

  // a chunk over 1 MiB, however small the whole
  const Got chunk = get(*feed_, "chunk/2097152");
  EXPECT_EQ(error_of(chunk), "update archive passed the size cap after 0 bytes");
  EXPECT_EQ(chunk.result.error().reason(), FailReason::TooLarge);
  const Got small_chunk = get(*feed_, "chunk/1000");
  ASSERT_TRUE(small_chunk.result) << error_of(small_chunk);
  EXPECT_EQ(small_chunk.result->size(), 1000u);
  ASSERT_FALSE(small_chunk.pieces.empty());
  EXPECT_EQ(small_chunk.pieces.back(), std::make_pair(std::uint64_t{1000}, std::optional<std::uint64_t>()));
}

TEST_F(UpdateFetch, RedirectsStatusesAndTrust) {
  update_test::write_file(feed_->root() / "small.bin", "0123456789");
  const Got ten = get(*feed_, "redirect/10/file/small.bin");
  ASSERT_TRUE(ten.result) << error_of(ten);
  EXPECT_EQ(std::string(ten.result->begin(), ten.result->end()), "0123456789");
  EXPECT_EQ(error_of(get(*feed_, "redirect/11/file/small.bin")), "more than 10 redirects");
  EXPECT_EQ(error_of(get(*feed_, "file/missing.bin")), "download request failed with status 404 Not Found");
  EXPECT_EQ(error_of(get(*feed_, "status/500")), "download request failed with status 500 Internal Server Error");
  // the default Accept of an archive download
  bool accept_seen = false;
  for (const auto& line : feed_->requests()) accept_seen |= line == "/file/small.bin application/octet-stream";
  EXPECT_TRUE(accept_seen);

  // without the test's CA the server is not trusted: the system's store alone
  boost::asio::io_context io;
  FetchRequest request;
  request.url = feed_->url("file/small.bin");
  auto future = boost::asio::co_spawn(io, fetch(request, TlsOptions{}, Deadlines{}, FetchLimits{}, nullptr),
                                      boost::asio::use_future);
  io.run();
  auto untrusted = future.get();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();
}

TEST_F(UpdateFetch, AStalledPieceTimesOut) {
  // scaled down: the piece deadline of 300 ms against a stall of 2 s
  Deadlines short_deadlines;
  short_deadlines.piece = std::chrono::milliseconds(300);
  const Got stalled = get(*feed_, "stall/2", short_deadlines);
  EXPECT_EQ(error_of(stalled), "timed out");
  EXPECT_EQ(stalled.result.error().reason(), FailReason::Timeout);
  // the whole body's deadline
  Deadlines body_deadline;
  body_deadline.body = std::chrono::milliseconds(300);
  EXPECT_EQ(error_of(get(*feed_, "stall/2", body_deadline)), "timed out");
  // the head's
  Deadlines head_deadline;
  head_deadline.head = std::chrono::milliseconds(300);
  head_deadline.piece = std::chrono::seconds(10);
  const Got slow = get(*feed_, "stall/1", head_deadline);
  EXPECT_TRUE(slow.result) << error_of(slow);  // the head came in time; the body may be slower
}

// The piece deadline ends a silent body at its length, before the server
// speaks again: 60 s by default (the updater's timings hand it over), run
// scaled down (60 s as 600 ms against a stall of 4 s).
TEST_F(UpdateFetch, AStallTimesOutAtThePieceDeadlineOfSixtySecondsByDefault) {
  const Deadlines shipped;
  EXPECT_EQ(shipped.head, std::chrono::seconds(60));
  EXPECT_EQ(shipped.piece, std::chrono::seconds(60));
  EXPECT_EQ(shipped.body, std::chrono::seconds(1800));
  const Timings timings;
  EXPECT_EQ(timings.head, shipped.head);
  EXPECT_EQ(timings.piece, shipped.piece);
  EXPECT_EQ(timings.body, shipped.body);

  Deadlines scaled;
  scaled.head = std::chrono::milliseconds(600);
  scaled.piece = std::chrono::milliseconds(600);
  scaled.body = std::chrono::milliseconds(18000);
  const auto before = std::chrono::steady_clock::now();
  const Got stalled = get(*feed_, "stall/4", scaled);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(error_of(stalled), "timed out");
  EXPECT_EQ(stalled.result.error().reason(), FailReason::Timeout);
  EXPECT_GE(took, scaled.piece);
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "ended by the deadline, not by the server";
}

}  // namespace
}  // namespace update_fetch_test
