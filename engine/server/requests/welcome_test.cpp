/*
 * Checks the welcome reply and what a hello leaves behind in the log, on the connection and in the
 * client registry. Each test builds its own shared state, and the RecordHello tests call
 * record_hello directly on a connection without a socket. Registration is held by a scoped object,
 * so a test decides through that object's lifetime whether the connection has a registry entry.
 * Log lines are read back through a LogCapture created before the call under test.
 */
#include "engine/server/requests/welcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/build/build_info.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/test_support.hpp"

namespace welcome_test {
namespace {

using server_test::LogCapture;
using server_test::make_identity;
using server_test::make_shared_state;

// Only the first half of the queue pair is kept. The other half is dropped at the end of the
// statement, which is enough here because these tests send no messages.
server::ConnHandle new_connection() { return server::Connection::create(server::make_out_queue().first); }

// Repeats a whole piece instead of a single char, because the pieces used below take two bytes per
// character in UTF-8.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Welcome, CarriesTheBuildValuesAndTheIdentityWhenKnown) {
  auto shared = make_shared_state();
  // Taken before set_identity runs, so this copy must show engineId and generation as absent.
  const protocol::Welcome bare = server::welcome(*shared);
  EXPECT_EQ(bare.protocol_version, 2u);
  EXPECT_EQ(bare.daemon_version, "0.1.0");
  EXPECT_EQ(bare.commit, "0a9fc429");
  EXPECT_EQ(bare.build_number, protocol::daemon_build_number());
  const auto build_id = protocol::engine_build_id();
  // The build id may be uncomputable where the test runs, so both outcomes are accepted as long as
  // the welcome agrees with engine_build_id.
  EXPECT_EQ(bare.build_id, build_id ? std::optional<std::string>(std::string(*build_id)) : std::nullopt);
  EXPECT_EQ(bare.features, server::features(*shared));
  EXPECT_EQ(bare.engine_id, std::nullopt);
  EXPECT_EQ(bare.generation, std::nullopt);

