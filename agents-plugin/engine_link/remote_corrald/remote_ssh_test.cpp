// The remote engine's scripts and deploy against a loopback sshd, with the
// real corrald as the host's engine: the first test uploads the built corrald
// itself; the others upload small scripts that exec it, so that builds
// differ and uploads stay small.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/engine_link/remote_corrald/deploy.hpp"
#include "agents-plugin/engine_link/remote_corrald/scripts.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/build/build_info.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "tests/e2e/harness.hpp"

namespace remote_ssh_test {

namespace {

namespace fs = std::filesystem;
using remote_corrald::BundlePaths;
using remote_corrald::HostFacts;
using remote_corrald::RemoteEnsure;
using remote_test::run_program;

std::string ssh_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void ssh_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string local_target() {
  utsname u{};
  ::uname(&u);
  return host::engine_target_triple(std::string(u.sysname), std::string(u.machine)).value_or("unsupported");
}

class RemoteSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
    // A space and a quote in the base: every path the scripts use must be quoted.
    base_ = (sshd_.home() / "it's base").string();
    bundle_.resource_dir = sshd_.scratch() / "bundle";
    host_.id = "host-" + std::to_string(++host_counter_) + "-" + std::to_string(::getpid());
    host_.remote_base_root = base_;
  }

  // The bundle's build for this machine: variant `n` of the engine script.
  fs::path make_build(int n) {
    const fs::path path = *bundle_.resource_dir / "corrald" / local_target() / "vantory-engine";
    ssh_write(path, "#!/bin/sh\n# build variant " + std::to_string(n) + "\nexec '" + e2e::corrald_path().string() +
                        "' \"$@\"\n");
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  // The bundle's build for this machine: the built corrald itself.
  fs::path link_real_build() {
    const fs::path path = *bundle_.resource_dir / "corrald" / local_target() / "vantory-engine";
    fs::create_directories(path.parent_path());
    fs::create_symlink(e2e::corrald_path(), path);
    return path;
  }
  fs::path support(const std::string& name) const { return fs::path(base_) / "support" / name; }
  fs::path exe() const { return support("vantory-engine"); }
  std::vector<std::string> stage_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(base_) / "support", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find(".stage.") != std::string::npos || name.find(".tmp.") != std::string::npos) out.push_back(name);
    }
    return out;
  }
  RemoteEnsure ensure_for(const std::string& alias = "box") {
    return RemoteEnsure(sshd_.transport(alias), host_, bundle_);
  }
  std::string run_script(const std::string& script, const std::string& alias = "box") {
    auto out = host::run_remote_shell_within(sshd_.transport(alias), script, std::chrono::seconds(120));
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or("");
  }

  static inline int host_counter_ = 0;
  remote_test::LoopbackSshd sshd_;
  std::string base_;
  BundlePaths bundle_;
  HostFacts host_;
};

