// The provisioning and sign-in commands through the dispatcher, against the
// loopback SSH host. The host's HOME gets stand-ins first on PATH (curl that
// answers the installer addresses with canned scripts dropping the fake
// provider programs into ~/.local/bin, ssh-keyscan, sudo) and a system PATH
// without node and mosh; ssh-keygen is real, the engine pushed the real corrald.
#include "agents-plugin/page_commands/hosts/host_setup/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace host_setup_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agents_plugin::AppState;

// A file that is missing or cannot be opened reads as empty text, with no failure reported. pid_of
// relies on this to tell that a program has not started yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of its statement, so the text is complete on disk before
// the mode is set and before the host can run the file. Setting the mode explicitly also makes it
// independent of the umask.
void write_file(const fs::path& p, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

// A member as text: a string's value, else its JSON text.
std::string js(const boost::json::value& v, std::string_view key) {
  // A missing key throws from `at` and fails the test. Values that are not strings come back as
  // JSON, so a true `provisioned` compares equal to the text "true".
  const boost::json::value& m = v.at(key);
  return m.is_string() ? std::string(m.as_string()) : boost::json::serialize(m);
}

// Gives the permission bits without the file type. A missing file gives 0, which none of the
// expected modes equals.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A fake provider program on the host: sources ~/<name>.env when present,
// notes its pid, exits at once when ~/<name>.exit exists.
std::string wrapper(std::string_view name, std::string_view program) {
  // The last line uses exec, so the fake program keeps the shell's process id and the number in
  // ~/<name>.pid is that of the program itself. The env file is sourced first, so its exports
  // reach the program.
  const std::string n(name);
  return "#!/bin/sh\n[ -f \"$HOME/" + n + ".env\" ] && . \"$HOME/" + n + ".env\"\necho $$ > \"$HOME/" + n +
         ".pid\"\n[ -f \"$HOME/" + n + ".exit\" ] && exit 0\nexec '" + std::string(program) + "' \"$@\"\n";
}

// What the canned installer of `name` prints: a script that puts the wrapper in ~/.local/bin.
std::string installer(std::string_view name, std::string_view program) {
  // The quoted 'WRAPPER' delimiter keeps the installing shell from expanding `$HOME` and `$$`;
  // they are expanded each time the wrapper runs. The wrapper's text ends with a newline, which
  // puts the closing delimiter on a line of its own.
  return "mkdir -p \"$HOME/.local/bin\"\ncat > \"$HOME/.local/bin/" + std::string(name) + "\" <<'WRAPPER'\n" +
         wrapper(name, program) + "WRAPPER\nchmod 755 \"$HOME/.local/bin/" + std::string(name) + "\"\n";
}

// Stands in for nvm's installer. It writes an nvm.sh whose `nvm` function ignores its arguments
// and creates a `node` that prints v22.0.0; sourcing nvm.sh puts that directory first on PATH. The
// caller must have set NVM_DIR.
constexpr std::string_view kNvmScript = R"(mkdir -p "$NVM_DIR"
cat > "$NVM_DIR/nvm.sh" <<'NVM'
export PATH="$NVM_DIR/node/bin:$PATH"
nvm() { mkdir -p "$NVM_DIR/node/bin"; printf '#!/bin/sh\necho v22.0.0\n' > "$NVM_DIR/node/bin/node"; chmod 755 "$NVM_DIR/node/bin/node"; }
NVM
)";

