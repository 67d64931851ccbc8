// The session and observe commands without an engine: their arguments and
// exact refusals, what reaches the session services, the upload headers, the
// settle wait, the records they answer, and the session title's files.
#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/launch/session_title/session_title.hpp"
#include "agents-plugin/page_commands/dispatch/gui/observe_commands.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_commands.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/workspace_store/ui_state_file/file.hpp"
#include "testing/flock_holder.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace session_unit_test {

namespace fs = std::filesystem;
using namespace session_test;
using testing_support::LogCapture;

std::vector<std::uint8_t> su_bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 'x'); }

// A malformed id and a mistyped one end differently. "m 1" or a 65-character string is dropped and
// the message still goes out with id=-, while the integer 7 refuses the whole command. The longest
// id kept is 64 characters.
TEST(SessionCommands, SendKeepsOnlyAWellMadeMessageIdAndPassesContentUnchanged) {
  Rig rig;
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  struct Case {
    std::string args;
    std::string answer;
    std::string call;  // what reached send_in; empty: nothing
  };
  // The object case lists b before a, so content that was parsed and written back with sorted keys
  // would fail here. A missing agentId and a null one are told apart by their texts.
  const Case cases[] = {
      {R"({"agentId":"a1","content":"hi","messageId":"m-1_X"})", "ok null", R"(send a1 "hi" id=m-1_X)"},
      {R"({"agentId":"a1","content":"hi","messageId":")" + id64 + "\"}", "ok null", "send a1 \"hi\" id=" + id64},
      {R"({"agentId":"a1","content":"hi","messageId":"m 1"})", "ok null", R"(send a1 "hi" id=-)"},
      {R"({"agentId":"a1","content":"hi","messageId":""})", "ok null", R"(send a1 "hi" id=-)"},
      {R"({"agentId":"a1","content":"hi","messageId":")" + id65 + "\"}", "ok null", R"(send a1 "hi" id=-)"},
      {R"({"agentId":"a1","content":"hi","messageId":null})", "ok null", R"(send a1 "hi" id=-)"},
      {R"({"agentId":"a1","content":[{"type":"text","text":"x"}]})", "ok null",
       R"(send a1 [{"type":"text","text":"x"}] id=-)"},
      {R"({"agentId":"a1","content":{"b":1,"a":2}})", "ok null", R"(send a1 {"b":1,"a":2} id=-)"},
      {R"({"agentId":"a1"})",
       "err invalid args `content` for command `gui_send`: command gui_send missing required key content", ""},
      {R"({"content":"hi"})",
       "err invalid args `agentId` for command `gui_send`: command gui_send missing required key agentId", ""},
      {R"({"agentId":null,"content":"hi"})",
       "err invalid args `agentId` for command `gui_send`: invalid type: null, expected a string", ""},
      {R"({"agentId":"a1","content":"hi","messageId":7})",
       "err invalid args `messageId` for command `gui_send`: invalid type: integer `7`, expected a string", ""},
  };
  for (const Case& c : cases) {
    // One rig serves the whole table and its call list keeps growing, so the check is on growth: a
    // refusal must add nothing, an accepted send exactly one entry.
    const auto before = rig.sessions->calls().size();
    EXPECT_EQ(rig.call("gui_send", c.args), c.answer) << c.args;
    const auto calls = rig.sessions->calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before) << c.args;
    } else {
      // The assertion stops the test before back() is read. Without it a send that recorded
      // nothing would be compared with the previous case's call, or with an empty list.
      ASSERT_EQ(calls.size(), before + 1) << c.args;
      EXPECT_EQ(calls.back(), c.call);
    }
  }
}

