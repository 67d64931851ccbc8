// Remote launches on hosts as people have them, against the loopback host with
// real git, ssh, jq and tmux, each in a network namespace of its own: an https
// origin that carries a token or a user name, a project without origin whose
// other remotes carry one, homes with a blank (one 40 bytes
// long with an underscore) whose .bashrc prints a banner, two launches writing
// the host's linked ~/.claude.json at once, and the probe of an agent's tmux
// session beside its shell's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/hosts/remote_launch/remote_launch.hpp"
#include "agents-plugin/agents/hosts/remote_launch/remote_launch_test_support.hpp"
#include "agents-plugin/clones/sides/remote_seed/clone_host.hpp"
#include "agents-plugin/clones/sides/remote_seed/readers.hpp"
#include "agents-plugin/clones/sides/remote_seed/scripts.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "json/parse_value.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace remote_launch_odd_hosts_test {
namespace {

namespace fs = std::filesystem;
using remote_launch_testing::make_origin_and_project;
using remote_launch_testing::spit;
using remote_test::run_program;
using testing_support::slurp;

// Every file under `dir` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& dir, std::string_view needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; it != end;
       it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink() || !it->is_regular_file()) continue;
    if (slurp(it->path()).find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// The loopback host dressed as people have theirs, and the plug-in's state
// over it.
struct World {
  explicit World(std::string home_name = "home") : sshd(std::move(home_name)) {}

  // The host's login shell prints a banner (not to the git service's own
  // sessions, which must stay clean) and puts first on PATH a git that
  // records its arguments; the host's git reaches the service
  // "git.example.org" over ssh to the loopback box itself, whose paths it
  // reads from "/".
  void dress_host() {
    const fs::path standins = sshd.scratch() / "standins";
    fs::create_directories(standins);
    testing_support::spill_executable(standins / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + argv_log.string() +
                                                            "'\nexec /usr/bin/git \"$@\"\n");
    const std::string profile =
        "case \"${BASH_EXECUTION_STRING:-}\" in *git-upload-pack*|*git-receive-pack*) ;; *) echo 'Welcome to the box!';; "
        "esac\nexport PATH='" +
        standins.string() + "':\"$PATH\"\n";
    spit(sshd.home() / ".bashrc", profile);
    spit(sshd.home() / ".bash_profile", profile);
    const fs::path gitssh = sshd.scratch() / "gitssh" / "ssh";
    fs::create_directories(gitssh.parent_path());
    testing_support::spill_executable(
        gitssh, "#!/bin/bash\nprintf '%s\\n' \"$*\" >> '" + argv_log.string() +
                    "'\nargs=(\"$@\")\nlast=$((${#args[@]} - 1))\n"
                    "for i in \"${!args[@]}\"; do [ \"${args[$i]}\" = git@git.example.org ] && args[$i]=box; done\n"
                    "args[$last]=\"cd / && ${args[$last]}\"\n"
                    "exec /usr/bin/ssh -F '" + sshd.ssh_config().string() + "' \"${args[@]}\"\n");
    spit(sshd.home() / ".gitconfig", "[core]\n\tsshCommand = " + gitssh.string() + "\n");
  }

  // The service's address of a bare repository on this computer.
  static std::string service_url(std::string_view prefix, const fs::path& repo) {
    return std::string(prefix) + "git.example.org" + repo.string();
  }

  void make_state(std::vector<workspace::Project> projects) {
    state = agents_plugin::AppState::make(app);
    state->life_cycle.slots = std::make_shared<launch_prep_testing::RecordingSlotReserver>();
    state->life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();
    remote_launch_testing::save_projects_and_host(*state, std::move(projects), root);
  }

  static workspace::Project project(std::string id, const fs::path& path, std::vector<std::string> agent_ids) {
    workspace::Project p;
    p.id = std::move(id);
    p.name = p.id;
    p.path = path.string();
    for (std::string& agent_id : agent_ids) {
      workspace::Agent a;
      a.id = std::move(agent_id);
      a.label = a.id;
      a.host_id = "h1";
      p.agents.push_back(std::move(a));
    }
    return p;
  }

  std::expected<launch_prep::PreparedLaunch, std::string> launch(std::string_view agent_id) {
    auto meta = host_links::resolve_attach_meta(*state, agent_id);
    if (!meta) return std::unexpected("meta: " + meta.error());
    return launch_prep::prepare_clone_and_port(*state, agent_id, *meta);
  }

  // Ends the masters the host's git left running under the base root.
  void end_git_masters() {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(root) / "ssh", ec))
      run_program({"/usr/bin/ssh", "-F", "/dev/null", "-o", "ControlPath=" + e.path().string(), "-O", "exit", "box"});
  }

  remote_test::LoopbackSshd sshd;
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state;
  std::string root = (sshd.home() / ".vantory").string();
  fs::path argv_log = sshd.scratch() / "host-argv";
};

