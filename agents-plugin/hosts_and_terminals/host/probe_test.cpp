// The probe's readers on printed tables, and the probe itself on the loopback
// host against what the same commands say there.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/host/probe.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "testing/files.hpp"

namespace host_probe_test {

namespace {

using namespace std::chrono_literals;

// One output carries many rules at once. The second HOME replaces the first and loses its carriage
// return, and the lower-case git key stands after the real one, so matching without regard to case
// would give /lower/case/key.
TEST(ProbeParse, MarkersLaterLinesAndAbsences) {
  const std::string out =
      "noise without equals\n"
      "VANTORY_PROBE_HOME=/first\n"
      "VANTORY_PROBE_HOME=/home/u\r\n"
      "VANTORY_PROBE_UNAME=Linux x86_64\n"
      "VANTORY_PROBE_UNAME=\n"  // an empty UNAME changes nothing
      "VANTORY_PROBE_GIT=  /usr/bin/git  \n"
      "VANTORY_PROBE_NODE=\n"
      "VANTORY_PROBE_MUSE=/usr/bin/muse\n"
      "VANTORY_PROBE_MUSE=muse\n"  // not absolute: absent again
      "VANTORY_PROBE_CODEX=/opt/codex\n"
      "vantory_probe_git=/lower/case/key\n"
      "VANTORY_PROBE_TMUX_VERSION=tmux 3.2a\n"
      "VANTORY_PROBE_CODEX_AUTHED=1\n"
      "VANTORY_PROBE_GITHUB_REACHABLE= 1 \n";
  const host::ProbeReport r = host::parse_probe_output(out);
  EXPECT_TRUE(r.reachable);
  EXPECT_EQ(r.home, "/home/u");
  EXPECT_EQ(r.os, "Linux");
  EXPECT_EQ(r.arch, "x86_64");
  EXPECT_EQ(r.git_path, "/usr/bin/git");
  EXPECT_EQ(r.node_path, std::nullopt);
  EXPECT_EQ(r.muse_path, std::nullopt);
  EXPECT_EQ(r.codex_path, "/opt/codex");
  EXPECT_EQ(r.tmux_version, "tmux 3.2a");
  EXPECT_TRUE(r.tmux_below_floor);
  EXPECT_TRUE(r.codex_authed);
  // The value " 1 " is trimmed before it is compared.
  EXPECT_TRUE(r.github_reachable);
  EXPECT_EQ(r.cowfs, "unknown");  // the parser leaves it to probe_cowfs

  // One word fills the os and leaves the arch unset, and without both there is no target triple.
  const host::ProbeReport alone = host::parse_probe_output("VANTORY_PROBE_UNAME=Linux\n");
  EXPECT_EQ(alone.os, "Linux");
  EXPECT_EQ(alone.arch, std::nullopt);
  EXPECT_EQ(host::engine_target_triple(alone.os, alone.arch), std::nullopt);
  const host::ProbeReport arm = host::parse_probe_output("VANTORY_PROBE_UNAME=Linux aarch64\n");
  EXPECT_EQ(host::engine_target_triple(arm.os, arm.arch), "aarch64-unknown-linux-musl");
  // The os name is matched by case: "Linux aarch64" has a triple, "linux aarch64" has none.
  const host::ProbeReport lower = host::parse_probe_output("VANTORY_PROBE_UNAME=linux aarch64\n");
  EXPECT_EQ(host::engine_target_triple(lower.os, lower.arch), std::nullopt);

  // The value is the exit status of the script's ssh test. Neither 0 nor ssh's own failure, 255,
  // counts as reachable, and "01" shows that the text is compared, not its number.
  for (const char* code : {"0", "255", "", "01"}) {
    EXPECT_FALSE(host::parse_probe_output(std::string("VANTORY_PROBE_GITHUB_REACHABLE=") + code + "\n").github_reachable)
        << code;
  }
  // The script prints 0 when no output line of the codex status command begins with "Logged in".
  EXPECT_FALSE(host::parse_probe_output("VANTORY_PROBE_CODEX_AUTHED=0\n").codex_authed);
}

// A program's line that is not an absolute path (a login profile's words
// where the path should be) leaves that program absent.
TEST(ProbeParse, ProgramsAreAbsolutePathsOnly) {
  // Each single-line output is checked against all seven paths, so a rejected value cannot turn up
  // under another program either.
  for (const char* key : {"GIT", "NODE", "TMUX", "MOSH", "CLAUDE", "MUSE", "CODEX"}) {
    // "~/bin/git" looks like a path but does not begin with a slash, and the parser does not
    // expand the tilde.
    for (const char* value : {"Welcome to box", "Now using node v20.11.1 (npm v10.2.4)", "git", "~/bin/git"}) {
      const host::ProbeReport r = host::parse_probe_output(std::string("VANTORY_PROBE_") + key + "=" + value + "\n");
      for (const auto* path : {&r.git_path, &r.node_path, &r.tmux_path, &r.mosh_path, &r.claude_path, &r.muse_path,
                               &r.codex_path})
        EXPECT_EQ(*path, std::nullopt) << key << " " << value;
    }
  }
  // The login text after the mosh line must neither replace nor extend the path already read.
  const host::ProbeReport r = host::parse_probe_output(
      "Welcome\nVANTORY_PROBE_MOSH=/usr/bin/mosh-server\nlast login: today\n"
      "VANTORY_PROBE_CLAUDE=/h/.local/bin/claude\n");
  EXPECT_EQ(r.mosh_path, "/usr/bin/mosh-server");
  EXPECT_EQ(r.claude_path, "/h/.local/bin/claude");
}

// The floor lies above 3.2 and no higher than 3.3. The minor is compared as a whole number, so
// 3.10 is not below it although 3.1 is. Text without a number on both sides of the dot, such as
// "master", "3." or ".3", is not called too old.
TEST(ProbeParse, TmuxFloor) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tmux 3.2a", true},  {"tmux 3.3a", false},   {"tmux 4.0", false},        {"tmux next-3.4", false},
      {"tmux master", false}, {"tmux 2.9", true},   {"  tmux   3.0  ", true},   {"3.1", true},
      {"tmux 3.", false},   {"tmux .3", false},     {"tmux 99999999999.1", false}, {"", false},
      {"tmux 3.10", false}, {"tmux", false},
  };
  for (const auto& [text, below] : cases) EXPECT_EQ(host::tmux_below_floor(text), below) << text;
  // Without a version line the flag stays false, so a host that lacks tmux is not reported as
  // having an old one.
  EXPECT_FALSE(host::parse_probe_output("").tmux_below_floor);
}

