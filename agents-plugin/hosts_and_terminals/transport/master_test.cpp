// The hosts' control masters and tmux control calls against the loopback
// sshd: an `ssh` wrapper first on PATH writes down every call the code makes,
// so a test sees how many checks and opens ran.
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace master_test {

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;

// The temporary stream closes at the end of its statement, so a script is fully written before it
// is made executable and run.
void mt_write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, fs::perms(0755));
}

// A file that does not exist yet reads as no lines, so a test may count calls before the first one
// was made.
std::vector<std::string> mt_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first executable `name` on PATH.
fs::path mt_which(const std::string& name) {
  // An unset PATH is searched as an empty list, and no match gives an empty path.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  }
  return {};
}

// Records the state poll's back-off drops.
class RecordingBackoff final : public transport::PollBackoff {
 public:
  // Locked because the concurrent attach test calls this from two threads.
  void forget_if_clean(std::string_view host_id) override {
    std::lock_guard lock(mutex_);
    hosts_.emplace_back(host_id);
  }
  std::vector<std::string> hosts() {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

 private:
  std::mutex mutex_;  // guards hosts_
  std::vector<std::string> hosts_;
};

// Member order matters: calls_ is built from bin_, so bin_ comes first, and masters_ is last, so
// its hook, which captures the fixture, is destroyed before the members it writes to.
class Masters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns from SetUp and keeps the test body from running without a server.
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
    // A check sleeps a moment, so that a second caller surely comes while it runs.
    const fs::path next = mt_which("ssh");
    // The real ssh was looked up before PATH changes; looked up later, the wrapper would find and
    // run itself. "$*" joins the arguments with spaces on one line, which lets the tests search
    // for several arguments as one string. exec replaces the shell, so exit codes come straight
    // from ssh.
    mt_write(bin_.path() / "ssh", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls_.string() +
                                      "'\ncase \"$*\" in *'-O check'*) sleep 0.3;; esac\nexec '" + next.string() +
                                      "' \"$@\"\n");
    path_ = std::make_unique<testing_support::PathGuard>(testing_support::path_with_first(bin_.path().string()));
    masters_.backoff = backoff_;
    masters_.on_set_up = [this](const transport::HostConn& c) {
      std::lock_guard lock(set_ups_mutex_);
      set_ups_.push_back(c.id);
    };
  }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> set_ups() {
    std::lock_guard lock(set_ups_mutex_);
    return set_ups_;
  }

  // The socket is named after the alias, not the id, so two ids with one alias share a socket.
  transport::HostConn conn(const std::string& id, const std::string& alias) {
    return transport::HostConn{id, alias, sshd_.control_dir() / (alias + ".sock"), {}, {}, {}};
  }
  // The code's own calls of one kind (its ssh calls all carry BatchMode, the exit names ControlPath alone).
  std::size_t calls(std::string_view what) {
    std::size_t n = 0;
    for (const std::string& line : mt_lines(calls_)) {
      if (line.find(what) != std::string::npos) ++n;
    }
    return n;
  }
  // Whether a master answers at the alias's socket (the test's own check).
  bool alive(const std::string& alias) {
    // PATH already starts with the wrapper, so this check is logged and delayed as well. Its line
    // has "-o ControlPath=" between "check" and the alias, so the pattern "-O check box" does not
    // count it.
    return remote_test::run_program(
               {mt_which("ssh").string(), "-O", "check", "-o", "ControlPath=" + conn("x", alias).control_path.string(),
                alias})
               .code == 0;
  }

  remote_test::LoopbackSshd sshd_;
  testing_support::TempDir bin_{"mt-bin"};
  fs::path calls_ = bin_.path() / "calls.log";
  std::unique_ptr<testing_support::PathGuard> path_;
  std::shared_ptr<RecordingBackoff> backoff_ = std::make_shared<RecordingBackoff>();
  std::mutex set_ups_mutex_;  // guards set_ups_
  std::vector<std::string> set_ups_;
  transport::HostMasters masters_;
};

TEST_F(Masters, TwoConcurrentAttachesPrewarmOnceAndBothFindTheMasterUp) {
  LogCapture logs;
  const transport::HostConn h1 = conn("h1", "box");
  // A start gate: each thread adds one and spins until both have arrived, so the two attaches
  // overlap.
  std::atomic<int> ready{0};
  // Each thread writes its own element, and both are read after the joins, so no lock is needed.
  bool up_after[2] = {false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      transport::ensure_host_master(masters_, h1);
      up_after[i] = alive("box");
    });
  }
  for (auto& t : threads) t.join();
  // The second attach waits on the handle's mutex and then returns at the flag, so it adds no
  // check.
  EXPECT_EQ(calls("ConnectTimeout=5 -O check box"), 1u);
  // At most one, since an open follows only a failed check.
  EXPECT_LE(calls("BatchMode=yes -o ConnectTimeout=5 -M -N -f box"), 1u);
  EXPECT_TRUE(up_after[0]);
  EXPECT_TRUE(up_after[1]) << "the second caller returned before the first's pre-warm ended";
  EXPECT_EQ(logs.matching("host.master_opened"), (std::vector<std::string>{"[vantory] INFO host.master_opened host_id=h1"}));
  EXPECT_EQ(logs.matching("transport.master"), (std::vector<std::string>{"[vantory] WARN transport.master outcome=ok"}));
  // Two entries for one pre-warm: the back-off is told before the flag is looked at.
  EXPECT_EQ(backoff_->hosts(), (std::vector<std::string>{"h1", "h1"}));
  EXPECT_EQ(set_ups(), std::vector<std::string>{"h1"}) << "one set-up, one hook run";
  EXPECT_EQ(masters_.masters.size(), 1u);

  // The reap discards the handle and its set flag, so the attach that follows starts with a fresh
  // one.
  transport::reap_host_master(masters_, "h1");
  transport::ensure_host_master(masters_, h1);
  EXPECT_EQ(set_ups(), (std::vector<std::string>{"h1", "h1"})) << "a master set up again runs the hook again";
}