// The draft of the message sent goes once the engine took it, so that a quit
// before the page's own patch cannot bring a sent message back: the draft
// tied to that message, or tied to none and still what the send found. A
// draft typed during the send (tied to the next message), one tied to
// another message, another agent's, and that of a refused send stay.
TEST(SessionCommands, ASentMessagesDraftGoesWithTheSendAndOnlyThatDraft) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::optional<std::string> tie;  // the message the stored draft is tied to
    std::optional<std::pair<std::string, std::string>> typed_meanwhile;  // text, tie ("" none)
    bool refused;
    std::optional<std::string> after;
  };
  using Typed = std::pair<std::string, std::string>;
  // In the fourth row a1 holds "third message" tied to m1, then "fourth" tied to m2 replaces it
  // while m1 is being sent. The drop for m1 finds another tie and "fourth" stays. The fifth row
  // has the very text that is sent, yet its tie to m0 keeps it.
  const Case cases[] = {
      {"sent", "third message", std::nullopt, std::nullopt, false, std::nullopt},
      {"sent, tied to it", "third message", "m1", std::nullopt, false, std::nullopt},
      {"typed during the send", "third message", std::nullopt, Typed{"fourth", ""}, false, "fourth"},
      {"typed during the send, tied to the next", "third message", "m1", Typed{"fourth", "m2"}, false, "fourth"},
      {"tied to another message", "third message", "m0", std::nullopt, false, "third message"},
      {"refused", "third message", "m1", std::nullopt, true, "third message"},
      {"no draft", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new rig for each case, because the stored drafts, the during_send hook and the fail text
    // would otherwise carry over into the next one.
    Rig rig;
    // Writes a draft to the stored state, as the page's patch would. The tie is put in first
    // because the following statement moves agent away; an empty tie adds no entry. A failed
    // ASSERT in here leaves just the lambda, not the test.
    const auto set = [&](std::string agent, std::optional<std::string> text, std::string tie = "") {
      ui_state::Patch patch;
      if (!tie.empty()) patch.draft_sends.emplace(agent, tie);
      patch.composer_drafts.emplace(std::move(agent), std::move(text));
      ASSERT_TRUE(ui_state::patch(rig.state->dirs(), patch)) << c.what;
    };
    set("a2", "another agent's", "m1");
    if (c.stored) set("a1", c.stored, c.tie.value_or(""));
    if (c.typed_meanwhile) {
      // The hook holds c and set by reference, so it has to run within this iteration, which it
      // does as part of the gui_send call below.
      rig.sessions->during_send = [&] { set("a1", c.typed_meanwhile->first, c.typed_meanwhile->second); };
    }
    if (c.refused) rig.sessions->fail = "agentOwnedElsewhere";
    EXPECT_EQ(rig.call("gui_send", R"({"agentId":"a1","content":"third message","messageId":"m1"})"),
              c.refused ? "err agentOwnedElsewhere" : "ok null")
        << c.what;
    // The command is answered before its draft is dropped, so reading the file without this wait
    // could still find the old draft.
    rig.patches_done();
    const ui_state::UiState stored = ui_state::load(rig.state->dirs());
    const auto a1 = stored.composer_drafts.find("a1");
    // A missing entry is an expected result here, so it is looked up with find and turned into
    // nullopt, to be compared with the case's after.
    EXPECT_EQ(a1 == stored.composer_drafts.end() ? std::nullopt : std::optional<std::string>(a1->second), c.after)
        << c.what;
    // The draft of a2 is tied to m1 too, the same id as the message sent, so its survival shows
    // that the agent has to match as well as the tie.
    EXPECT_EQ(stored.composer_drafts.at("a2"), "another agent's") << c.what;
  }
}

