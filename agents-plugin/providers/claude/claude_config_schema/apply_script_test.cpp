// The script that has Claude Code apply settings: its text, and bash running
// it against a recording `claude` (arguments, directory, stop at a failure).
#include "agents-plugin/providers/claude/claude_config_schema/apply_script.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/capture.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace claude_config_apply_script_test {
namespace {

namespace fs = std::filesystem;

// Compares whole scripts, so a change in spacing, quoting or flag order shows here. The quote in
// `it's=x` cannot stand inside single quotes: the text closes the string, adds an escaped quote
// and opens the string again.
TEST(CliApplyScript, Text) {
  EXPECT_EQ(claude_config::cli_apply_script({"/config theme=dark", "/config it's=x"}, "/opt/my claude"),
            "set -e\n"
            "d=$(mktemp -d)\n"
            "trap 'rm -rf \"$d\"' EXIT\n"
            "cd \"$d\"\n"
            "'/opt/my claude' -p '/config theme=dark' '--no-session-persistence' '--settings' "
            "'{\"disableAllHooks\":true}' </dev/null >/dev/null\n"
            "'/opt/my claude' -p '/config it'\\''s=x' '--no-session-persistence' '--settings' "
            "'{\"disableAllHooks\":true}' </dev/null >/dev/null\n");
  EXPECT_EQ(claude_config::cli_apply_script({"/config a=b"}, std::nullopt),
            "set -e\nd=$(mktemp -d)\ntrap 'rm -rf \"$d\"' EXIT\ncd \"$d\"\n"
            "\"$(command -v claude || echo \"$HOME/.local/bin/claude\")\" -p '/config a=b' "
            "'--no-session-persistence' '--settings' '{\"disableAllHooks\":true}' </dev/null >/dev/null\n");
}

// A `claude` that writes its directory and arguments (one per line) to
// `log`, and fails on a request holding "fail".
fs::path recorder(const fs::path& dir, const fs::path& log) {
  fs::create_directories(dir);
  const fs::path path = dir / "claude";
  // `-p` is the first argument, so `$2` is the request. The record is appended before the case
  // decides, so a failing request is logged too. The noise goes to standard output to show whether
  // the script discards it.
  testing_support::spill(path, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                                   log.string() + "'\ncase \"$2\" in *fail*) exit 4;; esac\necho noise\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

subprocess::Captured run_bash(const std::string& script, const fs::path& home, const std::string& path) {
  auto cmd = spawn_gate::command("/bin/bash");
  // The cleared environment is given three variables. TMPDIR is the test's home, so `mktemp -d`
  // makes its folder where the test can check it.
  cmd.arg("-c").arg(script).env_clear().env("HOME", home.string()).env("PATH", path).env("TMPDIR", home.string());
  auto got = subprocess::capture_until(cmd, std::nullopt, subprocess::CaptureBudget{});
  // A failed capture is reported here, and the empty result lets the caller go on to its own
  // checks.
  if (!got) ADD_FAILURE() << got.error().describe();
  return got ? std::move(*got) : subprocess::Captured{};
}

TEST(CliApplyScript, RunsEachRequestInATemporaryDirectoryAndStopsAtTheFirstFailure) {
  testing_support::TempDir dir("apply-script");
  const fs::path log = dir.path() / "log";
  const fs::path claude = recorder(dir.path() / "bin dir", log);
  // The second request would create a file or lose its quotes if the shell expanded it; the third
  // makes the recorder exit with 4, so the fourth must leave no record.
  const std::vector<std::string> requests = {"/config theme=dark", "/config a='$(touch x)' b=\"c d\"",
                                             "/config fail=1", "/config never=run"};
  const auto ran = run_bash(claude_config::cli_apply_script(requests, claude.string()), dir.path(), "/usr/bin:/bin");
  EXPECT_EQ(ran.status.code(), std::optional<int>(4));
  EXPECT_EQ(ran.stdout_bytes, "");  // Claude's output goes to the null device

  const std::string text = testing_support::slurp(log);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Three runs of six lines each: the directory, `-p`, the request and three flags. A fourth run
  // would make 24.
  ASSERT_EQ(lines.size(), 18u) << text;
  const std::string temp = lines[0];
  EXPECT_EQ(fs::path(temp).parent_path(), dir.path());
  EXPECT_FALSE(fs::exists(temp));  // removed when the script ended
  const std::vector<std::string> flags = {"--no-session-persistence", "--settings", R"({"disableAllHooks":true})"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<std::string> want_args = {"-p", requests[i], flags[0], flags[1], flags[2]};
    EXPECT_EQ(lines[i * 6], temp);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(i * 6 + 1),
                                       lines.begin() + static_cast<std::ptrdiff_t>(i * 6 + 6)),
              want_args);
  }

  // Without a path: the host's claude on PATH, else the one in HOME.
  fs::remove(log);
  const std::string script = claude_config::cli_apply_script({"/config a=b"}, std::nullopt);
  EXPECT_EQ(run_bash(script, dir.path(), claude.parent_path().string() + ":/usr/bin:/bin").status.code(),
            std::optional<int>(0));
  fs::create_directories(dir.path() / ".local/bin");
  // The log's path is written into the recorder, so the move does not change where it logs. PATH
  // no longer leads to it, and the script takes its fallback.
  fs::rename(claude, dir.path() / ".local/bin/claude");
  EXPECT_EQ(run_bash(script, dir.path(), "/usr/bin:/bin").status.code(), std::optional<int>(0));
  const std::string both = testing_support::slurp(log);
  std::size_t runs = 0;
  // The pattern starts at the newline that ends the directory line, so one match is one run.
  for (std::size_t at = both.find("\n-p\n/config a=b\n"); at != std::string::npos;
       at = both.find("\n-p\n/config a=b\n", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 2u) << both;
}

}  // namespace
}  // namespace claude_config_apply_script_test
