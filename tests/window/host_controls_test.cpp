// A host's own controls on its line of the Hosts part, driven through
// WebDriver with the loopback SSH host: Terminal opens the host's shell in
// the Terminal view, where what is typed runs on the host; a host whose
// Claude Code is signed in says so and offers no sign-in; Sign in in a
// terminal runs the host's sign-in in the Terminal view and Done checks it;
// Sign in to Muse shows the link the host's Muse prints and Done checks it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "json/value.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::host_controls_test {
namespace {

using namespace std::chrono_literals;

constexpr Millis kStep{30000};

// agents.json with the provisioned host "hbox0001" (alias box), its Claude
// Code signed in as stored; the SSH configuration names box.
void seed_signed_host(const fs::path& home) {
  const fs::path file = home / ".config/vantory/apps/agents/agents.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file)
      << R"({"schemaVersion":1,"projects":[],"tasks":[],)"
         R"("hosts":[{"id":"hbox0001","alias":"box","label":"box","createdAt":1765990000,)"
         R"("provisioned":true,"claudeAuthed":true}],)"
         R"("settings":{"model":"opus","effort":"default","uiMode":"gui","harness":"claude"},"browserProfiles":[]})";
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh/config") << "Host box\n  HostName 127.0.0.1\n";
}

// The host's Claude Code: the fake on the login shell's PATH, signed in.
void signed_in_box(const fs::path& box) {
  fs::create_directories(box / ".local/bin");
  const fs::path claude = box / ".local/bin/claude";
  std::ofstream(claude) << "#!/bin/sh\nexec '" << VANTORY_FAKE_CLAUDE << "' \"$@\"\n";
  fs::permissions(claude, fs::perms(0755));
  for (const char* profile : {".bash_profile", ".profile"}) {
    std::ofstream(box / profile, std::ios::app) << "export PATH=\"$HOME/.local/bin:$PATH\"\n";
  }
  fs::create_directories(box / ".claude");
  std::ofstream(box / ".claude/.credentials.json") << R"({"claudeAiOauth":{"accessToken":"fake"}})";
}

// The lines the Terminal view's screen shows, trailing blanks cut.
std::vector<std::string> screen_lines(webdriver::Session& page) {
  return strings_in_page(page, R"(const rows = document.querySelector('#terminal-screen .xterm-rows');
return rows ? [...rows.children].map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd()) : [];)");
}

bool shows(webdriver::Session& page, const std::string& line) {
  for (const std::string& shown : screen_lines(page)) {
    if (shown == line) return true;
  }
  return false;
}

