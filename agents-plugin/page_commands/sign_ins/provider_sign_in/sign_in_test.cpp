// The Codex and Muse sign-ins through the page's commands, with a recording
// application as the page: fake_codex and fake_muse in real terminals here
// and on a loopback host, the real Codex offline.
#include "agents-plugin/page_commands/sign_ins/provider_sign_in/sign_in.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/hosts/host_sign_ins/host_sign_ins.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/hosts_and_terminals/host/sign_in_probe.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/providers/codex/codex_login/login.hpp"
#include "agents-plugin/providers/muse/muse_login/login.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/programs.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace provider_sign_in_sign_in_test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agents_plugin::AppState;
using testing_support::EnvGuard;
using testing_support::RecordingApp;

const std::string kCodexUrl =
    "https://auth.openai.com/oauth/authorize?response_type=code&client_id=fake-client&state=fake-state";
const std::string kDeviceUrl = "https://auth.openai.com/codex/device";
const std::string kMuseUrl = "https://muse.meta.example/device?session=fake-session";

// `home/.bash_profile` putting `bin` (codex -> fake_codex, muse -> fake_muse)
// first on PATH, then `exports` (lines of its own: a host's login shell gets
// the fakes' settings this way, ssh passing no environment).
void put_fakes(const fs::path& home, const fs::path& bin, const std::string& exports = {}) {
  fs::create_directories(bin);
  for (const auto& [name, target] : {std::pair{"codex", VANTORY_FAKE_CODEX}, std::pair{"muse", VANTORY_FAKE_MUSE}}) {
    std::error_code ec;
    fs::remove(bin / name, ec);
    fs::create_symlink(target, bin / name);
  }
  std::ofstream(home / ".bash_profile") << "export PATH='" << bin.string() << "':\"$PATH\"\n" << exports;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string codex_prompt(const std::string& key, const std::string& url, const std::string& code) {
  return R"({"agentId":")" + key + R"(","url":")" + url + R"(","code":")" + code +
         R"(","needsCode":false,"confirmCode":")" + code + R"("})";
}
std::string muse_prompt(const std::string& key, const std::optional<std::string>& code) {
  return R"({"agentId":")" + key + R"(","needsCode":)" + (code ? "false" : "true") + R"(,"confirmCode":)" +
         (code ? "\"" + *code + "\"" : std::string("null")) + "}";
}
std::string settled(const std::string& key, bool authed) {
  return R"({"agentId":")" + key + R"(","authed":)" + (authed ? "true" : "false") + "}";
}