// A test's whole world: a temporary local home, a loopback SSH host with its own home, an app with
// its state, and a stored host "h1". Members are destroyed in reverse order, so the log and the
// state handle go before the bundle, the SSH server and the home they were set up on. The sign-in
// factory is shared by the process, so rigs must not overlap.
struct Rig {
  testing_support::OwnHome home;
  // Cleared because programs that follow the XDG convention would otherwise look for their
  // settings outside the temporary homes.
  testing_support::EnvGuard xdg{testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  remote_test::LoopbackSshd sshd;
  testing_support::TempDir bundle{"vantory-bundle"};
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state;
  testing_support::LogCapture log;
  fs::path box;  // the host's HOME

  // The alias is what SSH connects to: "box" reaches the loopback server, while "box-down" lets a
  // test have an unreachable host.
  explicit Rig(std::string alias = "box") {
    // Without a usable sshd the rig stays half built and `state` is null, so a test has to ask
    // skip() before it touches the store or sends a command.
    if (!sshd.unavailable().empty()) return;
    box = sshd.home();
    state = AppState::make(app);
    app.manage(state);
    workspace::Host h;
    h.id = "h1";
    h.alias = std::move(alias);
    h.label = "lab";
    // The three flags start as true so that a test can tell a flag that was cleared from one that
    // was left alone.
    h.claude_authed = true;
    h.muse_authed = true;
    h.codex_authed = true;
    edit_hosts([&](std::vector<workspace::Host>& hosts) { hosts = {h}; });
    stand_ins();
    host_setup::Factory f = host_setup::real_factory();
    f.sources = host::ProvisionSources{"https://claude.test/install.sh", "https://muse.test/install.sh",
                                       "https://codex.test/codex/install.sh", "https://nvm.test", "git.test"};
    f.bundle.resource_dir = bundle.path();
    // Shortened from 20 s and 120 s so that the failing sign-ins end quickly. `ready_pause` keeps
    // its 800 ms, which the timing in AWrongCodeEndsFalseAfterSixChecks counts on.
    f.link_wait = 5s;
    f.submit_wait = 3s;
    // Replaces the factory for the whole process. A test that wants its own probe or waits must
    // set them after the rig is built, or this call overwrites them.
    host_setup::set_factory(f);
  }
  ~Rig() {
    // A skipped rig has no state to wind down. Otherwise the pending sign-in is cancelled first,
    // then each terminal is retired under the sessions mutex before the map is emptied.
    if (state) {
      for (const char* id : {"h1"}) (void)host_setup::login_cancel(*state, id);
      std::lock_guard lock(state->sessions_mutex);
      for (auto& [key, s] : state->sessions)
        if (s && *s) (*s)->retire();
      state->sessions.clear();
    }
    // Runs for a skipped rig too, so no later test inherits a replaced probe or a path into a
    // deleted bundle.
    host_setup::set_factory(host_setup::real_factory());
  }
  bool skip() const { return !sshd.unavailable().empty(); }

  void stand_ins() {
    const fs::path standins = box / "standins";
    remote_test::bare_box_path(box);
    write_file(standins / "curl",
               "#!/bin/sh\nfor a; do url=$a; done\ncase \"$url\" in\n"
               "  https://claude.test/install.sh) cat \"$HOME/standins/claude.install\";;\n"
               "  https://muse.test/install.sh) cat \"$HOME/standins/muse.install\";;\n"
               "  https://codex.test/codex/install.sh) cat \"$HOME/standins/codex.install\";;\n"
               "  https://nvm.test/nvm-sh/nvm/v0.40.3/install.sh) [ -e \"$HOME/no-node\" ] && exit 22; "
               "cat \"$HOME/standins/nvm.install\";;\n"
               "  *) exit 22;;\nesac\n",
               fs::perms(0755));
    write_file(standins / "claude.install", installer("claude", VANTORY_FAKE_CLAUDE));
    write_file(standins / "muse.install", installer("muse", VANTORY_FAKE_MUSE));
    write_file(standins / "codex.install", installer("codex", VANTORY_FAKE_CODEX));
    write_file(standins / "nvm.install", kNvmScript);
    // Notes its arguments and prints one fixed key line for git.test, so the host key step needs
    // no network.
    write_file(standins / "ssh-keyscan",
               "#!/bin/sh\necho \"$*\" >> \"$HOME/keyscan.log\"\n"
               "echo 'git.test ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl'\n",
               fs::perms(0755));
    // Records the command and reports success without running it. Package installs therefore look
    // done but change nothing, which is why mosh-server is still absent after provisioning.
    write_file(standins / "sudo", "#!/bin/sh\necho \"$*\" >> \"$HOME/sudo.log\"\nexit 0\n", fs::perms(0755));
    // Lays the bundle out as the deploy code looks it up, one directory per target with the engine
    // inside. Only the x86_64 Linux target is present.
    fs::create_directories(bundle.path() / "corrald" / "x86_64-unknown-linux-musl");
    fs::copy_file(VANTORY_CORRALD, bundle.path() / "corrald" / "x86_64-unknown-linux-musl" / "vantory-engine");
  }

  // Changes the host records and saves them under a single write guard, as the commands do. The
  // ASSERT lines return from this helper only, so a failure is recorded while the calling test
  // goes on.
  template <class F>
  void edit_hosts(F change) {
    auto guard = store::lock_for_write(state->store(), *state);
    ASSERT_TRUE(guard.has_value());
    change(guard->workspace().hosts);
    ASSERT_TRUE(store::save(*guard).has_value());
  }
  // Returns a copy taken under the workspace lock, so a test can compare it with a later state. It
  // is empty when the record has been removed.
  std::optional<workspace::Host> host(std::string_view id = "h1") const {
    auto ws = state->store().workspace.lock();
    for (const auto& h : ws->hosts)
      if (h.id == id) return h;
    return std::nullopt;
  }

  // Sends a command through the real dispatcher and waits for its answer. A success comes back as
  // raw JSON text, so strings keep their quotes; a failure gets "error: " in front, and a timeout
  // gives "<no answer>".
  std::string call(const std::string& command, const std::string& args, std::chrono::milliseconds wait = 240s) {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
    const auto answer = c.box->wait(wait);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  std::string provision(bool copy = false) {
    return call("host_provision", std::string(R"({"hostId":"h1","copyClaudeConfig":)") + (copy ? "true" : "false") + "}");
  }
  // Matches by prefix, so a short prefix collects every line of an event and a longer one picks
  // out a single host or step. Lines are returned without the leading tag.
  std::vector<std::string> events(std::string_view prefix) const {
    std::vector<std::string> out;
    // Plain lines: "[vantory] LEVEL event fields".
    for (const std::string& line : log.lines()) {
      // The tag "[vantory] " is ten characters long with its blank, hence substr(10).
      const std::string e = line.starts_with("[vantory] ") ? line.substr(10) : line;
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  // Empty until the wrapper has written its pid file. The number's trailing newline is ignored, as
  // stol stops at the first character that is not a digit.
  std::optional<pid_t> pid_of(std::string_view name) const {
    const std::string text = read_file(box / (std::string(name) + ".pid"));
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }
};

// Whether the program on the host ended. Its end runs through the control
// master, sshd and the pty's hang-up, each slow on a loaded machine (a full
// suite's 32 at once saw more than 10 s): the wait is for that, not a guess.
bool gone(pid_t pid) {
  // Signal 0 sends nothing and only asks whether the process exists. This works because the
  // loopback host runs its programs on this same machine.
  return testing_support::eventually([&] { return ::kill(pid, 0) != 0; }, 30s);
}

// ---- provisioning ---------------------------------------------------------------

TEST(HostProvision, FreshHomeThenASecondRun) {
  Rig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  const std::string answer = r.provision();
  const boost::json::value v = boost::json::parse(answer);
  ASSERT_TRUE(v.is_object()) << answer;
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in the order the members were parsed, so this comparison checks the
  // report's member order as well as its names.
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deployPublicKey", "tmuxVersion", "remoteSettingsPath", "provisioned",
                                            "claudePath", "musePath", "codexPath", "historyRetention"}));
  const std::string box = r.box.string();
  EXPECT_EQ(js(v, "provisioned"), "true");
  EXPECT_EQ(js(v, "claudePath"), box + "/.local/bin/claude");
  EXPECT_EQ(js(v, "musePath"), box + "/.local/bin/muse");
  EXPECT_EQ(js(v, "codexPath"), box + "/.local/bin/codex");
  EXPECT_EQ(js(v, "remoteSettingsPath"), box + "/.vantory/support/vantory-hooks-settings.json");
  EXPECT_EQ(js(v, "historyRetention"), "enforced");
  EXPECT_TRUE(js(v, "tmuxVersion").starts_with("tmux "));

  // The full list is compared, so an extra, missing or reordered step fails. A fresh home lacks
  // all of these things, and each one therefore gets its step.
  EXPECT_EQ(r.events("INFO host.provision_step"),
            (std::vector<std::string>{
                "INFO host.provision_step host_id=h1 step=installing Claude Code (native installer)",
                "INFO host.provision_step host_id=h1 step=installing Muse Code",
                "INFO host.provision_step host_id=h1 step=installing Codex",
                "INFO host.provision_step host_id=h1 step=installing Node LTS via nvm",
                "INFO host.provision_step host_id=h1 step=installing mosh",
                "INFO host.provision_step host_id=h1 step=generating account-level push key",
                "INFO host.provision_step host_id=h1 step=settling git.test host key"}));
  EXPECT_NE(read_file(r.box / "sudo.log").find("apt-get install -y mosh"), std::string::npos);

  // The push key, known_hosts and the managed block.
  const fs::path ssh = r.box / ".ssh";
  const std::string pub = read_file(ssh / "id_vantory-stable.pub");
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
  EXPECT_NE(pub.find("vantory-stable-lab"), std::string::npos);
  // The .pub file ends with a newline and the report's key does not, so the trailing newline is
  // cut before the two are compared.
  EXPECT_EQ(js(v, "deployPublicKey"), std::string(pub.substr(0, pub.find_last_not_of("\n") + 1)));
  // OpenSSH rejects a user config that others can write to, so the modes matter as much as the
  // contents.
  EXPECT_EQ(mode_of(ssh), 0700u);
  EXPECT_EQ(mode_of(ssh / "config"), 0600u);
  EXPECT_EQ(mode_of(ssh / "known_hosts"), 0600u);
  EXPECT_NE(read_file(ssh / "known_hosts").find("git.test ssh-ed25519"), std::string::npos);
  const std::string config = read_file(ssh / "config");
  EXPECT_EQ(count_of(config, "# vantory-managed git.test"), 1u);
  // quoted for ssh's own reading (a home may hold a blank)
  EXPECT_NE(config.find("IdentityFile \"" + (ssh / "id_vantory-stable").string() + "\"\n"), std::string::npos) << config;

  // The support files.
  const fs::path support = r.box / ".vantory" / "support";
  EXPECT_EQ(mode_of(support / "tmux.conf"), 0644u);
  EXPECT_EQ(mode_of(support / "vantory-claude-hooks.sh"), 0755u);
  EXPECT_EQ(mode_of(support / "vantory-hooks-settings.json"), 0644u);
  // The support files are compared with the functions that generate them, so the expected text
  // follows any change to the generators.
  EXPECT_EQ(read_file(support / "tmux.conf"), pty::personal_keybindings_block(pty::default_tmux_conf()));
  EXPECT_EQ(read_file(support / "vantory-claude-hooks.sh"), claude_hooks::script_text());
  // The settings must name the hook script by its full path on the host, not by a path on this
  // computer.
  EXPECT_EQ(read_file(support / "vantory-hooks-settings.json"),
            claude_hooks::hooks_settings_json((support / "vantory-claude-hooks.sh").string()));
  // The engine for the probed target.
  bool engine = false;
  // Searches the whole tree instead of assuming where the engine is put. Sizes are compared first,
  // so only files of equal length are read in full.
  for (const auto& e : fs::recursive_directory_iterator(r.box / ".vantory"))
    engine = engine || (e.is_regular_file() && fs::file_size(e.path()) == fs::file_size(VANTORY_CORRALD) &&
                        read_file(e.path()) == read_file(VANTORY_CORRALD));
  EXPECT_TRUE(engine) << "the engine build is on the host";

  // The record: Claude not signed in clears claudeAuthed; Muse and Codex stay.
  auto h = r.host();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->provisioned);
  EXPECT_TRUE(h->deploy_key_installed);
  EXPECT_FALSE(h->claude_authed);
  EXPECT_TRUE(h->muse_authed);
  EXPECT_TRUE(h->codex_authed);
  EXPECT_EQ(h->remote_base_root, box + "/.vantory");
  EXPECT_EQ(h->os, "Linux");
  EXPECT_EQ(h->remote_claude_path, box + "/.local/bin/claude");
  EXPECT_EQ(h->remote_mosh_server_path, std::nullopt);
  // The log shows what the probe saw, all three signed out, while the record above still has Muse
  // and Codex as true. Only Claude's negative result is written back.
  EXPECT_FALSE(r.events("INFO host.provision_auth host_id=h1 claude=false muse=false codex=false").empty());
  EXPECT_FALSE(r.events("INFO host.muse_probe host_id=h1 path=~/.local/bin/muse").empty());
  EXPECT_FALSE(r.events("INFO host.provisioned host_id=h1 verified=true deploy_key=true cowfs_before=absent").empty());

