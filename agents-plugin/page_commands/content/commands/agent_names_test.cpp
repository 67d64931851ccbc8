// agent_rename and the folder-holder commands through the dispatcher on a
// real agents.json: the rename's whole record as the answer, and real `sleep`
// processes working in an agent's clone listed, picked and stopped by pid and
// start time; agents without a folder of their own here are never scanned;
// the picked holders' argument refusals stop nothing.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agents-plugin/clones/removal/folder_holders/test_processes.hpp"
#include "agents-plugin/page_commands/content/commands/record_test_world.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace agent_names_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogCapture;

workspace::Agent an_agent(std::string id, std::optional<std::string> clone) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = "agent " + a.id;
  a.ui_mode = workspace::UiMode::gui;
  a.permission_mode = "default";
  a.clone_path = std::move(clone);
  return a;
}

// Project p1 with a local agent a1 whose clone is a real folder, and agents
// pointing at the same folder that have none of their own here: r1 on a host,
// i1 in place; n1 without a clone.
struct AnWorld : record_test::World {
  testing_support::ChildReaper reaper;
  testing_support::TempDir tmp{"vantory-an"};
  testing_support::TempDir tmux_dir{"vantory-an-tmux"};
  testing_support::EnvGuard tmux_tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR",
                                        tmux_dir.path().string()};
  fs::path clone = fs::canonical(tmp.path()) / "projects" / "p1" / "a1";

  AnWorld() {
    fs::create_directories(clone / "src");
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = (tmp.path() / "p1").string();
    workspace::Agent remote = an_agent("r1", clone.string());
    remote.host_id = "h1";
    workspace::Agent in_place = an_agent("i1", clone.string());
    in_place.in_place = true;
    p.agents = {an_agent("a1", clone.string()), remote, in_place, an_agent("n1", std::nullopt)};
    auto guard = store::lock_for_write(state->store(), *state);
    EXPECT_TRUE(guard);
    if (!guard) return;
    guard->workspace().projects = {std::move(p)};
    EXPECT_TRUE(store::save(*guard));
  }

  workspace::Agent on_disk(std::string_view id) const {
    const workspace::Workspace ws = read();
    for (const auto& a : ws.projects.at(0).agents)
      if (a.id == id) return a;
    ADD_FAILURE() << "no agent " << id;
    return {};
  }
};

std::string ids(std::string_view agent) { return fmt::format(R"("projectId":"p1","agentId":"{}")", agent); }

TEST(AgentRename, AnswersTheWholeRecordAsSaved) {
  AnWorld world;
  struct Case {
    const char* agent;
    const char* label;
    bool sync;
  };
  // n1 is local and asks for its session too: no engine runs it, which is only logged.
  for (const Case& c : {Case{"a1", "first name", false}, Case{"n1", "second", true}}) {
    SCOPED_TRACE(c.agent);
    const std::string args = fmt::format(R"({{{},"label":"{}","syncSession":{}}})", ids(c.agent), c.label, c.sync);
    const std::string answer = world.call("agent_rename", args);
    const workspace::Agent saved = world.on_disk(c.agent);
    EXPECT_EQ(saved.label, c.label);
    EXPECT_EQ(answer, gui::agent_record_to_json(saved).value_or("?"));
  }
  const ino_t before = world.inode();
  struct Refusal {
    std::string args;
    std::string answer;
  };
  const Refusal refusals[] = {
      {fmt::format(R"({{{},"label":"","syncSession":false}})", ids("a1")), "error: agent name cannot be empty"},
      {fmt::format(R"({{{},"label":"x","syncSession":false}})", ids("zz")), "error: agent not found"},
      {R"({"projectId":"p9","agentId":"a1","label":"x","syncSession":false})", "error: project not found"},
      {fmt::format(R"({{{},"label":"x"}})", ids("a1")),
       "error: invalid args `syncSession` for command `agent_rename`: command agent_rename missing required key "
       "syncSession"},
      {fmt::format(R"({{{},"label":"x","syncSession":"yes"}})", ids("a1")),
       "error: invalid args `syncSession` for command `agent_rename`: invalid type: string \"yes\", expected a "
       "boolean"},
      {fmt::format(R"({{{},"label":7,"syncSession":false}})", ids("a1")),
       "error: invalid args `label` for command `agent_rename`: invalid type: integer `7`, expected a string"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args);
    EXPECT_EQ(world.call("agent_rename", r.args), r.answer);
  }
  EXPECT_EQ(world.inode(), before);
  EXPECT_EQ(world.on_disk("a1").label, "first name");
}

