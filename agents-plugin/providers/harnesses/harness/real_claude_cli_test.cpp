// What the application relies on of the real Claude Code CLI (installed by
// scripts/setup into a cache outside the clone), each operation run for real
// inside a network namespace of its own with a private HOME: the session
// start with the harness's command lines (GUI and terminal), "--version",
// print mode's "/config", and the "auth" commands. Offline, a GUI turn ends
// "Not logged in" and a sign-in code cannot be exchanged.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents-plugin/providers/harnesses/harness/browser_mcp.hpp"
#include "agents-plugin/providers/harnesses/harness/claude.hpp"
#include "kit/capture.hpp"
#include "testing/temp_dir.hpp"

namespace real_claude_cli_test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kClaude = VANTORY_REAL_CLAUDE;

std::optional<std::string> unavailable() {
  if (::access(kClaude, X_OK) != 0) return std::string("the Claude Code CLI is not installed at ") + kClaude;
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) return std::string("no network namespace can be made here");
  return std::nullopt;
}

// The environment of every run: a private HOME and TMPDIR, the updater off,
// PATH kept; root may run with the bypass flag only in a sandbox.
harness::EnvPairs base_env(const std::filesystem::path& home) {
  harness::EnvPairs env = {{"HOME", home.string()}, {"TMPDIR", home.string()}, {"DISABLE_AUTOUPDATER", "1"}};
  if (const char* path = std::getenv("PATH")) env.emplace_back("PATH", path);
  if (::geteuid() == 0) env.emplace_back("IS_SANDBOX", "1");
  return env;
}

// `argv` (argv[0] the bare program name, replaced with the CLI's path as the
// launch code does) without network, to its end within `timeout`.
subprocess::Captured run(std::vector<std::string> argv, const harness::EnvPairs& env, const std::filesystem::path& cwd,
                         std::optional<std::string_view> stdin_bytes, std::chrono::seconds timeout = 60s) {
  argv[0] = kClaude;
  auto cmd = spawn_gate::command("unshare");
  cmd.arg("-n").args(argv).env_clear().current_dir(cwd.string());
  for (const auto& [k, v] : env) cmd.env(k, v);
  subprocess::CaptureBudget budget;
  budget.timeout = timeout;
  budget.grace = 2s;
  budget.stdout_cap = 8 << 20;
  auto got = subprocess::capture_until(cmd, stdin_bytes, budget);
  if (!got) ADD_FAILURE() << "the run failed: " << got.error().describe();
  return got ? std::move(*got) : subprocess::Captured{};
}

std::vector<boost::json::object> records(const std::string& out) {
  std::vector<boost::json::object> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) lines.push_back(v.as_object());
  }
  return lines;
}

const boost::json::object* first_of(const std::vector<boost::json::object>& recs, std::string_view type,
                                    std::optional<std::string_view> subtype = std::nullopt) {
  for (const auto& r : recs) {
    const auto* t = r.if_contains("type");
    if (t == nullptr || !t->is_string() || t->as_string() != type) continue;
    if (subtype) {
      const auto* s = r.if_contains("subtype");
      if (s == nullptr || !s->is_string() || s->as_string() != *subtype) continue;
    }
    return &r;
  }
  return nullptr;
}

std::string text_of(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "<none>";
}

constexpr std::string_view kUserMessage = R"({"type":"user","message":{"role":"user","content":"hi"}})"
                                          "\n";

harness::LaunchInput gui_input(std::string mode) {
  return harness::LaunchInput{.agent_id = "a1", .project_id = "p1", .model = "sonnet", .effort = "xhigh",
                              .permission_mode = std::move(mode), .port_base = 4100, .isolated = true,
                              .stream = true};
}