// The send is answered before its drop of the draft, which waits for the
// ui-state lock behind another process; the drop then remembers the message,
// so the page's write tying the draft to it, landing after the drop, stores
// no draft.
TEST(SessionCommands, ASendIsAnsweredBeforeItsDropAndALateTieStoresNoDraft) {
  {
    Rig rig;
    ui_state::Patch typed;
    typed.composer_drafts.emplace("a1", "hello");
    ASSERT_TRUE(ui_state::patch(rig.state->dirs(), typed));
    const auto file = ui_state::state_path(rig.state->dirs());
    ASSERT_TRUE(file.has_value());
    testing_support::FlockHolder other(file->parent_path() / "ui-state.json.lock", 60s);
    ASSERT_TRUE(other.held());
    auto c = testing_support::make_call("plugin:agents|gui_send", R"({"agentId":"a1","content":"hello","messageId":"m1"})");
    // The lock is still held while this call runs and is released further down, so an answer
    // within the 5 s cannot have waited for the drop.
    EXPECT_EQ(rig.run(std::move(c), 5s), "ok null");
    // This read also happens under the other holder's lock, so loading the state must not need
    // that lock.
    EXPECT_EQ(ui_state::load(rig.state->dirs()).composer_drafts.at("a1"), "hello") << "the drop waits for the lock";
    // The release has to come before patches_done: the other way round, the test would wait for a
    // drop that itself waits for this lock.
    other.release();
    rig.patches_done();
    EXPECT_FALSE(ui_state::load(rig.state->dirs()).composer_drafts.contains("a1"));
  }
  // The second half starts with no stored draft, so the drop has nothing to remove and the memory
  // of m1 is what counts. Both later patches carry the same text "continue": the one tied to m1
  // stores nothing, the untied one is kept.
  Rig rig;
  EXPECT_EQ(rig.call("gui_send", R"({"agentId":"a1","content":"continue","messageId":"m1"})"), "ok null");
  // Makes sure the drop has run before the page's patch, which is the order under test.
  rig.patches_done();
  EXPECT_EQ(rig.call("ui_state_patch", R"({"patch":{"composerDrafts":{"a1":"continue"},"draftSends":{"a1":"m1"},)"
                                        R"("draftsSeen":{"a1":1}}})"),
            R"(ok {"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})");
  // what is typed next is the agent's draft
  EXPECT_EQ(rig.call("ui_state_patch", R"({"patch":{"composerDrafts":{"a1":"continue"}}})"),
            R"(ok {"schemaVersion":1,"activeAgentId":null,"composerDrafts":{"a1":"continue"},"savedDrafts":{}})");
}

// Every session service's refusal is the command's answer, unchanged; an
// empty slot answers notBuilt; a missing state is the sync arm's lookup text
// and the async arm's join failure.
TEST(SessionCommands, ServiceAnswersRefusalsAndMissingPieces) {
  // The arguments are complete for each command, so the refusals below come from the service and
  // not from the argument checks.
  const std::pair<const char*, const char*> commands[] = {
      {"gui_send", R"({"agentId":"a1","content":"x"})"},
      {"gui_spawn", R"({"projectId":"p1","agentId":"a1"})"},
      {"gui_hydrate", R"({"projectId":"p1","agentId":"a1"})"},
      {"gui_take_thread", R"({"agentId":"a1"})"},
      {"gui_local_commands", R"({"projectId":"p1","agentId":"a1"})"},
  };
  {
    Rig rig;
    rig.sessions->fail = "agentOwnedElsewhere";
    for (const auto& [cmd, args] : commands) EXPECT_EQ(rig.call(cmd, args), "err agentOwnedElsewhere") << cmd;
    // Both slots are emptied because gui_await_settled, checked after the loop, works with the
    // latches rather than with a session call.
    rig.state->services.sessions = nullptr;
    rig.state->services.latches = nullptr;
    for (const auto& [cmd, args] : commands) EXPECT_EQ(rig.call(cmd, args), "err notBuilt") << cmd;
    EXPECT_EQ(rig.call("gui_await_settled", R"({"agentId":"a1"})"), "err notBuilt");
  }
  testing_support::OwnHome home;
  testing_support::RecordingApp bare;
  // Does by hand what the rig does elsewhere, on an application that has no state. It returns the
  // bare text, so the expected strings have no "ok " or "err " in front, and a timeout shows up as
  // "no answer" instead of a null access.
  auto run = [&](std::string_view cmd, std::string args) {
    auto c = testing_support::make_call(std::string("plugin:agents|") + std::string(cmd), std::move(args));
    EXPECT_TRUE(gui::dispatch(bare, c.invocation));
    const auto a = c.box->wait(10s);
    return a ? a->text : std::string("no answer");
  };
  EXPECT_EQ(run("gui_interrupt", R"({"agentId":"a1"})"),
            "state not managed for field `state` on command `gui_interrupt`");
  EXPECT_EQ(run("gui_send", R"({"agentId":"a1","content":"x"})"),
            "gui_send task failed to join: state not managed for field `state` on command `gui_send`");
}