// A recording application with the plug-in's state over project p1: Codex
// agents c1 (here), c-bare (bare, here) and c-host (on host h1, "box"); Muse
// agents m1 (here) and m-host (on h1); fake_codex and fake_muse in a HOME of
// the test's own.
struct World {
  testing_support::OwnHome home;
  testing_support::TempDir bin{"provider-fakes-bin"};
  testing_support::TempDir scratch{"provider-sign-in"};
  EnvGuard calls{EnvGuard::Unprefixed{}, "FAKE_CODEX_CALLS", (scratch.path() / "codex-calls").string()};
  EnvGuard codes{EnvGuard::Unprefixed{}, "FAKE_MUSE_LOGIN_CODES", (scratch.path() / "muse-codes").string()};
  EnvGuard xdg{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  EnvGuard key{EnvGuard::Unprefixed{}, "META_API_KEY", std::nullopt};
  EnvGuard codex_home{EnvGuard::Unprefixed{}, "CODEX_HOME", std::nullopt};
  RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  testing_support::LogCapture log;

  World() {
    put_fakes(home.path(), bin.path());
    app.manage(state);
    workspace::Workspace ws;
    workspace::Project project;
    project.id = "p1";
    const auto add = [&](const char* id, workspace::AgentKind kind, bool bare, bool remote) {
      workspace::Agent agent;
      agent.id = id;
      agent.kind = kind;
      agent.bare = bare;
      if (remote) agent.host_id = "h1";
      project.agents.push_back(agent);
    };
    add("c1", workspace::AgentKind::codex, false, false);
    add("c-bare", workspace::AgentKind::codex, true, false);
    add("c-host", workspace::AgentKind::codex, false, true);
    add("m1", workspace::AgentKind::muse, false, false);
    add("m-host", workspace::AgentKind::muse, false, true);
    ws.projects.push_back(project);
    workspace::Host host;
    host.id = "h1";
    host.alias = "box";
    ws.hosts.push_back(host);
    state->store().workspace.lock().get() = ws;
  }

  std::string call(const std::string& command, const std::string& args) {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
    const auto answer = c.box->wait(60s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  // The payloads of `event` emitted so far.
  std::vector<std::string> events(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : app.emitted()) {
      if (e.event == event) out.push_back(e.payload.value_or(""));
    }
    return out;
  }
  bool reach(std::string_view event, std::size_t count, std::chrono::milliseconds limit = 20s) const {
    return testing_support::eventually([&] { return events(event).size() >= count; }, limit);
  }
  bool logged(std::string_view needle, std::size_t count = 1, std::chrono::milliseconds limit = 20s) {
    return testing_support::eventually([&] { return log.matching(needle).size() >= count; }, limit);
  }
  fs::path codex_auth() const { return home.path() / ".codex" / "auth.json"; }
  fs::path muse_auth() const { return home.path() / ".config" / "muse" / "auth.json"; }
};

// This process's children not in `before`.
std::vector<pid_t> new_children(const std::vector<pid_t>& before) {
  std::vector<pid_t> out = testing_support::own_children();
  std::erase_if(out, [&](pid_t p) { return std::find(before.begin(), before.end(), p) != before.end(); });
  return out;
}

// True once none of `pids` runs any more (a killed program takes a moment).
bool gone(const std::vector<pid_t>& pids) {
  return testing_support::eventually(
      [&] {
        for (const pid_t p : pids) {
          if (testing_support::running(static_cast<std::uint32_t>(p))) return false;
        }
        return true;
      },
      20s);
}

// Watcher limits for tests that wait for a settlement: a shorter gap.
muse_login::SignInLimits quick() {
  muse_login::SignInLimits limits;
  limits.watch.check_gap = 20ms;
  return limits;
}

// ---- Codex ---------------------------------------------------------------------------

// Here "codex login" runs without the device flag: its address is the
// answer, no prompt is shown (it prints no code), and once it signs in the
// page hears "codex:login" authed.
TEST(CodexSignInCommands, SignsInHere) {
  World w;
  EnvGuard outcome(EnvGuard::Unprefixed{}, "FAKE_CODEX_LOGIN_OUTCOME", "success");
  EXPECT_EQ(w.call("codex_login_begin", R"({"projectId":"p1","agentId":"c1"})"), "\"" + kCodexUrl + "\"");
  ASSERT_TRUE(w.reach("codex:login", 1));
  EXPECT_EQ(w.events("codex:login"), std::vector<std::string>{settled("c1", true)});
  EXPECT_TRUE(w.events("codex:login:prompt").empty());
  EXPECT_EQ(w.log.matching("INFO codex_login.place agent=c1 place=local").size(), 1u);
  EXPECT_EQ(w.log.matching("INFO codex_login.begin agent=c1 generation=").size(), 1u);
  EXPECT_EQ(w.log.matching(" remote=false").size(), 1u);
  EXPECT_TRUE(w.logged("INFO codex_login.verified agent=c1"));
  EXPECT_TRUE(w.log.matching("device_code").empty());
  EXPECT_EQ(lines_of(w.scratch.path() / "codex-calls").front(), "login");
  EXPECT_TRUE(fs::exists(w.codex_auth()));
  EXPECT_TRUE(testing_support::eventually([&] { return w.state->codex_logins.sessions.empty(); }));
}

// A bare Codex agent signs in, and is checked, with its own CODEX_HOME.
TEST(CodexSignInCommands, BareAgentUsesItsOwnHome) {
  World w;
  EnvGuard outcome(EnvGuard::Unprefixed{}, "FAKE_CODEX_LOGIN_OUTCOME", "success");
  EXPECT_EQ(w.call("codex_login_begin", R"({"projectId":"p1","agentId":"c-bare"})"), "\"" + kCodexUrl + "\"");
  ASSERT_TRUE(w.reach("codex:login", 1));
  EXPECT_EQ(w.events("codex:login"), std::vector<std::string>{settled("c-bare", true)});
  EXPECT_FALSE(fs::exists(w.codex_auth()));
  const auto bare = gui::bare_codex_dir(w.state->dirs());
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(fs::exists(*bare / "auth.json"));
  // The user's own Codex is still signed out; the bare home is signed in.
  EXPECT_FALSE(codex_login::authed_on(codex_login::SignInTarget{codex_login::SignInTarget::Local{}}, std::nullopt));
  EXPECT_TRUE(codex_login::authed_on(codex_login::SignInTarget{codex_login::SignInTarget::Local{}}, bare->string()));
}

// How a sign-in that does not sign in ends: one "codex:login" authed false
// and the reason, "noCredential" after exit 0, "exited" otherwise (and
// after the time limit). A key counts as signed in.
TEST(CodexSignInCommands, Outcomes) {
  struct Case {
    const char* outcome;
    bool authed;
    const char* reason;
  };
  const Case cases[] = {
      {"exit0", false, "noCredential"},
      {"fail", false, "exited"},
      {"hang", false, "exited"},  // killed at the (shortened) limit
      {"apikey", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    World w;
    EnvGuard outcome(EnvGuard::Unprefixed{}, "FAKE_CODEX_LOGIN_OUTCOME", c.outcome);
    muse_login::SignInLimits limits = quick();
    limits.watch.limit = 800ms;
    auto url = codex_login::begin_in(w.app, *w.state, "c1", codex_login::SignInTarget{codex_login::SignInTarget::Local{}},
                                     std::nullopt, &muse_login::stderr_sink, limits);
    ASSERT_TRUE(url.has_value()) << url.error();
    ASSERT_TRUE(w.reach("codex:login", 1));
    EXPECT_EQ(w.events("codex:login"), std::vector<std::string>{settled("c1", c.authed)});
    if (c.reason != nullptr) {
      EXPECT_EQ(w.log.matching(std::string("WARN codex_login.failed agent=c1 reason=") + c.reason).size(), 1u);
    } else {
      EXPECT_EQ(w.log.matching("INFO codex_login.verified agent=c1").size(), 1u);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(w.events("codex:login").size(), 1u);
  }
}

// A second begin kills the first program; a cancel kills the second; both
// watchers end without an event or a log line. Cancelling nothing is quiet.
TEST(CodexSignInCommands, ReplacedAndCancelledEndSilently) {
  World w;
  const std::vector<pid_t> before = testing_support::own_children();
  EXPECT_EQ(w.call("codex_login_begin", R"({"projectId":"p1","agentId":"c1"})"), "\"" + kCodexUrl + "\"");
  const std::vector<pid_t> first = new_children(before);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(w.call("codex_login_begin", R"({"projectId":"p1","agentId":"c1"})"), "\"" + kCodexUrl + "\"");
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(w.state->codex_logins.sessions.size(), 1u);
  EXPECT_EQ(w.call("codex_login_cancel", R"({"agentId":"c1"})"), "null");
  EXPECT_EQ(w.log.matching("INFO codex_login.cancel agent=c1").size(), 1u);
  EXPECT_TRUE(gone(new_children(before)));
  std::this_thread::sleep_for(5s);  // both watchers checked the credential six times meanwhile
  EXPECT_TRUE(w.app.emitted().empty());
  EXPECT_TRUE(w.log.matching("codex_login.failed").empty());
  EXPECT_TRUE(w.log.matching("codex_login.verified").empty());
  w.log.take();
  EXPECT_EQ(w.call("codex_login_cancel", R"({"agentId":"c1"})"), "null");
  EXPECT_TRUE(w.log.matching("codex_login.cancel").empty());
}

// Two starts of one key racing, round after round: the loser's program is
// gone, one session is parked, and the last code the page was shown is the
// winner's (the loser's reader drops what it reads once replaced). The
// prompt reader runs here too, showing a code only when the output has a
// code line.
TEST(CodexSignInCommands, RacingStartsShowNoStaleCode) {
  World w;
  EnvGuard code(EnvGuard::Unprefixed{}, "FAKE_CODEX_DEVICE_CODE", "pid");
  const std::vector<pid_t> before = testing_support::own_children();
  const codex_login::SignInTarget here{codex_login::SignInTarget::Local{}};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::thread racers[2];
    for (auto& racer : racers) {
      racer = std::thread([&] {
        auto url = codex_login::begin_in(w.app, *w.state, "c1", here, std::nullopt, &muse_login::stderr_sink, quick());
        EXPECT_TRUE(url.has_value()) << url.error();
      });
    }
    for (auto& racer : racers) racer.join();
    EXPECT_EQ(w.state->codex_logins.sessions.size(), 1u);
    // The programs of this round and the last all end but one, and the
    // last code shown is that one's (the code is its pid).
    const auto last_shown = [&]() -> pid_t {
      const auto shown = w.events("codex:login:prompt");
      if (shown.empty()) return -1;
      const auto at = shown.back().find("\"code\":\"PID-");
      return at == std::string::npos ? -1 : std::atoi(shown.back().c_str() + at + 12);
    };
    const auto settled_on_one = [&] {
      const pid_t shown = last_shown();
      if (shown <= 0 || !testing_support::running(static_cast<std::uint32_t>(shown))) return false;
      int live = 0;
      for (const pid_t p : new_children(before)) live += testing_support::running(static_cast<std::uint32_t>(p)) ? 1 : 0;
      return live == 1;
    };
    // (a killed program may still show as running for a moment, and a
    // reader may still be on its way: the state must hold twice, 150 ms
    // apart, with nothing shown in between)
    const auto settled_twice = [&] {
      if (!settled_on_one()) return false;
      const std::size_t count = w.events("codex:login:prompt").size();
      std::this_thread::sleep_for(150ms);
      return settled_on_one() && w.events("codex:login:prompt").size() == count;
    };
    ASSERT_TRUE(testing_support::eventually(settled_twice, 20s)) << last_shown();
  }
  EXPECT_EQ(w.call("codex_login_cancel", R"({"agentId":"c1"})"), "null");
  EXPECT_TRUE(gone(new_children(before)));
  const std::size_t count = w.events("codex:login:prompt").size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(w.events("codex:login:prompt").size(), count);
  EXPECT_TRUE(w.events("codex:login").empty());
  EXPECT_TRUE(w.log.matching("codex_login.failed").empty());
}

TEST(CodexSignInCommands, Refusals) {
  World w;
  const std::vector<pid_t> before = testing_support::own_children();
  EXPECT_EQ(w.call("codex_login_begin", R"({"projectId":"p1","agentId":"nobody"})"), "error: agent not found");
  EXPECT_EQ(w.call("codex_login_begin", R"({"projectId":"p9","agentId":"c1"})"), "error: agent not found");
  {
    auto ws = w.state->store().workspace.lock();
    ws->hosts.clear();
  }
  EXPECT_EQ(w.call("codex_login_begin", R"({"projectId":"p1","agentId":"c-host"})"),
            "error: host not found for remote agent");
  EXPECT_TRUE(w.call("codex_login_begin", R"({"projectId":"p1"})").starts_with("error: invalid args `agentId`"));
  // No address: the program is ended and nothing is parked.
  for (const char* mode : {"hang", "exit"}) {
    EnvGuard no_url(EnvGuard::Unprefixed{}, "FAKE_CODEX_LOGIN_NO_URL", mode);
    muse_login::SignInLimits limits;
    limits.url_wait = 500ms;
    w.log.take();
    auto url = codex_login::begin_in(w.app, *w.state, "c1", codex_login::SignInTarget{codex_login::SignInTarget::Local{}},
                                     std::nullopt, &muse_login::stderr_sink, limits);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(), "could not start the Codex sign-in");
    EXPECT_EQ(w.log.matching("WARN codex_login.failed agent=c1 reason=noUrl").size(), 1u);
    EXPECT_TRUE(w.state->codex_logins.sessions.empty());
  }
  EXPECT_TRUE(new_children(before).empty());  // killed and waited for
}

// Signing out here: "codex logout" and "muse logout" with their outcomes.
TEST(ProviderSignOut, Outcomes) {
  World w;
  std::ofstream(w.home.path() / ".bash_profile", std::ios::app)
      << "[ -n \"$LOGOUT_EXIT\" ] && export FAKE_CODEX_LOGOUT_EXIT=$LOGOUT_EXIT FAKE_MUSE_LOGOUT_EXIT=$LOGOUT_EXIT\n";
  fs::create_directories(w.codex_auth().parent_path());
  std::ofstream(w.codex_auth()) << "{}";
  EXPECT_TRUE(codex_login::sign_out_local().has_value());
  EXPECT_FALSE(fs::exists(w.codex_auth()));
  EXPECT_TRUE(muse_login::sign_out_local().has_value());
  {
    EnvGuard code(EnvGuard::Unprefixed{}, "LOGOUT_EXIT", "3");
    EXPECT_EQ(codex_login::sign_out_local().error(), "code=3");
    EXPECT_EQ(muse_login::sign_out_local().error(), "code=3");
  }
  EnvGuard hang(EnvGuard::Unprefixed{}, "FAKE_MUSE_LOGOUT_HANG", "1");
  EXPECT_EQ(muse_login::sign_out_local(300ms).error(), "reason=timed-out");
}

// On a loopback host: "codex login --device-auth" over ssh; its code
// reaches the page once (printed twice), and the host's probe sees the
// sign-in. A coloured code is shown to nobody.
TEST(CodexSignInHost, DeviceCodeAndSignedIn) {
  World w;
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  testing_support::TempDir bin{"provider-fakes-host-bin"};
  put_fakes(sshd.home(), bin.path(),
            "export FAKE_CODEX_LOGIN_OUTCOME=success FAKE_CODEX_DEVICE_CODE=K7P2-9QXF,K7P2-9QXF\n");
  EXPECT_EQ(w.call("codex_login_begin", R"({"projectId":"p1","agentId":"c-host"})"), "\"" + kDeviceUrl + "\"");
  EXPECT_EQ(w.log.matching("INFO codex_login.place agent=c-host place=remote").size(), 1u);
  EXPECT_EQ(w.log.matching(" remote=true").size(), 1u);
  ASSERT_TRUE(w.reach("codex:login", 1, 60s));
  EXPECT_EQ(w.events("codex:login:prompt"), std::vector<std::string>{codex_prompt("c-host", kDeviceUrl, "K7P2-9QXF")});
  EXPECT_EQ(w.log.matching("INFO codex_login.device_code agent=c-host").size(), 1u);
  EXPECT_TRUE(w.log.matching("K7P2").empty());  // the code is never logged
  EXPECT_EQ(w.events("codex:login"), std::vector<std::string>{settled("c-host", true)});
  EXPECT_TRUE(fs::exists(sshd.home() / ".codex" / "auth.json"));
  EXPECT_FALSE(fs::exists(w.codex_auth()));

  put_fakes(sshd.home(), bin.path(), "export FAKE_CODEX_LOGIN_OUTCOME=exit0 FAKE_CODEX_DEVICE_COLOR=1\n");
  fs::remove(sshd.home() / ".codex" / "auth.json");
  EXPECT_EQ(w.call("codex_login_begin", R"({"projectId":"p1","agentId":"c-host"})"), "\"" + kDeviceUrl + "\"");
  ASSERT_TRUE(w.reach("codex:login", 2, 60s));
  EXPECT_EQ(w.events("codex:login")[1], settled("c-host", false));
  EXPECT_EQ(w.events("codex:login:prompt").size(), 1u);
}

// The host probes: Codex signed in with an account or a key, or not; Muse's
// auth file non-empty, empty or a folder; an unreachable host is signed out.
TEST(HostSignInProbes, ReadTheHost) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  testing_support::TempDir bin{"provider-probe-bin"};
  put_fakes(sshd.home(), bin.path());
  const transport::Transport box = sshd.transport();
  const fs::path codex = sshd.home() / ".codex" / "auth.json";
  fs::create_directories(codex.parent_path());
  EXPECT_FALSE(host::probe_codex_authed(box));
  std::ofstream(codex) << R"({"auth_mode":"apikey"})";
  EXPECT_TRUE(host::probe_codex_authed(box));
  std::ofstream(codex) << R"({"auth_mode":"chatgpt"})";
  EXPECT_TRUE(host::probe_codex_authed(box));

  const fs::path muse = sshd.home() / ".config" / "muse" / "auth.json";
  EXPECT_FALSE(host::probe_muse_authed(box));
  fs::create_directories(muse);
  EXPECT_FALSE(host::probe_muse_authed(box));  // a folder
  fs::remove(muse);
  std::ofstream(muse).flush();
  EXPECT_FALSE(host::probe_muse_authed(box));  // empty
  std::ofstream(muse) << "{}";
  EXPECT_TRUE(host::probe_muse_authed(box));

  const transport::Transport gone = transport::Transport::ssh("nowhere.invalid", sshd.control_dir() / "nowhere");
  EXPECT_FALSE(host::probe_codex_authed(gone, 10s));
  EXPECT_FALSE(host::probe_muse_authed(transport::Transport::local()));
}

// The real Codex offline: it prints "codex-cli 0.169.0"; its login shows an
// address and waits, parked; a cancel ends it, and nothing reaches the page.
TEST(CodexSignInReal, ParkedCancelledSilent) {
  constexpr const char* kCodex = VANTORY_REAL_CODEX;
  if (::access(kCodex, X_OK) != 0) GTEST_SKIP() << "the Codex CLI is not installed at " << kCodex;
  World w;
  fs::remove(w.bin.path() / "codex");
  fs::create_symlink(kCodex, w.bin.path() / "codex");
  fs::create_directories(w.home.path() / ".codex");
  const std::vector<pid_t> before = testing_support::own_children();
  const auto refused = testing_support::in_own_netns([&] {
    auto url = codex_login::begin_in(w.app, *w.state, "c1", codex_login::SignInTarget{codex_login::SignInTarget::Local{}},
                                     std::nullopt, &muse_login::stderr_sink, quick());
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_TRUE(url->starts_with("https://auth.openai.com/oauth/authorize?")) << *url;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(w.state->codex_logins.sessions.size(), 1u);  // still waiting
    EXPECT_EQ(w.call("codex_login_cancel", R"({"agentId":"c1"})"), "null");
    EXPECT_TRUE(gone(new_children(before)));
    std::this_thread::sleep_for(1s);
    // (its launcher's program may be left for this process to reap: asked last)
    EXPECT_EQ(testing_support::sh_out(std::string(kCodex) + " --version"), "codex-cli 0.169.0");
  });
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_TRUE(w.app.emitted().empty());
  EXPECT_TRUE(w.log.matching("codex_login.failed").empty());
}

// ---- Muse ----------------------------------------------------------------------------

// A code to confirm (coloured or not) reaches the page once; the sign-in
// then settles signed in.
TEST(MuseSignInCommands, ConfirmCodeThenSignedIn) {
  for (const char* colour : {"0", "1"}) {
    SCOPED_TRACE(colour);
    World w;
    EnvGuard outcome(EnvGuard::Unprefixed{}, "FAKE_MUSE_LOGIN_OUTCOME", "success");
    EnvGuard coloured(EnvGuard::Unprefixed{}, "FAKE_MUSE_LOGIN_COLOR", colour);
    EXPECT_EQ(w.call("muse_login_begin", R"({"projectId":"p1","agentId":"m1"})"), "\"" + kMuseUrl + "\"");
    EXPECT_EQ(w.log.matching("INFO muse_login.begin agent=m1 generation=").size(), 1u);
    EXPECT_EQ(w.log.matching(" remote=false place=local").size(), 1u);
    ASSERT_TRUE(w.reach("muse:login", 1));
    EXPECT_EQ(w.events("muse:login:prompt"), std::vector<std::string>{muse_prompt("m1", "WXYZ-2345")});
    EXPECT_EQ(w.log.matching("INFO muse_login.device_code agent=m1").size(), 1u);
    EXPECT_EQ(w.events("muse:login"), std::vector<std::string>{settled("m1", true)});
    EXPECT_TRUE(w.logged("INFO muse_login.verified agent=m1"));
    EXPECT_TRUE(w.log.matching("host.muse_login").empty());  // nothing is marked here
    EXPECT_TRUE(fs::exists(w.muse_auth()));
  }
}

// A code to paste: the page is asked once; a rejected code asks again (the
// same state, not shown twice); the trimmed code and a carriage return are
// typed, and the right one signs in.
TEST(MuseSignInCommands, PastedCode) {
  World w;
  EnvGuard mode(EnvGuard::Unprefixed{}, "FAKE_MUSE_LOGIN_MODE", "paste");
  EXPECT_EQ(w.call("muse_login_begin", R"({"projectId":"p1","agentId":"m1"})"), "\"" + kMuseUrl + "\"");
  ASSERT_TRUE(w.reach("muse:login:prompt", 1));
  EXPECT_EQ(w.events("muse:login:prompt")[0], muse_prompt("m1", std::nullopt));
  EXPECT_EQ(w.call("muse_login_submit", R"({"agentId":"m1","code":"  wrong \t"})"), "null");
  EXPECT_TRUE(testing_support::eventually([&] { return lines_of(w.scratch.path() / "muse-codes").size() == 1; }));
  EXPECT_EQ(w.call("muse_login_submit", R"({"agentId":"m1","code":" good-code "})"), "null");
  ASSERT_TRUE(w.reach("muse:login", 1));
  EXPECT_EQ(lines_of(w.scratch.path() / "muse-codes"), (std::vector<std::string>{"wrong", "good-code"}));
  EXPECT_EQ(w.events("muse:login:prompt").size(), 1u);
  EXPECT_EQ(w.events("muse:login"), std::vector<std::string>{settled("m1", true)});
  EXPECT_EQ(w.log.matching("INFO muse_login.code_sent agent=m1").size(), 2u);
  EXPECT_TRUE(w.log.matching("good-code").empty());
  EXPECT_EQ(w.call("muse_login_submit", R"({"agentId":"m1","code":"x"})"),
            "error: no Muse sign-in in progress for this agent");
}

// Not signed in: one "muse:login" authed false with "noCredential"; an API
// key in the environment counts as signed in.
TEST(MuseSignInCommands, NoCredentialAndKey) {
  World w;
  EnvGuard outcome(EnvGuard::Unprefixed{}, "FAKE_MUSE_LOGIN_OUTCOME", "exit");
  auto url = muse_login::begin_in(w.app, *w.state, "m1", muse_login::SignInTarget{muse_login::SignInTarget::Local{}},
                                  quick());
  ASSERT_TRUE(url.has_value()) << url.error();
  ASSERT_TRUE(w.reach("muse:login", 1));
  EXPECT_EQ(w.events("muse:login"), std::vector<std::string>{settled("m1", false)});
  EXPECT_EQ(w.log.matching("WARN muse_login.failed agent=m1 reason=noCredential").size(), 1u);

  EnvGuard key(EnvGuard::Unprefixed{}, "META_API_KEY", "k");
  ASSERT_TRUE(muse_login::begin_in(w.app, *w.state, "provider:muse",
                                   muse_login::SignInTarget{muse_login::SignInTarget::Local{}}, quick())
                  .has_value());
  ASSERT_TRUE(w.reach("muse:login", 2));
  EXPECT_EQ(w.events("muse:login")[1], settled("provider:muse", true));
}

// A replaced Muse sign-in's program is gone and its reader shows nothing
// more; a cancelled one ends quietly too.
TEST(MuseSignInCommands, ReplacedAndCancelled) {
  World w;
  const std::vector<pid_t> before = testing_support::own_children();
  EXPECT_EQ(w.call("muse_login_begin", R"({"projectId":"p1","agentId":"m1"})"), "\"" + kMuseUrl + "\"");
  ASSERT_TRUE(w.reach("muse:login:prompt", 1));
  const std::vector<pid_t> first = new_children(before);
  EnvGuard code(EnvGuard::Unprefixed{}, "FAKE_MUSE_LOGIN_CONFIRM", "SECO-2222");
  EXPECT_EQ(w.call("muse_login_begin", R"({"projectId":"p1","agentId":"m1"})"), "\"" + kMuseUrl + "\"");
  ASSERT_TRUE(w.reach("muse:login:prompt", 2));
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(w.events("muse:login:prompt")[1], muse_prompt("m1", "SECO-2222"));
  EXPECT_EQ(w.call("muse_login_cancel", R"({"agentId":"m1"})"), "null");
  EXPECT_EQ(w.log.matching("INFO muse_login.cancel agent=m1").size(), 1u);
  EXPECT_TRUE(gone(new_children(before)));
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(w.events("muse:login:prompt").size(), 2u);
  EXPECT_TRUE(w.events("muse:login").empty());
  EXPECT_TRUE(w.log.matching("muse_login.failed").empty());
}

// On a loopback host: the sign-in runs over ssh, the host's probe sees the
// auth file there, and the host's record is marked signed in to Muse.
TEST(MuseSignInHost, SignsInAndMarksTheHost) {
  World w;
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  testing_support::TempDir bin{"provider-fakes-host-bin"};
  put_fakes(sshd.home(), bin.path(), "export FAKE_MUSE_LOGIN_OUTCOME=success\n");
  EXPECT_EQ(w.call("muse_login_begin", R"({"projectId":"p1","agentId":"m-host"})"), "\"" + kMuseUrl + "\"");
  EXPECT_EQ(w.log.matching("INFO host.muse_login.begin host_id=h1").size(), 1u);
  EXPECT_EQ(w.log.matching(" remote=true place=remote").size(), 1u);
  ASSERT_TRUE(w.reach("muse:login", 1, 60s));
  EXPECT_EQ(w.events("muse:login:prompt"), std::vector<std::string>{muse_prompt("m-host", "WXYZ-2345")});
  EXPECT_EQ(w.events("muse:login"), std::vector<std::string>{settled("m-host", true)});
  EXPECT_TRUE(fs::exists(sshd.home() / ".config" / "muse" / "auth.json"));
  EXPECT_FALSE(fs::exists(w.muse_auth()));
  EXPECT_TRUE(w.logged("host.muse_login.verified host_id=h1"));
  EXPECT_TRUE(w.state->store().workspace.lock()->hosts.front().muse_authed);
}

}  // namespace

}  // namespace provider_sign_in_sign_in_test
