/*
 * Checks the git helpers against real git, sh and ssh programs in temporary folders. URL parsing
 * is tested from a table, and the quoting of the socket path by asking ssh which path it
 * understood. The branch and cleaning tests build small repositories step by step, so the order of
 * their steps matters. The fixture at the end serves an origin through a loopback sshd and fetches
 * from it with git_remote_command and run_git_limited together, under several HOME folders.
 */
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;
using remote_test::run_program;

TEST(CloneGitRunner, SshHostOfUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"git@host:org/repo.git", "host"},
      {"host:repo", "host"},
      {"  me@box:/srv/r.git\n", "box"},
      {"a@b@host:path", "host"},  // the last "@"
      {"ssh://user@host:2222/path", "host"},
      {"ssh://host/path", "host"},
      {"ssh://host", "host"},
      {"ssh://git@[::1]/r.git", "[::1]"},
      {"ssh://git@[::1]:22/r.git", "[::1]"},
      {"ssh://:22/r.git", std::nullopt},
      {"ssh://user@/r.git", std::nullopt},
      {"https://host/org/repo.git", std::nullopt},
      {"file:///srv/repo.git", std::nullopt},
      {"/srv/repo.git", std::nullopt},
      {"./a:b", std::nullopt},
      {"C:/repo", std::nullopt},
      {"C:repo", std::nullopt},
      {"noport", std::nullopt},
      {"", std::nullopt},
      {" \t", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh_host_of_url(c.url), c.host) << c.url;
}

// The ControlPath that ssh itself reads out of the command text, after git's
// shell has split it: `ssh -G` prints the options it parsed.
std::optional<std::string> control_path_ssh_reads(const fs::path& socket) {
  std::string text = origin_ssh_command(socket);
  const std::string exec = "exec ssh ";
  const auto at = text.find(exec);
  if (at == std::string::npos) return std::nullopt;
  // With -G ssh prints its settings instead of connecting, and -F /dev/null keeps the
  // configuration files of the machine out of the answer.
  text.replace(at, exec.size(), "exec ssh -G -F /dev/null ");
  // The host stands where git would append it; ssh -G needs a destination even though none is
  // contacted.
  const auto ran = run_program({"sh", "-c", text + " localhost"});
  if (ran.code != 0) return std::nullopt;
  const std::string key = "\ncontrolpath ";
  // The added newline lets the key match on the very first line too. It also shifts positions by
  // one, hence the "- 1" below: for the output "controlpath /a" the key is found at 0 and has 13
  // characters, so the value starts at index 12 of `ran.out`.
  const auto line = ("\n" + ran.out).find(key);
  if (line == std::string::npos) return std::nullopt;
  std::string value = ran.out.substr(line + key.size() - 1);
  return value.substr(0, value.find('\n'));
}

TEST(CloneGitRunner, SocketPathSurvivesTheShellAndSsh) {
  testing_support::TempDir dir;
  const std::string marker = (dir.path() / "ran").string();
  const char* tails[] = {
      "plain/.vantory/ssh/git-host.sock",
      "with space/.vantory/ssh/git-host.sock",
      "quote's \"double\" back\\slash/.vantory/ssh/git-host.sock",
      "percent %d %C/.vantory/ssh/git-host.sock",
      "tab\there/.vantory/ssh/git-host.sock",
  };
  // Equality is a strong check for the "%d %C" folder: ssh expands such tokens, so they come back
  // as written only if the command text escaped them.
  for (const char* tail : tails) {
    const fs::path socket = dir.path() / tail;
    EXPECT_EQ(control_path_ssh_reads(socket), socket.string()) << tail;
  }
  // Nothing in the path runs: neither command substitution nor backquotes.
  const fs::path hostile = dir.path() / ("h$(touch " + marker + ")`touch " + marker + "`") / "git-h.sock";
  // The folder is never created; the path is just text. `marker` contains slashes, so the name
  // spans several path components, which does not matter for a string comparison.
  EXPECT_EQ(control_path_ssh_reads(hostile), hostile.string());
  EXPECT_FALSE(fs::exists(marker));
  // The long-path fallback is left for ssh to expand.
  const auto expanded = control_path_ssh_reads(dir.path() / "ssh" / "%C");
  ASSERT_TRUE(expanded.has_value());
  EXPECT_TRUE(expanded->starts_with((dir.path() / "ssh").string() + "/"));
  // No percent sign is left, so %C was expanded here, unlike the "%C" in a folder name above.
  EXPECT_EQ(expanded->find('%'), std::string::npos) << *expanded;
}

