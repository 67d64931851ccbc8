/*
 * Checks how a connection's label changes from its number to its first run id, and that a client
 * table entry lives exactly as long as its registration.
 */
#include "engine/server/requests/labels.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "engine/server/test_support.hpp"

namespace {

// Only the sending half of the queue is kept; the tests look at the record and send nothing.
server::ConnHandle fresh() { return server::new_connection(server::make_out_queue().first); }

TEST(ConnectionLabel, NumberedUntilARunIdArrivesThenTheFirstRunIdStays) {
  auto a = fresh();
  // Made directly after the first, with no other connection in between, which the + 1 below
  // depends on.
  auto b = fresh();
  // Numbers come from one process-wide counter: consecutive, never reused.
  EXPECT_EQ(b->id(), a->id() + 1);
  EXPECT_EQ(server::connection_label(*a), "conn:" + std::to_string(a->id()));
  EXPECT_EQ(server::connection_label(*b), "conn:" + std::to_string(b->id()));

  // A hello without a run id leaves the numbered label.
  server::set_connection_run_id(*a, std::nullopt);
  EXPECT_EQ(server::connection_label(*a), "conn:" + std::to_string(a->id()));

  server::set_connection_run_id(*a, "run-r");
  EXPECT_EQ(server::connection_label(*a), "run-r");
  // A second hello on the same connection changes nothing.
  server::set_connection_run_id(*a, "run-other");
  // An absent id must not clear the stored one either.
  server::set_connection_run_id(*a, std::nullopt);
  EXPECT_EQ(server::connection_label(*a), "run-r");
  EXPECT_EQ(server::connection_label(*b), "conn:" + std::to_string(b->id()));
}

TEST(RegisterConnection, EntersTheClientTableWithItsTimeAndLeavesWhenDropped) {
  auto shared = server_test::make_shared_state();
  auto conn = fresh();
  // Taken before registering, in whole milliseconds, so the entry's time can equal it but not be
  // lower.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  {
    // The inner block sets the registration's lifetime: its end drops the entry.
    server::ClientRegistration reg = server::register_connection(shared, conn);
    EXPECT_EQ(reg.conn_id(), conn->id());
    shared->clients.with([&](const auto& clients) {
      ASSERT_EQ(clients.count(conn->id()), 1u);
      const server::ClientInfo& info = clients.at(conn->id());
      EXPECT_EQ(info.conn_id, conn->id());
      EXPECT_GE(info.connected_at, before);
      EXPECT_EQ(info.connection.lock(), conn);
    });
  }
  // conn is still held here, so the entry's absence is due to the dropped registration and not to
  // the connection going away.
  shared->clients.with([&](const auto& clients) { EXPECT_EQ(clients.count(conn->id()), 0u); });
}

}  // namespace