  // A second run: no new key, block or host key; Claude signed in now sets the flag.
  write_file(r.box / ".claude" / ".credentials.json", "{}");
  const std::string again = r.provision();
  EXPECT_EQ(js(boost::json::parse(again), "deployPublicKey"), js(v, "deployPublicKey"));
  EXPECT_EQ(read_file(ssh / "id_vantory-stable.pub"), pub);
  EXPECT_EQ(count_of(read_file(ssh / "config"), "# vantory-managed"), 1u);
  EXPECT_EQ(count_of(read_file(ssh / "known_hosts"), "git.test"), 1u);
  // The log still holds the first run's lines, so a count of one over both runs means that the
  // second run added none.
  EXPECT_EQ(r.events("INFO host.provision_step host_id=h1 step=generating").size(), 1u);
  EXPECT_EQ(r.events("INFO host.provision_step host_id=h1 step=installing Node").size(), 1u);
  EXPECT_TRUE(r.host()->claude_authed);
}

// The page hears each step while the script still runs: the host is held in
// the mosh install until the test lets it go.
TEST(HostProvision, StepEventsComeAsTheHostPrintsThem) {
  Rig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  // This sudo waits in the mosh step for as long as ~/hold exists. The loop gives up after 1200
  // turns of 0.1 s, about 120 s, so a failed test does not leave the host's script waiting
  // forever.
  write_file(r.box / "standins" / "sudo",
             "#!/bin/sh\necho \"$*\" >> \"$HOME/sudo.log\"\ncase \"$*\" in *mosh*) n=0; "
             "while [ -e \"$HOME/hold\" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done;; esac\nexit 0\n",
             fs::perms(0755));
  // Must exist before the command is sent, or the script could pass the mosh step without
  // stopping.
  write_file(r.box / "hold", "");
  // Reads the events the page would receive, not the log, and checks on the way that each one
  // carries the host's id.
  const auto steps = [&] {
    std::vector<std::string> out;
    for (const auto& e : r.app.emitted()) {
      if (e.event != host_setup::kProvisionStepEvent) continue;
      const boost::json::value v = boost::json::parse(e.payload.value_or("null"));
      EXPECT_EQ(js(v, "hostId"), "h1");
      out.push_back(js(v, "step"));
    }
    return out;
  };
  // Dispatched directly, because call() would block until the answer, and the point is to look at
  // the events before there is one.
  auto c = testing_support::make_call("plugin:agents|host_provision", R"({"hostId":"h1","copyClaudeConfig":false})");
  ASSERT_TRUE(gui::dispatch(r.app, c.invocation));
  const std::vector<std::string> before{"installing Claude Code (native installer)", "installing Muse Code",
                                        "installing Codex", "installing Node LTS via nvm", "installing mosh"};
  // The fifth step line is printed before the mosh install begins, so once it has arrived the
  // script is at or about to enter the held command.
  EXPECT_TRUE(testing_support::eventually([&] { return steps().size() >= before.size(); }, 120s));
  EXPECT_EQ(steps(), before);
  // A wait of 0 ms only looks whether an answer is already there.
  EXPECT_FALSE(c.box->wait(0ms).has_value()) << "no answer while the host is held";

  // Releases the host: the loop in sudo ends at its next turn and the two remaining steps follow.
  fs::remove(r.box / "hold");
  const auto answer = c.box->wait(240s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->kind, testing_support::Answer::Kind::Error) << answer->text;
  std::vector<std::string> all = before;
  all.insert(all.end(), {"generating account-level push key", "settling git.test host key"});
  EXPECT_EQ(steps(), all);
  EXPECT_EQ(r.events("INFO host.provision_step").size(), all.size()) << "the log lines stay one per step";
}