TEST(CloneGitRunner, NoSshSettingsWithoutAnSshOrigin) {
  // Preparing a command for an SSH origin creates the socket folder under HOME, so the test works
  // in a home of its own.
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  const fs::path repo = dir.path() / "r";
  ASSERT_EQ(run_program({"git", "init", "-q", repo.string()}).code, 0);
  // The command is built anew on each call because origin's URL is read while building. The fetch
  // itself is never started, so the made-up host is not contacted.
  auto has_ssh_env = [&] {
    const spawn_gate::Command cmd = git_remote_command(repo, {"fetch", "origin"});
    for (const auto& [key, value] : cmd.env_changes())
      if (key == "GIT_SSH_COMMAND") return true;
    return false;
  };
  EXPECT_FALSE(has_ssh_env());  // no origin
  ASSERT_EQ(run_program({"git", "-C", repo.string(), "remote", "add", "origin", "https://host/r.git"}).code, 0);
  EXPECT_FALSE(has_ssh_env());
  ASSERT_EQ(run_program({"git", "-C", repo.string(), "remote", "set-url", "origin", "git@host:r.git"}).code, 0);
  EXPECT_TRUE(has_ssh_env());
  // The folder appears as a side effect of preparing the command, before any ssh has run.
  EXPECT_TRUE(fs::is_directory(home.path() / ".vantory" / "ssh"));
  {
    // Origin still has its SSH address here, so the missing HOME alone accounts for the missing
    // settings.
    testing_support::EnvGuard unset(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
    EXPECT_FALSE(has_ssh_env());
  }
}

TEST(CloneGitRunner, LimitedRunAnswersEveryFinishedRun) {
  testing_support::TempDir dir;
  // `--version` needs no repository, so an empty folder will do; the lookup of origin fails there
  // and the command stays without SSH settings.
  spawn_gate::Command ok = git_remote_command(dir.path(), {"--version"});
  const auto ran = run_git_limited(ok);
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->status.success());
  EXPECT_TRUE(ran->stdout_bytes.starts_with("git version"));
  // git itself starts and then exits with an error because -C cannot enter the folder, which is
  // different from a git that could not be started.
  spawn_gate::Command bad = git_remote_command(dir.path() / "missing", {"status"});
  const auto failed = run_git_limited(bad);
  ASSERT_TRUE(failed.has_value());  // a non-zero exit is still an answer
  EXPECT_FALSE(failed->status.success());
  EXPECT_FALSE(failed->stderr_bytes.empty());
}

// `git` with the given arguments in `repo`; the test stops when it fails.
void git_in(const fs::path& repo, std::vector<std::string> args) {
  // The -c options give commits an identity without relying on the machine's configuration. Seven
  // words go in front, so args[7] in the message below is the git subcommand, such as "commit";
  // callers must pass at least one argument.
  args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
  const auto ran = run_program(args);
  ASSERT_EQ(ran.code, 0) << args[7] << ": " << ran.err;
}

