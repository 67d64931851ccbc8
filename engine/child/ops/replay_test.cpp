/*
 * Checks the replay accessors by filling the slots of a ChildState or ChildHandle directly and
 * reading them back, with no provider process running. The Muse tests write through a session
 * pointer that the handle's driver shares. The last test covers the envelope cache of Published,
 * which concurrent subscribers use. Most records are compared as serialized text, so member order
 * counts as well.
 */
#include "engine/child/ops/replay.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/child/muse/session.hpp"

namespace child {
namespace {

json::Value parse(std::string_view text) { return boost::json::parse(text); }
RecordPtr record(std::string_view text) { return std::make_shared<const json::Value>(parse(text)); }

ChildHandle make_handle() {
  ChildHandle handle;
  // Only the ChildState part is assigned; the handle's other members keep their defaults, and the
  // default driver counts as a Claude Code child in these tests.
  static_cast<ChildState&>(handle) = ChildState::make(ChildConfig{});
  return handle;
}

TEST(ChildReplay, OpenTasksLeaveOutTheAgentsOwnLiveShells) {
  struct Case {
    const char* name;
    std::set<std::string> open;
    TaskSets shells;
    std::size_t count;
  };
  // In the TaskSets initializers the first set is the live shells and the second the sub-agents'
  // shells. A shell is left out of the count only when it is in the first and not in the second.
  const std::vector<Case> cases = {
      {"no live shells: every open task", {"a", "b"}, {}, 2},
      {"a is the agent's own live shell", {"a", "b"}, {{"a"}, {}}, 1},
      {"a is a sub-agent's live shell", {"a", "b"}, {{"a"}, {"a"}}, 2},
      {"a live shell that is no open task", {"b"}, {{"a"}, {}}, 1},
      {"nothing open", {}, {{"a"}, {}}, 0},
  };
  for (const Case& c : cases) {
    // A fresh state for each row, so no set is carried over from the row before.
    ChildState state = ChildState::make(ChildConfig{});
    state.tasks->set(c.open);
    state.task_sets->set(c.shells);
    EXPECT_EQ(open_task_count(state), c.count) << c.name;
  }
}

TEST(ChildReplay, OwnEchoIsTakenOnceAndOnlyByItsSender) {
  ChildState state = ChildState::make(ChildConfig{});
  state.senders->set({{"u-1", "run-L"}, {"u-2", "run-M"}});
  const json::Value echo = parse(R"({"type":"user","isReplay":true,"uuid":"u-1","message":{"content":"hi"}})");

  // The wrong label is tried first: had the failed match erased the entry, the rightful sender's
  // call below would fail.
  EXPECT_FALSE(take_own_echo(state, "run-M", echo)) << "another connection's echo is passed on";
  EXPECT_TRUE(state.senders->copy().contains("u-1")) << "and the entry stays";
  EXPECT_TRUE(take_own_echo(state, "run-L", echo));
  EXPECT_FALSE(take_own_echo(state, "run-L", echo)) << "the echo of one message is skipped once";
  // Only u-1 was consumed; the other connection's pending message is untouched.
  EXPECT_EQ(state.senders->copy(), (std::map<std::string, std::string>{{"u-2", "run-M"}}));

  // Records that are no replayed user message never match, even with a known uuid.
  for (const char* text : {R"({"type":"user","uuid":"u-2"})", R"({"type":"user","isReplay":"true","uuid":"u-2"})",
                           R"({"type":"assistant","isReplay":true,"uuid":"u-2"})", R"(["u-2"])"}) {
    // Each record misses one condition: no isReplay, isReplay as a string instead of true, a type
    // other than user, and an array instead of an object. The label run-M does own u-2, so only
    // the record's shape can cause the refusal.
    EXPECT_FALSE(take_own_echo(state, "run-M", parse(text))) << text;
  }
  EXPECT_TRUE(state.senders->copy().contains("u-2"));
}

TEST(ChildReplay, LastUserEchoIsWithheldFromItsSender) {
  ChildState state = ChildState::make(ChildConfig{});
  // An empty slot gives null, not a record with empty content.
  EXPECT_EQ(last_user_echo(state, "conn:1"), nullptr);

  const RecordPtr user = record(R"({"type":"user","isReplay":true,"uuid":"u-1"})");
  state.last_user->set(LastUser{user, "conn:1"});
  EXPECT_EQ(last_user_echo(state, "conn:1"), nullptr);
  // This compares pointers, so it also shows that the stored record is shared and not copied.
  EXPECT_EQ(last_user_echo(state, "conn:2"), user);
  state.last_user->set(LastUser{user, std::nullopt});
  EXPECT_EQ(last_user_echo(state, "conn:1"), user) << "a message of unknown sender goes to everyone";
}

// An idle Claude Code child still yields a record, while a Codex child yields none, so a
// subscriber can tell "idle" from "not applicable".
TEST(ChildReplay, AutoContinueRecordOnlyForClaudeChildren) {
  ChildHandle claude = make_handle();
  const std::optional<json::Value> idle = auto_continue_record(claude);
  ASSERT_TRUE(idle);
  EXPECT_EQ(boost::json::serialize(*idle), R"({"type":"vantory_auto_continue","state":"idle"})");

  claude.auto_continue->with([](auto_continue::State& s) {
    // The first two numbers come back as fireAtMs 5000 and resetsAtMs 4000; the third does not
    // appear in the record.
    s.armed = auto_continue::Armed{5000, 4000, 1};
    // Shows up as "autoResume":false in the armed record; the idle record has no such member.
    s.resumes = false;
  });
  const std::optional<json::Value> armed = auto_continue_record(claude);
  ASSERT_TRUE(armed);
  EXPECT_EQ(boost::json::serialize(*armed),
            R"({"type":"vantory_auto_continue","state":"armed","fireAtMs":5000,"resetsAtMs":4000,)"
            R"("deferred":[],"autoResume":false})");

  ChildHandle codex = make_handle();
  codex.driver = Codex{};
  // The general workflow slot is filled on purpose: muse_workflow_record() must look at the driver
  // and ignore this slot.
  codex.workflow->set(Workflow{"w1", record(R"({"type":"system"})")});
  EXPECT_EQ(auto_continue_record(codex), std::nullopt);
  EXPECT_EQ(muse_workflow_record(codex), std::nullopt);
}

// A Muse child's handle with its session (no process).
MuseSessionPtr make_muse(ChildHandle& handle) {
  MuseSessionPtr session =
      make_muse_session("agent-1", protocol::MuseMsp{}, std::nullopt, handle, ChildConfig{}, 4242, false, std::nullopt);
  // The handle and the returned pointer share one session, so a test fills slots through the
  // pointer and reads them through the handle.
  handle.driver = Muse{session};
  return session;
}

std::vector<std::string> frame_texts(const std::vector<RecordPtr>& records) {
  std::vector<std::string> out;
  // Dereferences every record, so a null pointer among the frames is not allowed here.
  for (const RecordPtr& r : records) out.push_back(boost::json::serialize(*r));
  return out;
}

TEST(ChildReplay, MuseStatusFramesInSlotOrder) {
  ChildHandle handle = make_handle();
  EXPECT_TRUE(status_frames(handle).empty());  // Claude Code
  // A Muse driver without a session gives an empty list and must not be dereferenced.
  EXPECT_TRUE(driver_status_frames(Driver{Muse{}}).empty());
  MuseSessionPtr session = make_muse(handle);
  EXPECT_TRUE(status_frames(handle).empty());

  // Filled in another order than they are replayed; empty slots are skipped.
  session->status.with([](MuseStatus& s) {
    // context_usage is set first and usage second, yet the replay gives usage first: the order
    // comes from the slots, not from the time of arrival.
    s.context_usage = parse(R"({"method":"session/contextUsage","params":{"usedTokens":3}})");
    s.usage = parse(R"({"method":"usage/changed","params":{"window":1}})");
  });
  EXPECT_EQ(frame_texts(status_frames(handle)), (std::vector<std::string>{
                                              R"({"method":"usage/changed","params":{"window":1}})",
                                              R"({"method":"session/contextUsage","params":{"usedTokens":3}})",
                                          }));
  session->status.with([](MuseStatus& s) {
    // The frame that arrives last lands in the middle, because token_usage stands between the
    // other two slots.
    s.token_usage = parse(R"({"method":"session/tokenUsage","params":{}})");
  });
  EXPECT_EQ(frame_texts(status_frames(handle)), (std::vector<std::string>{
                                              R"({"method":"usage/changed","params":{"window":1}})",
                                              R"({"method":"session/tokenUsage","params":{}})",
                                              R"({"method":"session/contextUsage","params":{"usedTokens":3}})",
                                          }));
}

TEST(ChildReplay, MuseWorkflowRecordIsTheRunningWorkflowStampedWithItsFirstSighting) {
  ChildHandle handle = make_handle();
  MuseSessionPtr session = make_muse(handle);
  EXPECT_EQ(muse_workflow_record(handle), std::nullopt);

  // The message already carries a stamp of 1, so the test shows that an existing stamp is replaced
  // and not kept or doubled.
  const json::Value message = parse(
      R"({"jsonrpc":"2.0","method":"item/updated","params":{"item":{"kind":"workflow","workflowRunId":"r1"}},)"
      R"("vantory_observed_at_ms":1})");
  // The last value is the first-seen time; it must replace the 1 in the stamped copy.
  session->state.with([&](MuseState& s) { s.workflow = MuseWorkflow{"r1", message, 1'700'000'000'123}; });
  const std::optional<json::Value> stamped = muse_workflow_record(handle);
  ASSERT_TRUE(stamped);
  EXPECT_EQ(boost::json::serialize(*stamped),
            R"({"jsonrpc":"2.0","method":"item/updated","params":{"item":{"kind":"workflow","workflowRunId":"r1"}},)"
            R"("vantory_observed_at_ms":1700000000123})");
  // The driver's own copy is left as it was.
  EXPECT_EQ(session->state.with([](const MuseState& s) { return s.workflow->message; }), message);
  // The Claude Code workflow slot is not a Muse child's.
  handle.workflow->set(Workflow{"w1", record(R"({"type":"system"})")});
  // The general workflow slot is still filled at this point, so the empty result proves that only
  // the Muse state is read.
  session->state.with([](MuseState& s) { s.workflow.reset(); });
  EXPECT_EQ(muse_workflow_record(handle), std::nullopt);
}

TEST(ChildReplay, TaskRecordsListHeldRecordFirstThenStampedObjects) {
  TaskRecords records;
  records.latest_list = record(R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})");
  // This record has a stamp of 1 in front of x. The result holds 700 in the same place, before x,
  // because assigning to an existing key keeps its position.
  records.by_id["b"] = TaskRecord{record(R"({"task_id":"b","vantory_observed_at_ms":1,"x":2})"), 700};
  // Inserted after b but listed before it, as the map orders tasks by id.
  records.by_id["a"] = TaskRecord{record(R"({"task_id":"a"})"), 600};
  // An array has no members to stamp, so its time of 800 appears nowhere in the list.
  records.by_id["c"] = TaskRecord{record(R"(["not","an","object"])"), 800};

