// The rows of the agent view's commands through the dispatcher: the command
// runs' registry, the model and permission-mode switches with no engine
// child, the surface switch while the engine never confirms a release (on
// fake_engine), the capabilities and the harness model lists.
#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"
#include "tests/e2e/harness.hpp"

namespace row_commands_test {

namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// The rig with agents.json holding `agents` and the runs' registry managed.
struct World : session_test::Rig {
  // The app manages this same object, so an entry a test inserts is what the commands see, and a
  // flag they set is what the test reads.
  std::shared_ptr<agents_plugin::command_run::CommandRuns> runs =
      std::make_shared<agents_plugin::command_run::CommandRuns>();

  explicit World(std::vector<workspace::Agent> agents) {
    app.manage(runs);
    workspace::Workspace ws = session_test::test_workspace(std::move(agents), home.path().string());
    // The workspace goes both to disk and into memory: on_disk reads the file, while the commands
    // start from the state. The write comes first because put_workspace takes `ws` by move.
    EXPECT_TRUE(session_test::write_workspace_file(*state, ws));
    put_workspace(std::move(ws));
  }
  // Puts in a registry entry only; no process stands behind it, so the state stays as given until
  // a command changes it.
  void add_run(std::string run_id, std::string agent, command_run::RunState st) {
    command_run::RunEntry e;
    e.record.run_id = run_id;
    e.record.state = st;
    e.agent_id = std::move(agent);
    runs->insert(std::move(e));
  }
  bool cancelled(const std::string& run_id) {
    // The mutex guards the map against commands on other threads. `at` throws for a run that is no
    // longer registered, so ask only about runs still there.
    const std::lock_guard lock(runs->mutex);
    return runs->runs.at(run_id).cancel->load();
  }
  workspace::Agent on_disk(std::string_view id) const { return session_test::agent_on_disk(*state, id); }
};

// Joined for failure messages, so a wrong count of matches shows what was logged instead.
std::string all_lines(const LogCapture& log) {
  std::string out;
  for (const std::string& line : log.lines()) out += line + "\n";
  return out;
}

workspace::Agent claude(std::string id, std::string model, std::string effort) {
  workspace::Agent a = session_test::test_agent(std::move(id));
  a.model = std::move(model);
  a.effort = std::move(effort);
  // Works in the project folder itself, so the agent needs no clone of its own on disk.
  a.in_place = true;
  return a;
}

TEST(CommandRunRows, ListAckAndCancelKeepToTheAgentsOwnRuns) {
  World w({claude("a1", "opus", "high"), claude("a2", "opus", "high")});
  EXPECT_EQ(w.call("gui_list_commands", R"({"agentId":"a1"})"), "ok []");
  w.add_run("r-run", "a1", command_run::RunState::running);
  w.add_run("r-done", "a1", command_run::RunState::finished);
  // A run of the other agent, there to show that the list is filtered by agent and not just by
  // state.
  w.add_run("r-other", "a2", command_run::RunState::running);
  const std::string listed = w.call("gui_list_commands", R"({"agentId":"a1"})");
  EXPECT_NE(listed.find(R"("runId":"r-run")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("runId":"r-done")"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("r-other"), std::string::npos) << listed;

  // Another agent's id never reaches a run, for ack and cancel alike.
  EXPECT_EQ(w.call("gui_ack_command", R"({"agentId":"a2","runId":"r-done"})"), "err runNotFound");
  EXPECT_EQ(w.call("gui_cancel_command", R"({"agentId":"a2","runId":"r-run"})"), "err runNotFound");
  // The refusal had no side effect: the run's flag is still down although its id was right.
  EXPECT_FALSE(w.cancelled("r-run"));

  // An ack of a running run keeps it; of a finished one removes it, once.
  EXPECT_EQ(w.call("gui_ack_command", R"({"agentId":"a1","runId":"r-run"})"), "ok null");
  EXPECT_EQ(w.call("gui_ack_command", R"({"agentId":"a1","runId":"r-done"})"), "ok null");
  EXPECT_EQ(w.call("gui_ack_command", R"({"agentId":"a1","runId":"r-done"})"), "err runNotFound");
  const std::string after = w.call("gui_list_commands", R"({"agentId":"a1"})");
  EXPECT_NE(after.find("r-run"), std::string::npos);
  EXPECT_EQ(after.find("r-done"), std::string::npos);

  // Two cancels both answer null and set the one flag the watcher reads.
  EXPECT_EQ(w.call("gui_cancel_command", R"({"agentId":"a1","runId":"r-run"})"), "ok null");
  EXPECT_EQ(w.call("gui_cancel_command", R"({"agentId":"a1","runId":"r-run"})"), "ok null");
  EXPECT_TRUE(w.cancelled("r-run"));
  w.add_run("r-fin", "a1", command_run::RunState::finished);
  // Cancelling a finished run is answered like any other cancel, but the flag stays down since
  // there is nothing left to stop.
  EXPECT_EQ(w.call("gui_cancel_command", R"({"agentId":"a1","runId":"r-fin"})"), "ok null");
  EXPECT_FALSE(w.cancelled("r-fin"));

  // A number where a string is needed. `rfind(text, 0) == 0` asks whether the answer starts with
  // the text, so the rest of the message is free to change.
  EXPECT_EQ(w.call("gui_list_commands", R"({"agentId":7})").rfind("err invalid args `agentId`", 0), 0u);
}

TEST(AgentSwitchRows, UnknownAndUnlistedValuesAreRefusedBeforeAnyChange) {
  World w({claude("a1", "opus", "high")});
  struct Case {
    std::string_view command;
    std::string args;
    std::string_view answer;
  };
  // Two kinds of refusal are kept apart: the word "unknown" itself gives unknownValue, while a
  // value that is merely not offered, such as "opus-9" or "ultra", gives harnessInvalidValue. The
  // "nobody" case uses the valid effort "max", so the agent look-up is what fails.
  const Case cases[] = {
      {"gui_set_model", R"({"projectId":"p1","agentId":"a1","model":"unknown"})", "err unknownValue"},
      {"gui_set_model", R"({"projectId":"p1","agentId":"a1","effort":"unknown"})", "err unknownValue"},
      {"gui_set_model", R"({"projectId":"p1","agentId":"a1","model":"opus-9"})", "err harnessInvalidValue"},
      {"gui_set_model", R"({"projectId":"p1","agentId":"a1","effort":"ultra"})", "err harnessInvalidValue"},
      {"gui_set_model", R"({"projectId":"p1","agentId":"nobody","effort":"max"})", "err agent not found"},
      {"gui_set_permission_mode", R"({"projectId":"p1","agentId":"a1","mode":"unknown"})", "err unknownValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(w.call(c.command, c.args), c.answer);
  }
  // All six refusals came before the save, so the file still holds the values the world was built
  // with.
  EXPECT_EQ(w.on_disk("a1").model, "opus");
  EXPECT_EQ(w.on_disk("a1").effort, "high");
  EXPECT_FALSE(w.state->model_changed.has("a1")) << "a refused choice is not the user's";
  // A launch asks explicit_model whether the user chose the model; a refused choice must not make
  // it say yes.
  gui::AppLaunchServices launch;
  EXPECT_FALSE(launch.explicit_model(*w.state, "a1"));
}

TEST(AgentSwitchRows, AnEffortChangeWithNoLiveChildIsStoredAndRelaunchesNothing) {
  // "high" to "max" would switch live or relaunch, "high" to "default"
  // always relaunches; with no engine child both release "not-running" and
  // start nothing, and the record is saved first.
  for (const std::string_view effort : {"max", "default"}) {
    SCOPED_TRACE(effort);
    // Built anew in each pass, so both changes start from "high" and the second does not build on
    // the first.
    World w({claude("a1", "opus", "high")});
    LogCapture log;
    const std::string answer =
        w.call("gui_set_model", fmt::format(R"({{"projectId":"p1","agentId":"a1","effort":"{}"}})", effort));
    // Only the start is compared, since the answer carries the whole agent record; the effort is
    // then looked for inside it.
    ASSERT_EQ(answer.rfind("ok {", 0), 0u) << answer;
    EXPECT_NE(answer.find(fmt::format(R"("effort":"{}")", effort)), std::string::npos) << answer;
    EXPECT_EQ(w.on_disk("a1").effort, effort);
    // The next launch keeps the stored choice over the transcript's.
    gui::AppLaunchServices launch;
    EXPECT_TRUE(launch.explicit_model(*w.state, "a1"));
    // One relaunch line with release=not-running shows that the relaunch was considered and ended
    // there. The checks after it rule out a respawn and any call to the session services.
    EXPECT_EQ(log.matching("gui.effort_relaunch agent=a1").size(), 1u) << all_lines(log);
    EXPECT_EQ(log.matching("release=not-running").size(), 1u) << all_lines(log);
    EXPECT_EQ(log.matching("gui.relaunch_respawn").size(), 0u);
    EXPECT_TRUE(w.sessions->calls().empty());
    EXPECT_EQ(log.matching("INFO gui.set_model agent=a1 model=opus").size(), 1u) << all_lines(log);
  }
}

TEST(AgentSwitchRows, HarnessAndTargetGoToTheirSwitches) {
  World w({claude("a1", "opus", "high")});
  // Another kind reads as unknown, which the harness switch refuses.
  EXPECT_EQ(w.call("gui_set_harness", R"({"agentId":"a1","kind":"gemini"})"), "err harnessInvalidValue");
  // The kind is valid this time, so the answer comes from the agent look-up and not from the check
  // of the kind.
  EXPECT_EQ(w.call("gui_set_harness", R"({"agentId":"nobody","kind":"codex"})"), "err agent not found");
  // A missing field is an argument error that names the field, unlike the unsupported kind above,
  // which the switch itself refuses.
  EXPECT_EQ(w.call("gui_set_harness", R"({"agentId":"a1"})").rfind("err invalid args `kind`", 0), 0u);
  EXPECT_EQ(w.on_disk("a1").kind, workspace::AgentKind::claude);
  // No hostId, or null: this computer, where the agent already is.
  for (const char* args : {R"({"projectId":"p1","agentId":"a1"})", R"({"projectId":"p1","agentId":"a1","hostId":null})"}) {
    const std::string moved = w.call("gui_set_target", args);
    EXPECT_EQ(moved.rfind("ok {", 0), 0u) << moved;
    // Looks for a hostId with a string value, so the check holds whether the record leaves the
    // field out or writes null.
    EXPECT_EQ(moved.find("\"hostId\":\""), std::string::npos) << moved;
  }
}

TEST(AgentSwitchRows, NoChangeAsksNothingOfTheSession) {
  World w({claude("a1", "opus", "high")});
  LogCapture log;
  const std::string answer = w.call("gui_set_model", R"({"projectId":"p1","agentId":"a1"})");
  ASSERT_EQ(answer.rfind("ok {", 0), 0u) << answer;
  EXPECT_EQ(w.on_disk("a1").effort, "high");
  EXPECT_TRUE(log.matching("gui.effort_relaunch").empty());
  // The command still logs once when nothing was asked to change. The empty env_level and
  // live=false show that there was no child to ask.
  EXPECT_EQ(log.matching("gui.set_model agent=a1 model=opus effort=high env_level= live=false").size(), 1u)
      << all_lines(log);
}

TEST(SurfaceRows, TheSwitchWaitsForItsReleaseOffThePagesCommandThread) {
  // b1's child runs on fake_engine, which never confirms a release: the
  // switch waits the whole 15 s, and meanwhile a sync command still answers.
  auto fake = link_test::FakeEngine::start("session\nwelcome\n");
  ASSERT_TRUE(fake);
  workspace::Agent b1 = claude("b1", "opus", "high");
  // Giving b1 a host makes the switch look for its engine among the host clients, where the test
  // can put its own.
  b1.host_id = "h1";
  World w({b1, claude("a2", "opus", "high")});
  const cc::ClientPtr engine = cc::CorraldClient::create(cc::Endpoint::local(fake->port));
  {
    // Held only for the insertion: the commands dispatched below may need the same mutex.
    std::lock_guard lock(w.state->host_clients_mutex);
    w.state->host_clients.emplace("h1", engine);
  }
  cc::Supervision supervision(engine, std::make_shared<sv_test::TestServices>("tok"));
  ASSERT_TRUE(testing_support::eventually([&] { return engine->is_ready(); }, e2e::kWait));
  // Without a live child there would be nothing to release, and the switch would answer without
  // the wait this test measures.
  engine->note_child_live("b1");

  LogCapture log;
  // Built by hand because `w.call` returns the finished answer. Here the test needs control back
  // while the switch is still waiting.
  auto sw = testing_support::make_call("plugin:agents|gui_switch_to_terminal", R"({"projectId":"p1","agentId":"b1"})");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(gui::dispatch(w.app, sw.invocation));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << "the switch held the command thread";

  auto other = testing_support::make_call("plugin:agents|gui_interrupt", R"({"agentId":"a2"})");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(gui::dispatch(w.app, other.invocation));
  // The answer is already in the box when dispatch returns, so the interrupt ran on the calling
  // thread and did not queue behind the switch.
  EXPECT_EQ(other.box->answers().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);

  // Twice the 15 s release limit, so a slow machine does not fail the test, yet a switch that
  // never ends does.
  const auto answer = sw.box->wait(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, testing_support::Answer::Kind::Json) << answer->text;
  // The lower bound shows that the release was waited out and not skipped. It is a second short of
  // 15 to allow for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 14s);
  // An unconfirmed release delays the switch but does not undo it: the agent is stored as a
  // terminal agent, and the timeout is only warned about.
  EXPECT_EQ(w.on_disk("b1").ui_mode, workspace::UiMode::terminal);
  EXPECT_EQ(log.matching("WARN gui.switch_release_timeout agent=b1 waited_s=15").size(), 1u) << all_lines(log);
  EXPECT_EQ(log.matching("INFO gui.switch_to_terminal agent=b1 release=").size(), 1u) << all_lines(log);
  supervision.stop();
}

TEST(SurfaceRows, CodexModelsAnswerFromTheRuntimeAndStaticListsAtOnce) {
  World w({});
  // Hold the runtime: what must not hold the command thread waits behind it.
  std::promise<void> release;
  // The handler blocks on this future until the test sets the promise, which keeps the runtime
  // busy for exactly as long as the checks in between need.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  boost::asio::post(w.app.runtime(), [&holding, released] {
    // Set from inside the handler, so the loop below ends only when the runtime is really
    // occupied. Dispatching sooner could let the codex request run first and be answered early.
    holding = true;
    released.wait();
  });
  while (!holding.load()) std::this_thread::yield();
  auto codex = testing_support::make_call("plugin:agents|gui_harness_models", R"({"kind":"codex","hostId":"h9"})");
  ASSERT_TRUE(gui::dispatch(w.app, codex.invocation));
  // No answer yet: a codex list for a host needs the runtime, and dispatch returned without
  // waiting for it.
  EXPECT_TRUE(codex.box->answers().empty());
  auto muse = testing_support::make_call("plugin:agents|gui_harness_models", R"({"kind":"muse"})");
  ASSERT_TRUE(gui::dispatch(w.app, muse.invocation));
  // The muse list is answered inside dispatch although the runtime is still blocked.
  EXPECT_EQ(muse.box->answers().size(), 1u);
  auto bad = testing_support::make_call("plugin:agents|gui_switch_to_terminal", R"({"projectId":"p1"})");
  ASSERT_TRUE(gui::dispatch(w.app, bad.invocation));
  EXPECT_EQ(bad.box->answers().size(), 1u) << "an argument error waits for nothing";
  // Has to come before the wait below; with the runtime still held, the codex answer could never
  // arrive.
  release.set_value();
  const auto answer = codex.box->wait(20s);
  ASSERT_TRUE(answer);
  // No client is registered for "h9", so the request ends in an error. The box holds the bare
  // text, without the "err " that `w.call` puts in front.
  EXPECT_EQ(answer->text, "hostUnknown");
}

TEST(SurfaceRows, SwitchRefusalsAndReopenKeepTheSession) {
  workspace::Agent term = claude("t1", "opus", "high");
  term.ui_mode = workspace::UiMode::terminal;
  // A stored session id that the reopen below has to carry over unchanged.
  term.claude_session_id = "11111111-2222-3333-4444-555555555555";
  workspace::Agent bare = claude("g1", "opus", "high");
  // A second reason to refuse: g1 is not a terminal agent, so only its `bare` mark can stop the
  // switch.
  bare.bare = true;
  World w({term, bare});
  ::setenv("TMUX_TMPDIR", w.home.path().c_str(), 1);
  LogCapture log;
  EXPECT_EQ(w.call("gui_switch_to_terminal", R"({"projectId":"p1","agentId":"t1"})"), "err notAGuiAgent");
  EXPECT_EQ(w.call("gui_switch_to_terminal", R"({"projectId":"p1","agentId":"g1"})"), "err bareIsGuiOnly");
  EXPECT_EQ(log.matching("WARN gui.switch_refused agent=t1 reason=notAGuiAgent").size(), 1u);

  // No transcript to check the stored session against: it stays.
  const std::string reopened = w.call("gui_reopen_as_gui", R"({"projectId":"p1","agentId":"t1"})");
  ASSERT_EQ(reopened.rfind("ok {", 0), 0u) << reopened;
  // The surface changes while the session id stays, so the next launch can resume the same
  // conversation.
  EXPECT_EQ(w.on_disk("t1").ui_mode, workspace::UiMode::gui);
  EXPECT_EQ(w.on_disk("t1").claude_session_id, term.claude_session_id);
  EXPECT_EQ(log.matching("gui.reopen_as_gui agent=t1 session=resumable").size(), 1u) << all_lines(log);
}

TEST(SurfaceRows, CapabilitiesAndModelListsWithTheEngineDown) {
  World w({});
  // Neither muse nor codex on this PATH.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", w.home.path().c_str(), 1);
  // PATH now names only the test's home folder, which holds no programs. It is put back at the end
  // of the test, since the environment is shared by the whole process.
  const std::string caps = w.call("gui_capabilities");
  // Compared from the first byte, so the order of the leading fields matters here; the fields
  // checked below may stand anywhere.
  ASSERT_EQ(caps.rfind("ok {\"flavor\":\"stable\",\"terminalSurface\":false", 0), 0u) << caps;
  EXPECT_NE(caps.find(R"("browserProfilesIsolated":true)"), std::string::npos) << caps;
  // claude is reported as installed and ready even with nothing on PATH, so its entry does not
  // depend on the search that marks muse and codex as missing.
  EXPECT_NE(caps.find(R"({"kind":"claude","installed":true,"daemonReady":true,"workflowControl":false})"),
            std::string::npos);
  EXPECT_NE(caps.find(R"("kind":"muse","installed":false,"daemonReady":false,"workflowControl":false)"),
            std::string::npos) << caps;
  EXPECT_NE(caps.find(R"("kind":"codex","installed":false,"daemonReady":false,"workflowControl":false)"),
            std::string::npos) << caps;

  // The host is not a registered one, yet no hostUnknown comes back as it does for codex: the
  // claude list is static and needs no host.
  const std::string models = w.call("gui_harness_models", R"({"kind":"claude","hostId":"anywhere"})");
  for (const char* id : {R"("value":"fable")", R"("value":"opus")", R"("value":"sonnet")",
                         R"("efforts":["low","medium","high","xhigh","max"])", R"("source":"static","version":null)"})
    EXPECT_NE(models.find(id), std::string::npos) << id << " in " << models;
  EXPECT_EQ(w.call("gui_harness_models", R"({"kind":"gemini"})"), "err harnessInvalidValue");
  // No codex on PATH here: an empty live list, not an error.
  EXPECT_EQ(w.call("gui_harness_models", R"({"kind":"codex"})"), R"(ok {"rows":[],"source":"live","version":null})");
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace row_commands_test
