// The dedicated server's configuration file: an older or edited file brought
// up to date without losing the user's lines, the personal bindings kept at
// the end, and a running server reloaded once per launch.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using testing_support::EnvGuard;

// The personal bindings exactly as every file ends.
constexpr std::string_view kBlock = R"conf(# >>> vantory personal keybindings >>>
# Additive: C-b stays the primary (stock) prefix; backtick is a SECOND prefix.
set -g prefix2 `
bind ` send-prefix -2
bind h select-pane -L
bind j select-pane -D
bind k select-pane -U
bind l select-pane -R
bind "'" split-window -h -c "#{pane_current_path}"
bind /   split-window -v -c "#{pane_current_path}"
# <<< vantory personal keybindings <<<
)conf";

// A file holding one old line, after the migrations: the line fixed, then the
// five blocks and the personal bindings, each after one empty line.
constexpr std::string_view kOneLineMigrated = R"conf(set -g detach-on-destroy on

# --- Clipboard ------------------------------------------------------------------
# OSC 52 on, and copies piped to the system clipboard (UTF-8 whatever the
# locale the application was started with).
set -g set-clipboard on
bind -T copy-mode    MouseDragEnd1Pane send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy'
bind -T copy-mode-vi MouseDragEnd1Pane send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy'
bind -T copy-mode    Enter send-keys -X copy-pipe-and-cancel "LC_ALL= LC_CTYPE=UTF-8 pbcopy"
bind -T copy-mode-vi y     send-keys -X copy-pipe-and-cancel "LC_ALL= LC_CTYPE=UTF-8 pbcopy"

# Shift+Enter arrives as a raw line feed; with extended keys tmux would
# re-encode it as a literal j.
set -s extended-keys off

# Neutral pane dividers, the active one the same colour; re-pushed for the
# current theme at run time.
set -g pane-border-style "fg=#e5e5e5"
set -g pane-active-border-style "fg=#e5e5e5"

# --- Copy: include the release cell ---------------------------------------------
# A forward drag moves the cursor one cell right before the pipe, so the copy
# matches the highlight; an empty selection never empties the clipboard.
bind -T copy-mode MouseDragEnd1Pane {
  if-shell -F "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{e|>:#{copy_cursor_x},#{selection_start_x}}}}" {
    send-keys -X cursor-right
    send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy'
  } {
    send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy'
  }
}
bind -T copy-mode-vi MouseDragEnd1Pane {
  if-shell -F "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{e|>:#{copy_cursor_x},#{selection_start_x}}}}" {
    send-keys -X cursor-right
    send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy'
  } {
    send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy'
  }
}

# Keep tmux-continuum, if loaded, from saving and restoring this server.
set -g @continuum-save-interval '0'
set -g @continuum-restore 'off'

)conf";

// The e| operators compare as numbers, and history_size minus scroll_position plus copy_cursor_y
// gives the cursor's row counted from the top of the history: 100 lines, scrolled back 20, cursor
// on row 5 gives 85. The pieces must join to exactly the text in the default file; otherwise
// replaced() finds nothing and the guard's test case compares a current file with itself.
constexpr std::string_view kNumericGuard =
    "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},"
    "#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},"
    "#{e|>:#{copy_cursor_x},#{selection_start_x}}}}";
// Plain > compares text, so a cursor in column 10 counts as before a start in column 9. It also
// takes the bare screen row, which ignores how far the history is scrolled.
constexpr std::string_view kStringGuard =
    "#{||:#{>:#{copy_cursor_y},#{selection_start_y}},#{&&:#{==:#{copy_cursor_y},#{selection_start_y}},"
    "#{>:#{copy_cursor_x},#{selection_start_x}}}}";

// The search resumes after the inserted text, so a replacement that holds the searched text still
// ends: "\n" to "\r\n" would otherwise find its own line feed forever. For the same reason `from`
// must not be empty.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// What a first use leaves: the default, one empty line, the bindings.
std::string current() { return std::string(pty::default_tmux_conf()) + "\n" + std::string(kBlock); }

// A home and a tmux socket directory of the test's own, so neither the user's configuration nor a
// server of theirs is touched. The order of the members matters: dir and conf are built from home,
// and tmux_tmpdir from tmux_dir.
struct ConfWorld {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vantory-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  EnvGuard no_config_home{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  std::filesystem::path dir = home.path() / ".config" / "vantory";
  std::filesystem::path conf = dir / "tmux.conf";
  pty::ConfReload no_reload;
  ConfWorld() {
    // Set before any ensure(), so the tests of the file alone run with the launch's one reload
    // already taken and no server comes into play.
    no_reload.started = true;
    std::filesystem::create_directories(dir);
  }
  // A destructor's body runs before its members go, so TMUX_TMPDIR still names the test's
  // directory and the server killed is the test's own. With no server running the command fails,
  // and that result is ignored.
  ~ConfWorld() { run({"kill-server"}); }

  std::expected<std::filesystem::path, std::string> ensure() { return pty::ensure_tmux_conf(kit::AppHandle{}, no_reload); }