TEST_F(RemoteSsh, EmptyBaseIsPushedStartedAndLinked) {
  testing_support::LogCapture logs;
  const fs::path build = link_real_build();
  const std::string id = protocol::binary_build_id(build).value();

  // The install script on an empty base asks for the build and starts nothing.
  const std::string first = run_script(remote_corrald::ensure_script(base_, id, protocol::daemon_build_number(), false));
  EXPECT_EQ(remote_corrald::parse_ensure_output(first), remote_corrald::EnsureOutcome(remote_corrald::EnsureNeedPush{}));
  EXPECT_FALSE(sshd_.tmux_server_pid().has_value());

  auto ensure = ensure_for();
  auto ready = ensure.run();
  ASSERT_TRUE(ready.has_value()) << ready.error().reason << ": " << ready.error().error;
  EXPECT_EQ(ready->outcome, "pushed");
  EXPECT_EQ(ready->bytes, fs::file_size(build));
  EXPECT_EQ(ready->kept, std::nullopt);
  EXPECT_TRUE(std::regex_match(ready->token, std::regex("[0-9a-f]{64}")));
  const fs::path token_file = fs::path(base_) / "runtime" / "corrald-token";
  EXPECT_EQ(ssh_read(token_file), ready->token);
  EXPECT_EQ(fs::status(token_file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(ready->socket_path, base_ + "/runtime/corrald.sock");
  EXPECT_TRUE(fs::is_socket(ready->socket_path));
  EXPECT_EQ(ssh_read(support("vantory-engine.buildid")), id);
  EXPECT_EQ(ssh_read(support("vantory-engine.buildnum")), std::to_string(protocol::daemon_build_number()));
  EXPECT_EQ(protocol::binary_build_id(exe()), id);
  EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(support("vantory-engine.publishing")));
  EXPECT_THAT(stage_files(), ::testing::IsEmpty());
  EXPECT_EQ(logs.matching("corrald.remote_platform host_id=" + host_.id + " source=probe os=Linux").size(), 1u);
  EXPECT_EQ(logs.matching("corrald.remote_ensure host_id=" + host_.id + " outcome=pushed").size(), 1u);

  // Again: the host has this build; nothing is uploaded, the token is reused.
  struct stat before {};
  ASSERT_EQ(::stat(exe().c_str(), &before), 0);
  auto again = ensure_for().run();
  ASSERT_TRUE(again.has_value()) << again.error().reason;
  EXPECT_EQ(again->outcome, "ready");
  EXPECT_EQ(again->bytes, 0u);
  EXPECT_EQ(again->token, ready->token);
  struct stat after {};
  ASSERT_EQ(::stat(exe().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(sshd_.tmux_pane_pids().size(), 1u);

  // A link through the master's socket forward with that token gets the welcome.
  const fs::path local_sock = sshd_.scratch() / "fwd.sock";
  const std::string ctl = "ControlPath=" + (sshd_.control_dir() / "box.sock").string();
  const remote_test::Ran fwd =
      run_program({"ssh", "-O", "forward", "-L", local_sock.string() + ":" + ready->socket_path, "-o", ctl, "box"});
  ASSERT_EQ(fwd.code, 0) << fwd.err;
  e2e::Endpoint ep;
  ep.socket = local_sock;
  auto ws = e2e::WsClient::connect(ep, ready->token);
  ASSERT_TRUE(ws.has_value()) << ws.error();
  auto welcome = ws->hello();
  ASSERT_TRUE(welcome.has_value()) << welcome.error();
  EXPECT_NE(welcome->find("\"type\":\"welcome\""), std::string::npos) << *welcome;
  ws->close();
  run_program({"ssh", "-O", "cancel", "-L", local_sock.string() + ":" + ready->socket_path, "-o", ctl, "box"});

  // The token reached no log line.
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(ready->token), std::string::npos) << line;
}

// A host whose login shell prints a banner gets its engine pushed and
// started: the upload rides on standard input, and each answer is read by its
// own marker line.
TEST_F(RemoteSsh, AHostWhoseLoginShellPrintsABannerGetsItsEngine) {
  remote_test::chatty_login(sshd_.home());
  const fs::path build = make_build(1);
  auto ready = ensure_for().run();
  ASSERT_TRUE(ready.has_value()) << ready.error().reason << ": " << ready.error().error;
  EXPECT_EQ(ready->outcome, "pushed");
  EXPECT_EQ(ssh_read(exe()), ssh_read(build));
  EXPECT_TRUE(fs::is_socket(ready->socket_path));
  EXPECT_TRUE(std::regex_match(ready->token, std::regex("[0-9a-f]{64}")));
}

TEST_F(RemoteSsh, HigherHostBuildIsKeptAndStarted) {
  testing_support::LogCapture logs;
  const std::string host_bytes = ssh_read(make_build(1));
  ssh_write(exe(), host_bytes);
  fs::permissions(exe(), fs::perms(0755));
  ssh_write(support("vantory-engine.buildid"), "0123456789abcdef");
  ssh_write(support("vantory-engine.buildnum"), std::to_string(protocol::daemon_build_number() + 1));
  make_build(2);

  auto ready = ensure_for().run();
  ASSERT_TRUE(ready.has_value()) << ready.error().reason;
  EXPECT_EQ(ready->outcome, "ready");
  EXPECT_EQ(ready->kept, "boxNewer");
  EXPECT_EQ(ready->bytes, 0u);
  EXPECT_EQ(ssh_read(exe()), host_bytes);
  EXPECT_EQ(ssh_read(support("vantory-engine.buildid")), "0123456789abcdef");
  EXPECT_EQ(sshd_.tmux_pane_pids().size(), 1u);
  EXPECT_EQ(logs.matching("outcome=ready").size(), 1u);
  EXPECT_EQ(logs.matching(" kept=boxNewer").size(), 1u);
}

// A build id file that matches while the executable is gone used to mean
// "up to date": the start then failed with socketTimeout on every cycle and
// the build was never pushed again. Now a missing executable counts as no
// build for both scripts.
TEST_F(RemoteSsh, DeletedExecutableIsPushedAgain) {
  const fs::path build = make_build(1);
  const std::string id = protocol::binary_build_id(build).value();
  auto first = ensure_for().run();
  ASSERT_TRUE(first.has_value()) << first.error().reason;
  ASSERT_EQ(first->outcome, "pushed");

  sshd_.kill_remote_tmux();
  fs::remove(fs::path(first->socket_path));
  fs::remove(exe());
  auto again = ensure_for().run();
  ASSERT_TRUE(again.has_value()) << again.error().reason;
  EXPECT_EQ(again->outcome, "pushed");
  EXPECT_EQ(again->bytes, fs::file_size(build));
  EXPECT_EQ(again->token, first->token);
  EXPECT_EQ(ssh_read(exe()), ssh_read(build));

  // The publish script alone promotes too, though the build files say "current".
  fs::remove(exe());
  auto published = remote_corrald::publish_build(sshd_.transport(), base_, build, id, protocol::daemon_build_number(), false);
  ASSERT_TRUE(published.has_value()) << published.error();
  EXPECT_EQ(published->outcome, remote_corrald::PublishOutcome::Published);
  EXPECT_TRUE(fs::is_regular_file(exe()));
  // With the executable in place the same build is current, and its stage is removed.
  auto current = remote_corrald::publish_build(sshd_.transport(), base_, build, id, protocol::daemon_build_number(), false);
  ASSERT_TRUE(current.has_value()) << current.error();
  EXPECT_EQ(current->outcome, remote_corrald::PublishOutcome::Current);
  EXPECT_THAT(stage_files(), ::testing::IsEmpty());
}

// The one-session upload promotes only a stage of the announced size: a
// connection lost mid-upload ends cat's input early, and such a build must
// never become the host's engine; a script cut short runs nothing.
TEST_F(RemoteSsh, UploadOfAnotherSizeIsNotPromoted) {
  const std::string bytes = "#!/bin/sh\necho engine\n";
  const std::string stage = "vantory-engine.stage.0000";
  const std::string script =
      remote_corrald::upload_publish_script(base_, support(stage).string(), stage, bytes.size(), "id-1", 3, false);
  struct Case {
    std::string sent;
    bool promoted;
  };
  const std::vector<Case> cases = {
      {script + bytes.substr(0, 10), false},
      {script + bytes + "tail", false},
      {script, false},
      {script.substr(0, script.size() / 2), false},
      {script + bytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.size());
    std::error_code ec;
    fs::remove_all(base_, ec);
    auto command = sshd_.transport().command({"bash", "-c", remote_corrald::script_reader_command(script.size())});
    ASSERT_TRUE(command);
    auto ran = transport::run_with_budget(*command, c.sent, transport::remote_budget(std::chrono::seconds(60)), "t");
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(remote_corrald::upload_failed(ran->stdout_bytes), !c.promoted) << ran->stdout_bytes;
    EXPECT_FALSE(fs::exists(support(stage)));
    EXPECT_FALSE(fs::exists(support("vantory-engine.publishing")));
    if (c.promoted) {
      EXPECT_EQ(remote_corrald::parse_publish_output(ran->stdout_bytes), remote_corrald::PublishOutcome::Published);
      EXPECT_EQ(ssh_read(exe()), bytes);
      EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
      EXPECT_EQ(ssh_read(support("vantory-engine.buildid")), "id-1");
    } else {
      EXPECT_FALSE(fs::exists(exe()));
      EXPECT_EQ(ran->stdout_bytes.find("VANTORY_CORRALD_PUBLISH"), std::string::npos) << ran->stdout_bytes;
    }
  }
}

// Concurrent publishes on one host, with flock and with the lock directory
// (no flock nor perl on the session's PATH): each promotion and its metadata
// happen as one step, so the build id file always describes the executable.
TEST_F(RemoteSsh, ParallelPublishesAreSerialised) {
  for (const std::string alias : {"box", "box-nolock"}) {
    SCOPED_TRACE(alias);
    if (alias == "box-nolock") {
      const std::string tools = run_script("command -v flock; command -v perl; echo end\n", alias);
      ASSERT_EQ(tools, "end\n");
    }
    std::vector<fs::path> builds;
    for (int i = 0; i < 5; ++i) {
      const fs::path dir = sshd_.scratch() / (alias + "-b" + std::to_string(i));
      ssh_write(dir / "vantory-engine", "#!/bin/sh\n# parallel " + std::to_string(i) + "\n");
      builds.push_back(dir / "vantory-engine");
    }
    std::vector<std::expected<remote_corrald::Published, std::string>> results(builds.size(),
                                                                               std::unexpected(std::string("unset")));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < builds.size(); ++i) {
      threads.emplace_back([&, i] {
        const std::string id = protocol::binary_build_id(builds[i]).value();
        results[i] = remote_corrald::publish_build(sshd_.transport(alias), base_, builds[i], id, 7, true);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->outcome, remote_corrald::PublishOutcome::Published);
    }
    EXPECT_EQ(ssh_read(support("vantory-engine.buildid")), protocol::binary_build_id(exe()).value());
    EXPECT_EQ(ssh_read(support("vantory-engine.buildnum")), "7");
    EXPECT_FALSE(fs::exists(support("vantory-engine.publishing")));
    EXPECT_FALSE(fs::exists(support("vantory-engine.install.lockdir")));
    EXPECT_THAT(stage_files(), ::testing::IsEmpty());
    if (alias == "box-nolock") {
      EXPECT_FALSE(fs::exists(support("vantory-engine.install.lock")));  // the lock directory was used
    } else {
      EXPECT_TRUE(fs::exists(support("vantory-engine.install.lock")));
      fs::remove_all(fs::path(base_) / "support");
    }
  }
}

// A lock directory left by a killed script is broken after five minutes.
TEST_F(RemoteSsh, StaleLockDirectoryIsBroken) {
  const fs::path lockdir = support("vantory-engine.install.lockdir");
  fs::create_directories(lockdir);
  const timeval old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ASSERT_EQ(::utimes(lockdir.c_str(), old), 0);
  const fs::path build = sshd_.scratch() / "b" / "vantory-engine";
  ssh_write(build, "#!/bin/sh\n");
  auto r = remote_corrald::publish_build(sshd_.transport("box-nolock"), base_, build,
                                         protocol::binary_build_id(build).value(), 1, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->outcome, remote_corrald::PublishOutcome::Published);
  EXPECT_FALSE(fs::exists(lockdir));
}

// Stages and temporary files older than an hour are removed by the next
// locked script; younger ones (another publish's upload) are left.
TEST_F(RemoteSsh, StaleStagesAreRemovedYoungOnesKept) {
  const timeval old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  const fs::path build = sshd_.scratch() / "b" / "vantory-engine";
  ssh_write(build, "#!/bin/sh\n");
  for (const bool with_old : {true, false}) {
    SCOPED_TRACE(with_old);
    const std::vector<std::string> aged = {"vantory-engine.stage.old", "vantory-engine.buildid.tmp.77"};
    for (const std::string& name : aged) {
      ssh_write(support(name), "x");
      if (with_old) {
        ASSERT_EQ(::utimes(support(name).c_str(), old), 0);
      }
    }
    ssh_write(support("vantory-engine.stage.young"), "x");
    auto r = remote_corrald::publish_build(sshd_.transport(), base_, build, protocol::binary_build_id(build).value(),
                                           1, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> want = {"vantory-engine.stage.young"};
    if (!with_old) want.insert(want.end(), aged.begin(), aged.end());
    EXPECT_THAT(stage_files(), ::testing::UnorderedElementsAreArray(want));
    fs::remove_all(fs::path(base_) / "support");
  }
}

TEST_F(RemoteSsh, JournalRecoveryTable) {
  struct Case {
    std::string name;
    std::string journal;
    bool stage_present;
    std::string want;  // the REPAIRED word, or "installInconsistent"
  };
  const std::vector<Case> cases = {
      {"rolled back", "id=aaaa\nnum=5\nstage=vantory-engine.stage.s1\n", true, "rolledBack"},
      {"rolled forward", "id=aaaa\nnum=5\nstage=vantory-engine.stage.s1\n", false, "rolledForward"},
      {"empty num", "id=aaaa\nnum=\nstage=vantory-engine.stage.s1\n", false, "installInconsistent"},
      {"non-digit num", "id=aaaa\nnum=5x\nstage=vantory-engine.stage.s1\n", false, "installInconsistent"},
      {"stage with slash", "id=aaaa\nnum=5\nstage=vantory-engine.stage.s1/../x\n", false, "installInconsistent"},
      {"stage outside the pattern", "id=aaaa\nnum=5\nstage=other.s1\n", false, "installInconsistent"},
      {"no id", "num=5\nstage=vantory-engine.stage.s1\n", false, "installInconsistent"},
  };
  const std::string script = remote_corrald::ensure_script(base_, "bbbb", 9, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(base_) / "support");
    ssh_write(support("vantory-engine.publishing"), c.journal);
    if (c.stage_present) ssh_write(support("vantory-engine.stage.s1"), "staged");
    const std::string out = run_script(script);
    if (c.want == "installInconsistent") {
      EXPECT_EQ(remote_corrald::parse_ensure_output(out),
                remote_corrald::EnsureOutcome(remote_corrald::EnsureFailed{"installInconsistent"}));
      EXPECT_TRUE(fs::exists(support("vantory-engine.publishing")));
      continue;
    }
    EXPECT_EQ(remote_corrald::repaired_marker(out), c.want);
    // No executable on the host: the build is asked for, nothing is started.
    EXPECT_EQ(remote_corrald::parse_ensure_output(out),
              remote_corrald::EnsureOutcome(remote_corrald::EnsureNeedPush{}));
    EXPECT_FALSE(fs::exists(support("vantory-engine.publishing")));
    EXPECT_FALSE(fs::exists(support("vantory-engine.stage.s1")));
    if (c.want == "rolledForward") {
      EXPECT_EQ(ssh_read(support("vantory-engine.buildid")), "aaaa");
      EXPECT_EQ(ssh_read(support("vantory-engine.buildnum")), "5");
    } else {
      EXPECT_FALSE(fs::exists(support("vantory-engine.buildid")));
    }
  }
  EXPECT_FALSE(sshd_.tmux_server_pid().has_value());
}

TEST_F(RemoteSsh, ProvisioningPush) {
  testing_support::LogCapture logs;
  const std::string target = local_target();
  // No build in the bundle: nothing to push, which fails the provisioning.
  EXPECT_EQ(remote_corrald::push_for_provision(BundlePaths{}, sshd_.transport(), base_, target, host_.id).error(),
            "noBinary");
  EXPECT_EQ(logs.matching("INFO corrald.remote_push host_id=" + host_.id + " outcome=noBinary").size(), 1u);

  const fs::path build = make_build(1);
  ssh_write(support("vantory-engine.buildnum"), "12");
  ASSERT_TRUE(remote_corrald::push_for_provision(bundle_, sshd_.transport(), base_, target, host_.id, 11).has_value());
  EXPECT_EQ(logs.matching("outcome=skippedBoxNewer").size(), 1u);
  EXPECT_FALSE(fs::exists(exe()));

  // An equal number is published (publish on equal); the engine is not started.
  ASSERT_TRUE(remote_corrald::push_for_provision(bundle_, sshd_.transport(), base_, target, host_.id, 12).has_value());
  EXPECT_EQ(logs.matching("outcome=pushed bytes=" + std::to_string(fs::file_size(build))).size(), 1u);
  EXPECT_EQ(ssh_read(exe()), ssh_read(build));
  EXPECT_FALSE(fs::exists(fs::path(base_) / "runtime" / "corrald-token"));
  EXPECT_FALSE(sshd_.tmux_server_pid().has_value());
}

TEST_F(RemoteSsh, RemoteShellAndFileWrite) {
  testing_support::LogCapture logs;
  auto out = host::run_remote_shell_within(sshd_.transport(), "echo VANTORY_X=1; echo oops >&2; exit 3\n",
                                           std::chrono::seconds(60));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "VANTORY_X=1\n");
  EXPECT_EQ(logs.matching("WARN remote shell non-zero exit code=Some(3) stderr=oops").size(), 1u);

  auto down = host::run_remote_shell_within(sshd_.transport("box-down"), "echo hi\n", std::chrono::seconds(60));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), "host is unreachable over SSH");

  const fs::path dir = sshd_.home() / "a 'b'";
  for (const bool executable : {true, false}) {
    const std::string path = (dir / "f").string();
    auto written = host::materialize_remote_bytes(sshd_.transport(), path, std::string("x\0y", 3), executable);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(ssh_read(path), std::string("x\0y", 3));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, executable ? fs::perms(0755) : fs::perms(0644));
  }
  auto refused = host::materialize_remote_bytes(sshd_.transport(), "/proc/nope/f", "x", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("failed to write remote file (exit Some(1)): ")) << refused.error();
}

}  // namespace

}  // namespace remote_ssh_test