// A word may have up to 32 characters. The one with 33 is passed over and the search goes on to
// the next line, which gives "xfs". A dot, an inner space or a longer key such as COWFSX
// disqualifies a line. "absent" is the script's own word for a failed stat, while "unknown" means
// no usable line was found.
TEST(ProbeParse, CowfsWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VANTORY_PROBE_COWFS=btrfs\n", "btrfs"},
      {"VANTORY_PROBE_COWFS=ext2/ext3\r\n", "ext2/ext3"},
      {"VANTORY_PROBE_COWFS= absent \n", "absent"},
      {"VANTORY_PROBE_COWFS=" + std::string(33, 'a') + "\nVANTORY_PROBE_COWFS=xfs\n", "xfs"},
      {"VANTORY_PROBE_COWFS=" + std::string(32, 'a') + "\n", std::string(32, 'a')},
      {"VANTORY_PROBE_COWFS=fuse.sshfs\n", "unknown"},
      {"VANTORY_PROBE_COWFS=two words\n", "unknown"},
      {"VANTORY_PROBE_COWFS=\n", "unknown"},
      {"VANTORY_PROBE_COWFSX=btrfs\n", "unknown"},
      {"VANTORY_PROBE_HOME=/h\n", "unknown"},
  };
  for (const auto& [out, word] : cases) EXPECT_EQ(host::probe_cowfs(out), word) << out;
}

// With the home "/home/u" the first 7 characters give way to "~". Every path starts with an empty
// home, so without the check for that the second case would come out as
// "~/home/u/.local/bin/claude".
TEST(ProbeParse, LoggableBoxPath) {
  EXPECT_EQ(host::loggable_box_path("/home/u/.local/bin/claude", "/home/u"), "~/.local/bin/claude");
  EXPECT_EQ(host::loggable_box_path("/home/u/.local/bin/claude", ""), "/home/u/.local/bin/claude");
  EXPECT_EQ(host::loggable_box_path("/usr/bin/claude", "/home/u"), "/usr/bin/claude");
  EXPECT_EQ(host::loggable_box_path(std::nullopt, "/home/u"), "none");
}

