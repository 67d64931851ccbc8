#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using testing_support::EnvGuard;
using tmux::CallOutcome;

struct TmuxServerWorld {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vantory-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  EnvGuard no_config_home{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  ~TmuxServerWorld() { run({"kill-server"}); }

  static std::optional<std::string> run(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-L", "vantory"};
    full.insert(full.end(), args.begin(), args.end());
    auto command = spawn_gate::command("tmux");
    command.args(full);
    auto r = subprocess::capture_until(command, std::nullopt, subprocess::CaptureBudget{});
    if (!r || !r->status.success()) return std::nullopt;
    return r->stdout_bytes;
  }
};

// An executor that answers what it was told and keeps the command it got.
struct CannedExec final : tmux::Exec {
  subprocess::Output answer;
  std::vector<std::string> argv;
  std::expected<subprocess::Output, std::string> output(spawn_gate::Command& command) override {
    argv = command.arguments();
    argv.insert(argv.begin(), command.program());
    return answer;
  }
};

TEST(TmuxServer, ConfigurationWrittenOnceAndAcceptedByTmux) {
  TmuxServerWorld world;
  pty::ConfReload reloaded;
  reloaded.started = true;  // no live reload here
  auto path = pty::ensure_tmux_conf(kit::AppHandle{}, reloaded);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, world.home.path() / ".config" / "vantory" / "tmux.conf");
  const std::string first = testing_support::slurp(*path);
  EXPECT_EQ(first, pty::personal_keybindings_block(pty::default_tmux_conf()));

  // The whole first file, personal bindings included, is what tmux accepts.
  ASSERT_TRUE(TmuxServerWorld::run({"-f", path->string(), "new-session", "-d", "-s", "probe", "sleep 30"}));
  EXPECT_EQ(TmuxServerWorld::run({"show-options", "-g", "status"}), "status off\n");
  EXPECT_EQ(TmuxServerWorld::run({"show-options", "-g", "history-limit"}), "history-limit 50000\n");
  EXPECT_EQ(TmuxServerWorld::run({"show-options", "-g", "prefix2"}), "prefix2 `\n");

  testing_support::spill(*path, "set -g status on\n" + first);  // the user's edit stays
  ASSERT_TRUE(pty::ensure_tmux_conf(kit::AppHandle{}, reloaded));
  EXPECT_EQ(testing_support::slurp(*path), "set -g status on\n" + first);
}

// Every wrapper addresses a session by its exact name: with vantory-a1 and
// vantory-a12 both there, each call on vantory-a1 reaches only it. Run on
// this computer and on a host over ssh alike.
void sessions_are_addressed_exactly(const transport::Transport& box, const std::string& conf) {
  tmux::Blocking blocking;
  const auto made = [&](const std::string& name, unsigned w, unsigned h) {
    return tmux::new_session(blocking, box, {conf, name, "/", "/bin/sh", "printf 'ready %s\\n' " + name + "; sleep 60",
                                             w, h});
  };
  EXPECT_EQ(tmux::has_session(box, "vantory-a1"), false);  // no server at all
  auto a12 = made("vantory-a12", 100, 30);
  ASSERT_TRUE(a12) << a12.error();
  EXPECT_TRUE(a12->starts_with("%")) << *a12;
  EXPECT_EQ(tmux::has_session(box, "vantory-a1"), false) << "a prefix of a name is no session";
  EXPECT_EQ(tmux::probe_session(blocking, box, "vantory-a1"), CallOutcome::NonZero);
  EXPECT_EQ(tmux::kill_session(box, "vantory-a1"), CallOutcome::NonZero);
  EXPECT_EQ(tmux::rename_session(box, "vantory-a1", "vantory-b1"), CallOutcome::NonZero);
  const auto gone = tmux::capture_active_pane(box, "vantory-a1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "capture-pane(vantory-a1) returned non-zero \u2014 session gone?");

  auto a1 = made("vantory-a1", 90, 20);
  ASSERT_TRUE(a1) << a1.error();
  EXPECT_NE(*a1, *a12);
  EXPECT_EQ(tmux::probe_session(blocking, box, "vantory-a1"), CallOutcome::Succeeded);
  std::string screen;
  for (int i = 0; i < 100 && screen.find("ready vantory-a1") == std::string::npos; ++i) {
    auto shot = tmux::capture_active_pane(box, "vantory-a1");
    ASSERT_TRUE(shot) << shot.error();
    screen = *shot;
    if (screen.find("ready") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(screen.find("ready vantory-a1"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("vantory-a12"), std::string::npos) << "only the exact session's pane";

  ASSERT_TRUE(tmux::split_window(box, "=vantory-a1:", true));
  const auto panes = TmuxServerWorld::run({"list-panes", "-t", "=vantory-a1:", "-F", "#{pane_id}"});
  if (box.is_local()) {
    ASSERT_TRUE(panes);
    EXPECT_EQ(tmux::non_empty_lines(*panes).size(), 2u);
  }
  const auto split = tmux::split_window(box, "=vantory-none:", false);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), "tmux split-window -t =vantory-none: failed");

  EXPECT_EQ(tmux::rename_session(box, "vantory-a1", "vantory-b1"), CallOutcome::Succeeded);
  EXPECT_EQ(tmux::has_session(box, "vantory-b1"), true);
  EXPECT_EQ(tmux::has_session(box, "vantory-a12"), true);
  EXPECT_EQ(tmux::kill_session(box, "vantory-b1"), CallOutcome::Succeeded);
  EXPECT_EQ(tmux::has_session(box, "vantory-b1"), false);
  EXPECT_EQ(tmux::has_session(box, "vantory-a12"), true) << "the longer name stays";
  EXPECT_TRUE(tmux::run_labeled(box, {"-L", "vantory", "kill-session", "-t", "=vantory-a12"}, "kill-session last"));
  const auto again = tmux::run_labeled(box, {"-L", "vantory", "kill-session", "-t", "=vantory-a12"}, "kill-session last");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "tmux kill-session last failed");
}

TEST(TmuxServer, SessionsAreAddressedExactlyHere) {
  TmuxServerWorld world;
  sessions_are_addressed_exactly(transport::Transport::local(), "/dev/null");
}

TEST(TmuxServer, SessionsAreAddressedExactlyOnAHost) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  sessions_are_addressed_exactly(sshd.transport(), "/dev/null");
}