  const std::vector<RecordPtr> list = server::task_records_list(records);
  std::vector<std::string> texts;
  for (const RecordPtr& r : list) texts.push_back(boost::json::serialize(*r));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})",
                       R"({"task_id":"a","vantory_observed_at_ms":600})",
                       R"({"task_id":"b","vantory_observed_at_ms":700,"x":2})",
                       R"(["not","an","object"])",
                   }));
  EXPECT_EQ(list.front(), records.latest_list) << "the held record is shared, not copied";
  EXPECT_FALSE(records.by_id["a"].record->as_object().contains("vantory_observed_at_ms"))
      << "the kept record is never changed";

  ChildState state = ChildState::make(ChildConfig{});
  // A new state has neither a held list nor tasks, so the replay is empty.
  EXPECT_TRUE(task_records(state).empty());
  state.task_records->set(records);
  // One held list and three tasks make four records.
  EXPECT_EQ(task_records(state).size(), 4u);
}

TEST(ChildReplay, PublishedEnvelopeIsEncodedOnceForAllItsSubscribers) {
  // One Published object is shared by all the threads below, as a published message is by its
  // subscribers.
  const Published published(protocol::Event{record(R"({"n":1})")});
  std::atomic<int> encodes{0};
  const auto encode = [&](std::string_view agent_id, const protocol::ServerMsg&) {
    // The counter is atomic because the encoder may be called from several threads; it is what
    // reveals a second encoding.
    encodes.fetch_add(1);
    return std::optional<std::string>("envelope for " + std::string(agent_id));
  };
  std::vector<std::thread> subscribers;
  // Sized before the threads start: each thread writes only its own element, so the vector needs
  // no lock and is never reallocated.
  std::vector<std::string> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    subscribers.emplace_back([&, i] {
      // Each thread has its own scratch, so the threads share only the published object and the
      // encoder.
      std::optional<std::string> scratch;
      seen[i] = *published.envelope("a1", encode, scratch);
    });
  }
  // Every thread is joined before the results are read, so the checks below race with no writer.
  for (std::thread& t : subscribers) t.join();
  EXPECT_EQ(encodes.load(), 1);
  for (const std::string& text : seen) EXPECT_EQ(text, "envelope for a1");

  // Another agent id never gets the kept envelope (nor replaces it).
  std::optional<std::string> scratch;
  EXPECT_EQ(*published.envelope("a2", encode, scratch), "envelope for a2");
  EXPECT_EQ(*published.envelope("a1", encode, scratch), "envelope for a1");
  // One encoding served the eight threads and the later a1 call, and one more was made for a2; had
  // a2 replaced the kept text, the last a1 call would have made it 3.
  EXPECT_EQ(encodes.load(), 2);

  const Published unencodable(protocol::Pong{});
  const auto failing = [](std::string_view, const protocol::ServerMsg&) { return std::optional<std::string>(); };
  // An encoder that yields nothing gives nullopt to the subscriber, not an empty text.
  EXPECT_EQ(unencodable.envelope("a1", failing, scratch), std::nullopt);
}

}  // namespace
}  // namespace child