// Unset values are written in two ways: bareConfigDir, model, effort and a take's reason are left
// out, whereas peerTitle and a local command's description appear as null.
TEST(SessionCommands, SpawnAndTakeOutcomesWriteTheirKeysInOrder) {
  Rig rig;
  EXPECT_EQ(rig.call("gui_spawn", R"({"projectId":"p1","agentId":"a1"})"),
            R"(ok {"cwd":"","resuming":false,"bare":false,"heldByPeer":false,"settling":false,"peerTitle":null})");
  // The values are given by position, in the same order as the keys of the expected answer. The
  // quotes inside the path check that strings are escaped.
  rig.sessions->spawn_answer = gui::SpawnOutcome{"/w/a \"1\"", true, true, "/b", "opus", "high", true, true,
                                                 "Vantory Nightly"};
  EXPECT_EQ(rig.call("gui_spawn", R"({"projectId":"p1","agentId":"a1"})"),
            R"(ok {"cwd":"/w/a \"1\"","resuming":true,"bare":true,"bareConfigDir":"/b","model":"opus",)"
            R"("effort":"high","heldByPeer":true,"settling":true,"peerTitle":"Vantory Nightly"})");
  EXPECT_EQ(rig.sessions->calls().back(), "spawn p1 a1");

  EXPECT_EQ(rig.call("gui_take_thread", R"({"agentId":"a1"})"), R"(ok {"outcome":"taken","peerTitle":null})");
  rig.sessions->take_answer = gui::TakeThreadOutcome{"peerBusy", "turn running", "Vantory Nightly"};
  EXPECT_EQ(rig.call("gui_take_thread", R"({"agentId":"a1"})"),
            R"(ok {"outcome":"peerBusy","reason":"turn running","peerTitle":"Vantory Nightly"})");

  EXPECT_EQ(rig.call("gui_local_commands", R"({"projectId":"p1","agentId":"a1"})"), "ok []");
  rig.sessions->commands_answer =
      std::vector<gui::LocalCommand>{{"review", "Look it over", "project"}, {"ship", std::nullopt, "user"}};
  EXPECT_EQ(rig.call("gui_local_commands", R"({"projectId":"p1","agentId":"a1"})"),
            R"(ok [{"name":"review","description":"Look it over","scope":"project"},)"
            R"({"name":"ship","description":null,"scope":"user"}])");
}

TEST(SessionCommands, HydrateBeforeByte) {
  Rig rig;
  // Zero is a real limit and is passed as before=0, while null and a missing key both arrive as
  // "-". 18446744073709551615 is the largest u64, which a detour through a double would round.
  // 24.0 is refused although it is a whole number.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"projectId":"p1","agentId":"a1","beforeByte":0})", "hydrate p1 a1 before=0"},
      {R"({"projectId":"p1","agentId":"a1","beforeByte":18446744073709551615})",
       "hydrate p1 a1 before=18446744073709551615"},
      {R"({"projectId":"p1","agentId":"a1","beforeByte":null})", "hydrate p1 a1 before=-"},
      {R"({"projectId":"p1","agentId":"a1"})", "hydrate p1 a1 before=-"},
      {R"({"projectId":"p1","agentId":"a1","beforeByte":-1})",
       "err invalid args `beforeByte` for command `gui_hydrate`: invalid value: integer `-1`, expected u64"},
      {R"({"projectId":"p1","agentId":"a1","beforeByte":24.0})",
       "err invalid args `beforeByte` for command `gui_hydrate`: invalid type: floating point `24.0`, expected u64"},
      {R"({"projectId":"p1","agentId":"a1","beforeByte":"5"})",
       "err invalid args `beforeByte` for command `gui_hydrate`: invalid type: string \"5\", expected u64"},
  };
  for (const auto& [args, want] : cases) {
    const auto before = rig.sessions->calls().size();
    const std::string answer = rig.call("gui_hydrate", args);
    // The expected text picks the check: one that starts with "err " is the command's whole
    // answer, any other is the call the service must have recorded, with "ok null" as the answer.
    if (std::string_view(want).starts_with("err ")) {
      EXPECT_EQ(answer, want) << args;
      EXPECT_EQ(rig.sessions->calls().size(), before) << args;
    } else {
      EXPECT_EQ(answer, "ok null") << args;
      ASSERT_EQ(rig.sessions->calls().size(), before + 1) << args;
      EXPECT_EQ(rig.sessions->calls().back(), want);
    }
  }
}