// A host gets the installer addresses this computer's own installs use,
// their settings included; a provider without one is said to be left out.
TEST(HostProvision, InstallerAddressesAreTheLocalInstallsSettings) {
  // One address is overridden and the other two are explicitly unset, so the test sees both an
  // override and the built-in defaults, whatever the developer's own environment holds.
  testing_support::EnvGuard muse("MUSE_INSTALLER_URL", "https://muse.test/install.sh");
  testing_support::EnvGuard codex("CODEX_INSTALLER_URL", std::nullopt);
  testing_support::EnvGuard claude("CLAUDE_INSTALLER_URL", std::nullopt);
  const host::ProvisionSources sources = host_setup::known_sources();
  EXPECT_EQ(sources.muse_installer, "https://muse.test/install.sh");
  EXPECT_EQ(sources.claude_installer, "https://claude.ai/install.sh");
  EXPECT_EQ(sources.codex_installer, "https://github.com/openai/codex/releases/latest/download/install.sh");
  // The script is built as plain text here, so this test needs no SSH host. The `true` at the end
  // of an installer line gives it status zero even when the installer failed.
  const std::string script = host::build_provision_script("/h/.ssh/k", "c", sources);
  EXPECT_NE(script.find("echo '[vantory-provision] installing Muse Code'\ncurl -fsSL https://muse.test/install.sh | "
                        "bash; true\n"),
            std::string::npos)
      << script;
}