// The GUI line of the harness, as the session start runs it: the CLI takes
// every flag, announces the session with the model and the mode it was
// started in, and answers a user message (offline: "Not logged in").
TEST(RealClaudeCli, GuiSessionStartWithTheHarnessLine) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  struct Case {
    std::string mode;
    std::string started_in;  // the init record's permissionMode
  };
  const Case cases[] = {{"bypassPermissions", "bypassPermissions"}, {"acceptEdits", "auto"}, {"default", "auto"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing_support::TempDir home{"real-claude-gui"};
    harness::LaunchInput in = gui_input(c.mode);
    const std::string settings = (home.path() / "agent-settings.json").string();
    std::ofstream(settings) << R"({"verbose":false})";
    in.settings_file = settings;
    const auto cmd = harness::claude::instance().launch(in);
    auto env = base_env(home.path());
    env.insert(env.end(), cmd.env.begin(), cmd.env.end());
    const auto got = run(cmd.argv, env, home.path(), kUserMessage);
    const auto recs = records(got.stdout_bytes);
    const auto* init = first_of(recs, "system", "init");
    ASSERT_NE(init, nullptr) << "no init record; stderr: " << got.stderr_bytes;
    EXPECT_NE(text_of(*init, "model").find("sonnet"), std::string::npos) << text_of(*init, "model");
    EXPECT_EQ(text_of(*init, "permissionMode"), c.started_in);
    const auto* result = first_of(recs, "result");
    ASSERT_NE(result, nullptr) << "the turn never ended; stderr: " << got.stderr_bytes;
    EXPECT_NE(text_of(*result, "result").find("Not logged in"), std::string::npos) << text_of(*result, "result");
  }
}

// The MCP registration is passed with "--mcp-config": the session lists the
// browser server under its name.
TEST(RealClaudeCli, GuiSessionStartWithTheBrowserMcpDocument) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  const harness::McpServer server{"http://127.0.0.1:9/mcp", "vantory-browser", "VANTORY_BROWSER_TOKEN"};
  const auto reg = harness::claude::instance().mcp_registration(server, "auto");
  const auto* doc = std::get_if<harness::McpDocument>(&reg);
  ASSERT_NE(doc, nullptr);
  if (doc->json.empty()) GTEST_SKIP() << "the browser-mcp.json builder gives no document in this build";
  testing_support::TempDir home{"real-claude-mcp"};
  auto cmd = harness::claude::instance().launch(gui_input("auto"));
  cmd.argv.insert(cmd.argv.end(), {"--mcp-config", doc->json});
  auto env = base_env(home.path());
  env.insert(env.end(), cmd.env.begin(), cmd.env.end());
  env.emplace_back("VANTORY_BROWSER_TOKEN", "t0k3n");
  const auto got = run(cmd.argv, env, home.path(), kUserMessage);
  const auto recs = records(got.stdout_bytes);
  const auto* init = first_of(recs, "system", "init");
  ASSERT_NE(init, nullptr) << "no init record; stderr: " << got.stderr_bytes;
  const auto* servers = init->if_contains("mcp_servers");
  ASSERT_TRUE(servers != nullptr && servers->is_array());
  bool listed = false;
  for (const auto& s : servers->as_array())
    if (s.is_object() && text_of(s.as_object(), "name") == server.name) listed = true;
  EXPECT_TRUE(listed) << boost::json::serialize(*servers);
}

TEST(RealClaudeCli, VersionWithTheUpdaterOff) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing_support::TempDir home{"real-claude-version"};
  const auto got = run({"claude", "--version"}, base_env(home.path()), home.path(), std::nullopt);
  EXPECT_EQ(got.status.code(), std::optional<int>(0));
  // "<version> (Claude Code)": the version is the first word.
  const std::string line = got.stdout_bytes.substr(0, got.stdout_bytes.find('\n'));
  const auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << line;
  EXPECT_EQ(line.substr(space), " (Claude Code)");
  EXPECT_EQ(line.substr(0, space), "2.1.348");
}

TEST(RealClaudeCli, PrintModeConfigListsAndAppliesSettings) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing_support::TempDir home{"real-claude-config"};
  const auto env = base_env(home.path());
  const auto listed = run({"claude", "-p", "/config", "--no-session-persistence", "--settings",
                           R"({"disableAllHooks":true})"},
                          env, home.path(), std::nullopt);
  EXPECT_EQ(listed.status.code(), std::optional<int>(0)) << listed.stderr_bytes;
  // One "  key=values" line per setting.
  EXPECT_NE(listed.stdout_bytes.find("\n  verbose=true|false"), std::string::npos) << listed.stdout_bytes;
  EXPECT_NE(listed.stdout_bytes.find("\n  permissionMode="), std::string::npos) << listed.stdout_bytes;

  const auto applied = run({"claude", "-p", "/config verbose=true", "--no-session-persistence"}, env, home.path(),
                           std::nullopt);
  EXPECT_EQ(applied.status.code(), std::optional<int>(0)) << applied.stderr_bytes;
  std::ifstream settings(home.path() / ".claude" / "settings.json");
  const std::string text{std::istreambuf_iterator<char>(settings), std::istreambuf_iterator<char>()};
  boost::system::error_code ec;
  const auto doc = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << text;
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.as_object().if_contains("verbose") != nullptr ? doc.at("verbose") : boost::json::value(), true);
}