std::string last_line(const testing_support::LogCapture& log, std::string_view event) {
  auto found = log.matching(event);
  return found.empty() ? std::string() : found.back();
}

void run_in_netns(const std::function<void()>& body) {
  if (const auto refused = testing_support::in_own_netns(body)) GTEST_FAIL() << *refused;
}

// A token in an https origin stays on this computer: the host clones the
// address without it (and without a user name, which would otherwise make
// "git@me@…"), and neither the host's processes, nor its files, nor the log
// ever hold it.
TEST(RemoteLaunchOddHosts, AnHttpsOriginsTokenAndUserNameStayOnThisComputer) {
  run_in_netns([] {
    World w;
    if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
    w.dress_host();
    const fs::path origin = w.sshd.scratch() / "origin.git";
    const fs::path folder = w.sshd.scratch() / "proj";
    make_origin_and_project(origin, folder);
    const fs::path folder2 = w.sshd.scratch() / "proj2";
    ASSERT_EQ(run_program({"git", "clone", "-q", origin.string(), folder2.string()}).code, 0);
    remote_launch_testing::git(folder, {"remote", "set-url", "origin", World::service_url("https://user:secret@", origin)});
    remote_launch_testing::git(folder2, {"remote", "set-url", "origin", World::service_url("https://me@", origin)});
    w.make_state({World::project("p", folder, {"a1"}), World::project("q", folder2, {"b1"})});

    testing_support::LogCapture log;
    for (const char* agent : {"a1", "b1"}) {
      auto prepared = w.launch(agent);
      ASSERT_TRUE(prepared.has_value()) << agent << ": " << prepared.error();
    }
    const std::string host_form = "git@git.example.org:" + origin.string().substr(1) + "\n";
    for (const char* base : {"base/p", "base/q"}) {
      EXPECT_EQ(run_program({"git", "-C", (fs::path(w.root) / base).string(), "config", "remote.origin.url"}).out,
                host_form)
          << base;
    }
    EXPECT_EQ(slurp(fs::path(w.root) / "clones/p/a1/README"), "hello\n");
    EXPECT_EQ(slurp(fs::path(w.root) / "clones/q/b1/README"), "hello\n");
    w.end_git_masters();

    const std::string argv = slurp(w.argv_log);
    EXPECT_NE(argv.find("clone"), std::string::npos) << "the host's git was recorded";
    EXPECT_EQ(argv.find("secret"), std::string::npos) << argv;
    EXPECT_EQ(argv.find("me@"), std::string::npos) << argv;
    EXPECT_EQ(files_holding(w.sshd.home(), "secret"), std::vector<std::string>{});
    EXPECT_EQ(log.matching("secret"), std::vector<std::string>{});
  });
}

