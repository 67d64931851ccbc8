/*
 * Runs the tmux wrappers and the tmux.conf upkeep against real tmux servers, with a canned
 * executor where exact arguments or odd answers matter. Local tests get a home and a TMUX_TMPDIR
 * of their own, so the server labelled vantory is theirs alone. The session checks are one routine
 * that takes a transport, run here and through a loopback sshd. The configuration tests put a file
 * in place, call ensure_tmux_conf and compare the bytes on disk; a ConfReload whose started flag
 * is already set keeps that call away from a running server. Many error and log texts are compared
 * literally, so rewording one means changing it here too.
 */
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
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

namespace tmux_server_test {

namespace {

using testing_support::EnvGuard;
using tmux::CallOutcome;

// The destructor body runs before the members go, so kill-server still sees TMUX_TMPDIR and
// reaches this world's server. The order of the members counts as well: tmux_dir has to exist
// before tmux_tmpdir takes its path.
struct TmuxServerWorld {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vantory-tmux"};
  // tmux keeps its sockets below TMUX_TMPDIR, so the label vantory means a different server in
  // each world.
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  // The tests expect the file under .config in the home, so a value inherited from the
  // surroundings must not redirect it.
  EnvGuard no_config_home{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  ~TmuxServerWorld() { run({"kill-server"}); }

  // Gives the standard output on exit 0 and nothing when tmux could not be run or exited
  // otherwise. A success that prints nothing is still a value, so ASSERT_TRUE on the result tests
  // the exit status, not the text. The server is found through the environment, so a world must be
  // alive for the call to stay off the user's own server.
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
    // The program is not part of arguments(), so it goes in front and a test can compare the whole
    // command line, from tmux onwards.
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
  // Kept as the reference for the edit further down, which has to survive a second call byte for
  // byte.
  const std::string first = testing_support::slurp(*path);
  EXPECT_EQ(first, pty::personal_keybindings_block(pty::default_tmux_conf()));
  EXPECT_EQ(first.find("pbcopy"), std::string::npos) << "a copy runs no program this system lacks";

  // The whole first file, personal bindings included, is what tmux accepts.
  ASSERT_TRUE(TmuxServerWorld::run({"-f", path->string(), "new-session", "-d", "-s", "probe", "sleep 30"}));
  EXPECT_EQ(TmuxServerWorld::run({"show-options", "-g", "status"}), "status off\n");
  EXPECT_EQ(TmuxServerWorld::run({"show-options", "-g", "history-limit"}), "history-limit 50000\n");
  // prefix2 is set in the personal bindings at the end of the file, so this value shows that tmux
  // read the file that far.
  EXPECT_EQ(TmuxServerWorld::run({"show-options", "-g", "prefix2"}), "prefix2 `\n");

  // The new line goes in front, which leaves the personal bindings last and gives the next call
  // nothing to move.
  testing_support::spill(*path, "set -g status on\n" + first);  // the user's edit stays
  ASSERT_TRUE(pty::ensure_tmux_conf(kit::AppHandle{}, reloaded));
  EXPECT_EQ(testing_support::slurp(*path), "set -g status on\n" + first);
}

// Every wrapper addresses a session by its exact name: with vantory-a1 and
// vantory-a12 both there, each call on vantory-a1 reaches only it. Run on
// this computer and on a host over ssh alike.
void sessions_are_addressed_exactly(const transport::Transport& box, const std::string& conf) {
  tmux::Blocking blocking;
  // The command prints the session's own name and then sleeps: the text tells one pane from
  // another, and the sleep keeps the session alive while it is examined.
  const auto made = [&](const std::string& name, unsigned w, unsigned h) {
    return tmux::new_session(blocking, box, {conf, name, "/", "/bin/sh", "printf 'ready %s\\n' " + name + "; sleep 60",
                                             w, h});
  };
  EXPECT_EQ(tmux::has_session(box, "vantory-a1"), false);  // no server at all
  // The longer name is created first and alone. tmux falls back to matching a target by the start
  // of a name, so a plain vantory-a1 would find vantory-a12 here; a leading = asks for the exact
  // name only.
  auto a12 = made("vantory-a12", 100, 30);
  ASSERT_TRUE(a12) << a12.error();
  EXPECT_TRUE(a12->starts_with("%")) << *a12;
  EXPECT_EQ(tmux::has_session(box, "vantory-a1"), false) << "a prefix of a name is no session";
  // NonZero means that tmux ran and refused. With a prefix match these calls would succeed
  // instead, and the kill or the rename would hit vantory-a12.
  EXPECT_EQ(tmux::probe_session(blocking, box, "vantory-a1"), CallOutcome::NonZero);
  EXPECT_EQ(tmux::kill_session(box, "vantory-a1"), CallOutcome::NonZero);
  EXPECT_EQ(tmux::rename_session(box, "vantory-a1", "vantory-b1"), CallOutcome::NonZero);
  const auto gone = tmux::capture_active_pane(box, "vantory-a1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "capture-pane(vantory-a1) returned non-zero \u2014 session gone?");

  auto a1 = made("vantory-a1", 90, 20);
  ASSERT_TRUE(a1) << a1.error();
  // Pane ids are unique across a server, so two sessions can never answer with the same one.
  EXPECT_NE(*a1, *a12);
  EXPECT_EQ(tmux::probe_session(blocking, box, "vantory-a1"), CallOutcome::Succeeded);
  std::string screen;
  // The shell needs a moment to print, so the pane is captured up to 100 times, with 20 ms between
  // tries while no ready text shows.
  for (int i = 0; i < 100 && screen.find("ready vantory-a1") == std::string::npos; ++i) {
    auto shot = tmux::capture_active_pane(box, "vantory-a1");
    ASSERT_TRUE(shot) << shot.error();
    screen = *shot;
    if (screen.find("ready") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(screen.find("ready vantory-a1"), std::string::npos) << screen;
  // The text searched for above is also the beginning of "ready vantory-a12", so that search alone
  // would accept the wrong pane; this one tells them apart.
  EXPECT_EQ(screen.find("vantory-a12"), std::string::npos) << "only the exact session's pane";

  // split_window takes a complete tmux target, unlike the calls that take a bare session name. The
  // = asks for an exact match and the trailing colon ends the session part, which leaves the
  // window to tmux: the session's current one.
  ASSERT_TRUE(tmux::split_window(box, "=vantory-a1:", true));
  // run always asks the server this process's environment points to, so its answer is looked at
  // only when the box is local.
  const auto panes = TmuxServerWorld::run({"list-panes", "-t", "=vantory-a1:", "-F", "#{pane_id}"});
  if (box.is_local()) {
    ASSERT_TRUE(panes);
    // A new session has one pane and the split adds one, hence two ids.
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
  // The last argument is a label for the error text only: "kill-session last" comes back as "tmux
  // kill-session last failed", whatever the real arguments were. The first call removes the
  // session, so the same command must fail the second time.
  EXPECT_TRUE(tmux::run_labeled(box, {"-L", "vantory", "kill-session", "-t", "=vantory-a12"}, "kill-session last"));
  const auto again = tmux::run_labeled(box, {"-L", "vantory", "kill-session", "-t", "=vantory-a12"}, "kill-session last");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "tmux kill-session last failed");
}

TEST(TmuxServer, SessionsAreAddressedExactlyHere) {
  TmuxServerWorld world;
  // /dev/null as the configuration loads nothing, so exact addressing is checked on tmux's own
  // defaults.
  sessions_are_addressed_exactly(transport::Transport::local(), "/dev/null");
}

TEST(TmuxServer, SessionsAreAddressedExactlyOnAHost) {
  remote_test::LoopbackSshd sshd;
  // unavailable() holds the reason as text and is empty when the daemon can be used; a machine
  // without one skips the test instead of failing it.
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  sessions_are_addressed_exactly(sshd.transport(), "/dev/null");
}

// A host ssh cannot reach (exit 255): the outcome is unknown, said apart from
// "no such session" by the probe, the kill and the rename; has-session only
// says no.
TEST(TmuxServer, AnUnreachableHostIsATransportFailure) {
  testing_support::OwnHome home;
  testing_support::LogCapture logs;
  // Names under .invalid are reserved and never resolve, so ssh itself fails with 255 and no tmux
  // is ever asked.
  const auto box = transport::Transport::ssh("vantory-nohost.invalid", home.path() / "no-master.sock");
  tmux::Blocking blocking;
  EXPECT_EQ(tmux::has_session(box, "vantory-a1"), false);
  EXPECT_EQ(tmux::probe_session(blocking, box, "vantory-a1"), CallOutcome::TransportFailure);
  EXPECT_EQ(tmux::kill_session(box, "vantory-a1"), CallOutcome::TransportFailure);
  // Exactly one warning is expected: the probe before it met the same failure but must not log
  // this line, and the kill must not log it twice.
  EXPECT_EQ(logs.matching("WARN kill_session(vantory-a1) transport failure (ssh 255) \u2014 session NOT confirmed gone")
                .size(),
            1u);
  EXPECT_EQ(tmux::rename_session(box, "vantory-a1", "vantory-a2"), CallOutcome::TransportFailure);
  EXPECT_EQ(logs.matching("WARN rename_session(vantory-a1 -> vantory-a2) transport failure (ssh 255) \u2014 session "
                          "NOT renamed")
                .size(),
            1u);
}

// The canned executor stands in for tmux, so each case picks the exit code and both output
// streams. A refusal that real tmux would rarely give can be tested this way, and the command line
// is checked in the same pass.
TEST(TmuxServer, ANewSessionsAnswerIsItsPaneId) {
  const auto box = transport::Transport::local();
  struct Case {
    const char* name;
    int code;
    const char* out;
    const char* err;
    std::expected<std::string, std::string> want;
  };
  // Exit 0 is not enough: " %7\n" is trimmed to "%7", but an answer of blanks only is an error,
  // since the caller would have no pane to address. On a refusal the lines of stderr are joined
  // with blanks, so "duplicate session: s1\nagain\n" ends the message as "duplicate session: s1
  // again".
  const Case cases[] = {
      {"a pane id among blanks", 0, " %7\n", "", "%7"},
      {"nothing printed", 0, " \n", "", std::unexpected(std::string("tmux new-session -d for s1 returned no pane id"))},
      {"a refusal, its words on one line", 1, "", "duplicate session: s1\nagain\n",
       std::unexpected(std::string("tmux new-session -d for s1 failed: duplicate session: s1 again"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedExec exec;
    // The exit code sits in the second byte of a wait status, so 1 becomes 256. An unshifted 1
    // would read as death by signal 1.
    exec.answer = subprocess::Output{spawn_gate::ExitStatus{c.code << 8}, c.out, c.err};  // a waitpid status
    EXPECT_EQ(tmux::new_session(exec, box, {"/conf", "s1", "/w", "/bin/zsh", "exec claude", 120, 40}), c.want);
    // The arguments are the same whatever the answer. -P with -F "#{pane_id}" makes tmux print the
    // id that is parsed above, and the shell, -c and the command stay three separate words, so
    // tmux hands them on without parsing the command itself.
    EXPECT_EQ(exec.argv, (std::vector<std::string>{"tmux", "-L", "vantory", "-f", "/conf", "new-session", "-d", "-x",
                                                   "120", "-y", "40", "-s", "s1", "-c", "/w", "-P", "-F", "#{pane_id}",
                                                   "/bin/zsh", "-c", "exec claude"}));
  }
}

TEST(TmuxServer, ArgumentBuildersAndLines) {
  // The size is passed as a bare number and the builder adds the percent sign: 35 becomes "35%".
  // split_step gives the subcommand alone, while split_window_argv puts "-L vantory" before it to
  // pick the server.
  EXPECT_EQ(tmux::split_step("-h", 35, "%3", "/w"),
            (std::vector<std::string>{"split-window", "-h", "-l", "35%", "-t", "%3", "-c", "/w"}));
  EXPECT_EQ(tmux::split_window_argv("-v", 50, "%4", "/w"),
            (std::vector<std::string>{"-L", "vantory", "split-window", "-v", "-l", "50%", "-t", "%4", "-c", "/w"}));
  // The carriage return after a and the blanks around b are trimmed, and the line left empty is
  // dropped, so four line ends give two entries.
  EXPECT_EQ(tmux::non_empty_lines("a\r\n\n b \n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tmux::non_empty_lines(""), std::vector<std::string>{});
}

// The configuration file: an older or edited file brought up to date without
// losing the user's lines, the personal bindings kept at the end, and a
// running server reloaded once per launch.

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
# tmux's own copies go out as OSC 52 (a pane's own never), which the window's
# terminal puts on the desktop's clipboard.
set -g set-clipboard external
bind -T copy-mode    MouseDragEnd1Pane send-keys -X copy-selection-and-cancel
bind -T copy-mode-vi MouseDragEnd1Pane send-keys -X copy-selection-and-cancel
bind -T copy-mode    Enter send-keys -X copy-selection-and-cancel
bind -T copy-mode-vi y     send-keys -X copy-selection-and-cancel

# Shift+Enter arrives as a raw line feed; with extended keys tmux would
# re-encode it as a literal j.
set -s extended-keys off

# Neutral pane dividers, the active one the same colour; re-pushed for the
# current theme at run time.
set -g pane-border-style "fg=#e5e5e5"
set -g pane-active-border-style "fg=#e5e5e5"

# --- Copy: include the release cell ---------------------------------------------
# A forward drag moves the cursor one cell right before the copy, so the copy
# matches the highlight; an empty selection never empties the clipboard.
bind -T copy-mode MouseDragEnd1Pane {
  if-shell -F "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{e|>:#{copy_cursor_x},#{selection_start_x}}}}" {
    send-keys -X cursor-right
    send-keys -X copy-selection-and-cancel
  } {
    send-keys -X copy-selection-and-cancel
  }
}
bind -T copy-mode-vi MouseDragEnd1Pane {
  if-shell -F "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{e|>:#{copy_cursor_x},#{selection_start_x}}}}" {
    send-keys -X cursor-right
    send-keys -X copy-selection-and-cancel
  } {
    send-keys -X copy-selection-and-cancel
  }
}

# Keep tmux-continuum, if loaded, from saving and restoring this server.
set -g @continuum-save-interval '0'
set -g @continuum-restore 'off'

)conf";

constexpr std::string_view kNumericGuard =
    "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},"
    "#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},"
    "#{e|>:#{copy_cursor_x},#{selection_start_x}}}}";
// The older form of the same guard. Without e| tmux compares strings, where 9 sorts after 10, and
// the cursor's row is used without the history offset.
constexpr std::string_view kStringGuard =
    "#{||:#{>:#{copy_cursor_y},#{selection_start_y}},#{&&:#{==:#{copy_cursor_y},#{selection_start_y}},"
    "#{>:#{copy_cursor_x},#{selection_start_x}}}}";

// The search goes on behind the inserted text, not at its start. Turning "\n" into "\r\n" would
// otherwise find its own newline again and never end. `from` must not be empty, because an empty
// string matches at every position.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The copies as the previous version wrote them, piping to pbcopy.
std::string piped(std::string text) {
  // First every copy gets the guarded pipe, then the loop below gives the keyboard copies their
  // plain one. The order matters, because the loop looks for the text this step has just written.
  text = replaced(std::move(text), "send-keys -X copy-selection-and-cancel",
                  R"(send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy')");
  // the keyboard copies piped without the empty-selection guard
  for (const char* key : {"Enter", "y    "}) {
    // The key carries its padding: "y" and four blanks, plus the one before send-keys, make the
    // five blanks that align the y line with the Enter line. One blank off and the replacement
    // would find nothing.
    const std::string bound = std::string(" ") + key + " send-keys -X ";
    text = replaced(std::move(text),
                    bound + R"(copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy')",
                    bound + R"(copy-pipe-and-cancel "LC_ALL= LC_CTYPE=UTF-8 pbcopy")");
  }
  return text;
}

// What a first use leaves: the default, one empty line, the bindings.
std::string current() { return std::string(pty::default_tmux_conf()) + "\n" + std::string(kBlock); }

// A home of its own with its data directory made; no live reload unless a
// test asks for one.
struct ConfWorld : TmuxServerWorld {
  // Built from the base's home, which exists by then because a base is constructed before the
  // members of the derived type. conf in turn needs dir, so it stays declared after it.
  std::filesystem::path dir = home.path() / ".config" / "vantory";
  std::filesystem::path conf = dir / "tmux.conf";
  pty::ConfReload no_reload;
  ConfWorld() {
    // Marks the reload as already done for this launch, so ensure() only works on the file.
    no_reload.started = true;
    std::filesystem::create_directories(dir);
  }

  std::expected<std::filesystem::path, std::string> ensure() { return pty::ensure_tmux_conf(kit::AppHandle{}, no_reload); }
};

// A failed stat is recorded as a test failure, but the caller goes on with a zeroed struct, since
// EXPECT does not stop the test.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(TmuxConf, OlderAndEditedFilesAreBroughtUpToDate) {
  const std::string now = current();
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // Each case is the file before and the exact bytes after. A user's line that follows the
  // bindings ends up above them, separated by one empty line. A start marker without an end takes
  // everything after it along, here "bind h kill-server". In the last case a copy-mode binding
  // that pipes to pbcopy becomes a plain copy, while a run line only gains "LC_ALL=
  // LC_CTYPE=UTF-8" before pbcopy; the line that already had LC_CTYPE gets LC_ALL added, not a
  // second LC_CTYPE.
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
      {"a pane's clipboard escapes no longer reach the clipboard (the user's own lines kept)",
       replaced(now, "set -g set-clipboard external", "set -g set-clipboard on") + "  set -g set-clipboard on  \n# set -g set-clipboard on\n",
       std::string(pty::default_tmux_conf()) + "\nset -g set-clipboard external\n# set -g set-clipboard on\n\n" +
           std::string(kBlock)},
      {"copy mode's copies piped to pbcopy, which this system lacks, go out as the clipboard escape",
       piped(now), now},
      {"the user's own pbcopy lines get a locale, once, and a copy bound to it the escape",
       "bind -T copy-mode y send-keys -X copy-pipe-and-cancel \"pbcopy\"\n"
       "bind -T copy-mode Y send-keys -X copy-pipe-and-cancel \"LC_CTYPE=UTF-8 pbcopy\"\n"
       "bind x run 'tmux save-buffer - | pbcopy'\n"
       "bind X run 'tmux save-buffer - | LC_CTYPE=UTF-8 pbcopy'\n" +
           now,
       "bind -T copy-mode y send-keys -X copy-selection-and-cancel\n"
       "bind -T copy-mode Y send-keys -X copy-selection-and-cancel\n"
       "bind x run 'tmux save-buffer - | LC_ALL= LC_CTYPE=UTF-8 pbcopy'\n"
       "bind X run 'tmux save-buffer - | LC_ALL= LC_CTYPE=UTF-8 pbcopy'\n" +
           now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case, so no file from the case before can stand in for a missing one.
    ConfWorld world;
    // An empty `before` means no file at all, which is what a first use finds; an empty file is
    // not tested here.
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
    // Equal bytes would not show a needless rewrite. Replacing the file by a new one changes the
    // inode and writing it in place changes the modification time, so both are compared, the time
    // down to the nanosecond.
    EXPECT_EQ(again.st_ino, before.st_ino);
    EXPECT_EQ(again.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(again.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
}

TEST(TmuxConf, PersonalBindingsAloneOrAfterTheRest) {
  // With nothing but blanks before it the block stands alone, without the empty line that
  // otherwise separates it.
  EXPECT_EQ(pty::personal_keybindings_block(""), kBlock);
  EXPECT_EQ(pty::personal_keybindings_block(" \n\n"), kBlock);
  // Feeding the result back in changes nothing; without that, each launch would rewrite the file.
  EXPECT_EQ(pty::personal_keybindings_block(kBlock), kBlock);
  // Blanks and empty lines at the end are cut before the separator is added, so the gap is one
  // empty line however many there were.
  EXPECT_EQ(pty::personal_keybindings_block("set -g a 1  \n\n\n"), "set -g a 1\n\n" + std::string(kBlock));
}

TEST(TmuxConf, OnlyTheDataDirectoryAndTheDefaultFailTheCall) {
  {
    ConfWorld world;
    std::filesystem::remove_all(world.dir);
    // A regular file now sits where the directory belongs, so creating the directory must fail,
    // for root as well.
    testing_support::spill(world.dir, "not a directory");
    auto path = world.ensure();
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().starts_with("create data dir: ")) << path.error();
  }
  {
    ConfWorld world;
    ::chmod(world.dir.c_str(), 0500);
    auto path = world.ensure();
    ::chmod(world.dir.c_str(), 0700);
    // Mode 0500 lets the directory be entered but no file be created in it. Root is not held back
    // by mode bits, so nothing is expected then. The mode is restored before the assertions,
    // because a failing ASSERT leaves the test at once and the directory must be writable again
    // for its removal.
    if (::geteuid() != 0) {
      ASSERT_FALSE(path);
      EXPECT_TRUE(path.error().starts_with("write default tmux.conf: ")) << path.error();
    }
  }
  {
    // A file that cannot be rewritten is logged and used as it is.
    ConfWorld world;
    // The file itself stays writable and only its directory is closed. The failure expected below
    // therefore depends on the rewrite needing a new entry in that directory.
    testing_support::spill(world.conf, "set -g status on\n");
    ::chmod(world.dir.c_str(), 0500);
    testing_support::LogCapture log;
    auto path = world.ensure();
    ::chmod(world.dir.c_str(), 0700);
    ASSERT_TRUE(path) << path.error();
    if (::geteuid() != 0) {  // root writes anyway
      EXPECT_EQ(testing_support::slurp(world.conf), "set -g status on\n");
      // The migrations and the personal bindings are written in separate steps, and the second is
      // still tried after the first has failed, so there is one warning for each, in that order.
      ASSERT_EQ(log.lines().size(), 2u);
      EXPECT_TRUE(log.lines()[0].starts_with("[vantory] WARN failed to write migrated tmux.conf: ")) << log.lines()[0];
      EXPECT_TRUE(log.lines()[1].starts_with("[vantory] WARN failed to sync personal keybindings into tmux.conf: "))
          << log.lines()[1];
    }
  }
  {
    // A link to the user's own file: the file is brought up to date, the link kept.
    ConfWorld world;
    const std::filesystem::path mine = world.home.path() / "dotfiles-tmux.conf";
    testing_support::spill(mine, current());
    // A rewrite that renames a new file over this path would replace the link with a plain file,
    // so the target has to be found first and written instead.
    std::filesystem::create_symlink(mine, world.conf);
    testing_support::spill(mine, replaced(current(), "bind h select-pane -L", "bind h kill-server"));
    ASSERT_TRUE(world.ensure());
    EXPECT_TRUE(std::filesystem::is_symlink(world.conf));
    EXPECT_EQ(testing_support::slurp(mine), current());
  }
  {
    // An unreadable file is logged and still used.
    ConfWorld world;
    testing_support::LogCapture log;
    // A directory in the file's place exists but cannot be read as a file. Unlike a mode without
    // read permission, this also holds for root.
    std::filesystem::create_directory(world.conf);
    auto path = world.ensure();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vantory] WARN could not read tmux.conf to apply migrations",
                                                      "[vantory] WARN could not read tmux.conf to sync personal keybindings"}));
  }
}

// Waits up to 10 s for `done`.
template <class F>
bool eventually(F done) {
  // 200 tries with 50 ms between them make the 10 s; the time `done` itself takes comes on top.
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more look after the last sleep, so a condition met during it still counts.
  return done();
}

TEST(TmuxConf, ARunningServerIsReloadedOncePerLaunch) {
  ConfWorld world;
  testing_support::LogCapture log;
  // The server starts without any configuration, so a value of @probe can only come from the
  // reload.
  ASSERT_TRUE(TmuxServerWorld::run({"-f", "/dev/null", "new-session", "-d", "-s", "probe", "sleep 60"}));
  // The extra line follows the personal bindings, so the call also has to move it above them; the
  // reload must then load the corrected file.
  testing_support::spill(world.conf, current() + "set -g @probe 'first'\n");

  // The reload may finish after ensure_tmux_conf has returned, perhaps on another thread, so the
  // count is atomic. It is captured by reference and has to outlive the reload that raises it.
  std::atomic<int> repushed{0};
  pty::ConfReload launch;
  launch.repush_theme = [&repushed] { ++repushed; };
  ASSERT_TRUE(pty::ensure_tmux_conf(kit::AppHandle{}, launch));
  // Pushing the theme is the last step waited for. The two checks below rely on the file having
  // been loaded and the sync logged before it.
  ASSERT_TRUE(eventually([&] { return repushed.load() == 1; }));
  EXPECT_EQ(TmuxServerWorld::run({"show-options", "-gv", "@probe"}), "first\n");
  EXPECT_EQ(log.matching("synced tmux.conf into the running server (once per launch)").size(), 1u);

  // Later calls of the same launch leave the server as it is.
  const std::string edited = current() + "set -g @probe 'second'\n";
  // The file is different now and is still brought up to date; only the running server must not
  // hear of it.
  testing_support::spill(world.conf, edited);
  ASSERT_TRUE(pty::ensure_tmux_conf(kit::AppHandle{}, launch));
  ASSERT_TRUE(pty::ensure_tmux_conf(kit::AppHandle{}, launch));
  // Nothing signals that a reload did not happen, so a stray one gets half a second to show
  // itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(TmuxServerWorld::run({"show-options", "-gv", "@probe"}), "first\n");
  EXPECT_EQ(repushed.load(), 1);
  // The one line that names the file is the sync from the first call, so the later calls logged
  // nothing about it, neither a sync nor a warning.
  EXPECT_EQ(log.matching("tmux.conf").size(), 1u);
}

TEST(TmuxConf, TheReloadItself) {
  ConfWorld world;
  std::atomic<int> repushed{0};
  // One counter serves all the blocks below: it is 0 without a server, 1 after the refused file,
  // and still 1 after the odd path.
  const auto repush = [&repushed] { ++repushed; };
  {
    // No server: nothing run, nothing logged.
    testing_support::LogCapture log;
    testing_support::spill(world.conf, current());
    // Called directly, without a ConfReload to hold it back, and checked right after it returns,
    // so the work has to be finished by then.
    pty::maybe_reload_running_tmux_server_once(world.conf, repush);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(repushed.load(), 0);
    // Listing sessions does not start a server, so a failure here shows that the reload did not
    // start one either.
    EXPECT_FALSE(TmuxServerWorld::run({"list-sessions"}));
  }
  ASSERT_TRUE(TmuxServerWorld::run({"-f", "/dev/null", "new-session", "-d", "-s", "probe", "sleep 60"}));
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
    // The byte ff never occurs in valid UTF-8, though a Linux file name may hold it. The content
    // is a good configuration, so the name alone is the reason to stop, before the theme is
    // pushed.
    const std::filesystem::path odd = world.dir / "tmux-\xff.conf";
    testing_support::spill(odd, current());
    pty::maybe_reload_running_tmux_server_once(odd, repush);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vantory] WARN tmux.conf path not UTF-8; skipping live reload"}));
    EXPECT_EQ(repushed.load(), 1);
  }
}

}  // namespace

}  // namespace tmux_server_test