// pid and start of each listed holder, sorted by pid.
std::vector<std::pair<std::uint32_t, std::string>> listed(const std::string& answer) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  const boost::json::value v = boost::json::parse(answer);
  for (const auto& h : v.as_array()) {
    EXPECT_TRUE(h.as_object().contains("command"));
    EXPECT_TRUE(h.as_object().contains("leftover"));
    out.emplace_back(static_cast<std::uint32_t>(h.at("pid").to_number<std::uint64_t>()),
                     std::string(h.at("start").as_string()));
  }
  return out;
}

bool is_sleep(pid_t pid) {
  return testing_support::eventually([&] {
    return testing_support::proc_text("/proc/" + std::to_string(pid) + "/cmdline").starts_with("sleep");
  });
}

TEST(FolderHolders, SleepsInTheCloneAreListedAndOnlyThePickedOneWithItsStartIsStopped) {
  AnWorld world;
  holders_test::Spawned picked(world.clone / "src", {"sleep", "600"});
  holders_test::Spawned reused(world.clone, {"sleep", "601"});
  ASSERT_TRUE(is_sleep(picked.pid()));
  ASSERT_TRUE(is_sleep(reused.pid()));
  const auto first = static_cast<std::uint32_t>(picked.pid());
  const auto second = static_cast<std::uint32_t>(reused.pid());

  const std::string answer = world.call("agent_folder_holders", "{" + ids("a1") + "}");
  const auto holders = listed(answer);
  ASSERT_EQ(holders.size(), 2u) << answer;
  std::string first_start, second_start;
  for (const auto& [pid, start] : holders) {
    EXPECT_FALSE(start.empty());
    if (pid == first) first_start = start;
    if (pid == second) second_start = start;
  }
  ASSERT_FALSE(first_start.empty()) << answer;
  ASSERT_FALSE(second_start.empty()) << answer;

  // Nothing picked: nothing stopped, both reported as remaining.
  const std::string idle = world.call("agent_stop_folder_holders", "{" + ids("a1") + R"(,"holders":[]})");
  EXPECT_TRUE(idle.starts_with(R"({"signalled":0,"remaining":[)")) << idle;
  EXPECT_EQ(listed(std::string(boost::json::serialize(boost::json::parse(idle).at("remaining")))).size(), 2u);

  // The second is picked with another start time, as if its pid had been reused.
  LogCapture log;
  const std::string stopped = world.call(
      "agent_stop_folder_holders",
      fmt::format(R"({{{},"holders":[{{"pid":{},"start":"{}","command":"shown"}},[{},"Thu Jan  1 00:00:00 1970"]]}})",
                  ids("a1"), first, first_start, second));
  const boost::json::value report = boost::json::parse(stopped);
  EXPECT_EQ(report.at("signalled"), 1) << stopped;
  const auto remaining = listed(std::string(boost::json::serialize(report.at("remaining"))));
  ASSERT_EQ(remaining.size(), 1u) << stopped;
  EXPECT_EQ(remaining[0].first, second);
  EXPECT_TRUE(testing_support::eventually([&] { return picked.ended(); }, 10s));
  EXPECT_FALSE(reused.ended());
  EXPECT_EQ(log.matching("INFO agent.folder_holders_stopped agent=a1 picked=2 signalled=1").size(), 1u)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));

  // Agents with no folder of their own here are answered without a scan,
  // although the same folder is busy.
  for (const char* agent : {"r1", "i1", "n1"}) {
    SCOPED_TRACE(agent);
    EXPECT_EQ(world.call("agent_folder_holders", "{" + ids(agent) + "}"), "[]");
    EXPECT_EQ(world.call("agent_stop_folder_holders",
                         fmt::format(R"({{{},"holders":[[{},"{}"]]}})", ids(agent), second, second_start)),
              R"({"signalled":0,"remaining":[]})");
  }
  EXPECT_FALSE(reused.ended());
  EXPECT_EQ(log.matching("agent.folder_holders_stopped").size(), 1u);

  for (const char* command : {"agent_folder_holders", "agent_stop_folder_holders"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(world.call(command, R"({"projectId":"p9","agentId":"a1","holders":[]})"), "error: project not found");
    EXPECT_EQ(world.call(command, R"({"projectId":"p1","agentId":"zz","holders":[]})"), "error: agent not found");
  }
}

