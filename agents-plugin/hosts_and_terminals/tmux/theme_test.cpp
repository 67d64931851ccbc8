/*
 * Runs the theme and width functions against real tmux servers and checks the outcome by asking
 * tmux itself or by reading the captured log lines. Each test that needs a local server first
 * makes a StateWorld, which gives it a private socket directory and kills the server at the end.
 * The last test goes through a loopback sshd and counts ssh runs with a wrapper script.
 */
#include "agents-plugin/hosts_and_terminals/tmux/theme.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/tmux/state_test_world.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "testing/files.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace tmux_theme_test {

namespace {

using testing_support::EnvGuard;
using tmux_test::StateWorld;

// Debug lines written for the length of a scope.
struct DebugOn {
  // Initialised before the constructor body runs, so it holds the setting from before the change.
  bool was = enginelog::debug_enabled();
  DebugOn() { enginelog::set_debug_enabled(true); }
  ~DebugOn() { enginelog::set_debug_enabled(was); }
};

// The "=" asks tmux for an exact session name and the ":" for its current window. The result is
// empty when tmux refuses.
std::string pane_of(const std::string& session) {
  const auto out = StateWorld::tmux({"display-message", "-p", "-t", "=" + session + ":", "#{pane_id}"});
  return out ? std::string(kit::trim_white_space(*out)) : std::string();
}

std::string screen(const std::string& pane) {
  return StateWorld::tmux({"capture-pane", "-p", "-t", pane}).value_or("");
}

TEST(Theme, NoServerIsPassedOverWithDebugLines) {
  StateWorld world;
  DebugOn debug;
  testing_support::LogCapture logs;
  const auto box = transport::Transport::local();
  EXPECT_TRUE(tmux::set_theme_environment(box, true));
  // One line, not two: the first refused set-environment ends the call before COLORFGBG is tried.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.matching("DEBUG set-environment -g VANTORY_THEME: returned non-zero \u2014 tmux server likely not "
                          "running yet")
                .size(),
            1u);
  EXPECT_TRUE(tmux::set_pane_border_theme(box, false));
  // The border call tries both options despite the refusals, adding two lines to the one above.
  EXPECT_EQ(logs.lines().size(), 3u);
  EXPECT_EQ(logs.matching("set-option -g pane-active-border-style: returned non-zero").size(), 1u);
}

