/*
 * Pins the exact JSON text CompatState gives for the store's facts, and checks that from_facts and
 * to_json each repair invalid UTF-8 without help from the other.
 */
#include "agents-plugin/workspace_store/ui_state/compat_state.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ui_state {
namespace {

TEST(CompatState, BuiltFromTheStoreFactsAndWritten) {
  struct Case {
    std::optional<std::string> reason;
    std::uint32_t newer_version;
    std::string_view want;
  };
  // The empty reason shows that the optional's presence decides, not its length. 4294967295 is the
  // largest 32-bit value and must come out unsigned, not as -1.
  const Case cases[] = {
      {std::nullopt, 0, R"({"state":"ok"})"},
      {std::nullopt, 3, R"({"state":"newerSchema","found":3,"readable":2})"},
      {std::nullopt, 4294967295u, R"({"state":"newerSchema","found":4294967295,"readable":2})"},
      // A read-only reason wins over a newer version found at the same time.
      {"another instance holds the lock", 3, R"({"state":"readOnly","reason":"another instance holds the lock"})"},
      {"", 0, R"({"state":"readOnly","reason":""})"},
      {"quote \" backslash \\ line\nend", 0, R"({"state":"readOnly","reason":"quote \" backslash \\ line\nend"})"},
      // The reason is made valid where it enters the record.
      {"path /x/\xe9t\xe9", 0, "{\"state\":\"readOnly\",\"reason\":\"path /x/\uFFFDt\uFFFD\"}"},
  };
  for (const auto& c : cases) {
    const CompatState state = CompatState::from_facts(c.reason, c.newer_version);
    EXPECT_EQ(state.to_json(), c.want) << c.want;
  }
  // Compares the stored state, since to_json repairs text as well and would hide a reason kept
  // with its bad byte.
  EXPECT_EQ(CompatState::from_facts("r\xff", 0).state, CompatState{CompatState::ReadOnly{"r\uFFFD"}}.state);
}

TEST(CompatState, WriterRepairsReasonsSetDirectly) {
  // Aggregate initialisation bypasses from_facts, so the cut-off sequence reaches the writer
  // unrepaired.
  const workspace::CompatState state{CompatState::ReadOnly{"bad \xc3"}};
  EXPECT_EQ(state.to_json(), "{\"state\":\"readOnly\",\"reason\":\"bad \uFFFD\"}");
}

}  // namespace
}  // namespace ui_state