  server::set_identity(*shared, make_identity("6f1c2d3e-0000-4000-8000-000000000001", "2"));
  const protocol::ServerMsg first = server::welcome_msg(*shared);
  const protocol::ServerMsg second = server::welcome_msg(*shared);
  // Two hellos get equal welcomes while nothing changed.
  EXPECT_EQ(protocol::to_json(first), protocol::to_json(second));
  const std::string text = protocol::to_json(first);
  // Only the start and the end are compared as text: the values between them, such as the build id
  // and the feature list, depend on the build and the state.
  EXPECT_TRUE(text.starts_with(R"({"type":"welcome","protocolVersion":2,"daemonVersion":"0.1.0",)")) << text;
  EXPECT_TRUE(text.ends_with(R"("engineId":"6f1c2d3e-0000-4000-8000-000000000001","generation":"2"})")) << text;
}

TEST(ErrorMsg, HasCodeAndMessageOnly) {
  EXPECT_EQ(protocol::to_json(server::error_msg("storeIo", "requestId=r1 store unavailable")),
            R"({"type":"error","code":"storeIo","message":"requestId=r1 store unavailable"})");
}

TEST(RecordHello, CutsLabelAndCapabilitiesAndStoresThem) {
  auto shared = make_shared_state();
  auto conn = new_connection();
  // The registration has to stay in a named variable: once it is destroyed the registry entry is
  // gone, and the at() lookups below would throw.
  auto registration = server::register_client(shared, conn);
  LogCapture log;

  std::vector<std::string> caps;
  // Forty entries exceed the limit of 32, so cap31 is the last to survive and cap32 to cap39 are
  // dropped.
  for (int i = 0; i < 40; ++i) caps.push_back("cap" + std::to_string(i));
  caps[0] = repeat("é", 50);  // 50 two-byte characters
  const std::string label = repeat("ü", 200);

  server::record_hello(*shared, *conn, label, caps);
  shared->clients.with([&](const auto& clients) {
    const server::ClientInfo& info = clients.at(conn->id());
    // The limit counts characters, not bytes: 200 characters of two bytes each become 120
    // characters, or 240 bytes. A cut at 120 bytes would leave only 60 characters and fail here.
    EXPECT_EQ(info.label, repeat("ü", 120));
    ASSERT_EQ(info.capabilities.size(), 32u);
    EXPECT_EQ(info.capabilities[0], repeat("é", 40));
    EXPECT_EQ(info.capabilities[31], "cap31");
  });
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_NE(log.events()[0].find("capabilities=" + repeat("é", 40) + ",cap1,"), std::string::npos);
  // With run= directly behind cap31, the match also proves that no further capability was logged.
  // The run id is a dash because none was set on this connection.
  EXPECT_NE(log.events()[0].find(",cap31 run=-"), std::string::npos);

  // A later hello without a label replaces the earlier one with none.
  server::record_hello(*shared, *conn, std::nullopt, {});
  shared->clients.with([&](const auto& clients) {
    const server::ClientInfo& info = clients.at(conn->id());
    EXPECT_EQ(info.label, std::nullopt);
    EXPECT_TRUE(info.capabilities.empty());
  });
  EXPECT_EQ(log.events().back(),
            "INFO corrald.client_hello conn=" + std::to_string(conn->id()) + " label=- capabilities=- run=-");
}

TEST(RecordHello, BrowserRelayNeedsTheExactCapability) {
  auto shared = make_shared_state();
  auto conn = new_connection();
  struct Case {
    std::vector<std::string> caps;
    bool relay;
  };
  // The cases run in order on one connection. The empty list means something only because the case
  // before it raised the flag. The connection is not registered, as the flag does not need a
  // registry entry.
  const Case cases[] = {
      {{"browserRelayV2"}, false},
      {{"browserrelay"}, false},
      {{"x", "browserRelay"}, true},
      {{}, false},  // a later hello without it clears the flag
      // A 33rd capability is cut away before the test.
      {[] {
         // The 32 fillers use up the limit, so browserRelay at index 32 is never looked at.
         std::vector<std::string> v(32, "x");
         v.push_back("browserRelay");
         return v;
       }(),
       false},
  };
  for (const Case& c : cases) {
    server::record_hello(*shared, *conn, "w", c.caps);
    EXPECT_EQ(conn->browser_relay(), c.relay) << (c.caps.empty() ? "-" : c.caps.back());
  }
}

TEST(RecordHello, LogLineEscapesEverythingTheClientChose) {
  auto shared = make_shared_state();
  auto conn = new_connection();
  conn->set_run_id("0123456789abcdef");
  LogCapture log;

  const std::vector<std::string> caps = {"it's", "a\"b", "tab\there"};
  server::record_hello(*shared, *conn, "Main \"window\"\\\n", caps);
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0], "INFO corrald.client_hello conn=" + std::to_string(conn->id()) +
                                 R"( label="Main \"window\"\\\n" capabilities=it\'s,a\"b,tab\there run=01234567)");

  // The run id cannot end the line or add fields either.
  auto other = new_connection();
  // Seven characters, below the cut at eight, so the whole id reaches the log and both the newline
  // and the space must show up escaped.
  other->set_run_id("ab\ncd e");
  server::record_hello(*shared, *other, std::nullopt, {});
  const std::string line = log.lines().back();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.ends_with(R"( run=ab\ncd\u{20}e)")) << line;
}

TEST(RecordHello, ConnectionThatLeftTheRegistryKeepsNothing) {
  auto shared = make_shared_state();
  auto conn = new_connection();
  { auto registration = server::register_client(shared, conn); }
  const std::vector<std::string> caps = {"browserRelay"};
  // The inner scope above has already ended the registration, so the store finds no entry and must
  // not create one. The flag lives on the connection itself and is still set.
  server::record_hello(*shared, *conn, "late", caps);
  shared->clients.with([](const auto& clients) { EXPECT_TRUE(clients.empty()); });
  EXPECT_TRUE(conn->browser_relay());
}

}  // namespace
}  // namespace welcome_test
