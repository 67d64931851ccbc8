// The past-session search in the window with the loopback SSH host running
// the real engine: a session of the host is listed under its name; with the
// host stopped (its tmux server and its engine SIGSTOPped, as a machine that
// hangs) the search still shows that session from the last answer, marked
// offline, and names the host offline under the list.
#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/history/index_fixtures.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::history_host_test {
namespace {

using namespace std::chrono_literals;

const Millis kEngineReady{90000};
const Millis kStep{30000};
// the host's engine is uploaded first (over 100 MiB with the sanitizers)
const Millis kHostEngine{240000};

fs::path workspace_file(const fs::path& home) { return home / ".config/vantory/apps/agents/agents.json"; }

// agents.json with the host "hbox0001" (alias box, its base folder `base`)
// and a project whose one agent runs there; the SSH configuration names box.
void seed(const fs::path& home, const fs::path& folder, const fs::path& base) {
  const std::string text =
      R"({"schemaVersion":1,"projects":[{"id":"pr","name":"app","path":)" +
      json::compact(json::Value(folder.string())) +
      R"(,"createdAt":1765990000,"agents":[{"id":"pr-a1","kind":"claude","label":"agent 1","createdAt":1765990001,)"
      R"("uiMode":"gui","hostId":"hbox0001"}]}],"tasks":[],)"
      R"("hosts":[{"id":"hbox0001","alias":"box","label":"Loopback box","createdAt":1765990000,"remoteBaseRoot":)" +
      json::compact(json::Value(base.string())) +
      R"(}],"settings":{"model":"opus","effort":"default","uiMode":"gui","harness":"claude"},"browserProfiles":[]})";
  fs::create_directories(workspace_file(home).parent_path());
  std::ofstream(workspace_file(home)) << text;
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh/config") << "Host box\n  HostName 127.0.0.1\n";
}

// The processes whose program lies below `base`: the host's engine.
std::vector<pid_t> processes_below(const fs::path& base) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = testing_support::proc_text(entry.path() / "cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (program.starts_with(base.string() + "/")) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// The host stopped as a machine that hangs, until resumed or the end of the
// scope: its tmux server first (a running server resumes a stopped pane at
// once), then the engine in its pane.
class StoppedHost {
 public:
  StoppedHost(const remote_test::LoopbackSshd& sshd, const std::vector<pid_t>& engines) {
    const std::optional<pid_t> server = sshd.tmux_server_pid();
    if (!server || !testing_support::stop_process(*server)) return;
    stopped_.push_back(*server);
    for (const pid_t pid : engines) {
      if (testing_support::stop_process(pid)) stopped_.push_back(pid);
    }
  }
  ~StoppedHost() { resume(); }
  StoppedHost(const StoppedHost&) = delete;
  StoppedHost& operator=(const StoppedHost&) = delete;

  std::size_t count() const { return stopped_.size(); }
  void resume() {
    for (auto it = stopped_.rbegin(); it != stopped_.rend(); ++it) ::kill(*it, SIGCONT);
    stopped_.clear();
  }

 private:
  std::vector<pid_t> stopped_;
};

TEST_F(WindowTest, AStoppedHostIsNamedOfflineAndItsLastSessionsStayListed) {
  testing_support::TempDir place{"vantory-page-history-host"};
  const fs::path folder = make_repository(place.path());
  const fs::path base = fs::canonical(place.path()) / "hostbase";
  const HostSshLink ssh;
  Options options;
  options.prepare = [folder, base, link = ssh.target()](const fs::path& home) {
    seed(home, folder, base);
    fs::create_symlink(link, home / ".local/bin/ssh");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  ssh.to_host(sshd.scratch());
  // a past session of the host's agent, in the host's HOME
  const std::string sid = index_fixtures::sid(11);
  const std::string cwd = (base / "clones/pr/pr-a1").string();
  index_fixtures::write_transcript(
      sshd.home() / ".claude" / "projects", cwd, sid,
      index_fixtures::queue_line(sid) + index_fixtures::user_line(sid, cwd, "Tune the quokka renderer") +
          index_fixtures::assistant_line(sid, cwd, "Tuned the quokka renderer."));

  webdriver::Session& page = window->page();
  auto ready = wait_for_badge(page, "ready", kEngineReady);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();
  // opening the host's agent links its engine (started on the host first)
  auto opened = open_by_click(page, "pr-a1");
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window->log();

  // the host's session, under the host's name (ask again while the host's
  // engine is installed and its index is built)
  auto found = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        if (auto typed = search_history(page, "quokka"); !typed) return std::unexpected(typed.error());
        std::this_thread::sleep_for(1500ms);
        const auto shown = history_results_shown(page);
        return shown.size() == 1 && shown[0].find("Tune the quokka renderer") != std::string::npos &&
               shown[0].find("offline") == std::string::npos;
      },
      kHostEngine, "the host's session listed");
  ASSERT_TRUE(found) << found.error().describe() << "\n" << lines(history_results_shown(page)) << "\n"
                     << text_of(page, "#history-hosts") << "\n" << window->log();
  const std::string listed = history_results_shown(page)[0];
  EXPECT_NE(listed.find("Loopback box"), std::string::npos) << listed;
  EXPECT_TRUE(text_of(page, "#history-hosts").empty()) << text_of(page, "#history-hosts");

  const std::vector<pid_t> engines = processes_below(base);
  ASSERT_FALSE(engines.empty()) << "no engine runs below " << base;
  StoppedHost stopped(sshd, engines);
  ASSERT_EQ(stopped.count(), engines.size() + 1) << "the host's tmux server and engine did not all stop";

  // the same search now: the session from the host's last answer, offline
  ASSERT_TRUE(search_history(page, "quokka renderer"));
  const auto asked = std::chrono::steady_clock::now();
  auto offline = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const auto shown = history_results_shown(page);
        return shown.size() == 1 && shown[0].find("offline") != std::string::npos &&
               text_of(page, "#history-hosts") == "offline: Loopback box";
      },
      kStep, "the host named offline");
  const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - asked);
  stopped.resume();
  ASSERT_TRUE(offline) << offline.error().describe() << "\n" << lines(history_results_shown(page)) << "\n"
                       << text_of(page, "#history-hosts") << "\n" << window->log();
  const std::string row = history_results_shown(page)[0];
  EXPECT_NE(row.find("Tune the quokka renderer"), std::string::npos) << row;
  EXPECT_NE(row.find("Loopback box"), std::string::npos) << row;
  // the search waits for no host past its deadline
  EXPECT_LT(took, Millis{10000});
  EXPECT_NE(window->log().find("corrald.history_query_fanout hosts=2 rows=1 offline=1"), std::string::npos);
}

}  // namespace
}  // namespace window_test::history_host_test
