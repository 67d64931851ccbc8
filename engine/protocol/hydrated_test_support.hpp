// Helpers of the hydration fast path's tests: frames as the engine writes
// them, and the comparison of a fast reading with the full reader's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/hydrated_content.hpp"
#include "engine/protocol/read_server_msg.hpp"
#include "engine/protocol/server_msg.hpp"
#include "engine/protocol/server_msg_writer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace hydrated_testing {

// The engine's frame for `m` (protocol::write_envelope, as every send).
inline std::string engine_frame(std::optional<std::string_view> agent_id, const protocol::ServerMsg& m) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  EXPECT_TRUE(protocol::write_envelope(w, agent_id, m).has_value());
  return out;
}

// A hydrated message of raw records, as the Claude hydration builds it.
inline protocol::Hydrated raw_page(const std::vector<std::string>& records) {
  protocol::Hydrated h{.session_id = "s-1", .records = {}, .skipped = 2, .elided = 5, .window_start = 77, .corr = "c-9"};
  for (const std::string& r : records) h.records.emplace_back(protocol::RawRecord{r});
  return h;
}

// Fails the test unless `fast` is a Hydrated of Raw records with the same
// envelope, counts and record content as the full reader's `full`.
inline void expect_same_reading(const protocol::ServerEnvelope& fast, const protocol::ServerEnvelope& full) {
  EXPECT_EQ(fast.v, full.v);
  EXPECT_EQ(fast.agent_id, full.agent_id);
  const auto* f = std::get_if<protocol::Hydrated>(&fast.msg);
  const auto* p = std::get_if<protocol::Hydrated>(&full.msg);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(f->session_id, p->session_id);
  EXPECT_EQ(f->skipped, p->skipped);
  EXPECT_EQ(f->elided, p->elided);
  EXPECT_EQ(f->window_start, p->window_start);
  EXPECT_EQ(f->corr, p->corr);
  ASSERT_EQ(f->records.size(), p->records.size());
  for (std::size_t i = 0; i < f->records.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<protocol::RawRecord>(f->records[i])) << "record " << i;
    ASSERT_TRUE(std::holds_alternative<json::Value>(p->records[i])) << "record " << i;
    const auto raw = content_of(f->records[i]);
    ASSERT_TRUE(raw.has_value()) << "record " << i << " does not read: " << std::get<protocol::RawRecord>(f->records[i]).text;
    EXPECT_EQ(*raw, content_of(p->records[i])) << "record " << i;
  }
}

}  // namespace hydrated_testing