// Homes with a blank: one short enough for git's shared master on the host
// (its socket quoted for ssh), one of 40 bytes with an underscore, where the
// socket path would be too long and git connects without a master. Both
// .bashrc print a banner. The first launch clones over ssh, copies the
// gitignored .env with its mode (the banner must not reach rsync) and trusts
// the clone; a relaunch finds the conversation Claude Code keeps for the
// clone and continues it.
TEST(RemoteLaunchOddHosts, HomesWithABlankSeedOverSshTrustAndContinue) {
  struct Case {
    std::string home_name;
    bool shared_master;
  };
  const Case cases[] = {{"j doe", true}, {remote_test::home_name_of_length("j doe_", 40), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home_name);
    run_in_netns([&c] {
      World w(c.home_name);
      if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
      if (!c.shared_master) {
        ASSERT_EQ(w.sshd.home().native().size(), 40u) << w.sshd.home();
      }
      w.dress_host();
      const fs::path origin = w.sshd.scratch() / "origin.git";
      const fs::path folder = w.sshd.scratch() / "proj";
      make_origin_and_project(origin, folder);
      remote_launch_testing::git(folder, {"remote", "set-url", "origin", "git@git.example.org:" + origin.string()});
      w.make_state({World::project("p", folder, {"a1"})});

      testing_support::LogCapture log;
      auto first = w.launch("a1");
      ASSERT_TRUE(first.has_value()) << first.error();
      const fs::path clone = fs::path(w.root) / "clones/p/a1";
      EXPECT_EQ(slurp(clone / "README"), "hello\n");
      EXPECT_EQ(slurp(clone / ".env"), "KEY=1\n");
      EXPECT_EQ(fs::status(clone / ".env").permissions(), fs::perms(0640));
      EXPECT_EQ(log.matching("config transfer failed"), std::vector<std::string>{});
      std::vector<std::string> sockets;
      std::error_code ec;
      for (const fs::directory_entry& e : fs::directory_iterator(fs::path(w.root) / "ssh", ec))
        sockets.push_back(e.path().filename().string());
      w.end_git_masters();
      if (c.shared_master) {
        ASSERT_EQ(sockets.size(), 1u);
        EXPECT_TRUE(sockets.front().starts_with("git-")) << sockets.front();
      } else {
        EXPECT_EQ(sockets, std::vector<std::string>{});
      }
      auto trusted = json::parse_value(slurp(w.sshd.home() / ".claude.json"));
      ASSERT_TRUE(trusted);
      EXPECT_TRUE(trusted->at("projects").at(clone.string()).at("hasTrustDialogAccepted").get_bool());

      // Claude Code's transcript of the clone, in the folder it names.
      spit(w.sshd.home() / ".claude/projects" / hydrate::cli_project_dir_name(clone) / "s1.jsonl", "{}\n");
      auto again = w.launch("a1");
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_NE(last_line(log, "remote_launch_prepared").find("first_launch=false claim=reused continue=true"),
                std::string::npos)
          << last_line(log, "remote_launch_prepared");
      EXPECT_TRUE(log.matching("WARN remote_seed.batch").empty()) << log.matching("WARN remote_seed.batch").front();
    });
  }
}

// A project without an origin reaches a host whose .bashrc prints a banner
// as a copy of its folder: its files and .env, without the build folders the
// copy leaves out.
TEST(RemoteLaunchOddHosts, AProjectWithoutAnOriginIsCopiedToAChattyHost) {
  run_in_netns([] {
    World w("j doe");
    if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
    w.dress_host();
    const fs::path folder = w.sshd.scratch() / "proj";
    spit(folder / "main.txt", "p\n");
    spit(folder / "src/lib.txt", "lib\n");
    spit(folder / ".env", "KEY=2\n");
    spit(folder / "node_modules/dep/index.js", "dep\n");
    w.make_state({World::project("p", folder, {"a1"})});

    testing_support::LogCapture log;
    auto prepared = w.launch("a1");
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    const fs::path base = fs::path(w.root) / "base/p";
    const fs::path clone = fs::path(w.root) / "clones/p/a1";
    for (const fs::path& dir : {base, clone}) {
      EXPECT_EQ(slurp(dir / "main.txt"), "p\n") << dir;
      EXPECT_EQ(slurp(dir / "src/lib.txt"), "lib\n") << dir;
      EXPECT_EQ(slurp(dir / ".env"), "KEY=2\n") << dir;
      EXPECT_FALSE(fs::exists(dir / "node_modules")) << dir;
    }
    EXPECT_EQ(log.matching("rsync"), std::vector<std::string>{});
  });
}