TEST_F(Masters, AFailedPrewarmIsNotTriedAgainBeforeAReap) {
  LogCapture logs;
  // No master can be opened for this alias, so both the check and the open fail.
  const transport::HostConn down = conn("hd", "box-down");
  transport::ensure_host_master(masters_, down);
  EXPECT_EQ(calls("-O check box-down"), 1u);
  EXPECT_EQ(calls("-M -N -f box-down"), 1u);
  // The list is exact and has no "remote.timed_out" line, so the class came from what ssh printed
  // and not from a spent budget.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[vantory] WARN transport.master outcome=unreachable",
                              "[vantory] WARN ensure_host_master pre-warm failed host_id=hd (auto-master will form on "
                              "first op): connection failed (unreachable)"}));

  transport::ensure_host_master(masters_, down);
  // This test never calls alive(), so the whole call log can be counted: one check and one open
  // from the first attach, none from the second.
  EXPECT_EQ(mt_lines(calls_).size(), 2u) << "the failed pre-warm ran again";
  EXPECT_EQ(logs.lines().size(), 2u);

  transport::reap_host_master(masters_, "hd");
  // The handle stays in the table after a failed pre-warm, so the reap still sends an exit.
  EXPECT_EQ(calls("-O exit"), 1u);
  EXPECT_EQ(logs.matching("host.master_reaped"), (std::vector<std::string>{"[vantory] INFO host.master_reaped host_id=hd"}));
  transport::ensure_host_master(masters_, down);
  EXPECT_EQ(calls("-O check box-down"), 2u) << "a reap starts the host over";
  // One entry for each of the three attaches, including the one that ran no ssh.
  EXPECT_EQ(backoff_->hosts(), (std::vector<std::string>{"hd", "hd", "hd"}));
  EXPECT_TRUE(set_ups().empty()) << "a master never set up ran the hook";
}