// A host ssh cannot reach (exit 255): the outcome is unknown, said apart from
// "no such session" by the probe, the kill and the rename; has-session only
// says no.
TEST(TmuxServer, AnUnreachableHostIsATransportFailure) {
  testing_support::OwnHome home;
  testing_support::LogCapture logs;
  const auto box = transport::Transport::ssh("vantory-nohost.invalid", home.path() / "no-master.sock");
  tmux::Blocking blocking;
  EXPECT_EQ(tmux::has_session(box, "vantory-a1"), false);
  EXPECT_EQ(tmux::probe_session(blocking, box, "vantory-a1"), CallOutcome::TransportFailure);
  EXPECT_EQ(tmux::kill_session(box, "vantory-a1"), CallOutcome::TransportFailure);
  EXPECT_EQ(logs.matching("WARN kill_session(vantory-a1) transport failure (ssh 255) \u2014 session NOT confirmed gone")
                .size(),
            1u);
  EXPECT_EQ(tmux::rename_session(box, "vantory-a1", "vantory-a2"), CallOutcome::TransportFailure);
  EXPECT_EQ(logs.matching("WARN rename_session(vantory-a1 -> vantory-a2) transport failure (ssh 255) \u2014 session "
                          "NOT renamed")
                .size(),
            1u);
}

TEST(TmuxServer, ANewSessionsAnswerIsItsPaneId) {
  const auto box = transport::Transport::local();
  struct Case {
    const char* name;
    int code;
    const char* out;
    const char* err;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"a pane id among blanks", 0, " %7\n", "", "%7"},
      {"nothing printed", 0, " \n", "", std::unexpected(std::string("tmux new-session -d for s1 returned no pane id"))},
      {"a refusal, its words on one line", 1, "", "duplicate session: s1\nagain\n",
       std::unexpected(std::string("tmux new-session -d for s1 failed: duplicate session: s1 again"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedExec exec;
    exec.answer = subprocess::Output{spawn_gate::ExitStatus{c.code << 8}, c.out, c.err};  // a waitpid status
    EXPECT_EQ(tmux::new_session(exec, box, {"/conf", "s1", "/w", "/bin/zsh", "exec claude", 120, 40}), c.want);
    EXPECT_EQ(exec.argv, (std::vector<std::string>{"tmux", "-L", "vantory", "-f", "/conf", "new-session", "-d", "-x",
                                                   "120", "-y", "40", "-s", "s1", "-c", "/w", "-P", "-F", "#{pane_id}",
                                                   "/bin/zsh", "-c", "exec claude"}));
  }
}

TEST(TmuxServer, ArgumentBuildersAndLines) {
  EXPECT_EQ(tmux::split_step("-h", 35, "%3", "/w"),
            (std::vector<std::string>{"split-window", "-h", "-l", "35%", "-t", "%3", "-c", "/w"}));
  EXPECT_EQ(tmux::split_window_argv("-v", 50, "%4", "/w"),
            (std::vector<std::string>{"-L", "vantory", "split-window", "-v", "-l", "50%", "-t", "%4", "-c", "/w"}));
  EXPECT_EQ(tmux::non_empty_lines("a\r\n\n b \n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tmux::non_empty_lines(""), std::vector<std::string>{});
}

}  // namespace