// The upload headers in their order, then the body: the first failure is the answer.
TEST(SessionCommands, UploadHeadersAndBody) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // The body is size bytes of 'x'. An empty call means that the upload must be refused before it
  // reaches the session service.
  struct Case {
    H headers;
    std::size_t size;
    std::string answer;
    std::string call;
  };
  // In the first row %C3%A9 becomes the two bytes of é, while the plus sign stays a plus and is
  // not read as a space. An empty filename is accepted, a missing one is not. "f%4" is cut short,
  // "f%zz" has no hex digits and "f%C3" decodes to half a character, yet all three share one text.
  // The size limit is inclusive: 33554432 bytes pass, one more is refused.
  const Case cases[] = {
      {{{"x-vantory-agent-id", "a1"}, {"x-vantory-filename", "caf%C3%A9+1.png"}}, 3, "ok null",
       "upload a1 caf\xC3\xA9+1.png bytes=3 id=-"},
      {{{"X-Vantory-Agent-Id", "a1"}, {"x-vantory-filename", ""}, {"x-vantory-upload-id", "u-1"}}, 0, "ok null",
       "upload a1  bytes=0 id=u-1"},
      {{{"x-vantory-filename", "f"}}, 1, "err missing x-vantory-agent-id header", ""},
      {{{"x-vantory-agent-id", "a1"}}, 1, "err missing x-vantory-filename header", ""},
      {{{"x-vantory-agent-id", "a1"}, {"x-vantory-filename", "f%4"}}, 1,
       "err x-vantory-filename header is not valid percent-encoded UTF-8", ""},
      {{{"x-vantory-agent-id", "a1"}, {"x-vantory-filename", "f%zz"}}, 1,
       "err x-vantory-filename header is not valid percent-encoded UTF-8", ""},
      {{{"x-vantory-agent-id", "a1"}, {"x-vantory-filename", "f%C3"}}, 1,
       "err x-vantory-filename header is not valid percent-encoded UTF-8", ""},
      {{{"x-vantory-agent-id", "a\x80"}, {"x-vantory-filename", "f"}}, 1, "err x-vantory-agent-id header is not ASCII",
       ""},
      {{{"x-vantory-agent-id", "a1"}, {"x-vantory-filename", "caf\xC3\xA9"}}, 1,
       "err x-vantory-filename header is not ASCII", ""},
      {{{"x-vantory-agent-id", "a1"}, {"x-vantory-filename", "f"}, {"x-vantory-upload-id", "u 1"}}, 1,
       "err not a valid upload id", ""},
      {{{"x-vantory-agent-id", "a1"}, {"x-vantory-filename", "big"}}, corrald_client::kMaxUploadBytes, "ok null",
       "upload a1 big bytes=33554432 id=-"},
      {{{"x-vantory-agent-id", "a1"}, {"x-vantory-filename", "big"}}, corrald_client::kMaxUploadBytes + 1,
       "err upload exceeds 33554432 bytes", ""},
  };
  Rig rig;
  for (const Case& c : cases) {
    const auto before = rig.sessions->calls().size();
    EXPECT_EQ(rig.raw_call("gui_upload", api::RawBody{su_bytes(c.size), c.headers}), c.answer) << c.answer;
    const auto calls = rig.sessions->calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before) << c.answer;
    } else {
      ASSERT_EQ(calls.size(), before + 1) << c.answer;
      EXPECT_EQ(calls.back(), c.call);
    }
  }
  // A JSON body carries no headers: the missing header comes first.
  EXPECT_EQ(rig.call("gui_upload", R"({"agentId":"a1"})"), "err missing x-vantory-agent-id header");
}