bool shows_part(webdriver::Session& page, std::string_view part) {
  for (const std::string& shown : screen_lines(page)) {
    if (shown.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string this_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return {};
  return name;
}

// The field `key` of host `host_id` in the workspace the plug-in loads, as
// JSON text ("" when there is none).
std::string host_field(webdriver::Session& page, std::string_view host_id, std::string_view key) {
  auto got = page.execute_async(R"(const done = arguments[arguments.length - 1];
const [host, key] = arguments;
window.vantory.invoke('plugin:agents|workspace_load', {}).then((w) => {
  for (const h of w.hosts || []) if (h.id === host) return done(h[key] === undefined ? '' : JSON.stringify(h[key]));
  done('');
}, () => done(''));)",
                                json::Array{json::Value(std::string(host_id)), json::Value(std::string(key))});
  return got && got->is_string() ? std::string(got->as_string()) : "";
}

TEST_F(WindowTest, TheHostsTerminalRunsOnTheHostAndASignedInHostOffersNoSignIn) {
  // The program's ssh points into `links`, where the loopback host's wrapper
  // goes once the host runs (in the window's network namespace).
  testing_support::TempDir links{"vantory-page-hostctl-bin"};
  Options options;
  options.prepare = [ssh = links.path() / "ssh"](const fs::path& home) {
    seed_signed_host(home);
    fs::create_symlink(ssh, home / ".local/bin/ssh");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  fs::create_symlink(sshd.scratch().parent_path() / "bin" / "ssh", links.path() / "ssh");
  signed_in_box(sshd.home());
  webdriver::Session& page = window->page();
  const std::string row = "#host-hbox0001";

  // Signed in: said so, and no sign-in offered, by the stored flag and
  // once the host itself was asked.
  auto listed = page.wait_for(row + "-terminal-go", kStep);
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << window->log();
  auto loaded = wait_hosts_loaded(page, kStep);
  ASSERT_TRUE(loaded) << loaded.error().describe() << "\n" << window->log();
  auto asked = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return window->log().find("INFO host.claude_ready host_id=hbox0001 ready=") != std::string::npos;
      },
      Millis{60000}, "the host asked whether Claude Code is signed in");
  ASSERT_TRUE(asked) << window->log();
  EXPECT_NE(window->log().find("INFO host.claude_ready host_id=hbox0001 ready=true"), std::string::npos)
      << window->log();
  auto ready = page.wait_for_text(row + "-signin-ready", "Claude Code signed in", kStep);
  EXPECT_TRUE(ready) << content_of(page, row) << "\n" << window->log();
  EXPECT_FALSE(displayed(page, row + "-signin-go"));
  EXPECT_FALSE(displayed(page, row + "-signin-terminal"));

  // Terminal: the host's shell in the Terminal view; `hostname` runs there.
  ASSERT_TRUE(click_once(page, row + "-terminal-go"));
  auto connected = page.wait_until(
      [&]() -> webdriver::Result<bool> { return shows_part(page, "Vantory: connection established."); }, kStep,
      "the host's shell");
  ASSERT_TRUE(connected) << lines(screen_lines(page)) << "\n" << content_of(page, "#terminal-error") << "\n"
                         << window->log();
  EXPECT_EQ(content_of(page, "#terminal-title"), "box · Terminal");
  const std::string name = this_hostname();
  ASSERT_FALSE(name.empty());
  bool ran = false;
  // the shell may still be starting when the first keys come: typed again until it answers
  for (int attempt = 0; attempt < 3 && !ran; ++attempt) {
    auto field = page.find("#terminal-screen .xterm-helper-textarea");
    ASSERT_TRUE(field) << field.error().describe();
    ASSERT_TRUE(page.send_keys(*field, "hostname\n"));
    ran = page.wait_until([&]() -> webdriver::Result<bool> { return shows(page, name); }, Millis{10000},
                          "the host's name")
              .has_value();
  }
  EXPECT_TRUE(ran) << name << "\n" << lines(screen_lines(page)) << "\n" << window->log();
  // The program quits before the host's sshd ends (see remote_agent_test).
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

// The host's `claude`: the fake for its sign-in checks; run bare (the
// terminal sign-in), it asks for a word, then writes the credentials.
void box_signing_in_a_terminal(const fs::path& box) {
  fs::create_directories(box / ".local/bin");
  const fs::path claude = box / ".local/bin/claude";
  // Only the bare program run in the sign-in terminal asks; every other run
  // (the version read of the start's CLI sync, auth status) is the fake's,
  // and an input that ends before a word signs nothing in.
  std::ofstream(claude) << "#!/bin/sh\n[ $# -gt 0 ] && exec '" << VANTORY_FAKE_CLAUDE << "' \"$@\"\n"
                        << "printf 'Sign in with a word: '; read word || exit 1\n"
                        << "mkdir -p \"$HOME/.claude\"; echo '{\"t\":1}' > \"$HOME/.claude/.credentials.json\"\n"
                        << "echo \"signed in as $word\"; exec sleep 600\n";
  fs::permissions(claude, fs::perms(0755));
  for (const char* profile : {".bash_profile", ".profile"}) {
    std::ofstream(box / profile, std::ios::app) << "export PATH=\"$HOME/.local/bin:$PATH\"\n";
  }
}

TEST_F(WindowTest, SignInInATerminalThenDoneVerifiesItAndClosesTheTerminal) {
  testing_support::TempDir links{"vantory-page-hostsign-bin"};
  Options options;
  options.prepare = [ssh = links.path() / "ssh"](const fs::path& home) {
    seed_signed_host(home);
    // stored as not signed in
    const fs::path file = home / ".config/vantory/apps/agents/agents.json";
    std::string text = testing_support::slurp(file);
    text.replace(text.find("\"claudeAuthed\":true"), 19, "\"claudeAuthed\":false");
    std::ofstream(file, std::ios::trunc) << text;
    fs::create_symlink(ssh, home / ".local/bin/ssh");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  fs::create_symlink(sshd.scratch().parent_path() / "bin" / "ssh", links.path() / "ssh");
  box_signing_in_a_terminal(sshd.home());
  webdriver::Session& page = window->page();
  const std::string row = "#host-hbox0001";

  auto offered = page.wait_for(row + "-signin-terminal", kStep);
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << window->log();
  auto loaded = wait_hosts_loaded(page, kStep);
  ASSERT_TRUE(loaded) << loaded.error().describe() << "\n" << window->log();
  auto opened = click_once(page, row + "-signin-terminal");
  ASSERT_TRUE(opened) << opened.error().describe();
  auto done_offered = page.wait_for(row + "-signin-done", kStep);
  ASSERT_TRUE(done_offered) << done_offered.error().describe() << "\n" << content_of(page, row) << "\n"
                            << window->log();
  auto asking = page.wait_until(
      [&]() -> webdriver::Result<bool> { return shows_part(page, "Sign in with a word:"); }, kStep,
      "the host's sign-in in the terminal");
  ASSERT_TRUE(asking) << lines(screen_lines(page)) << "\n" << content_of(page, "#terminal-error") << "\n"
                      << window->log();
  EXPECT_EQ(content_of(page, "#terminal-title"), "box · Sign in to Claude Code");

  // Done before the sign-in: not yet, and the terminal stays
  ASSERT_TRUE(click_once(page, row + "-signin-done"));
  // the line is shown while the check runs, and says its answer when it comes
  auto not_yet = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return content_of(page, row + "-signin-verify") == "Claude Code is not signed in yet";
      },
      kStep, "the check's answer");
  EXPECT_TRUE(not_yet) << content_of(page, row + "-signin-verify");
  EXPECT_TRUE(displayed(page, "#terminal-screen .xterm-rows"));

  auto field = page.find("#terminal-screen .xterm-helper-textarea");
  ASSERT_TRUE(field) << field.error().describe();
  ASSERT_TRUE(page.send_keys(*field, "pelican\n"));
  auto signed_in = page.wait_until(
      [&]() -> webdriver::Result<bool> { return shows_part(page, "signed in as pelican"); }, kStep, "the sign-in");
  ASSERT_TRUE(signed_in) << lines(screen_lines(page)) << "\n" << window->log();

  // Done: signed in, no sign-in offered, the sign-in's terminal closed
  ASSERT_TRUE(click_once(page, row + "-signin-done"));
  auto ready = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return content_of(page, row + "-signin-ready") == "Claude Code signed in" &&
               !displayed(page, row + "-signin-go") && !displayed(page, row + "-signin-done");
      },
      kStep, "the host line signed in");
  EXPECT_TRUE(ready) << content_of(page, row + "-signin-ready");
  auto closed = page.wait_until(
      [&]() -> webdriver::Result<bool> { return !displayed(page, "#terminal-screen .xterm-rows"); }, kStep,
      "the terminal closed");
  EXPECT_TRUE(closed) << lines(screen_lines(page));
  EXPECT_NE(window->log().find("INFO host.login_verified host_id=hbox0001 authed=true"), std::string::npos)
      << window->log();
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