TEST(HostProvision, NoNodeIsRecordedNotProvisioned) {
  Rig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  write_file(r.box / "no-node", "");
  const std::string answer = r.provision();
  const boost::json::value v = boost::json::parse(answer);
  // A host left incomplete is an ordinary report with `provisioned` false, not an error answer.
  EXPECT_EQ(js(v, "provisioned"), "false") << answer;
  auto h = r.host();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->provisioned);
  // The push key does not depend on node, so it is recorded although the host as a whole is not
  // provisioned.
  EXPECT_TRUE(h->deploy_key_installed);
  EXPECT_EQ(h->remote_codex_path, r.box.string() + "/.local/bin/codex") << "the other fields are recorded";
}

TEST(HostProvision, CopiesTheClaudeSubsetOnlyWhenThereIsOne) {
  Rig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  // No local ~/.claude: provisions and copies nothing.
  EXPECT_FALSE(r.provision(true).starts_with("error")) ;
  EXPECT_FALSE(fs::exists(r.box / ".claude" / "skills"));
  // The files go into the local temporary home, which is where the copy is taken from; `r.box` is
  // the receiving side.
  write_file(r.home.path() / ".claude" / "skills" / "s" / "SKILL.md", "skill");
  write_file(r.home.path() / ".claude" / "settings.json", "{\"local\":true}");
  EXPECT_FALSE(r.provision(true).starts_with("error"));
  // The skill arrives unchanged, while the local settings.json is not carried over: its "local"
  // key must not show up on the host.
  EXPECT_EQ(read_file(r.box / ".claude" / "skills" / "s" / "SKILL.md"), "skill");
  EXPECT_EQ(read_file(r.box / ".claude" / "settings.json").find("local"), std::string::npos);
}

TEST(HostProvision, FailuresAndAHostRemovedMeanwhile) {
  {
    // The inner scope destroys this rig before the next one is built, since both change the same
    // process-wide factory. When SSH is missing, GTEST_SKIP returns from the whole test, so the
    // second rig needs no check of its own.
    Rig r("box-down");
    if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
    const auto before = r.host();
    EXPECT_EQ(r.provision(), "error: host is unreachable over SSH");
    EXPECT_EQ(r.host()->provisioned, before->provisioned);
    // A host that cannot be reached says nothing about its sign-ins, so the flag is not cleared as
    // it would be after a probe that found Claude signed out.
    EXPECT_TRUE(r.host()->claude_authed);
    EXPECT_EQ(r.call("host_provision", R"({"hostId":"nope","copyClaudeConfig":false})"), "error: host not found");
  }
  Rig r;
  auto f = host_setup::factory();
  int probes = 0;
  const host_setup::ProbeFn real = f.probe;
  // Takes the host out of the store during the second probe, while provisioning is under way.
  // edit_hosts needs the store's write guard, so this would hang if the command held a store lock
  // across its remote work.
  f.probe = [&](const transport::Transport& t) {
    auto p = real(t);
    if (++probes == 2) r.edit_hosts([](std::vector<workspace::Host>& hosts) { hosts.clear(); });
    return p;
  };
  host_setup::set_factory(f);
  const std::string answer = r.provision();
  // The work on the host is finished and reported as usual; only the update of the record finds
  // nothing to change.
  EXPECT_EQ(js(boost::json::parse(answer), "provisioned"), "true") << answer;
  EXPECT_FALSE(r.host()) << "no record is brought back";
}

// A host that answers but whose $HOME cannot be read is refused in words
// before anything is installed on it.
TEST(HostProvision, AHostWithoutAHomeIsRefusedInWords) {
  Rig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  auto f = host_setup::factory();
  const host_setup::ProbeFn real = f.probe;
  // The wrapper keeps its own copy of the real probe, because `f.probe` is being replaced and
  // calling through it would recurse.
  f.probe = [real](const transport::Transport& t) {
    auto p = real(t);
    // The probe itself still succeeds, which separates this refusal from the one for an
    // unreachable host.
    if (p) p->home.reset();
    return p;
  };
  host_setup::set_factory(f);
  const auto before = r.host();
  EXPECT_EQ(r.provision(), "error: could not resolve remote $HOME on the host");
  EXPECT_EQ(r.host()->provisioned, before->provisioned);
  EXPECT_FALSE(fs::exists(r.box / ".vantory")) << "nothing was installed";
}

// A build without the engine for the host's processor refuses to provision
// it, in words, before installing anything there; the host stays unprovisioned.
TEST(HostProvision, ABuildWithoutTheHostsEngineRefusesInWords) {
  Rig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  // Both places an engine could come from are taken away: the bundle's directory here and the
  // executable's location just below.
  fs::remove_all(r.bundle.path() / "corrald");
  auto f = host_setup::factory();
  f.bundle.executable.reset();
  host_setup::set_factory(f);
  // The loopback host is this machine, so the processor name in the message is the one uname gives
  // here, whichever it is.
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(r.provision(), "error: no engine for Linux " + std::string(u.machine) + " hosts in this build");
  ASSERT_TRUE(r.host());
  EXPECT_FALSE(r.host()->provisioned);
  EXPECT_FALSE(r.host()->remote_base_root) << "nothing of the provisioning is recorded";
  EXPECT_TRUE(r.events("INFO host.provision_step").empty()) << "nothing was installed on the host";
  // The outcome here is noBinary: the platform is a supported one and only the file is missing. A
  // platform no engine is built for logs unsupportedPlatform.
  EXPECT_EQ(r.events("INFO corrald.remote_push host_id=h1 outcome=noBinary").size(), 1u);
}