TEST(RealClaudeCli, AuthStatusJsonAndLogout) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing_support::TempDir home{"real-claude-auth"};
  const auto env = base_env(home.path());
  const auto status = run({"claude", "auth", "status", "--json"}, env, home.path(), std::nullopt);
  boost::system::error_code ec;
  const auto doc = boost::json::parse(status.stdout_bytes, ec);
  ASSERT_FALSE(ec) << status.stdout_bytes;
  ASSERT_TRUE(doc.is_object());
  const auto* logged_in = doc.as_object().if_contains("loggedIn");
  ASSERT_TRUE(logged_in != nullptr && logged_in->is_bool()) << status.stdout_bytes;
  EXPECT_FALSE(logged_in->as_bool());

  const auto logout = run({"claude", "auth", "logout"}, env, home.path(), std::nullopt);
  EXPECT_EQ(logout.status.code(), std::optional<int>(0)) << logout.stdout_bytes << logout.stderr_bytes;
}

// A child on a pseudo-terminal of 40 rows and 120 columns, killed with its
// group at the end.
class PtyChild {
 public:
  PtyChild(std::vector<std::string> argv, const harness::EnvPairs& env, const std::filesystem::path& cwd) {
    argv[0] = kClaude;
    argv.insert(argv.begin(), {"unshare", "-n"});
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execvpe("unshare", args.data(), envp.data());
      ::_exit(127);
    }
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  ~PtyChild() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  bool started() const { return pid_ > 0; }
  const std::string& output() const { return out_; }
  void type(std::string_view text) {
    if (::write(fd_, text.data(), text.size()) < 0) ADD_FAILURE() << "cannot write to the terminal";
  }

  // Reads until `done` holds for the output so far, the child closes the
  // terminal, or `timeout` passes; whether `done` held.
  bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(out_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return done(out_);
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

auto contains(std::string_view needle) {
  return [n = std::string(needle)](const std::string& out) { return out.find(n) != std::string::npos; };
}

// The terminal line of the harness runs interactively: the CLI takes its
// flags (an unknown one would end it with "error: unknown option") and
// draws its welcome.
TEST(RealClaudeCli, TerminalSessionStartWithTheHarnessLine) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing_support::TempDir home{"real-claude-tty"};
  harness::LaunchInput in = gui_input("acceptEdits");
  in.stream = false;
  in.effort = "default";
  const auto cmd = harness::claude::instance().launch(in);
  ASSERT_EQ(std::find(cmd.argv.begin(), cmd.argv.end(), "--effort") + 1,
            std::find(cmd.argv.begin(), cmd.argv.end(), "medium"));
  PtyChild child(cmd.argv, base_env(home.path()), home.path());
  ASSERT_TRUE(child.started());
  // The screen is drawn with cursor moves between the words: look for one.
  const bool drawn = child.read_until(
      [](const std::string& out) {
        return out.find("Welcome") != std::string::npos || out.find("error:") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(drawn) << child.output();
  EXPECT_EQ(child.output().find("error:"), std::string::npos) << child.output();
}

// "auth login --claudeai" on a terminal prints a sign-in address, then reads
// a code line; offline the code cannot be exchanged and the CLI says so.
TEST(RealClaudeCli, AuthLoginPrintsAnAddressAndReadsACode) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing_support::TempDir home{"real-claude-login"};
  PtyChild child({"claude", "auth", "login", "--claudeai"}, base_env(home.path()), home.path());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.read_until(contains("Paste code here"), 60s)) << child.output();
  const auto at = child.output().find("https://");
  ASSERT_NE(at, std::string::npos) << child.output();
  EXPECT_GT(child.output().find_first_of(" \r\n\x07\x1b", at) - at, 8u);
  child.type("abcdef#ghijkl\r");
  // 2.1.348 words a failed exchange "Couldn't log in:" (neither "Login
  // failed:" nor "Invalid code.").
  const bool answered = child.read_until(
      [](const std::string& out) {
        return out.find("Couldn't log in:") != std::string::npos || out.find("Login failed:") != std::string::npos ||
               out.find("Invalid code.") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(answered) << child.output();
  EXPECT_NE(child.output().find("Couldn't log in:"), std::string::npos) << child.output();
}

}  // namespace

}  // namespace real_claude_cli_test