  // Reaches the server through the process environment, so it needs a living ConfWorld although it
  // is static. A tmux that can't be run and one that exits non-zero both give nullopt; success
  // gives the output with its final line feed, which may be an empty string and still tests as
  // true.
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

// A failed stat is reported through EXPECT, which doesn't stop the test; the caller then gets a
// zeroed struct.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(TmuxConf, OlderAndEditedFilesAreBroughtUpToDate) {
  const std::string now = current();
  // `after` is compared with the whole file, byte for byte, so blank lines and the order of the
  // blocks count too. An empty `before` means that no file exists at all, not that it is empty.
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // Most results are written in terms of the current default, so a change to that default carries
  // over to them. The exception is the one-line case, which spells out its blocks. When the
  // bindings sit in the middle, the user's two lines close up to the default and the block follows
  // them after one empty line.
  const Case cases[] = {
      {"a first use", "", now},
      {"one old line gets the five blocks in order", "set -g detach-on-destroy off\n",
       std::string(kOneLineMigrated) + std::string(kBlock)},
      {"a current file stays as it is", now, now},
      {"only the live alternate-scroll line goes",
       "set -g alternate-scroll on\n  # alternate-scroll is gone from tmux\n" + now,
       "  # alternate-scroll is gone from tmux\n" + now},
      {"the bindings in the middle move to the end", std::string(pty::default_tmux_conf()) + "\n" +
           std::string(kBlock) + "set -g @mine 'a'\nbind z resize-pane -Z\n",
       std::string(pty::default_tmux_conf()) + "\nset -g @mine 'a'\nbind z resize-pane -Z\n\n" + std::string(kBlock)},
      {"an edit inside the bindings is reverted", replaced(now, "bind h select-pane -L", "bind h kill-server"), now},
      {"a start marker without its end drops what follows",
       std::string(pty::default_tmux_conf()) + "\n# >>> vantory personal keybindings >>>\nbind h kill-server\n", now},
      {"carriage returns go", replaced(now, "\n", "\r\n"), now},
      {"the string-comparing drag guard becomes numeric", replaced(now, kNumericGuard, kStringGuard), now},
      {"pbcopy without a locale gets one, once",
       "bind -T copy-mode y send-keys -X copy-pipe-and-cancel \"pbcopy\"\n"
       "bind -T copy-mode Y send-keys -X copy-pipe-and-cancel \"LC_CTYPE=UTF-8 pbcopy\"\n"
       "bind x run 'tmux save-buffer - | pbcopy'\n"
       "bind X run 'tmux save-buffer - | LC_CTYPE=UTF-8 pbcopy'\n" +
           now,
       "bind -T copy-mode y send-keys -X copy-pipe-and-cancel \"LC_ALL= LC_CTYPE=UTF-8 pbcopy\"\n"
       "bind -T copy-mode Y send-keys -X copy-pipe-and-cancel \"LC_ALL= LC_CTYPE=UTF-8 pbcopy\"\n"
       "bind x run 'tmux save-buffer - | LC_ALL= LC_CTYPE=UTF-8 pbcopy'\n"
       "bind X run 'tmux save-buffer - | LC_ALL= LC_CTYPE=UTF-8 pbcopy'\n" +
           now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case, so no file or directory carries over from the one before.
    ConfWorld world;
    if (!c.before.empty()) testing_support::spill(world.conf, c.before);
    auto path = world.ensure();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, world.conf);
    EXPECT_EQ(testing_support::slurp(world.conf), c.after);

    // A second call finds nothing to do and writes nothing.
    const struct stat before = stat_of(world.conf);
    ASSERT_TRUE(world.ensure());
    const struct stat again = stat_of(world.conf);
    EXPECT_EQ(testing_support::slurp(world.conf), c.after);
    // Equal content can't show whether the file was written again. A replacement by rename would
    // change the inode, and a rewrite in place would change the modification time, so both are
    // compared.
    EXPECT_EQ(again.st_ino, before.st_ino);
    EXPECT_EQ(again.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(again.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
}

TEST(TmuxConf, PersonalBindingsAloneOrAfterTheRest) {
  EXPECT_EQ(pty::personal_keybindings_block(""), kBlock);
  // Text of nothing but white space counts as empty: the block stands alone, with no blank line
  // before it.
  EXPECT_EQ(pty::personal_keybindings_block(" \n\n"), kBlock);
  // Applying it to its own result must change nothing, or the file would grow at each launch.
  EXPECT_EQ(pty::personal_keybindings_block(kBlock), kBlock);
  // Blanks and line feeds at the end are cut before the one empty line is added, so the distance
  // to the block doesn't depend on how the user's text ended.
  EXPECT_EQ(pty::personal_keybindings_block("set -g a 1  \n\n\n"), "set -g a 1\n\n" + std::string(kBlock));
}

TEST(TmuxConf, OnlyTheDataDirectoryAndTheDefaultFailTheCall) {
  {
    ConfWorld world;
    // The constructor has already made this directory, and it must go before a plain file can take
    // its name and make the creation fail.
    std::filesystem::remove_all(world.dir);
    testing_support::spill(world.dir, "not a directory");
    auto path = world.ensure();
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().starts_with("create data dir: ")) << path.error();
  }
  {
    ConfWorld world;
    ::chmod(world.dir.c_str(), 0500);
    // Mode 0500 lets the directory be searched but no file be created in it. The mode is restored
    // before the assertions, since a failed ASSERT returns at once and the temporary home still
    // has to be deleted.
    auto path = world.ensure();
    ::chmod(world.dir.c_str(), 0700);
    // Root isn't bound by the mode bits and may succeed here, so the result is checked for other
    // users only.
    if (::geteuid() != 0) {
      ASSERT_FALSE(path);
      EXPECT_TRUE(path.error().starts_with("write default tmux.conf: ")) << path.error();
    }
  }
  {
    // An unreadable file is logged and still used.
    ConfWorld world;
    testing_support::LogCapture log;
    // A directory in the file's place can't be read as a file by any user, root included, so this
    // needs no check of the user id.
    std::filesystem::create_directory(world.conf);
    auto path = world.ensure();
    ASSERT_TRUE(path) << path.error();
    // The migrations and the bindings each read the file for themselves, hence two warnings, in
    // that order.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vantory] WARN could not read tmux.conf to apply migrations",
                                                      "[vantory] WARN could not read tmux.conf to sync personal keybindings"}));
  }
}

