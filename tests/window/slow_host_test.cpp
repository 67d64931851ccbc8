// The state poll behind a host slow to answer, in the window: fifty agents,
// two of them terminals on the loopback SSH host, whose tmux answers the
// poll's listing only after the poll's 8 s deadline. The page polls every
// 100 ms here (every 2 s for a person), so a poll that held a thread of the
// blocking pool per tick would have filled the pool within about two
// seconds; opening an agent meanwhile must not wait for the poll.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::slow_host_test {
namespace {

using namespace std::chrono_literals;
using testing_support::slurp;

constexpr Millis kEngineReady{90000};
constexpr Millis kStep{30000};
constexpr Millis kOpen{90000};  // an agent's first open: its clone made, its process spawned
constexpr int kLocalAgents = 48;
constexpr int kHostAgents = 2;
// The page's tick here, and how long the slow poll runs before the agent is
// opened: some twenty ticks, more than the pool has threads on this kind of
// machine (as many as its cores, at least 4).
constexpr int kTickMs = 100;
constexpr auto kPollRunning = 2s;
// Opening an agent whose process runs takes well under a second on a quiet
// machine; a poll in the way would hold it for the poll's 8 s.
constexpr double kOpenWithinMs = 3000;

std::string quoted(const fs::path& p) { return json::compact(json::Value(p.string())); }

// agents.json of version 1 with project "p" at `folder`: agents p-a1 ...
// p-a48 in the conversation, here (the two the test opens working in the
// folder itself, the rest never opened), and the terminal agents p-h1 and
// p-h2 on the host "h1" (alias box, base `base`); the SSH configuration names
// box.
void seed(const fs::path& home, const fs::path& folder, const fs::path& base) {
  std::string agents;
  for (int a = 1; a <= kLocalAgents + kHostAgents; ++a) {
    const bool on_host = a > kLocalAgents;
    const std::string id = on_host ? "p-h" + std::to_string(a - kLocalAgents) : "p-a" + std::to_string(a);
    if (!agents.empty()) agents += ',';
    agents += R"({"id":")" + id + R"(","kind":"claude","label":"agent )" + std::to_string(a) +
              R"(","createdAt":)" + std::to_string(1765990000 + a) +
              (on_host ? R"(,"hostId":"h1")" : R"(,"uiMode":"gui")") +
              (a <= 2 ? R"(,"inPlace":true,"portSlot":)" + std::to_string(a - 1) : std::string()) + "}";
  }
  const fs::path file = home / ".config/vantory/apps/agents/agents.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"schemaVersion":1,"projects":[{"id":"p","name":"app","path":)" << quoted(folder)
                      << R"(,"createdAt":1765990000,"agents":[)" << agents << R"(]}],"tasks":[],)"
                      << R"("hosts":[{"id":"h1","alias":"box","label":"slow box","createdAt":1765990000,)"
                      << R"("remoteBaseRoot":)" << quoted(base) << R"(,"provisioned":true}],)"
                      << R"("settings":{"model":"opus","effort":"default","uiMode":"gui","harness":"claude"},)"
                      << R"("browserProfiles":[]})";
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh/config") << "Host box\n  HostName 127.0.0.1\n";
}

// The host's tmux, first on its sessions' PATH: the state poll's listing
// (list-windows) is noted in `slow`/calls, and while `slow`/hold exists it
// notes its start in `slow`/held and answers only after 9 s (past the
// poll's deadline) or once the hold is gone. Every other call is tmux's own.
void put_slow_tmux(const fs::path& host_home) {
  const fs::path slow = host_home / "slow";
  fs::create_directories(slow);
  std::ofstream(slow / "tmux") << "#!/bin/sh\n"
                                  "case \" $* \" in\n"
                                  "  *' list-windows '*)\n"
                                  "    echo \"$$\" >> \"$HOME/slow/calls\"\n"
                                  "    if [ -e \"$HOME/slow/hold\" ]; then\n"
                                  "      echo \"$$\" >> \"$HOME/slow/held\"\n"
                                  "      i=0\n"
                                  "      while [ -e \"$HOME/slow/hold\" ] && [ \"$i\" -lt 90 ]; do\n"
                                  "        sleep 0.1; i=$((i + 1))\n"
                                  "      done\n"
                                  "    fi ;;\n"
                                  "esac\n"
                                  "exec /usr/bin/tmux \"$@\"\n";
  fs::permissions(slow / "tmux", fs::perms(0755));
  // bash reads ~/.bashrc for a command sshd starts
  std::ofstream(host_home / ".bashrc", std::ios::app) << "export PATH=\"$HOME/slow:$PATH\"\n";
}