// A project without an origin whose repositories hold this computer's
// credentials (a second remote with a token, an http header, a url rewrite,
// a credential helper; a nested repository's remote; a submodule's remote)
// is copied without them: the host's base gets a config with the
// repository's format only (a sha256 repository still reads there), and the
// config an earlier copy left is replaced. The token is in no file, no
// command line and no log line of the host.
TEST(RemoteLaunchOddHosts, AProjectWithoutAnOriginLeavesItsRemotesCredentialsHere) {
  run_in_netns([] {
    World w;
    if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
    w.dress_host();
    constexpr std::string_view kToken = "tok-7Hq2s3cret";
    const std::string token(kToken);
    const fs::path folder = w.sshd.scratch() / "proj";
    fs::create_directories(folder);
    using remote_launch_testing::git;
    git(folder, {"init", "-q", "--object-format=sha256", "-b", "main"});
    spit(folder / "README", "hello\n");
    spit(folder / ".gitignore", ".env*\n");
    git(folder, {"add", "."});
    git(folder, {"commit", "-qm", "first"});
    spit(folder / ".env", "KEY=1\n");
    git(folder, {"remote", "add", "upstream", "https://me:" + token + "@git.example.org/team/proj.git"});
    git(folder, {"config", "http.extraHeader", "Authorization: Bearer " + token});
    git(folder, {"config", "url.https://x:" + token + "@git.example.org/.insteadOf", "https://git.example.org/"});
    git(folder, {"config", "credential.helper", "store --file=/tmp/" + token});
    const fs::path inner = folder / "lib/inner";
    fs::create_directories(inner);
    git(inner, {"init", "-q", "-b", "main"});
    git(inner, {"remote", "add", "mirror", "https://me:" + token + "@git.example.org/team/inner.git"});
    // A submodule's repository as git keeps it, with a branch named "config".
    const fs::path module = folder / ".git/modules/libs/foo";
    spit(module / "HEAD", "ref: refs/heads/main\n");
    spit(module / "config", "[remote \"origin\"]\n\turl = https://me:" + token + "@git.example.org/team/foo.git\n");
    spit(module / "refs/heads/config", std::string(64, 'a') + "\n");
    w.make_state({World::project("p", folder, {"a1", "a2"})});

    testing_support::LogCapture log;
    auto first = w.launch("a1");
    ASSERT_TRUE(first.has_value()) << first.error();
    const fs::path base = fs::path(w.root) / "base/p";
    const fs::path clone = fs::path(w.root) / "clones/p/a1";
    EXPECT_EQ(slurp(clone / "README"), "hello\n");
    EXPECT_EQ(slurp(clone / ".env"), "KEY=1\n");
    for (const fs::path& repo : {base, clone}) {
      EXPECT_EQ(run_program({"git", "-C", repo.string(), "rev-parse", "--show-object-format"}).out, "sha256\n") << repo;
      EXPECT_EQ(run_program({"git", "-C", repo.string(), "log", "--format=%s"}).out, "first\n") << repo;
      EXPECT_EQ(run_program({"git", "-C", repo.string(), "remote"}).out, "") << repo;
    }
    EXPECT_TRUE(fs::exists(base / ".git/modules/libs/foo/refs/heads/config")) << "only config files are left out";
    EXPECT_TRUE(fs::exists(base / "lib/inner/.git/HEAD"));

    // What an earlier copy left on the host is replaced by the next one.
    spit(base / ".git/config", "[remote \"upstream\"]\n\turl = https://me:" + token + "@git.example.org/x.git\n");
    auto second = w.launch("a2");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(run_program({"git", "-C", base.string(), "remote"}).out, "");
    w.end_git_masters();

    EXPECT_EQ(files_holding(w.sshd.home(), token), std::vector<std::string>{});
    EXPECT_EQ(slurp(w.argv_log).find(token), std::string::npos) << slurp(w.argv_log);
    EXPECT_EQ(log.matching(token), std::vector<std::string>{});
  });
}

