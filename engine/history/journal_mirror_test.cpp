#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/history/muse_journal.hpp"
#include "json/writer.hpp"

namespace {

// A runtime.session record: `event` is the event object's members, `extra`
// further top-level members (recorded_at, id).
std::string session_line(std::string_view event, std::string_view run = "\"run_id\":\"r1\",",
                         std::string_view extra = "\"recorded_at\":1700000000123456,") {
  return "{" + std::string(extra) + "\"payload_type\":\"runtime.session\",\"payload\":{" + std::string(run) +
         "\"kind\":\"run\",\"event\":{" + std::string(event) + "}}}";
}

std::vector<std::string> frames_of(muse_journal::MirrorState& state, std::string_view chunk) {
  std::vector<std::string> out;
  for (const json::Value& frame : muse_journal::mirror_frames(state, chunk)) out.push_back(json::compact(frame));
  return out;
}

constexpr std::string_view kTime = "2023-11-14T22:13:20.123456Z";

TEST(MuseJournalMirror, TurnAndMessageLines) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<std::string> frames;
  };
  const std::string started = R"({"jsonrpc":"2.0","method":"turn/started","params":{"turnId":"r1","sessionId":"S"}})";
  const auto completed = [](std::string_view params) {
    return R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"r1",)" + std::string(params) +
           R"("sessionId":"S"}})";
  };
  const auto message = [](std::string_view at, std::string_view tail) {
    return R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"itemId":"m1","kind":"agentMessage",)"
           R"("turnId":"r1","revision":1,"status":"completed","recordedAt":")" +
           std::string(at) + R"(","text":" hi )" + "\"" + std::string(tail) + R"(},"sessionId":"S"}})";
  };
  const std::vector<Case> cases = {
      {"started", session_line(R"("kind":"started","prompt":"go")"), {started}},
      {"started with a non-string prompt", session_line(R"("kind":"started","prompt":null)"), {started}},
      {"sub-task start", session_line(R"("kind":"started","prompt":"go","task_id":"t")"), {}},
      {"start without prompt", session_line(R"("kind":"started")"), {}},
      {"start without run id", session_line(R"("kind":"started","prompt":"go")", ""), {}},
      {"completed with a reason", session_line(R"("kind":"terminal","terminal":"completed","reason":"r")"),
       {completed(R"("terminal":"completed",)")}},
      {"failed with a reason and a fractional duration",
       session_line(R"("kind":"terminal","terminal":"failed","turn_duration_ms":1234.5,"reason":"boom")"),
       {completed(R"("terminal":"failed","durationMs":1234.5,"error":{"message":"boom"},)")}},
      {"failed without a reason", session_line(R"("kind":"terminal","terminal":"failed")"),
       {completed(R"("terminal":"failed",)")}},
      {"no terminal, a reason", session_line(R"("kind":"terminal","reason":"gone")"),
       {completed(R"("terminal":null,"error":{"message":"gone"},)")}},
      {"object terminal", session_line(R"("kind":"terminal","terminal":{"a":1},"turn_duration_ms":"x")"),
       {completed(R"("terminal":{"a":1},"durationMs":"x",)")}},
      {"sub-task end", session_line(R"("kind":"terminal","terminal":"failed","task_id":1)"), {}},
      {"message with phase",
       session_line(R"("kind":"assistant_message_committed","message_id":"m1","text":" hi ","phase":"commentary")"),
       {message(kTime, R"(,"phase":"commentary")")}},
      {"message without a usable time",
       session_line(R"("kind":"assistant_message_committed","message_id":"m1","text":" hi ")", "\"run_id\":\"r1\",",
                    "\"recorded_at\":1.5,"),
       {message("", "")}},
      {"blank message", session_line(R"("kind":"assistant_message_committed","message_id":"m1","text":" \n\t")"), {}},
      {"message without id", session_line(R"("kind":"assistant_message_committed","text":"x")"), {}},
      {"other family",
       R"({"payload_type":"runtime.other","note":"runtime.session","payload":{"run_id":"r1","event":{"kind":"started","prompt":"x"}}})",
       {}},
      {"event not an object", R"({"payload_type":"runtime.session","payload":{"run_id":"r1","event":"started"}})", {}},
      {"family marker missing",
       R"({"payload_type":"runtime\u002esession","payload":{"run_id":"r1","event":{"kind":"started","prompt":"x"}}})", {}},
      {"invalid UTF-8", session_line("\"kind\":\"started\",\"prompt\":\"\xff\""), {}},
      {"unparsable", session_line(R"("kind":"started","prompt":"go")") + "x", {}},
      {"unknown kind", session_line(R"("kind":"model_completed","started":"x")"), {}},
      {"a line feed alone", "", {}},
  };
  for (const Case& c : cases) {
    muse_journal::MirrorState state{.session_id = "S"};
    EXPECT_EQ(frames_of(state, c.line + "\n"), c.frames) << c.name;
  }
}