TEST_F(Masters, AReapExitsTheMasterAndDropsTheForwardsOnIt) {
  transport::ensure_host_master(masters_, conn("h1", "box"));
  ASSERT_TRUE(alive("box"));
  // a1 and a3 ride on h1 and must go with it; a2 belongs to h2 and must stay.
  masters_.forwards = {{"a1", "h1"}, {"a2", "h2"}, {"a3", "h1"}};
  // Starts after the attach, so the exact comparison below sees the reap's lines alone.
  LogCapture logs;
  transport::reap_host_master(masters_, "h1");
  EXPECT_FALSE(alive("box"));
  EXPECT_EQ(masters_.forwards, (std::map<std::string, std::string, std::less<>>{{"a2", "h2"}}));
  EXPECT_TRUE(masters_.masters.empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[vantory] INFO host.master_reaped host_id=h1"}));
  // A host without a handle only loses its forwards.
  transport::reap_host_master(masters_, "h2");
  EXPECT_TRUE(masters_.forwards.empty());
  // Still the one exit from h1: h2 had no handle, so no ssh ran for it.
  EXPECT_EQ(calls("-O exit"), 1u);

  // A lost master's forward is forgotten without ssh; an unknown agent logs nothing.
  masters_.forwards = {{"a1", "h1"}};
  transport::invalidate_agent_port_forward(masters_, "a9");
  transport::invalidate_agent_port_forward(masters_, "a1");
  EXPECT_TRUE(masters_.forwards.empty());
  // One line for two calls shows that the unknown a9 stayed silent.
  EXPECT_EQ(logs.matching("agent_port_forward_invalidated"),
            (std::vector<std::string>{
                "[vantory] INFO agent_port_forward_invalidated agent=a1 (master lost; re-forwards on reattach)"}));

  // After the reap the next attach opens a master again.
  transport::ensure_host_master(masters_, conn("h1", "box"));
  EXPECT_TRUE(alive("box"));
}

TEST_F(Masters, ExitingAGoneMasterReturnsWithItsClosingFlagSet) {
  // Nothing ever creates this socket, and the handle is built by hand, so the table does not know
  // it.
  const transport::MasterHandle gone{"box", bin_.path() / "no-such.sock", std::make_shared<transport::MasterState>()};
  const auto start = std::chrono::steady_clock::now();
  transport::exit_master(gone);
  // Below the default budget of 15 s, which shows that ssh gave up by itself and was not cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(gone.state->prewarm);
  EXPECT_EQ(calls("-O exit -o ControlPath="), 1u);
  // Nothing to reap: no run, no line.
  LogCapture logs;
  // The table is empty and no hosts are passed, so there is no socket to try.
  EXPECT_EQ(transport::reap_all_masters(masters_), 0u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Masters, TmuxControlCallsOverSsh) {
  const transport::Transport box = sshd_.transport("box");
  auto made = box.run_tmux_control({"-L", "vantory", "new-session", "-d", "-s", "q"});
  ASSERT_TRUE(made.has_value()) << made.error();
  // A value means only that the command ran; tmux's own success is in the status.
  ASSERT_TRUE(made->status.success()) << made->stderr_bytes;

  // Each argument stays one word for the remote shell, quotes and all.
  const std::string text = "it's \"x\" $HOME `id` \\ *";
  auto shown = box.run_tmux_control({"-L", "vantory", "display-message", "-p", "-t", "q", text});
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(shown->stdout_bytes, text + "\n");

  // ssh's own failure is a result, with its class logged.
  {
    LogCapture logs;
    auto down = sshd_.transport("box-down").run_tmux_control({"-V"});
    ASSERT_TRUE(down.has_value()) << down.error();
    // The call has a value although the connection failed, so a caller must check for 255 itself.
    EXPECT_EQ(down->status.code(), 255);
    EXPECT_EQ(logs.matching("transport.master"),
              (std::vector<std::string>{"[vantory] WARN transport.master outcome=unreachable op=tmux"}));
  }
  // A remote tmux that never answers is cut at the budget.
  {
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    // wait-for blocks until its channel is signalled, which nobody does, so only the budget can
    // end it.
    auto stuck = box.run_tmux_control({"-L", "vantory", "wait-for", "never-signalled"}, std::chrono::milliseconds(500));
    ASSERT_FALSE(stuck.has_value());
    // 500 ms truncated to whole seconds gives 0; the log line checked below keeps the exact
    // figure.
    EXPECT_EQ(stuck.error(), "tmux control call timed out after 0s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(logs.matching("remote.timed_out"),
              (std::vector<std::string>{"[vantory] WARN remote.timed_out op=tmux control budget_ms=500"}));
  }
  // Ends the server the first call started, so no session outlives the test.
  auto ended = box.run_tmux_control({"-L", "vantory", "kill-server"});
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_TRUE(ended->status.success()) << ended->stderr_bytes;
}

// A wsl.exe stand-in runs the program itself, with a tmux of its own that
// exits as told; an unknown distribution is refused as wsl.exe refuses it.
TEST_F(Masters, TmuxControlCallsInAWslDistributionLogTheirOutcome) {
  testing_support::TempDir wsl_bin{"mt-wsl"};
  mt_write(wsl_bin.path() / "wsl.exe",
           "#!/bin/bash\n"
           "[ \"$1\" = -d ] || exit 2\n"
           "d=$2; shift 2\n"
           "while [ \"$1\" != -e ]; do shift; done; shift\n"
           "if [ \"$d\" = Ghost ]; then printf 'WSL_E_DISTRO_NOT_FOUND\\r\\n' >&2; exit 1; fi\n"
           "PATH='" + (wsl_bin.path() / "inside").string() + "':$PATH exec \"$@\"\n");
  fs::create_directories(wsl_bin.path() / "inside");
  // The "signal" case kills its own process. Because the wrapper used exec, that process is the
  // direct child, so the caller sees a death by signal and not an exit code.
  mt_write(wsl_bin.path() / "inside" / "tmux",
           "#!/bin/sh\ncase \"$1\" in code) echo out; exit \"$2\";; signal) kill -9 $$;; esac\n");
  testing_support::PathGuard path(testing_support::path_with_first(wsl_bin.path().string()));
  struct Case {
    const char* distro;
    std::vector<std::string> args;
    const char* outcome;
  };
  for (const Case& c : {Case{"D", {"code", "0"}, "ok"}, Case{"D", {"code", "3"}, "exit:3"},
                        Case{"D", {"signal"}, "exit:signal"}, Case{"Ghost", {"code", "0"}, "distroMissing"}}) {
    SCOPED_TRACE(c.outcome);
    LogCapture logs;
    auto ran = transport::Transport::wsl(c.distro).run_tmux_control(c.args);
    // Holds for all four cases: a nonzero exit, a signal and a missing distribution are results,
    // not errors.
    ASSERT_TRUE(ran.has_value()) << ran.error();
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the prefix is compared, since the duration differs from run to run.
    EXPECT_TRUE(lines[0].starts_with(std::string("[vantory] INFO transport.wsl op=run outcome=") + c.outcome + " dur_ms="))
        << lines[0];
  }
  // This computer's tmux: the result alone, no outcome line.
  LogCapture logs;
  auto local = transport::Transport::local().run_tmux_control({"-V"});
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_TRUE(local->stdout_bytes.starts_with("tmux ")) << local->stdout_bytes;
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace

}  // namespace master_test