// A partial clone without an origin fetches the objects it lacks from the
// promisor remote its extension names: the host's base keeps that remote with
// the extension, and fetches there an old file's bytes the project never had.
// A promisor the host could not be given an address for goes, and the
// extension naming it with it.
TEST(RemoteLaunchOddHosts, APartialClonesBaseKeepsItsPromisorOrIsNoPartialClone) {
  run_in_netns([] {
    World w;
    if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
    using remote_launch_testing::git;
    const fs::path up = w.sshd.scratch() / "up.git";
    const fs::path seed = w.sshd.scratch() / "up-seed";
    fs::create_directories(up);
    git(up, {"init", "-q", "--bare", "-b", "main"});
    git(up, {"config", "uploadpack.allowFilter", "true"});
    fs::create_directories(seed);
    git(seed, {"init", "-q", "-b", "main"});
    spit(seed / "notes.txt", "the first notes\n");
    git(seed, {"add", "."});
    git(seed, {"commit", "-qm", "first"});
    spit(seed / "notes.txt", "the notes now\n");
    git(seed, {"commit", "-qam", "second"});
    git(seed, {"push", "-q", up.string(), "main"});
    const std::string old_blob = run_program({"git", "-C", seed.string(), "rev-parse", "HEAD~1:notes.txt"}).out;
    ASSERT_FALSE(old_blob.empty());
    const std::string oid = old_blob.substr(0, old_blob.size() - 1);

    const fs::path kept = w.sshd.scratch() / "kept";
    const fs::path dropped = w.sshd.scratch() / "dropped";
    for (const fs::path& folder : {kept, dropped}) {
      ASSERT_EQ(run_program({"git", "clone", "-q", "--filter=blob:none", "-o", "upstream", "file://" + up.string(),
                             folder.string()})
                    .code,
                0);
      git(folder, {"config", "extensions.partialClone", "upstream"});
      ASSERT_NE(run_program({"git", "-C", folder.string(), "cat-file", "-e", oid}, {"GIT_NO_LAZY_FETCH=1"}).code, 0)
          << "the project holds the old bytes itself";
    }
    git(dropped, {"remote", "set-url", "upstream", "https://me:tok@git.example.org"});
    w.make_state({World::project("k", kept, {"a1"}), World::project("d", dropped, {"b1"})});

    for (const std::string agent : {"a1", "b1"}) {
      auto launched = w.launch(agent);
      ASSERT_TRUE(launched.has_value()) << agent << ": " << launched.error();
    }
    const fs::path base = fs::path(w.root) / "base/k";
    EXPECT_EQ(run_program({"git", "-C", base.string(), "config", "extensions.partialClone"}).out, "upstream\n");
    EXPECT_EQ(run_program({"git", "-C", base.string(), "remote"}).out, "upstream\n");
    EXPECT_EQ(run_program({"git", "-C", base.string(), "config", "remote.upstream.partialclonefilter"}).out,
              "blob:none\n");
    const remote_test::Ran fetched = run_program({"git", "-C", base.string(), "cat-file", "-p", oid});
    EXPECT_EQ(fetched.out, "the first notes\n") << fetched.err;

    const fs::path other = fs::path(w.root) / "base/d";
    EXPECT_EQ(run_program({"git", "-C", other.string(), "config", "extensions.partialClone"}).code, 1);
    EXPECT_EQ(run_program({"git", "-C", other.string(), "remote"}).out, "");
    EXPECT_EQ(files_holding(w.sshd.home(), "tok@"), std::vector<std::string>{});
  });
}