// Without a client for the agent's remote host the commands that need one
// refuse without a log line; unsubscribe and observe have nothing to do.
TEST(SessionCommands, ARemoteHostWithoutAClient) {
  Rig rig;
  // r1 lives on host h1, for which the rig has no client; c1 is local. The two reach their
  // refusals by different roads.
  rig.put_workspace(test_workspace({test_agent("r1", workspace::AgentKind::muse, "h1"), test_agent("c1")}));
  LogCapture log;
  EXPECT_EQ(rig.call("gui_interrupt", R"({"agentId":"r1"})"), "err corrald not connected");
  EXPECT_EQ(rig.call("gui_control_response", R"({"agentId":"r1","payload":{}})"), "err corrald not connected");
  EXPECT_EQ(rig.call("gui_workflow_cancel", R"({"agentId":"r1","runId":"w1"})"), "err corrald not connected");
  EXPECT_EQ(rig.call("gui_unsubscribe", R"({"agentId":"r1"})"), "ok null");
  EXPECT_EQ(rig.call("gui_observe", R"({"agentIds":["r1"]})"), "ok null");
  EXPECT_EQ(rig.call("gui_observe", R"({"agentIds":[]})"), "ok null");
  EXPECT_EQ(rig.call("gui_subscribe", R"({"agentId":"r1"})"), "err notBuilt");
  // Looked at before the interrupts of c1 below, so the empty result speaks for r1 alone.
  EXPECT_TRUE(log.matching("gui.interrupt").empty());
  // A local agent whose engine has no link: the send's own text.
  EXPECT_EQ(rig.call("gui_interrupt", R"({"agentId":"c1","cancelQueued":true})"), "err corrald not connected");
  // The wrong type is reported although this agent has no link either, so the arguments are read
  // before the link is looked at. The integer 1 is not taken for true.
  EXPECT_EQ(rig.call("gui_interrupt", R"({"agentId":"c1","cancelQueued":1})"),
            "err invalid args `cancelQueued` for command `gui_interrupt`: invalid type: integer `1`, expected a boolean");
  // The workflow cancel's refusals come before anything is sent.
  EXPECT_EQ(rig.call("gui_workflow_cancel", R"({"agentId":"c1","runId":"w1"})"), "err notAMuseAgent");
  EXPECT_EQ(rig.call("gui_workflow_cancel", R"({"agentId":"zz","runId":"w1"})"), "err agent not found");
  // The interrupt above showed that c1 has no link, yet its cancel is answered with the agent's
  // kind, so that check comes first. r1 is a Muse agent but fails earlier, for want of a client.
  EXPECT_EQ(log.matching("INFO gui.workflow_cancel agent=c1 run=w1 sent=false outcome=notAMuseAgent").size(), 1u);
}

// A latch never released: the wait ends at the limit, not before and not long
// after, logs timedOut with the time waited and answers null. The limit is 90 s
// by default; the wait runs it scaled down (90 s as 900 ms).
TEST(SessionCommands, AwaitSettledTimesOutAtItsLimitOfNinetySecondsByDefault) {
  Rig rig;
  // The default has to be read before the next lines replace it with the short limit.
  EXPECT_EQ(rig.state->services.settle_limit, 90000ms);
  constexpr auto kLimit = 900ms;
  rig.state->services.settle_limit = kLimit;
  rig.latches->arm("a1");
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  auto c = testing_support::make_call("plugin:agents|gui_await_settled", R"({"agentId":"a1"})");
  // The 30 s given to the call lie well above the limit plus its slack, so an answer that is
  // somewhat late fails on the measured time below.
  EXPECT_EQ(rig.run(std::move(c), 30s), "ok null");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kLimit);
  // The 5 s of slack are for a loaded machine. The bounds on the logged time, 900 and 5900 ms, are
  // the same two limits.
  EXPECT_LT(took, kLimit + 5s);
  const auto lines = log.matching("INFO gui.await_settled agent=a1 outcome=timedOut waited_ms=");
  ASSERT_EQ(lines.size(), 1u);
  // "waited_ms=" is 10 characters long, so the substring starts at the first digit and stoll stops
  // after the last: "waited_ms=903" gives 903. The ASSERT before it guards lines[0].
  const auto waited = std::stoll(lines[0].substr(lines[0].find("waited_ms=") + 10));
  EXPECT_GE(waited, 900);
  EXPECT_LT(waited, 5900);
}