TEST(MuseJournalMirror, WorkflowRunsCarryRevisionsChildrenAndPhases) {
  const auto wf = [](std::string_view members, std::string_view extra = "\"recorded_at\":1700000000123456,") {
    return session_line("\"workflow_run_id\":\"W\"," + std::string(members), "\"run_id\":\"r1\",", extra) + "\n";
  };
  const std::string journal =
      wf(R"("kind":"workflow_child_lifecycle","child_id":"early")") +  // before the launch: ignored
      wf(R"("kind":"workflow_run_launched","workflow_task_id":"task-9","name_identity":{"name":"Review"})") +
      wf(R"("kind":"workflow_child_lifecycle","child_id":"c1","status":"running","label":"first")",
         "\"recorded_at\":0,") +
      wf(R"("kind":"workflow_script_fact","fact_kind":"note","text":"ignored")") +
      wf(R"("kind":"workflow_script_fact","fact_kind":"phase","text":"build")") +
      wf(R"("kind":"workflow_child_lifecycle","child_id":"c1","attempt":1,"status":"done","terminal":"ok",)"
         R"("duration_ms":42,"usage":{"input_tokens":5,"output_tokens":-1})",
         "") +
      wf(R"("kind":"workflow_child_lifecycle","child_id":"c1","attempt":2,"usage":7)") +
      wf(R"("kind":"workflow_launch_reconciled","message":"{\"launch_admitted\":false}")") +
      wf(R"("kind":"workflow_child_lifecycle","child_id":"c1")");  // after the reconcile: ignored

  muse_journal::MirrorState state{.session_id = "S"};
  const std::vector<std::string> frames = frames_of(state, journal);
  const auto item = [](std::string_view method, std::string_view status, int revision, std::string_view at,
                       std::string_view children) {
    return R"({"jsonrpc":"2.0","method":")" + std::string(method) +
           R"(","params":{"item":{"itemId":"task-9","kind":"workflow","workflowRunId":"W","entryId":"Review","status":")" +
           std::string(status) + R"(","revision":)" + std::to_string(revision) + R"(,"recordedAt":")" +
           std::string(at) + R"(","children":[)" + std::string(children) + R"(]},"sessionId":"S"}})";
  };
  const std::string c1_running = R"({"childId":"c1","attempt":1,"status":"running","label":"first"})";
  const std::string c1_done =
      R"({"childId":"c1","attempt":1,"status":"done","label":"first","terminal":"ok","durationMs":42,)"
      R"("usage":{"inputTokens":5,"outputTokens":0}})";
  const std::string c1_second = R"({"childId":"c1","attempt":2,"phase":"build","usage":{"inputTokens":0,"outputTokens":0}})";
  const std::vector<std::string> want = {
      item("item/started", "inProgress", 1, kTime, ""),
      item("item/updated", "inProgress", 2, "1970-01-01T00:00:00.000000Z", c1_running),
      item("item/updated", "inProgress", 3, "", c1_done),
      item("item/updated", "inProgress", 4, kTime, c1_done + "," + c1_second),
      item("item/completed", "failed", 5, kTime, c1_done + "," + c1_second),
  };
  EXPECT_EQ(frames, want);
  EXPECT_TRUE(state.workflows.empty());

  // A launch again under the same id starts over; labels and names default.
  const std::string again = wf(R"("kind":"workflow_run_launched","name_identity":"x")");
  EXPECT_EQ(frames_of(state, again), (std::vector<std::string>{
      R"({"jsonrpc":"2.0","method":"item/started","params":{"item":{"itemId":"W","kind":"workflow","workflowRunId":"W",)"
      R"("entryId":"","status":"inProgress","revision":1,"recordedAt":")" + std::string(kTime) +
      R"(","children":[]},"sessionId":"S"}})"}));
  EXPECT_EQ(frames_of(state, again).size(), 1u);
  EXPECT_EQ(state.workflows.at("W").revision, 1u);

  // A reconcile without a refusal completes; the state is kept across chunks.
  const std::vector<std::string> done = frames_of(state, wf(R"("kind":"workflow_launch_reconciled")"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(R"("status":"completed","revision":2)"), std::string::npos) << done[0];
}

}  // namespace