// Two projects launching on one host at once, and many trust steps racing:
// the host's ~/.claude.json, a link into a dotfiles folder, stays a link and
// ends with every folder trusted and its other keys kept.
TEST(RemoteLaunchOddHosts, LaunchesAtOnceKeepEveryTrustInTheLinkedSettingsFile) {
  run_in_netns([] {
    World w;
    if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
    const fs::path dotfiles = w.sshd.home() / "dotfiles";
    spit(dotfiles / "claude.json", R"({"theme":"dark","projects":{"/elsewhere":{"allowedTools":["x"]}}})");
    fs::create_symlink(dotfiles / "claude.json", w.sshd.home() / ".claude.json");
    const fs::path folder = w.sshd.scratch() / "proj";
    const fs::path folder2 = w.sshd.scratch() / "proj2";
    spit(folder / "main.txt", "p\n");
    spit(folder2 / "main.txt", "q\n");
    w.make_state({World::project("p", folder, {"a1"}), World::project("q", folder2, {"b1"})});

    std::expected<launch_prep::PreparedLaunch, std::string> first = std::unexpected("not run");
    std::thread other([&] { first = w.launch("a1"); });
    auto second = w.launch("b1");
    other.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();

    // Trust steps of further clones, six at a time over their own sessions.
    const remote_seed::SshCloneHost host(w.sshd.transport());
    std::vector<std::thread> racers;
    std::vector<std::string> answers(6);
    for (int i = 0; i < 6; ++i) {
      racers.emplace_back([&, i] {
        for (int j = 0; j < 4; ++j) {
          auto ran = host.run_script(remote_seed::trust_step("/race/" + std::to_string(i) + "/" + std::to_string(j),
                                                             w.root + "/clones"));
          answers[i] += ran ? ran->out : "failed: " + ran.error();
        }
      });
    }
    for (std::thread& t : racers) t.join();
    for (const std::string& a : answers) EXPECT_EQ(a.find("VANTORY_TRUST=skip"), std::string::npos) << a;

    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(w.sshd.home() / ".claude.json")));
    auto doc = json::parse_value(slurp(dotfiles / "claude.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->at("theme").get_string(), "dark");
    const auto& projects = doc->at("projects").get_object();
    EXPECT_TRUE(projects.contains("/elsewhere"));
    std::vector<std::string> folders = {w.root + "/clones/p/a1", w.root + "/clones/q/b1", w.root + "/clones"};
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 4; ++j) folders.push_back("/race/" + std::to_string(i) + "/" + std::to_string(j));
    for (const std::string& f : folders) {
      ASSERT_TRUE(projects.contains(f)) << f;
      EXPECT_TRUE(projects.at(f).at("hasTrustDialogAccepted").get_bool()) << f;
    }
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dotfiles, ec))
      EXPECT_EQ(e.path().filename(), "claude.json") << "a temporary file was left";
  });
}

// The probe of an agent's session names it exactly: the agent's shell
// session, whose name the agent's only begins, is no live agent.
TEST(RemoteLaunchOddHosts, TheSessionProbeNamesTheAgentsSessionExactly) {
  World w;
  if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
  const std::string agent = workspace::session_name("p", "a1");
  auto made = w.sshd.transport().run_tmux_control({"-L", "vantory", "new-session", "-d", "-s", agent + "-shell", "sleep 600"});
  ASSERT_TRUE(made.has_value() && made->status.success());
  remote_seed::SupportFiles files;
  files.session = agent;
  const remote_seed::SshCloneHost host(w.sshd.transport());
  auto alone = host.run_script(remote_seed::probe_step(files));
  ASSERT_TRUE(alone.has_value()) << alone.error();
  EXPECT_NE(alone->out, "0\n") << "the shell's session was taken for the agent's";
  made = w.sshd.transport().run_tmux_control({"-L", "vantory", "new-session", "-d", "-s", agent, "sleep 600"});
  ASSERT_TRUE(made.has_value() && made->status.success());
  auto both = host.run_script(remote_seed::probe_step(files));
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ(both->out, "0\n");
}

}  // namespace
}  // namespace remote_launch_odd_hosts_test