TEST(SessionCommands, AwaitSettledAnswersAtOnceOnReleaseAndAtItsLimit) {
  Rig rig;
  rig.state->services.settle_limit = 300ms;
  LogCapture log;
  // No latch: at once, no line.
  EXPECT_EQ(rig.call("gui_await_settled", R"({"agentId":"a0"})"), "ok null");
  // A timed-out wait logs a line, so an empty log shows that the answer did not come from running
  // into the limit.
  EXPECT_TRUE(log.matching("gui.await_settled").empty());
  // Released while waited on.
  rig.state->services.settle_limit = 20s;
  // The limit is now 20 s, longer than the 10 s waits below, so within those waits it is the
  // release that ends the call.
  rig.latches->arm("a1");
  auto c = testing_support::make_call("plugin:agents|gui_await_settled", R"({"agentId":"a1"})");
  auto box = c.box;
  // Dispatched directly, because the rig's call would block this thread until the answer, and this
  // thread has to release the latch.
  ASSERT_TRUE(gui::dispatch(rig.app, c.invocation));
  // Without this wait the release could come before the command reaches the latch. The call might
  // then find nothing to wait for and log no settled line.
  ASSERT_TRUE(rig.latches->wait_waiting(10s));
  EXPECT_TRUE(box->answers().empty());
  rig.latches->release("a1");
  const auto a = box->wait(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "null");
  EXPECT_EQ(log.matching("INFO gui.await_settled agent=a1 outcome=settled waited_ms=").size(), 1u);
  // Never released, with a short limit.
  rig.state->services.settle_limit = 300ms;
  rig.latches->arm("a2");
  EXPECT_EQ(rig.call("gui_await_settled", R"({"agentId":"a2"})"), "ok null");
  EXPECT_EQ(log.matching("INFO gui.await_settled agent=a2 outcome=timedOut waited_ms=").size(), 1u);
}

// ---- session title -------------------------------------------------------------------

struct TitleRig : Rig {
  // These paths are built from home, a member of the base class, which is complete before they are
  // initialised.
  fs::path work = home.path() / "work";
  fs::path root = home.path() / ".claude" / "projects";
  TitleRig() {
    fs::create_directories(work);
    auto a = test_agent("a1");
    // In place means that a1 works in the project folder itself, so its transcripts can be looked
    // up. n1 is local without this mark and r1 is on a remote host; the last test relies on all
    // three.
    a.in_place = true;
    put_workspace(test_workspace({a, test_agent("r1", workspace::AgentKind::claude, "h1"), test_agent("n1")},
                                 work.string()));
  }
  // A transcript for session s1 and its title file holding `doc`.
  fs::path write_title(const std::string& doc) {
    // The folder is called x, not after the working folder, so the lookup cannot rely on a name
    // made from the path. The transcript's line does carry the working folder as its cwd.
    const auto dir = root / "x";
    fs::create_directories(dir / "s1");
    std::ofstream(dir / "s1.jsonl") << R"({"type":"user","cwd":")" << work.string() << "\"}\n";
    // Opening the stream truncates the file, so a second call replaces the former title. The
    // temporary closes at the end of the statement, and the text is on disk before the command
    // reads it.
    std::ofstream(dir / "s1" / "custom-title.json") << doc;
    return dir / "s1" / "custom-title.json";
  }
  std::string title() { return call("gui_session_title", R"({"projectId":"p1","agentId":"a1","sessionId":"s1"})"); }
};

