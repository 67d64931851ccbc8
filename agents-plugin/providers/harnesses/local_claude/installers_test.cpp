// Installs into a HOME of the test's own: the vendor script comes from a
// loopback HTTPS server in a network namespace of the test's own, through
// the real curl, and is run by the real shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/providers/harnesses/local_claude/installers.hpp"
#include "agents-plugin/providers/claude/claude_cli/sync_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/https_server.hpp"
#include "testing/own_home.hpp"

namespace local_claude_test {
namespace {

namespace fs = std::filesystem;
using local_claude::InstallFailure;
using local_claude::Stage;
using testing_support::EnvGuard;
using testing_support::HttpAnswer;
using testing_support::HttpsServer;
using sync_test_support::with_server;

HttpAnswer ans(int status, std::string body, int delay_ms = 0) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.delay_ms = delay_ms;
  return a;
}

// The fake vendor script: notes that it ran, puts a `muse` that prints
// `version_line` into ~/.local/bin, then exits with `code`.
std::string installer(int code = 0, std::string version_line = "Muse 1.4.0", std::string before = "") {
  // `before` is placed ahead of the marker file, so a script delayed by it leaves no
  // "installer-ran" if it is stopped during the delay.
  std::string body = before + "touch \"$HOME/installer-ran\"\nmkdir -p \"$HOME/.local/bin\"\n";
  // A script that exits 0 writes the program even for an empty version line. The shell's printf
  // expands the \n sequences and puts version_line in place of %s, so the default gives a two-line
  // program: "#!/bin/sh" and then echo "Muse 1.4.0".
  if (!version_line.empty() || code == 0) {
    body += "printf '#!/bin/sh\\necho \"%s\"\\n' '" + version_line + "' > \"$HOME/.local/bin/muse\"\n";
    body += "chmod +x \"$HOME/.local/bin/muse\"\n";
  }
  // The exit comes last, so a script with a non-zero code has already left its marker and its
  // program; the install still has to be reported as failed.
  return body + "exit " + std::to_string(code) + "\n";
}

// Folds the three outcomes into one comparable string, such as "code=22@download" for a failure.
std::string outcome_text(const local_claude::GuardedOutcome& outcome) {
  if (std::holds_alternative<local_claude::AlreadyPresent>(outcome)) return "present";
  if (std::holds_alternative<local_claude::Installed>(outcome)) return "installed";
  const auto& f = std::get<InstallFailure>(outcome);
  return f.code + "@" + std::string(local_claude::spelling(f.stage));
}

// A record separate from those of installer_for, which fix their addresses once per process. Each
// test can thus point at its own server and has a lock that no other test holds.
struct TestInstaller {
  local_claude::Installer record;
  TestInstaller(const HttpsServer& server, std::string_view path) {
    record.provider = "muse";
    record.binary = "muse";
    record.script_url = server.url(path);
    record.shell = "bash";
  }
};

// Makes install_guarded run the plan every time, whatever the home holds.
const local_claude::PreCheck kMissing = [] { return false; };

// Runs every case through the full guarded install and checks three things together: the outcome,
// whether the script got as far as its marker file, and the exact pair of log lines.
TEST(GuardedInstall, EachStageFailsWithItsCodeAndNoShellRunsOnABadDownload) {
  struct Case {
    std::string name;
    std::string path;  // requested (a route of /install.sh unless it is a built-in path)
    HttpAnswer answer;
    std::string expect;
    bool installer_runs;
  };
  // The padding is a shell comment after the script's "exit 0", so the script would succeed if it
  // were run. Only its size, more than 1 MiB and therefore above the default download_cap, can
  // make this case fail.
  const std::string oversize = installer() + "# " + std::string(1024 * 1024 + 10, 'x') + "\n";
  // curl exits with 22 for an HTTP error under -f and with 1 for a protocol it may not use. "out
  // of memory" is an ordinary exit with 137, while "killed" has the shell signal itself and so has
  // no exit code. "slow" sleeps before touching its marker, hence false in the last column. "blank
  // version" installs a program that exits 0 but prints only spaces, and "no program" leaves
  // nothing to start.
  const std::vector<Case> cases{
      {"installs", "/install.sh", ans(200, installer()), "installed", true},
      {"oversize", "/install.sh", ans(200, oversize), "reason=oversize@download", false},
      {"empty", "/install.sh", ans(200, ""), "reason=empty@download", false},
      {"blank", "/install.sh", ans(200, " \n\t\r\f\n"), "reason=empty@download", false},
      {"http error", "/install.sh", ans(404, "gone"), "code=22@download", false},
      {"redirect to http", "/to-http/install.sh", ans(200, installer()), "code=1@download", false},
      {"exit 1", "/install.sh", ans(200, installer(1)), "code=1@install", true},
      {"out of memory", "/install.sh", ans(200, installer(137)), "code=137@install", true},
      {"killed", "/install.sh", ans(200, "touch \"$HOME/installer-ran\"\nkill -9 $$\n"), "code=signal@install", true},
      {"slow", "/install.sh", ans(200, installer(0, "Muse 1.4.0", "sleep 30\n")), "reason=timed-out@install", false},
      {"no program", "/install.sh", ans(200, "touch \"$HOME/installer-ran\"\n"), "reason=not-started@verify", true},
      {"blank version", "/install.sh", ans(200, installer(0, "  ")), "reason=no-version@verify", true},
  };
  with_server([&](HttpsServer& server) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh home for each case: a marker or program left by an earlier one would otherwise let
      // a later case pass wrongly.
      testing_support::OwnHome home;
      server.route("/install.sh", c.answer);
      TestInstaller t(server, c.path);
      local_claude::PlanLimits limits;
      // Far below the 30 seconds the "slow" script sleeps, so that case ends by the deadline
      // without holding up the test.
      limits.install = std::chrono::seconds(2);
      testing_support::LogCapture log;
      std::vector<std::string> sunk;
      const auto outcome = local_claude::install_guarded(
          t.record, local_claude::run_install_script(t.record, home.path(), limits), kMissing,
          [&](const std::string& line) { sunk.push_back(line); });

      EXPECT_EQ(outcome_text(outcome), c.expect);
      EXPECT_EQ(fs::exists(home.path() / "installer-ran"), c.installer_runs);
      // The check says missing, so a start line and one closing line are due. This is an ASSERT
      // because the lines below index into the vector.
      ASSERT_EQ(sunk.size(), 2u);
      EXPECT_EQ(sunk[0], "[vantory] INFO provider.install_start provider=muse");
      if (c.expect == "installed") {
        EXPECT_TRUE(sunk[1].starts_with("[vantory] INFO provider.install_done provider=muse dur_ms=")) << sunk[1];
      } else {
        const auto& f = std::get<InstallFailure>(outcome);
        // Repeats what the log line does to the code: "reason=empty" is expected there as "empty".
        const std::string code = f.code.substr(f.code.find('=') + 1);
        EXPECT_TRUE(sunk[1].starts_with("[vantory] WARN provider.install_failed provider=muse code=" + code +
                                        " stage=" + std::string(local_claude::spelling(f.stage)) + " dur_ms="))
            << sunk[1];
      }
    }
    // Every download went over https; the redirect to http:// was never followed.
    for (const auto& request : server.requests()) EXPECT_EQ(request.scheme, "https") << request.path;
  });
}