TEST(CloneGitRunner, LocalRunners) {
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  const fs::path repo = dir.path() / "r";
  // The branch is neither "main" nor "master", so an answer of "work" can only come from the
  // checked-out branch.
  ASSERT_EQ(run_program({"git", "init", "-q", "-b", "work", repo.string()}).code, 0);
  EXPECT_TRUE(has_git_dir(repo));
  EXPECT_FALSE(head_is_born(repo));
  EXPECT_EQ(default_branch(repo), std::nullopt);  // git names no branch before the first commit
  EXPECT_EQ(git_stdout_raw(repo, {"ls-files"}), "");  // empty output is an answer here
  git_in(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  EXPECT_TRUE(head_is_born(repo));
  EXPECT_EQ(default_branch(repo), "work");
  EXPECT_EQ(git_stdout_raw(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "work\n");  // untrimmed
  EXPECT_TRUE(git_ok(repo, {"rev-parse", "HEAD"}));
  EXPECT_FALSE(git_ok(repo, {"rev-parse", "--verify", "nosuch"}));
  EXPECT_EQ(git_stdout_raw(repo, {"rev-parse", "--verify", "nosuch"}), std::nullopt);
  EXPECT_FALSE(git_ok(dir.path() / "missing", {"status"}));
  // Only the folder itself is looked at: the repository in its subfolder "r" does not count.
  EXPECT_FALSE(has_git_dir(dir.path()));

  // Untranslated messages, whatever the caller's locale.
  {
    // A German preference is set for the caller, so the English message below shows that the
    // child's own settings override it.
    testing_support::EnvGuard lang(testing_support::EnvGuard::Unprefixed{}, "LANGUAGE", "de");
    const auto out = git_output_c_locale(repo, {"rev-parse", "--verify", "--end-of-options", "nosuch"});
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->status.success());
    EXPECT_NE(out->stderr_bytes.find("fatal: Needed a single revision"), std::string::npos) << out->stderr_bytes;
  }

  // Detached, without any origin branch: no branch at all.
  git_in(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(default_branch(repo), std::nullopt);
  EXPECT_EQ(origin_branch_ref(repo), std::nullopt);
  // origin/master, then origin/main, which wins; then origin/HEAD, which wins
  // even when its target was never fetched.
  git_in(repo, {"update-ref", "refs/remotes/origin/master", "HEAD"});
  EXPECT_EQ(default_branch(repo), "master");
  git_in(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  EXPECT_EQ(origin_branch_ref(repo), "main");
  // The target origin/trunk is never created, and origin/main still exists but loses to it.
  git_in(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  EXPECT_EQ(origin_branch_ref(repo), "trunk");
  EXPECT_EQ(default_branch(repo), "trunk");

  // A .git file, and a link to a git folder, count; a dangling link does not.
  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  fs::create_symlink(repo / ".git", linked / ".git");
  EXPECT_TRUE(has_git_dir(linked));
  const fs::path dangling = dir.path() / "dangling";
  fs::create_directories(dangling);
  fs::create_symlink(dir.path() / "nowhere", dangling / ".git");
  EXPECT_FALSE(has_git_dir(dangling));
}

TEST(CloneGitRunner, ClearUntrackedCountsWhatItRemoved) {
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  const fs::path repo = dir.path() / "r";
  ASSERT_EQ(run_program({"git", "init", "-q", repo.string()}).code, 0);
  {
    // Each capture lives in its own block, so the lines counted belong to that one call.
    testing_support::LogCapture log;
    clear_untracked(repo);  // nothing to remove: no line
    EXPECT_TRUE(log.lines().empty());
  }
  fs::create_directories(repo / "d");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before git looks for it.
  std::ofstream(repo / "d" / "f").put('x');
  std::ofstream(repo / "g").put('x');
  {
    testing_support::LogCapture log;
    clear_untracked(repo);
    ASSERT_EQ(log.lines().size(), 1u);
    // git reports an untracked folder that it removes whole as one entry: "Removing d/" and
    // "Removing g" make 2, and the file inside `d` is not counted separately.
    EXPECT_EQ(log.lines()[0], "[vantory] INFO clone_untracked_cleared clone=" + repo.string() + " removed=2");
    EXPECT_FALSE(fs::exists(repo / "g"));
    EXPECT_FALSE(fs::exists(repo / "d"));
  }
  {
    testing_support::LogCapture log;
    clear_untracked(dir.path() / "missing");  // git fails: a WARN, nothing thrown
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "[vantory] WARN clone " + (dir.path() / "missing").string() +
                                  ": `git clean -fd` failed — untracked files from the base kept");
  }
}

// A fetch from an SSH origin through the loopback sshd, for each HOME.
class CloneGitRunnerSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test uses the empty paths that
    // remain.
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
    origin_ = sshd_.scratch() / "origin.git";
    const fs::path work = sshd_.scratch() / "work";
    // The origin is bare, because git refuses by default to push to a branch that is checked out.
    // Both repositories name their branch explicitly, so the result does not depend on the
    // configured default.
    ASSERT_EQ(run_program({"git", "init", "-q", "--bare", "-b", "main", origin_.string()}).code, 0);
    ASSERT_EQ(run_program({"git", "init", "-q", "-b", "main", work.string()}).code, 0);
    ASSERT_EQ(run_program({"git", "-C", work.string(), "-c", "user.name=t", "-c", "user.email=t@example.com",
                           "commit", "-q", "--allow-empty", "-m", "first"})
                  .code,
              0);
    ASSERT_EQ(run_program({"git", "-C", work.string(), "push", "-q", origin_.string(), "main"}).code, 0);
  }

  // Fetches origin's main into a new repository with HOME `home`; answers
  // the run, and ends the ssh master it left.
  std::optional<GitOutput> fetch_with_home(const fs::path& home, const std::string& origin_url) {
    fs::create_directories(home);
    // The guard covers the whole method: the socket path is derived from HOME, so the clean-up at
    // the end must see the same HOME as the fetch.
    testing_support::EnvGuard home_guard(testing_support::EnvGuard::Unprefixed{}, "HOME", home.string());
    // Kept in the fixture so that a test can inspect the repository after the fetch.
    repo_ = home / "clone";
    if (run_program({"git", "init", "-q", repo_.string()}).code != 0) return std::nullopt;
    if (run_program({"git", "-C", repo_.string(), "remote", "add", "origin", origin_url}).code != 0)
      return std::nullopt;
    // The explicit refspec writes refs/remotes/origin/main, the ref the test looks up afterwards.
    spawn_gate::Command fetch =
        git_remote_command(repo_, {"fetch", "origin", "+refs/heads/main:refs/remotes/origin/main"});
    auto ran = run_git_limited(fetch);
    // The master would otherwise stay for its 600 idle seconds and outlive the test. The exit's
    // result is ignored, since there may be no master to end.
    if (const auto host = ssh_host_of_url(origin_url)) {
      if (const auto socket = transport::control_socket_path_ensured("git-" + *host))
        run_program({"ssh", "-O", "exit", "-o", "ControlPath=\"" + socket->string() + "\"", *host});
    }
    return ran;
  }

  remote_test::LoopbackSshd sshd_;
  fs::path origin_;
  fs::path repo_;
};

TEST_F(CloneGitRunnerSsh, FetchWorksWhateverHomeHolds) {
  // Short: ssh binds its master first to the socket path plus 17 bytes, and a
  // unix socket path holds at most 107.
  const std::string marker = "/tmp/vr-" + std::to_string(::getpid());
  // A file left by an earlier process with the same id would make the check below fail.
  fs::remove(marker);
  const fs::path homes[] = {
      sshd_.scratch() / "home with space",
      sshd_.scratch() / ("h$(touch " + marker + ")"),
      // Too long for a master even as %C: git connects without one.
      sshd_.scratch() / std::string(40, 'l'),
  };
  for (const fs::path& home : homes) {
    // In the short form everything after the first colon is the path, so the absolute origin path
    // follows "box:" directly.
    const auto ran = fetch_with_home(home, "box:" + origin_.string());
    ASSERT_TRUE(ran.has_value()) << home;
    EXPECT_TRUE(ran->status.success()) << home << ": " << ran->stderr_bytes;
    // Looks for the fetched ref itself, so the test does not rest on git's exit status alone.
    EXPECT_TRUE(git_stdout(repo_, {"rev-parse", "--verify", "origin/main"}).has_value()) << home;
    EXPECT_FALSE(fs::exists(marker)) << home;
  }
}

TEST_F(CloneGitRunnerSsh, HostileOriginHostRunsNothing) {
  const fs::path home = sshd_.scratch() / "home";
  // The text before the first colon has no "/", so ssh_host_of_url accepts it and returns
  // "h$(touch x)" as the host. The odd name therefore goes through the socket path and the command
  // text like an ordinary one.
  const auto ran = fetch_with_home(home, "h$(touch x):repo.git");
  ASSERT_TRUE(ran.has_value());
  // git must have run and failed; an empty answer would mean only that it did not start or ran out
  // of time.
  EXPECT_FALSE(ran->status.success());
  EXPECT_FALSE(fs::exists("/x"));  // git's ssh runs from "/"
  // The file name is relative, so it would land in the working folder of whichever shell ran it;
  // the repository and the home are checked as well as "/".
  EXPECT_FALSE(fs::exists(repo_ / "x"));
  EXPECT_FALSE(fs::exists(home / "x"));
}

}  // namespace
}  // namespace agents::clone
