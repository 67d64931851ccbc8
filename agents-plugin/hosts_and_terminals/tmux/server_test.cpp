#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"

#include <gtest/gtest.h>

#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using testing_support::EnvGuard;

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

TEST(TmuxServer, ConfigurationWrittenOnceAndAcceptedByTmux) {
  TmuxServerWorld world;
  auto path = pty::ensure_tmux_conf(kit::AppHandle{});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, world.home.path() / ".config" / "vantory" / "tmux.conf");
  EXPECT_EQ(testing_support::slurp(*path), pty::default_tmux_conf());
  testing_support::spill(*path, "set -g status on\n");  // the user's edit stays
  ASSERT_TRUE(pty::ensure_tmux_conf(kit::AppHandle{}));
  EXPECT_EQ(testing_support::slurp(*path), "set -g status on\n");

  testing_support::spill(*path, pty::default_tmux_conf());
  ASSERT_TRUE(TmuxServerWorld::run({"-f", path->string(), "new-session", "-d", "-s", "probe", "sleep 30"}));
  EXPECT_EQ(TmuxServerWorld::run({"show-options", "-g", "status"}), "status off\n");
  EXPECT_EQ(TmuxServerWorld::run({"show-options", "-g", "history-limit"}), "history-limit 50000\n");
}

// Session names are matched exactly: a prefix of a session's name is no session.
TEST(TmuxServer, SessionsAreMatchedExactly) {
  TmuxServerWorld world;
  const auto box = transport::Transport::local();
  EXPECT_EQ(tmux::has_session(box, "vantory-engine-stable-3025"), false);  // no server at all
  ASSERT_TRUE(TmuxServerWorld::run({"-f", "/dev/null", "new-session", "-d", "-s", "vantory-engine-stable-3025", "sleep 30"}));
  EXPECT_EQ(tmux::has_session(box, "vantory-engine-stable-3025"), true);
  EXPECT_EQ(tmux::has_session(box, "vantory-engine-stable-302"), false);
  EXPECT_FALSE(tmux::kill_session(box, "vantory-engine-stable-302"));
  EXPECT_EQ(tmux::has_session(box, "vantory-engine-stable-3025"), true);
  EXPECT_TRUE(tmux::kill_session(box, "vantory-engine-stable-3025"));
  EXPECT_EQ(tmux::has_session(box, "vantory-engine-stable-3025"), false);
}

}  // namespace