// A host of a platform no engine is built for, or whose `uname -sm` could not
// be read, is refused in words before anything is installed on it.
TEST(HostProvision, AHostOfAPlatformWithoutAnEngineIsRefusedBeforeAnythingIsInstalled) {
  struct Case {
    std::optional<std::string> os, arch;
    std::string answer;
  };
  // A missing processor reads "Linux unknown", while a missing system and processor give a single
  // "unknown". In the last case the host's answer holds an escape character: it is dropped from
  // the message and the printable "[2J" after it stays, so a host cannot send terminal control
  // codes through the error text.
  const std::vector<Case> cases = {
      {"Linux", "riscv64", "error: no engine for Linux riscv64 hosts in this build"},
      {"Linux", "armv7l", "error: no engine for Linux armv7l hosts in this build"},
      {"Darwin", "arm64", "error: no engine for Darwin arm64 hosts in this build"},
      {"Linux", std::nullopt, "error: no engine for Linux unknown hosts in this build"},
      {std::nullopt, std::nullopt, "error: no engine for unknown hosts in this build"},
      {"Linux", "riscv64\x1b[2J", "error: no engine for Linux riscv64[2J hosts in this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A new rig for each case, so that nothing installed or logged by one case can affect the
    // checks of the next.
    Rig r;
    if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
    auto f = host_setup::factory();
    const host_setup::ProbeFn real = f.probe;
    f.probe = [real, c](const transport::Transport& t) {
      auto p = real(t);
      // Only a successful probe is altered; a failed one passes through and would show up as a
      // different error.
      if (p) {
        p->os = c.os;
        p->arch = c.arch;
      }
      return p;
    };
    host_setup::set_factory(f);
    EXPECT_EQ(r.provision(), c.answer);
    ASSERT_TRUE(r.host());
    EXPECT_FALSE(r.host()->provisioned);
    EXPECT_FALSE(r.host()->remote_base_root) << "nothing of the provisioning is recorded";
    EXPECT_TRUE(r.events("INFO host.provision_step").empty()) << "nothing was installed on the host";
    EXPECT_FALSE(fs::exists(r.box / ".vantory")) << "nothing was installed on the host";
    // Looks for a provider program as well as for .vantory, since the installers write outside
    // that directory.
    EXPECT_FALSE(fs::exists(r.box / ".local" / "bin" / "claude")) << "no provider program was installed";
    EXPECT_EQ(r.events("INFO corrald.remote_push host_id=h1 outcome=unsupportedPlatform").size(), 1u);
  }
}

// ---- sign-in ----------------------------------------------------------------------

struct SignedRig : Rig {
  // Puts the three wrappers on the host directly, which spares the sign-in tests a full
  // provisioning run. Despite the name no credentials are written, so a check on the host finds
  // nobody signed in until a test adds the file.
  SignedRig() {
    if (skip()) return;
    fs::create_directories(box / ".local" / "bin");
    write_file(box / ".local" / "bin" / "claude", wrapper("claude", VANTORY_FAKE_CLAUDE), fs::perms(0755));
    write_file(box / ".local" / "bin" / "muse", wrapper("muse", VANTORY_FAKE_MUSE), fs::perms(0755));
    write_file(box / ".local" / "bin" / "codex", wrapper("codex", VANTORY_FAKE_CODEX), fs::perms(0755));
  }
  // The wrapper reads this file at each start, so it must be written before the sign-in begins; a
  // program already running does not notice a change.
  void claude_env(std::string_view text) { write_file(box / "claude.env", text); }
};

TEST(HostSignIn, LinkThenCode) {
  SignedRig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  const std::string codes = (r.box / "codes").string();
  // The shell's printf turns \033[0m into a real colour reset right after the link, as a terminal
  // program might print it. The expected answer ends at "state=s1", so the control sequence must
  // not become part of the link.
  r.claude_env("export FAKE_CLAUDE_LOGIN_CODES='" + codes + "'\n"
               "export FAKE_CLAUDE_LOGIN_URL=\"$(printf 'https://claude.test/oauth?state=s1\\033[0m')\"\n");
  EXPECT_EQ(r.call("host_login_begin", R"({"hostId":"h1"})"), "\"https://claude.test/oauth?state=s1\"");
  // Reading the pid at once is sound: the wrapper writes it before the program starts, and begin
  // answers only after the program has printed its link.
  const pid_t first = *r.pid_of("claude");
  // A second begin replaces the first, whose program ends.
  r.claude_env("export FAKE_CLAUDE_LOGIN_CODES='" + codes + "'\n");
  EXPECT_TRUE(r.call("host_login_begin", R"({"hostId":"h1","kind":"claude"})").starts_with("\"https://claude.ai/"));
  EXPECT_TRUE(gone(first));
  EXPECT_TRUE(r.host()->claude_authed) << "set in the rig";
  // The rig starts with the flag set, so it is cleared here; otherwise the check after the submit
  // would pass without the submit doing anything.
  r.edit_hosts([](auto& hosts) { hosts[0].claude_authed = false; });
  // The blanks and the newline around the code must be gone by the time the program reads it, as
  // the codes file shows.
  EXPECT_EQ(r.call("host_login_submit", "{\"hostId\":\"h1\",\"code\":\"  good#fake-state \\n\"}"), "true");
  EXPECT_EQ(read_file(codes), "good#fake-state\n");
  EXPECT_TRUE(r.host()->claude_authed);
  EXPECT_FALSE(r.events("INFO host.login_submit host_id=h1 authed=true").empty());
  // The successful submit used up the sign-in, so a second code has no program to go to.
  // Cancelling afterwards is still accepted.
  EXPECT_EQ(r.call("host_login_submit", R"({"hostId":"h1","code":"x"})"), "error: no login in progress for this host");
  EXPECT_EQ(r.call("host_login_cancel", R"({"hostId":"h1"})"), "null");
}

TEST(HostSignIn, AWrongCodeEndsFalseAfterSixChecks) {
  SignedRig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  const std::string codes = (r.box / "codes").string();
  r.claude_env("export FAKE_CLAUDE_LOGIN_CODES='" + codes + "'\n");
  ASSERT_TRUE(r.call("host_login_begin", R"({"hostId":"h1"})").starts_with("\"https://"));
  // Noted now because the submit ends the sign-in, and the test has to check afterwards that this
  // very program is gone.
  const pid_t login = *r.pid_of("claude");
  // The lower bound adds up as 3 s of `submit_wait` plus the pauses between six checks: five
  // pauses of 0.8 s make 4 s, so 7 s in total.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(r.call("host_login_submit", R"({"hostId":"h1","code":" bad\r\n"})"), "false");
  const auto took = std::chrono::steady_clock::now() - started;
  // 3 s waiting for the program, then six checks 0.8 s apart.
  EXPECT_GE(took, 3s + 4s);
  EXPECT_EQ(read_file(codes), "bad\n") << "one carriage return, the code trimmed";
  EXPECT_TRUE(gone(login));
  EXPECT_FALSE(r.events("WARN host.login_submit login process wait timed out host_id=h1").empty());
  EXPECT_FALSE(r.events("INFO host.login_submit host_id=h1 authed=false").empty());
  EXPECT_TRUE(r.host()->claude_authed) << "a negative check never clears it";
}

TEST(HostSignIn, NoLinkLeavesNothingBehind) {
  SignedRig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  auto f = host_setup::factory();
  // Set after the rig, whose own 5 s would otherwise apply; this test always waits the full time.
  f.link_wait = 1500ms;
  host_setup::set_factory(f);
  // The fake program prints no link and stays alive, so begin has to run into its time limit and
  // then end the program itself.
  r.claude_env("export FAKE_CLAUDE_LOGIN_NO_URL=hang\n");
  EXPECT_EQ(r.call("host_login_begin", R"({"hostId":"h1"})"), "error: no sign-in URL from the host's Claude");
  EXPECT_TRUE(gone(*r.pid_of("claude")));
  {
    // Looks into the table of pending sign-ins directly, under its mutex: a failed begin must
    // leave no entry that a later submit could pick up.
    std::lock_guard lock(r.state->host_logins.mutex);
    EXPECT_TRUE(r.state->host_logins.sessions.empty());
  }
  EXPECT_EQ(r.call("host_login_cancel", R"({"hostId":"h1"})"), "null");
  EXPECT_EQ(r.call("host_login_begin", R"({"hostId":"nope"})"), "error: host not found");
}

TEST(HostSignIn, ChecksOnTheHost) {
  SignedRig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  // Both flags are lowered first, so that each later true can only come from the check that has
  // just run.
  r.edit_hosts([](auto& hosts) {
    hosts[0].claude_authed = false;
    hosts[0].muse_authed = false;
  });
  EXPECT_EQ(r.call("host_claude_ready", R"({"hostId":"h1"})"), "false");
  EXPECT_EQ(r.call("host_login_verify", R"({"hostId":"h1"})"), "false");
  EXPECT_EQ(r.call("host_login_verify", R"({"hostId":"h1","kind":"muse"})"), "false");
  EXPECT_FALSE(r.host()->claude_authed);
  EXPECT_FALSE(r.host()->muse_authed);

  write_file(r.box / ".claude" / ".credentials.json", "{\"claudeAiOauth\":{}}");
  // Any kind but "muse" is checked as Claude, so "codex" gives true because of Claude's file.
  EXPECT_EQ(r.call("host_login_verify", R"({"hostId":"h1","kind":"codex"})"), "true") << "Claude's file";
  EXPECT_TRUE(r.host()->claude_authed);
  // Lowered again to show that host_claude_ready raises the flag by itself, not only
  // host_login_verify.
  r.edit_hosts([](auto& hosts) { hosts[0].claude_authed = false; });
  EXPECT_EQ(r.call("host_claude_ready", R"({"hostId":"h1"})"), "true");
  EXPECT_TRUE(r.host()->claude_authed);
  EXPECT_FALSE(r.events("INFO host.claude_ready host_id=h1 ready=true").empty());

  // Muse: a pending Muse sign-in ends once its file is there.
  ASSERT_TRUE(r.call("host_login_begin", R"({"hostId":"h1","kind":"muse"})").starts_with("\"https://"));
  const pid_t muse = *r.pid_of("muse");
  // Written while the Muse program still waits for its sign-in, as if the user had finished it in
  // the browser.
  write_file(r.box / ".config" / "muse" / "auth.json", "{\"token\":1}");
  EXPECT_EQ(r.call("host_login_verify", R"({"hostId":"h1","kind":"muse"})"), "true");
  EXPECT_TRUE(r.host()->muse_authed);
  EXPECT_TRUE(gone(muse));
  EXPECT_FALSE(r.events("INFO host.muse_login.begin host_id=h1").empty());
  EXPECT_FALSE(r.events("INFO host.muse_login.verified host_id=h1").empty());
}

TEST(HostTerminals, OnePerHostUntilItEnds) {
  SignedRig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  // Gives the live session or null; a slot in the map can exist and be empty, so both cases are
  // tested. The returned shared pointer keeps the session alive for the test even after the map
  // has dropped it.
  const auto session = [&](const std::string& key) {
    std::lock_guard lock(r.state->sessions_mutex);
    auto it = r.state->sessions.find(key);
    return it == r.state->sessions.end() || !it->second ? nullptr : *it->second;
  };
  EXPECT_EQ(r.call("host_login", R"({"hostId":"h1","rows":24,"cols":80})"), "\"host-login:h1\"");
  const auto first = session("host-login:h1");
  ASSERT_TRUE(first);
  EXPECT_EQ(r.call("host_login", R"({"hostId":"h1","rows":24,"cols":80})"), "\"host-login:h1\"");
  // The same pointer and a single start line prove that the running terminal was reused, which the
  // session id alone cannot show, as it is the same text either way.
  EXPECT_EQ(session("host-login:h1"), first);
  EXPECT_EQ(r.events("INFO host.login_started").size(), 1u);
  // After it ends, a new terminal.
  first->retire();
  // The end is not immediate. Asking again before `running` turns false would find the old
  // terminal still live and return it.
  ASSERT_TRUE(testing_support::eventually([&] { return !first->running->load(); }, 10s));
  EXPECT_EQ(r.call("host_login", R"({"hostId":"h1","rows":24,"cols":80})"), "\"host-login:h1\"");
  const auto second = session("host-login:h1");
  // The id is unchanged, so only the different pointer shows that the ended terminal was replaced
  // by a new one.
  EXPECT_TRUE(second && second != first);
  EXPECT_FALSE(r.events("INFO host.login_pruned_dead host_id=h1").empty());
  // A positive verify closes the login terminal.
  write_file(r.box / ".claude" / ".credentials.json", "{}");
  EXPECT_EQ(r.call("host_login_verify", R"({"hostId":"h1"})"), "true");
  // Removed from the map and, as the next check shows, also stopped; `second` still holds the
  // session, so its flag can be read.
  EXPECT_FALSE(session("host-login:h1"));
  EXPECT_TRUE(testing_support::eventually([&] { return !second->running->load(); }, 10s));

  EXPECT_EQ(r.call("host_connect", R"({"hostId":"h1","rows":24,"cols":80})"), "\"host-connect:h1\"");
  const auto connect = session("host-connect:h1");
  ASSERT_TRUE(connect);
  EXPECT_TRUE(testing_support::eventually(
      [&] { return connect->replay->contents().find("connection established") != std::string::npos; }, 20s))
      << connect->replay->contents();
  // the terminal is the host's shell: what is typed runs there
  ASSERT_TRUE(connect->input->push("echo typed-$((6*7))\r"));
  EXPECT_TRUE(testing_support::eventually(
      [&] { return connect->replay->contents().find("typed-42") != std::string::npos; }, 20s))
      << connect->replay->contents();
  // The terminal must outlast its greeting and the typed command, since it goes on as the user's
  // shell.
  EXPECT_TRUE(connect->running->load());
  EXPECT_EQ(r.call("host_connect", R"({"hostId":"nope","rows":24,"cols":80})"), "error: host not found");
}

// The page asks for a host's engine link as the host's status event carries
// it: idle while the host has no engine client, else the client's status.
TEST(HostLinkStatus, AnsweredWithTheHostId) {
  Rig r;
  if (r.skip()) GTEST_SKIP() << r.sshd.unavailable();
  EXPECT_EQ(r.call("gui_corrald_status", R"({"hostId":"h1"})"), R"({"hostId":"h1","kind":"idle"})");
  namespace cc = corrald_client;
  // The client is only created and its status set by hand; nothing needs to listen on the socket
  // path.
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::remote("h1", "/nowhere.sock"),
                                                         cc::ClientRole::Primary, nullptr);
  client->set_status(cc::CorraldStatus{cc::CorraldStatus::Unavailable{"launchFailed"}});
  {
    // The command looks the client up by host id in this map, so adding an entry under the mutex
    // is enough to change its answer from idle.
    std::lock_guard lock(r.state->host_clients_mutex);
    r.state->host_clients["h1"] = client;
  }
  EXPECT_EQ(r.call("gui_corrald_status", R"({"hostId":"h1"})"),
            R"({"hostId":"h1","kind":"unavailable","reason":"launchFailed"})");
  // without a host id it is this computer's engine, as before
  EXPECT_TRUE(r.call("gui_corrald_status", "{}").starts_with(R"({"kind":")"));
  // A host id of the wrong type is refused, not treated as missing; otherwise the page would get
  // this computer's status for a faulty request.
  EXPECT_TRUE(r.call("gui_corrald_status", R"({"hostId":7})").starts_with("error: "));
  {
    // Takes the hand-made client out again before the rig winds down, so the state is left as the
    // rig built it.
    std::lock_guard lock(r.state->host_clients_mutex);
    r.state->host_clients.erase("h1");
  }
}

}  // namespace
}  // namespace host_setup_test