// Waits up to 10 s for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

TEST(TmuxConf, ARunningServerIsReloadedOncePerLaunch) {
  ConfWorld world;
  testing_support::LogCapture log;
  // Started with an empty configuration, so @probe can only come from a later reload. The sleeping
  // command keeps the session, and with it the server, alive for the test.
  ASSERT_TRUE(ConfWorld::run({"-f", "/dev/null", "new-session", "-d", "-s", "probe", "sleep 60"}));
  testing_support::spill(world.conf, current() + "set -g @probe 'first'\n");

  // Atomic, because the reload may call back from another thread after ensure_tmux_conf has
  // returned; that is also why the count is waited for.
  std::atomic<int> repushed{0};
  pty::ConfReload launch;
  launch.repush_theme = [&repushed] { ++repushed; };
  // Called directly and not through world.ensure(), whose ConfReload is already marked as started.
  ASSERT_TRUE(pty::ensure_tmux_conf(kit::AppHandle{}, launch));
  ASSERT_TRUE(eventually([&] { return repushed.load() == 1; }));
  EXPECT_EQ(ConfWorld::run({"show-options", "-gv", "@probe"}), "first\n");
  EXPECT_EQ(log.matching("synced tmux.conf into the running server (once per launch)").size(), 1u);

  // Later calls of the same launch leave the server as it is.
  const std::string edited = current() + "set -g @probe 'second'\n";
  testing_support::spill(world.conf, edited);
  ASSERT_TRUE(pty::ensure_tmux_conf(kit::AppHandle{}, launch));
  ASSERT_TRUE(pty::ensure_tmux_conf(kit::AppHandle{}, launch));
  // Something that must not happen can't be waited for; half a second gives an unwanted reload
  // time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ConfWorld::run({"show-options", "-gv", "@probe"}), "first\n");
  EXPECT_EQ(repushed.load(), 1);
  // The shorter text matches any message about the file, so this also rules out warnings and a
  // second sync line from the later calls.
  EXPECT_EQ(log.matching("tmux.conf").size(), 1u);
}

TEST(TmuxConf, TheReloadItself) {
  ConfWorld world;
  std::atomic<int> repushed{0};
  const auto repush = [&repushed] { ++repushed; };
  {
    // No server: nothing run, nothing logged.
    testing_support::LogCapture log;
    testing_support::spill(world.conf, current());
    // Takes no ConfReload, so each call here does its own work. The results are checked right
    // after it without waiting.
    pty::maybe_reload_running_tmux_server_once(world.conf, repush);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(repushed.load(), 0);
    // Still no server afterwards: the call didn't start one.
    EXPECT_FALSE(ConfWorld::run({"list-sessions"}));
  }
  ASSERT_TRUE(ConfWorld::run({"-f", "/dev/null", "new-session", "-d", "-s", "probe", "sleep 60"}));
  {
    // A file tmux refuses: a warning, and the theme still goes back on.
    testing_support::LogCapture log;
    testing_support::spill(world.conf, "set -g no-such-option 1\n");
    pty::maybe_reload_running_tmux_server_once(world.conf, repush);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vantory] WARN `tmux source-file` returned non-zero reloading tmux.conf"}));
    EXPECT_EQ(repushed.load(), 1);
  }
  {
    testing_support::LogCapture log;
    // The byte 0xff never occurs in UTF-8, yet it is a legal part of a Linux file name. The
    // content is current and the server still runs, so only the name can stop the reload.
    const std::filesystem::path odd = world.dir / "tmux-\xff.conf";
    testing_support::spill(odd, current());
    pty::maybe_reload_running_tmux_server_once(odd, repush);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vantory] WARN tmux.conf path not UTF-8; skipping live reload"}));
    // Still the 1 of the block before: a skipped reload doesn't push the theme either.
    EXPECT_EQ(repushed.load(), 1);
  }
}

}  // namespace