// Real panes of the server: only an idle shell with the prompt hook and no
// child, out of copy mode, gets the sequence (its terminal echoes it).
TEST(Theme, NudgesOnlyIdleHookedShells) {
  StateWorld world;
  testing_support::LogCapture logs;
  // Unset for the test, so that a value in the caller's environment cannot switch the nudge off.
  EnvGuard knob{EnvGuard::Unprefixed{}, "VANTORY_THEME_NUDGE", std::nullopt};
  const auto vim = world.tmux_dir.path() / "vim";
  // A copy of sleep under the name vim gives a pane whose process looks like an editor, with no
  // editor installed.
  std::filesystem::copy_file("/bin/sleep", vim);
  struct Pane {
    const char* session;
    std::string command;
    bool hook;
    bool nudged;
  };
  // Each pane that must not be nudged misses one condition: vantory-job has a child process,
  // vantory-copy is in copy mode, vantory-vim is not a shell, and vantory-nohook lacks the option.
  const Pane panes[] = {
      {"vantory-idle", "exec sh", true, true},
      {"vantory-job", "sh -c 'sleep 100 & wait'", true, false},
      {"vantory-copy", "exec sh", true, false},
      {"vantory-vim", "exec " + vim.string() + " 100", true, false},
      {"vantory-nohook", "exec sh", false, false},
      {"vantory-zsh", "exec zsh -f", true, true},
  };
  for (const Pane& p : panes) {
    ASSERT_TRUE(StateWorld::tmux({"new-session", "-d", "-s", p.session, p.command}));
    if (p.hook) {
      ASSERT_TRUE(StateWorld::tmux({"set-option", "-p", "-t", pane_of(p.session), "@vantory_prompt_hook", "1"}));
    }
  }
  ASSERT_TRUE(StateWorld::tmux({"copy-mode", "-t", pane_of("vantory-copy")}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // shells up, the job's sleep started

  ASSERT_TRUE(tmux::set_theme_environment(transport::Transport::local(), true));
  // The two are vantory-idle and vantory-zsh; the log is the only check on zsh, as the loop below
  // skips it.
  EXPECT_EQ(logs.matching("INFO theme_nudge panes=2").size(), 1u);
  for (const Pane& p : panes) {
    if (std::string(p.session) == "vantory-zsh") continue;  // zsh's line editor takes the keys silently
    std::string shown;
    // A nudged pane gets up to 50 looks 20 ms apart, about a second, for the echo to show. The
    // others are read once, after the nudge call has returned.
    for (int i = 0; i < 50; ++i) {
      shown = screen(pane_of(p.session));
      if (!p.nudged || shown.find("[99;99~") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(shown.find("[99;99~") != std::string::npos, p.nudged) << p.session << ":\n" << shown;
  }
  // One nudged session and one that was not: the variables go to both, as only the keys depend on
  // the shell being idle.
  for (const char* s : {"vantory-idle", "vantory-vim"}) {
    EXPECT_EQ(StateWorld::tmux({"show-environment", "-t", s, "VANTORY_THEME"}), "VANTORY_THEME=dark\n");
    EXPECT_EQ(StateWorld::tmux({"show-environment", "-t", s, "COLORFGBG"}), "COLORFGBG=15;0\n");
  }
  EXPECT_EQ(StateWorld::tmux({"show-environment", "-g", "COLORFGBG"}), "COLORFGBG=15;0\n");

  ASSERT_TRUE(tmux::set_pane_border_theme(transport::Transport::local(), false));
  EXPECT_EQ(StateWorld::tmux({"show-options", "-g", "pane-active-border-style"}),
            "pane-active-border-style \"fg=#e5e5e5\"\n");

  // The "no" case is the control: its one log line shows that panes still qualify, so the silence
  // of the other values comes from the setting.
  for (const char* off : {"0", "FALSE", "False", "no"}) {
    EnvGuard set{EnvGuard::Unprefixed{}, "VANTORY_THEME_NUDGE", std::string(off)};
    testing_support::LogCapture quiet;
    ASSERT_TRUE(tmux::set_theme_environment(transport::Transport::local(), false));
    EXPECT_EQ(quiet.matching("theme_nudge panes=").size(), std::string(off) == "no" ? 1u : 0u) << off;
  }
}

TEST(Theme, LeftRatioReadAndApplied) {
  // Covers both ends of the clamp and a half that rounds up.
  const std::pair<float, unsigned> percents[] = {{0.5f, 50}, {0.05f, 10}, {0.95f, 90}, {0.125f, 13}, {0.0f, 10}};
  for (const auto& [ratio, want] : percents) EXPECT_EQ(tmux::left_ratio_percent(ratio), want) << ratio;
  EXPECT_EQ(tmux::resize_left_args("vantory-a", 50),
            (std::vector<std::string>{"resize-pane", "-t", "=vantory-a:^.{top-left}", "-x", "50%"}));

  StateWorld world;
  using Ratio = std::expected<std::optional<float>, std::string>;
  EXPECT_EQ(tmux::read_left_ratio("vantory-a"), Ratio{std::nullopt}) << "no server: no ratio";
  // The size is given because a detached session has no client to take one from, and the ratios
  // below depend on it.
  ASSERT_TRUE(StateWorld::tmux({"new-session", "-d", "-x", "200", "-y", "50", "-s", "vantory-a", "sleep 100"}));
  EXPECT_EQ(tmux::read_left_ratio("vantory-a"), Ratio{std::nullopt}) << "one pane: no ratio";
  // 35% of 200 columns is 70 for the new right pane; the border takes one more, which leaves 129
  // on the left, or 0.645. Hence the tolerance in the comparison.
  ASSERT_TRUE(StateWorld::tmux({"split-window", "-h", "-l", "35%", "-t", "=vantory-a:", "sleep 100"}));
  const auto first = tmux::read_left_ratio("vantory-a");
  ASSERT_TRUE(first && *first);
  EXPECT_NEAR(**first, 0.65, 0.02);
  const auto box = transport::Transport::local();
  ASSERT_TRUE(tmux::apply_left_ratio(box, "vantory-a", 0.5f));
  const auto half = tmux::read_left_ratio("vantory-a");
  ASSERT_TRUE(half && *half);
  EXPECT_NEAR(**half, 0.5, 0.02);
  // With no client given, the local path does the resize and nothing else: 30% of 200 is 60
  // columns.
  tmux::reassert_ratio_and_refresh(box, "vantory-a", 0.3f, std::nullopt);
  EXPECT_NEAR(**tmux::read_left_ratio("vantory-a"), 0.3, 0.02);

  EXPECT_EQ(tmux::read_left_ratio("my-session").error(), "refusing to read split ratio on non-vantory session \"my-session\"");
  EXPECT_EQ(tmux::apply_left_ratio(box, "my-session", 0.5f).error(),
            "refusing to apply split ratio on non-vantory session \"my-session\"");
}

// On a host the re-assert chains the resize to its list-clients: with no
// client attached, one ssh round trip and the ratio applied.
TEST(Theme, RemoteReassertIsOneInvocationWithoutClients) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const auto box = sshd.transport();
  // The counterpart of StateWorld::tmux for the host: the same socket name, but run through the
  // ssh transport.
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> full{"-L", "vantory"};
    full.insert(full.end(), args.begin(), args.end());
    auto command = box.tmux_command(full);
    auto r = subprocess::capture_until(command, std::nullopt, subprocess::CaptureBudget{});
    return r && r->status.success() ? std::optional<std::string>(r->stdout_bytes) : std::nullopt;
  };
  ASSERT_TRUE(run({"new-session", "-d", "-x", "200", "-y", "50", "-s", "vantory-r", "sleep 100"}));
  ASSERT_TRUE(run({"split-window", "-h", "-t", "=vantory-r:", "sleep 100"}));

  // Every ssh run counted by a wrapper in front of the host's own.
  const auto count = sshd.scratch() / "ssh-runs";
  testing_support::TempDir wrap{"vantory-ssh-count"};
  // The real ssh is looked up before the wrapper's directory enters PATH; afterwards the lookup
  // would find the wrapper, which would then start itself without end.
  auto which = spawn_gate::command("sh");
  which.args({"-c", "command -v ssh"});
  const auto found = subprocess::capture_until(which, std::nullopt, {});
  ASSERT_TRUE(found);
  const std::string real_ssh(kit::trim_white_space(found->stdout_bytes));
  // The wrapper adds a line to the count file and then becomes the real ssh with the same
  // arguments, so output and exit status pass through unchanged.
  testing_support::spill(wrap.path() / "ssh",
                         "#!/bin/sh\necho run >> '" + count.string() + "'\nexec '" + real_ssh + "' \"$@\"\n");
  std::filesystem::permissions(wrap.path() / "ssh", std::filesystem::perms::owner_all);
  {
    // The changed PATH lasts for this block, so the setup runs above and the check below are not
    // counted.
    testing_support::PathGuard path(testing_support::path_with_first(wrap.path().string()));
    tmux::reassert_ratio_and_refresh(box, "vantory-r", 0.25f, std::nullopt);
  }
  // A single line means that the resize travelled with list-clients and that no refresh followed
  // the empty client list.
  EXPECT_EQ(testing_support::slurp(count), "run\n");
  const auto widths = run({"list-panes", "-t", "=vantory-r:", "-F", "#{pane_left} #{pane_width} #{window_width}"});
  ASSERT_TRUE(widths);
  // The first pane listed starts at column 0 and is 50 wide, which is 25% of 200.
  EXPECT_TRUE(widths->starts_with("0 50 200\n")) << *widths;
}

}  // namespace

}  // namespace tmux_theme_test