TEST(GuardedInstall, APresentProgramIsNotInstalledAndNothingIsLogged) {
  with_server([&](HttpsServer& server) {
    testing_support::OwnHome home;
    server.route("/install.sh", ans(200, installer()));
    TestInstaller t(server, "/install.sh");
    std::vector<std::string> sunk;
    const auto outcome =
        local_claude::install_guarded(t.record, local_claude::run_install_script(t.record, home.path()),
                                      [] { return true; }, [&](const std::string& line) { sunk.push_back(line); });
    EXPECT_EQ(outcome_text(outcome), "present");
    EXPECT_TRUE(sunk.empty());
    // The plan was prepared before the check ran, so this also shows that preparing a plan starts
    // no curl.
    EXPECT_TRUE(server.requests_to("/install.sh").empty());
  });
}

// The start-up's Muse install is under way when the provider command asks
// for Muse: the command waits for the record's lock, then finds Muse there.
TEST(GuardedInstall, OfTwoInstallsOfOneProgramAtOnceTheSecondFindsItPresent) {
  with_server([&](HttpsServer& server) {
    testing_support::OwnHome home;
    // The one-second sleep keeps the first install inside its lock after the script has been
    // served, leaving time for the second call to arrive and wait.
    server.route("/install.sh", ans(200, installer(0, "Muse 1.4.0", "sleep 1\n")));
    TestInstaller t(server, "/install.sh");
    const auto sink = [](const std::string&) {};
    // Declared before the thread that writes it, so it outlives that thread even when an ASSERT
    // leaves early and the jthread joins in its destructor. It is read only after the join.
    std::string first;
    std::jthread startup([&] {
      first = outcome_text(
          local_claude::install_guarded(t.record, local_claude::run_install_script(t.record, home.path()), kMissing, sink));
    });
    // curl starts only under the record's lock, so a request seen by the server proves that the
    // first install holds it. The 20-second bound turns a download that never starts into a
    // failure instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.requests_to("/install.sh").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(server.requests_to("/install.sh").empty());
    // The path names system directories only, so the program is expected in the home's .local/bin,
    // where the first install puts it.
    const auto second = local_claude::install_if_missing(t.record, home.path(), "/usr/bin:/bin", sink);
    startup.join();
    EXPECT_EQ(first, "installed");
    EXPECT_EQ(outcome_text(second), "present");
    // One request in total: the second caller was answered by the presence check and never ran
    // curl.
    EXPECT_EQ(server.requests_to("/install.sh").size(), 1u);
  });
}

TEST(Installers, OneRecordPerProviderWithItsShell) {
  struct Case {
    std::string provider;
    std::string shell;
  };
  for (const Case& c : std::vector<Case>{{"claude", "bash"}, {"codex", "sh"}, {"muse", "bash"}}) {
    local_claude::Installer* record = local_claude::installer_for(c.provider);
    ASSERT_NE(record, nullptr) << c.provider;
    EXPECT_EQ(record->provider, c.provider);
    EXPECT_EQ(record->binary, c.provider);
    EXPECT_EQ(record->shell, c.shell);
  }
  // The same pointer twice means the same lock, on which taking turns depends. An unknown name
  // gives null rather than a new record.
  EXPECT_EQ(local_claude::installer_for("claude"), local_claude::installer_for("claude"));
  EXPECT_EQ(local_claude::installer_for("gemini"), nullptr);
}

}  // namespace
}  // namespace local_claude_test
