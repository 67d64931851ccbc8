/*
 * Checks the exact bytes of the request lines, the reading of ids and error codes, the three
 * message classes, and the uniqueness of ids taken from several threads. The table tests parse a
 * literal, run the function and print the failing input with the result. Lines are compared as
 * whole strings, so a change in member order or spacing fails here.
 */
#include "engine/wire/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <thread>
#include <vector>

namespace jsonrpc_test {
namespace {

json::Value parse(std::string_view text) { return boost::json::parse(text); }

TEST(JsonRpc, RequestLinesOfBothDialects) {
  std::atomic<std::uint64_t> seq{1};
  // The counter starts at 1 here, which shows that the id carries the value before the increment.
  const std::string id = wire::jsonrpc::next_id(seq);
  EXPECT_EQ(id, "vantory-1");
  EXPECT_EQ(wire::jsonrpc::request(id, "model/list", json::Object{}),
            R"({"jsonrpc":"2.0","id":"vantory-1","method":"model/list","params":{}})");
  EXPECT_EQ(wire::codex::request(id, "account/rateLimits/read", json::Object{}),
            R"({"id":"vantory-1","method":"account/rateLimits/read","params":{}})");
  // The quote and the line feed in the method must come out escaped, since a raw line feed would
  // split the line in two. The é passes through unescaped.
  EXPECT_EQ(wire::jsonrpc::request("x", "m\"\n", parse(R"({"a":[1,"é"]})")),
            "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"m\\\"\\n\",\"params\":{\"a\":[1,\"é\"]}}");
}

TEST(JsonRpc, NotificationCopiesParamsAndKeepsNull) {
  // A null params stays in the object as "params":null; the member is not dropped.
  EXPECT_EQ(boost::json::serialize(wire::jsonrpc::notification("vantory/x", nullptr)),
            R"({"jsonrpc":"2.0","method":"vantory/x","params":null})");
  const json::Value params = parse(R"({"k":1})");
  EXPECT_EQ(boost::json::serialize(wire::jsonrpc::notification("m", params)),
            R"({"jsonrpc":"2.0","method":"m","params":{"k":1}})");
}

TEST(JsonRpc, IdKey) {
  struct Case {
    const char* id;
    std::optional<std::string> want;
  };
  // 7 and "7" share a key. 18446744073709551615 is the largest uint64 and takes the unsigned
  // branch, while an empty want stands for no key.
  const Case cases[] = {
      {"7", "7"},     {R"("7")", "7"}, {"-2", "-2"}, {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"}, {"null", {}},    {"true", {}}, {"[]", {}},
      {"{}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::jsonrpc::id_key(parse(c.id)), c.want) << c.id;
}

TEST(JsonRpc, ErrorCode) {
  struct Case {
    const char* message;
    std::optional<std::int64_t> want;
  };
  // The two long numbers sit on either side of the limit: INT64_MAX is returned, one more gives
  // none. The last rows cover an "error" that is not an object, a missing one, and a message that
  // is an array.
  const Case cases[] = {
      {R"({"error":{"code":-32601,"message":"x"}})", -32601},
      {R"({"error":{"code":9223372036854775807}})", INT64_MAX},
      {R"({"error":{"code":9223372036854775808}})", {}},
      {R"({"error":{"code":"-32601"}})", {}},
      {R"({"error":"x"})", {}},
      {R"({"error":{"code":1.5}})", {}},
      {R"({"result":{}})", {}},
      {R"([1])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::jsonrpc::error_code(parse(c.message)), c.want) << c.message;
}

TEST(JsonRpc, MessageClasses) {
  struct Case {
    const char* message;
    bool request, notification, reply;
  };
  // In the row with method 5 the number does not count as a method, so the message is still a
  // reply. The last row has neither member and must fall in no class.
  const Case cases[] = {
      {R"({"method":"a","id":1})", true, false, false},
      {R"({"method":"a","id":null})", false, true, false},
      {R"({"method":"a"})", false, true, false},
      {R"({"id":"vantory-1","result":{}})", false, false, true},
      {R"({"method":5,"id":"vantory-1","error":{"code":1,"message":"m"}})", false, false, true},
      {R"({"result":{}})", false, false, false},
  };
  for (const Case& c : cases) {
    const json::Value m = parse(c.message);
    EXPECT_EQ(wire::jsonrpc::is_server_request(m), c.request) << c.message;
    EXPECT_EQ(wire::jsonrpc::is_notification(m), c.notification) << c.message;
    EXPECT_EQ(wire::jsonrpc::is_reply(m), c.reply) << c.message;
  }
}

TEST(JsonRpc, ClaudeIdForms) {
  std::atomic<std::uint64_t> seq{0};
  EXPECT_EQ(wire::jsonrpc::next_claude_id(4242, seq), "vantory-4242-0");
  EXPECT_EQ(wire::jsonrpc::next_claude_id(4242, seq), "vantory-4242-1");
  // The two calls above took 0 and 1, so this one gets 2.
  EXPECT_EQ(wire::jsonrpc::next_id(seq), "vantory-2");  // one counter for every form
  EXPECT_EQ(wire::jsonrpc::claude_init_id(4242), "vantory-init-4242");
  EXPECT_EQ(wire::jsonrpc::claude_rc_id(4242), "vantory-rc-4242");
}

TEST(JsonRpc, ConcurrentTakersNeverShareAnId) {
  std::atomic<std::uint64_t> seq{0};
  constexpr int kThreads = 4, kEach = 500;
  // Sized before the threads start, so the outer vector never moves and each thread appends only
  // to its own inner vector. That is why no lock is needed.
  std::vector<std::vector<std::string>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs; the rest outlives
    // the threads and is captured by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(wire::jsonrpc::next_id(seq));
    });
  }
  // Joining makes the appended ids visible to this thread before they are read.
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  // The set drops duplicates, so 4 × 500 = 2000 entries means that no id was handed out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(seq.load(), static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace jsonrpc_test