TEST(FolderHolders, AnUnreadablePickIsRefusedAndStopsNothing) {
  AnWorld world;
  holders_test::Spawned holder(world.clone, {"sleep", "600"});
  ASSERT_TRUE(is_sleep(holder.pid()));
  const std::string refused = "error: invalid args `holders` for command `agent_stop_folder_holders`: ";
  struct Case {
    const char* holders;  // JSON; none: the key left out
    std::string answer;
  };
  const Case cases[] = {
      {nullptr, refused + "command agent_stop_folder_holders missing required key holders"},
      {"null", refused + "invalid type: null, expected a sequence"},
      {"{}", refused + "invalid type: map, expected a sequence"},
      {R"([{"start":"x"}])", refused + "missing field `pid`"},
      {R"([{"pid":1}])", refused + "missing field `start`"},
      {R"([{"pid":1,"pid":2,"start":"x"}])", refused + "duplicate field `pid`"},
      {R"([{"pid":1,"start":"x","start":"y"}])", refused + "duplicate field `start`"},
      {R"([{"pid":"1","start":"x"}])", refused + "invalid type: string \"1\", expected u32"},
      {R"([{"pid":-1,"start":"x"}])", refused + "invalid value: integer `-1`, expected u32"},
      {R"([{"pid":4294967296,"start":"x"}])", refused + "invalid value: integer `4294967296`, expected u32"},
      {R"([{"pid":1.5,"start":"x"}])", refused + "invalid type: floating point `1.5`, expected u32"},
      {R"([{"pid":1,"start":5}])", refused + "invalid type: integer `5`, expected a string"},
      {R"([[1]])", refused + "invalid length 1, expected struct HolderId with 2 elements"},
      {R"([[1,"x",2]])", refused + "invalid length 3, expected fewer elements in array"},
      {R"([[1,null]])", refused + "invalid type: null, expected a string"},
      {R"([[1,"x"],"x"])", refused + "invalid type: string \"x\", expected struct HolderId"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holders ? c.holders : "(missing)");
    const std::string args =
        c.holders ? fmt::format(R"({{{},"holders":{}}})", ids("a1"), c.holders) : "{" + ids("a1") + "}";
    EXPECT_EQ(world.call("agent_stop_folder_holders", args), c.answer);
  }
  EXPECT_EQ(world.call("agent_folder_holders", R"({"projectId":"p1"})"),
            "error: invalid args `agentId` for command `agent_folder_holders`: command agent_folder_holders missing "
            "required key agentId");
  EXPECT_TRUE(log.matching("folder_holders").empty()) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_FALSE(holder.ended());
}

}  // namespace agent_names_test

namespace agent_names_test {

// Without the plug-in's state every job fails: the folder commands answer
// "folderScanIncomplete", the others their join text.
TEST(LifecycleCommands, AFailedJobAnswersTheCommandsJoinText) {
  testing_support::RecordingApp app;  // no state managed
  const std::string joined = " task failed to join: ";
  struct Case {
    const char* command;
    const char* args;
    std::string answer;  // a prefix
  };
  const Case cases[] = {
      {"project_merge_into", R"({"sourceProjectId":"p2","targetProjectId":"p1"})", "project_merge_into" + joined},
      {"project_remove", R"({"projectId":"p1","lossyCount":2})", "project_remove" + joined},
      {"agent_rename", R"({"projectId":"p1","agentId":"a1","label":"x","syncSession":false})",
       "agent_rename" + joined},
      {"agent_folder_holders", R"({"projectId":"p1","agentId":"a1"})", "folderScanIncomplete"},
      {"agent_stop_folder_holders", R"({"projectId":"p1","agentId":"a1","holders":[[1,"x"]]})",
       "folderScanIncomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto call = testing_support::make_call(std::string("plugin:agents|") + c.command, c.args);
    ASSERT_TRUE(gui::dispatch(app, call.invocation));
    const auto answer = call.box->wait(std::chrono::seconds(20));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, testing_support::Answer::Kind::Error);
    EXPECT_TRUE(answer->text.starts_with(c.answer)) << answer->text;
    if (c.answer == "folderScanIncomplete") {
      EXPECT_EQ(answer->text, c.answer);
    }
  }
}

}  // namespace agent_names_test