TEST(ProbeScript, GitHostAndEveryLineReachesTheEnd) {
  const std::string script = host::probe_script("git.example");
  EXPECT_NE(script.find("-T git@git.example </dev/null"), std::string::npos);
  EXPECT_TRUE(script.starts_with("echo\necho \"VANTORY_PROBE_HOME=$HOME\"\n"));
  // This line has to follow the ssh test directly, because $? holds the status of the last command
  // run.
  EXPECT_TRUE(script.ends_with("echo \"VANTORY_PROBE_GITHUB_REACHABLE=$?\"; true\n"));
  // A local transport has no command to send the script to, so probe_host returns before it runs
  // anything and this test needs no ssh server.
  EXPECT_FALSE(host::probe_host(transport::Transport::local()).has_value());
  EXPECT_EQ(host::probe_host(transport::Transport::local()).error(), "cannot probe a non-SSH transport");
}

// Each test gets a fixture object, and so a loopback server member, of its own. Where the server
// is unavailable, the skip in SetUp keeps the test body from running and gives the reason.
class ProbeOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
  }
  // One command's trimmed output on the host.
  std::string there(const std::string& command) {
    auto out = host::run_remote_shell_within(sshd_.transport(), command + "\n", 60s);
    // The angle brackets keep an error from passing for a path and show its cause in the failed
    // comparison.
    if (!out) return "<" + out.error() + ">";
    std::string s = *out;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  remote_test::LoopbackSshd sshd_;
};

TEST_F(ProbeOnHost, ReportMatchesTheHost) {
  auto report = host::probe_host(sshd_.transport());
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_TRUE(report->reachable);
  EXPECT_EQ(report->home, sshd_.home().string());
  const std::string uname = there("uname -sm");
  // The parser splits "Linux x86_64" at the space, and joining the halves again must give back
  // what uname printed.
  EXPECT_EQ(report->os.value_or("") + " " + report->arch.value_or(""), uname);
  // The expected path comes from a login shell, as the probe's does, so a PATH set in the profile
  // affects both sides alike.
  EXPECT_EQ(report->git_path.value_or(""), there("bash -lc 'command -v git'"));
  EXPECT_EQ(report->tmux_path.value_or(""), there("bash -lc 'command -v tmux'"));
  // The probe asks for the version outside a login shell, so the comparison does the same.
  EXPECT_EQ(report->tmux_version.value_or(""), there("tmux -V"));
  EXPECT_EQ(report->claude_path.value_or(""), there("bash -lc 'command -v claude'"));
  EXPECT_EQ(report->cowfs, "absent");  // no ~/.vantory there yet
  EXPECT_FALSE(report->github_reachable);  // no network from the test host
}

// A login profile that talks (a banner, nvm's "Now using node", a line
// without its newline) changes no fact: every path is the program's own, and
// a program the host lacks stays absent instead of taking a banner's words.
TEST_F(ProbeOnHost, AChattyLoginShellLeavesEveryPathTheProgramsOwn) {
  // What the host has, asked before its profile talks.
  const std::string git = there("command -v git");
  const std::string tmux = there("command -v tmux");
  // When the program is missing, "|| true" still ends the command with status 0, which leaves an
  // empty answer to compare with.
  const std::string claude = there("command -v claude || true");
  const std::string mosh = there("command -v mosh-server || true");
  ASSERT_TRUE(git.ends_with("/git")) << git;
  // The last text has no newline. The lookup prints one before its marker, otherwise the line
  // would read "last login: todayVANTORY_PROBE_GIT=..." and the key would be lost.
  const std::string chatter =
      "echo 'Welcome to box'\n"
      "echo 'Now using node v20.11.1 (npm v10.2.4)'\n"
      "printf 'last login: today'\n";
  // A login bash reads .bash_profile, while a bash started by sshd can read .bashrc, so both files
  // get the chatter.
  for (const char* file : {".bash_profile", ".bashrc"}) testing_support::spill(sshd_.home() / file, chatter);

  auto report = host::probe_host(sshd_.transport());
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->home, sshd_.home().string());
  EXPECT_EQ(report->git_path, git);
  EXPECT_EQ(report->tmux_path, tmux);
  EXPECT_EQ(report->claude_path.value_or(""), claude);
  EXPECT_EQ(report->mosh_path.value_or(""), mosh);
  // These three were not looked up beforehand, so only their form is checked: absent, or an
  // absolute path.
  for (const auto* path : {&report->node_path, &report->muse_path, &report->codex_path}) {
    if (*path) {
      EXPECT_TRUE((*path)->starts_with('/')) << **path;
    }
  }
}