std::size_t lines_in(const fs::path& file) {
  std::istringstream in(slurp(file));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

// Watches the open of `agent` from inside the page: the moment its row is
// clicked and the moment its conversation is ready (its row the open one,
// "Opening…" gone, the input enabled).
constexpr const char* kWatchOpen = R"(
  const row = document.getElementById('agent-' + arguments[0]);
  const w = { clicked: null, opened: null };
  window.openWatch = w;
  const ready = () => row.getAttribute('aria-current') === 'true' &&
    !document.getElementById('conversation').hidden && document.getElementById('conversation-opening').hidden &&
    !document.getElementById('composer-input').disabled;
  const look = () => {
    if (w.clicked === null || w.opened !== null || !ready()) return;
    w.opened = performance.now();
    seen.disconnect();
  };
  const seen = new MutationObserver(look);
  seen.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  row.addEventListener('click', () => { if (w.clicked === null) w.clicked = performance.now(); }, { capture: true });
  return true;
)";

// The open's time as the page saw it, in ms; -1 while it has not finished.
double open_ms(webdriver::Session& page) {
  auto got = page.execute(
      "const w = window.openWatch; return w && w.clicked !== null && w.opened !== null ? w.opened - w.clicked : -1;");
  return got && got->is_number() ? got->to_number<double>() : -1;
}

TEST_F(WindowTest, AnAgentOpensAtOnceWhileTheStatePollWaitsOnAHostSlowToAnswerBesideFiftyAgents) {
  testing_support::TempDir place{"vantory-slow-host"};
  const fs::path root = fs::canonical(place.path());
  const fs::path folder = make_repository(root);
  HostSshLink link;
  Options options;
  options.env["VANTORY_TEST_PAGE"] = "index.html?state-poll-ms=" + std::to_string(kTickMs);
  options.prepare = [&](const fs::path& home) {
    seed(home, folder, root / "base");
    fs::create_symlink(link.target(), home / ".local/bin/ssh");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  put_slow_tmux(sshd.home());
  const fs::path slow = sshd.home() / "slow";
  // a session of the host's agent: a host that answers with none is polled
  // less often
  const remote_test::Ran session =
      remote_test::run_program({"tmux", "-L", "vantory", "new-session", "-d", "-s", "vantory-p-p-h1", "sleep 600"},
                               {"TMUX_TMPDIR=" + sshd.home().string(), "HOME=" + sshd.home().string()});
  ASSERT_EQ(session.code, 0) << session.err;
  link.to_host(sshd.scratch());
  webdriver::Session& page = window->page();
  auto ready = wait_for_badge(page, "ready", kEngineReady);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();
  auto listed = page.wait_until(
      [&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == kLocalAgents + kHostAgents; }, kStep,
      "the fifty agents listed");
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << window->log();

  // two agents opened, so the one opened again below has its clone and its
  // process
  for (const char* agent : {"p-a1", "p-a2"}) {
    SCOPED_TRACE(agent);
    auto clicked = open_by_click(page, agent);
    ASSERT_TRUE(clicked) << clicked.error().describe() << "\n" << window->log();
    auto opened = wait_open_finished(page, kOpen);
    ASSERT_TRUE(opened) << opened.error().describe() << "\n" << content_of(page, "#conversation-error") << "\n"
                        << window->log();
    ASSERT_EQ(content_of(page, "#conversation-error"), "") << window->log();
  }
  // the host answers the poll (it is not backing off), then its tmux turns slow
  ASSERT_TRUE(testing_support::eventually([&] { return lines_in(slow / "calls") > 0; }, kStep))
      << "the state poll never reached the host\n" << window->log();
  std::ofstream(slow / "hold") << "held\n";
  ASSERT_TRUE(testing_support::eventually([&] { return lines_in(slow / "held") > 0; }, kStep))
      << "no state poll reached the slow tmux\n" << slurp(slow / "calls") << "\n" << window->log();
  const auto held_from = std::chrono::steady_clock::now();

  // the poll has been waiting for the host for some twenty ticks
  std::this_thread::sleep_until(held_from + kPollRunning);
  ASSERT_TRUE(page.execute(kWatchOpen, json::Array{json::Value("p-a1")}));
  ASSERT_TRUE(click_once(page, "#agent-p-a1"));
  auto opened = page.wait_until([&]() -> webdriver::Result<bool> { return open_ms(page) >= 0; }, kStep,
                                "the agent open again");
  const double took = open_ms(page);
  const std::size_t held = lines_in(slow / "held");
  const auto poll_ran = std::chrono::steady_clock::now() - held_from;
  std::error_code ec;
  fs::remove(slow / "hold", ec);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window->log();
  std::printf("the open took %.0f ms with the poll %lld ms into its wait; %zu polls reached the slow tmux\n", took,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(poll_ran).count()), held);
  EXPECT_LT(took, kOpenWithinMs) << held << " polls reached the slow tmux\n" << window->log();
  // the open came while the slow poll still waited (its 8 s deadline not reached)
  EXPECT_LT(poll_ran, 8s);
  EXPECT_EQ(held, 1u) << "one poll at a time waits on the host";
  EXPECT_EQ(content_of(page, "#conversation-error"), "");
  // the program quits while its host still answers
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

}  // namespace
}  // namespace window_test::slow_host_test