void su_set_mtime(const fs::path& p, long sec, long nsec) {
  // The pair holds access time and modification time, in that order. utimensat takes nanoseconds,
  // which the comparison of marker and title needs.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(SessionTitle, TitleFileRules) {
  TitleRig rig;
  EXPECT_EQ(rig.title(), "ok null") << "no transcript";
  // The length is counted in characters after trimming: 200 pass, 201 do not. The row with é has
  // 201 characters in 202 bytes. The last document would trim to a plain "x", so its null comes
  // from its sheer size. Bad content is never an error, just no title.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"customTitle":"  Fix the build  "})", R"(ok "Fix the build")"},
      {R"({"customTitle":")" + std::string(200, 'e') + "\"}", "ok \"" + std::string(200, 'e') + "\""},
      {R"({"customTitle":")" + std::string(201, 'e') + "\"}", "ok null"},
      {R"({"customTitle":")" + std::string(100, 'a') + std::string(100, 'b') + "\xC3\xA9" + "\"}", "ok null"},
      {R"({"customTitle":"   "})", "ok null"},
      {R"({"customTitle":""})", "ok null"},
      {R"({"customTitle":7})", "ok null"},
      {R"({"title":"x"})", "ok null"},
      {R"(["customTitle"])", "ok null"},
      {"not json", "ok null"},
      {R"({"customTitle":")" + std::string(65600, ' ') + "x\"}", "ok null"},
  };
  for (const auto& [doc, want] : cases) {
    // The same file is rewritten for each row, so an answer kept from an earlier look would show
    // up as a mismatch.
    rig.write_title(doc);
    EXPECT_EQ(rig.title(), want) << doc.substr(0, 80);
  }
}

TEST(SessionTitle, ALabelIntentAsNewAsTheTitleHidesIt) {
  TitleRig rig;
  const fs::path file = rig.write_title(R"({"customTitle":"Named"})");
  su_set_mtime(file, 1700000000, 500);
  // This look has to come before the marker is written: it creates the folder of the markers,
  // which an ofstream would not do.
  EXPECT_EQ(rig.title(), R"(ok "Named")");
  const fs::path marker = rig.home.path() / ".config" / "vantory" / "runtime" / "label-intents" / "a1.stamp";
  ASSERT_TRUE(fs::is_directory(marker.parent_path())) << "made by the first look";
  std::ofstream(marker) << "";
  // The title's time is 1700000000 s and 500 ns. A marker at 499 ns is older and leaves the title
  // visible; at 500 ns it is equal and hides it. Seconds are compared first: one second later with
  // 0 ns hides the title, one second earlier with 999999999 ns does not. As the last row shows it
  // again, hiding is not remembered.
  const std::pair<std::pair<long, long>, const char*> cases[] = {
      {{1700000000, 499}, R"(ok "Named")"},
      {{1700000000, 500}, "ok null"},
      {{1700000001, 0}, "ok null"},
      {{1699999999, 999999999}, R"(ok "Named")"},
  };
  for (const auto& [at, want] : cases) {
    su_set_mtime(marker, at.first, at.second);
    EXPECT_EQ(rig.title(), want) << at.first << "." << at.second;
  }
}

TEST(SessionTitle, RemoteAndUnplacedAgents) {
  TitleRig rig;
  // With a valid title on disk for s1, the null for r1 comes from its being remote and not from a
  // missing file.
  rig.write_title(R"({"customTitle":"Named"})");
  EXPECT_EQ(rig.call("gui_session_title", R"({"projectId":"p1","agentId":"r1","sessionId":"s1"})"), "ok null");
  EXPECT_EQ(rig.call("gui_session_title", R"({"projectId":"p1","agentId":"n1","sessionId":"s1"})"),
            "err cloneNotReady");
  EXPECT_EQ(rig.call("gui_session_title", R"({"projectId":"p1","agentId":"zz","sessionId":"s1"})"),
            "err agent not found");
  EXPECT_EQ(rig.call("gui_session_title", R"({"projectId":"p9","agentId":"a1","sessionId":"s1"})"),
            "err project not found");
  EXPECT_EQ(rig.call("gui_session_title", R"({"projectId":"p1","agentId":"a1"})"),
            "err invalid args `sessionId` for command `gui_session_title`: command gui_session_title missing "
            "required key sessionId");
  // Kept for the end because it takes away the folder that a1 and the project need. The same call
  // for n1 answered cloneNotReady above, so the project folder is checked before the agent's own.
  fs::remove_all(rig.work);
  EXPECT_EQ(rig.call("gui_session_title", R"({"projectId":"p1","agentId":"n1","sessionId":"s1"})"),
            "err projectFolderMissing");
}

}  // namespace session_unit_test