// A login profile that reads from standard input, or ends by starting
// another shell (as `exec zsh` does), gets nothing of the probe's script: the
// report is the one the host gives with a quiet profile, and the mosh
// lookup sent alone finds mosh-server as well.
TEST_F(ProbeOnHost, AProfileThatReadsItsInputOrStartsAnotherShellTakesNothingOfTheProbe) {
  // The yardstick has to be taken before the loop writes its first profile.
  auto quiet = host::probe_host(sshd_.transport());
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  // Two absent values compare equal, so on a host without these programs a script cut short could
  // go unnoticed.
  ASSERT_TRUE(quiet->git_path && quiet->tmux_path && quiet->mosh_path && quiet->tmux_version)
      << "the host lacks a program the comparison needs";
  const auto facts = [](const host::ProbeReport& r) {
    return std::vector<std::optional<std::string>>{r.os,          r.arch,        r.home,        r.git_path,
                                                   r.node_path,   r.tmux_path,   r.tmux_version, r.mosh_path,
                                                   r.claude_path, r.muse_path,   r.codex_path};
  };
  // Reading from the script itself, the first profile would swallow a line, the second all that is
  // left, and the third would run the rest in the new shell. Instead each finds a pipe with a copy
  // of the one lookup: read and cat use up the copy and bash still runs its -c, while sh, which
  // replaces that bash, runs the copy from the pipe.
  const std::pair<const char*, const char*> profiles[] = {
      {"reads a line", "read -r _ || true\n"},
      {"reads all of its input", "cat >/dev/null\n"},
      {"starts another shell", "echo 'Welcome'\nexec sh\n"},
  };
  for (const auto& [what, profile] : profiles) {
    SCOPED_TRACE(what);
    testing_support::spill(sshd_.home() / ".bash_profile", profile);
    auto report = host::probe_host(sshd_.transport());
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_TRUE(report->reachable);
    EXPECT_EQ(facts(*report), facts(*quiet));
    // The codex status check uses the piped login shell without the lookup line around it, so it
    // is compared separately.
    EXPECT_EQ(report->codex_authed, quiet->codex_authed);
    EXPECT_EQ(report->github_reachable, quiet->github_reachable);

    auto lone = host::run_remote_shell_within(
        sshd_.transport(), host::login_lookup_line("VANTORY_PROBE_MOSH", "command -v mosh-server"), 60s);
    ASSERT_TRUE(lone.has_value()) << lone.error();
    // The parser accepts output with a single fact and leaves the others unset, so only the mosh
    // path is compared.
    EXPECT_EQ(host::parse_probe_output(*lone).mosh_path, quiet->mosh_path);
  }
}

TEST_F(ProbeOnHost, SshsOwnFailureIsTheUnreachableReport) {
  const auto box = std::get<transport::Transport::Ssh>(sshd_.transport().where);
  // The .invalid ending is reserved and does not resolve, so ssh exits with 255. The separate
  // control path matters: over the loopback host's live socket, ssh would reuse that connection
  // whatever the host name.
  const auto nowhere = transport::Transport::ssh("no-such-host.invalid", box.control_path.parent_path() / "nowhere");
  auto report = host::probe_host(nowhere);
  // An unreachable host is a result, not an error.
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_FALSE(report->reachable);
  EXPECT_EQ(report->home, std::nullopt);
  EXPECT_EQ(report->os, std::nullopt);
  EXPECT_FALSE(report->codex_authed);
  // "absent" would need the script to have run there.
  EXPECT_EQ(report->cowfs, "unknown");
}

}  // namespace

}  // namespace host_probe_test
