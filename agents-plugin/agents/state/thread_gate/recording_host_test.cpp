// The recording host notes calls in order and answers what it is told; the
// agent port saturates.
#include "agents-plugin/agents/state/thread_gate/recording_host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

namespace thread_gate_testing {

// The error text, empty on success.
template <class T>
std::string error_of_recorded(const std::expected<T, std::string>& result) {
  // error() may be called only when there is no value, hence the test first. An error with empty
  // text would look like success here.
  return result ? std::string() : result.error();
}

// Three answers are set and the rest keep their defaults, so the test covers both the set replies
// and the ones that let a procedure through.
TEST(RecordingThreadHost, NotesCallsInOrderAndGivesTheSetAnswers) {
  thread_gate::RecordingThreadHost recording;
  recording.answers.release_for_close = std::string(thread_gate::kReleasePeerHeld);
  recording.answers.scan_thread = std::unexpected(std::string("scanIncomplete"));
  recording.answers.launch_state = thread_gate::LaunchState::bypass;

  // Calls go through the base class, as a procedure would make them, so the overrides are reached
  // by virtual dispatch.
  thread_gate::ThreadHost& host = recording;
  thread_gate::ThreadFacts facts{.project_id = "p1", .agent_id = "a1"};
  EXPECT_EQ(host.release_for_close("a1"), "peerHeld");
  EXPECT_EQ(error_of_recorded(host.scan_thread({.agent_id = "a1"})), "scanIncomplete");
  EXPECT_FALSE(host.peer_check());
  EXPECT_TRUE(host.promote(facts, {"src/a.txt", "b"}).complete);
  // With a null cleanup the line must end in "no-cleanup".
  host.delete_clone("a1", thread_gate::RemovalPlan{.cleanup = nullptr, .facts = facts});
  EXPECT_EQ(host.local_move_hint(), thread_gate::MoveHint::no);
  EXPECT_TRUE(host.send_user_message("a1", "\"hi\"", "note"));
  EXPECT_EQ(host.launch_state("a1"), thread_gate::LaunchState::bypass);
  host.set_live_permission_mode("a1", workspace::PermissionMode::Plan);

  // Comparing the whole vector checks order and also that no call was noted twice or left out.
  EXPECT_EQ(recording.calls(), (std::vector<std::string>{
                                   "release_for_close a1",
                                   "scan_thread a1",
                                   "peer_check",
                                   "promote p1/a1 src/a.txt,b",
                                   "delete_clone a1 no-cleanup",
                                   "local_move_hint",
                                   "send_user_message a1 \"hi\" extra=note",
                                   "launch_state a1",
                                   "set_live_permission_mode a1 plan",
                               }));
}

// Slot 625 is the last below the cap: 3000 + 62500 = 65500. Slot 626 would give 65600 and is
// capped.
TEST(AgentPort, ThreeThousandPlusHundredPerSlotCappedAtTheLastPort) {
  // In the row just past max / 100, the product wraps to 84, so an unguarded sum would give 3084
  // instead of the cap.
  const std::vector<std::pair<std::uint64_t, std::uint16_t>> cases = {
      {0, 3000},
      {1, 3100},
      {625, 65500},
      {626, 65535},
      {1'000'000, 65535},
      {std::numeric_limits<std::uint64_t>::max() / 100 + 1, 65535},  // 100 x slot would wrap
      {std::numeric_limits<std::uint64_t>::max(), 65535},
  };
  for (const auto& [slot, port] : cases) EXPECT_EQ(thread_gate::agent_port(slot), port) << slot;
}

}  // namespace thread_gate_testing