// The host's `muse`: the fake, signing in by a code it reads (its paste
// mode). Its sign-in reads from the FIFO ~/browser, which stands for the
// person's sign-in at the link: the test writes the code there once the page
// has asked too early.
fs::path box_with_muse(const fs::path& box) {
  fs::create_directories(box / ".local/bin");
  const fs::path browser = box / "browser";
  EXPECT_EQ(::mkfifo(browser.c_str(), 0600), 0) << browser;
  const fs::path muse = box / ".local/bin/muse";
  std::ofstream(muse) << "#!/bin/sh\nexport FAKE_MUSE_LOGIN_MODE=paste FAKE_MUSE_LOGIN_CODE=confirmed\n"
                      << "[ \"$1\" = login ] && exec '" << VANTORY_FAKE_MUSE << "' \"$@\" 0<>\"$HOME/browser\"\n"
                      << "exec '" << VANTORY_FAKE_MUSE << "' \"$@\"\n";
  fs::permissions(muse, fs::perms(0755));
  for (const char* profile : {".bash_profile", ".profile"}) {
    std::ofstream(box / profile, std::ios::app) << "export PATH=\"$HOME/.local/bin:$PATH\"\n";
  }
  return browser;
}

TEST_F(WindowTest, SignInToMuseShowsItsLinkDoneSaysNotYetBeforeItAndSignedInAfter) {
  testing_support::TempDir links{"vantory-page-hostmuse-bin"};
  Options options;
  options.prepare = [ssh = links.path() / "ssh"](const fs::path& home) {
    seed_signed_host(home);
    fs::create_symlink(ssh, home / ".local/bin/ssh");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  fs::create_symlink(sshd.scratch().parent_path() / "bin" / "ssh", links.path() / "ssh");
  const fs::path browser = box_with_muse(sshd.home());
  const fs::path auth = sshd.home() / ".config/muse/auth.json";
  webdriver::Session& page = window->page();
  const std::string row = "#host-hbox0001-muse";

  // Sign in to Muse: the link the host's Muse printed, Open link and Done beside it
  auto offered = page.wait_for(row + "-go", kStep);
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << window->log();
  auto loaded = wait_hosts_loaded(page, kStep);
  ASSERT_TRUE(loaded) << loaded.error().describe() << "\n" << window->log();
  EXPECT_EQ(content_of(page, row + "-go"), "Sign in to Muse");
  ASSERT_TRUE(click_once(page, row + "-go"));
  auto linked = page.wait_for_text(row + "-link", "https://muse.meta.example/device?session=fake-session", kStep);
  ASSERT_TRUE(linked) << content_of(page, row) << "\n" << window->log();
  EXPECT_TRUE(displayed(page, row + "-open"));
  EXPECT_FALSE(displayed(page, row + "-error")) << content_of(page, row + "-error");

  // Done before signing in: not yet, the link still offered
  ASSERT_TRUE(click_once(page, row + "-done"));
  auto not_yet = page.wait_for_text(row + "-verify", "Not signed in yet", kStep);
  ASSERT_TRUE(not_yet) << content_of(page, row) << "\n" << window->log();
  EXPECT_TRUE(displayed(page, row + "-link"));
  EXPECT_FALSE(displayed(page, row + "-result"));
  EXPECT_FALSE(fs::exists(auth));

  // the person signs in at the link: the host's Muse finishes its sign-in
  {
    const int fd = ::open(browser.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "the host's muse login is not reading " << browser;
    const std::string_view code = "confirmed\n";
    EXPECT_EQ(::write(fd, code.data(), code.size()), static_cast<ssize_t>(code.size()));
    ::close(fd);
  }
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(auth); }, 30s)) << window->log();

  // Done: signed in, kept on the host's record, no sign-in offered
  ASSERT_TRUE(click_once(page, row + "-done"));
  auto signed_in = page.wait_for_text(row + "-result", "Muse signed in", kStep);
  ASSERT_TRUE(signed_in) << content_of(page, row) << "\n" << window->log();
  EXPECT_FALSE(displayed(page, row + "-go"));
  EXPECT_FALSE(displayed(page, row + "-done"));
  EXPECT_FALSE(displayed(page, row + "-verify"));
  auto kept = page.wait_until(
      [&]() -> webdriver::Result<bool> { return host_field(page, "hbox0001", "museAuthed") == "true"; }, kStep,
      "the host's record signed in to Muse");
  EXPECT_TRUE(kept) << host_field(page, "hbox0001", "museAuthed") << "\n" << window->log();
  EXPECT_NE(window->log().find("INFO host.muse_login.begin host_id=hbox0001"), std::string::npos) << window->log();
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

}  // namespace
}  // namespace window_test::host_controls_test
