// The host read of Muse's settings: the answers it understands, and the
// script itself run by a real shell over files of a private configuration
// directory, as a host's shell would run it.
#include "agents-plugin/providers/muse/muse_config/host_read.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace host_read_test {

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;

// Flattens the three outcomes into one comparable string. The prefix keeps an empty file ("bytes
// ") apart from a missing one ("none").
std::string answer_of(const std::expected<std::optional<std::string>, std::string>& r) {
  return r ? (*r ? "bytes " + **r : "none") : r.error();
}

TEST(HostRead, AnswersTable) {
  struct Case {
    std::string output;
    const char* answer;
  };
  const Case cases[] = {
      {"MISSING\n", "none"},
      {"  BIG \t\n", "museSettingsTooLarge"},
      {"FILE 4\nabcd", "bytes abcd"},
      {"FILE 4\nab\ncd trailing noise", "bytes ab\nc"},
      {" FILE 0 \n", "bytes "},
      {"FILE 10\nabcd", "museSettingsUnreadable"},
      {"FILE x\nabcd", "museSettingsUnreadable"},
      {"FILE -1\n", "museSettingsUnreadable"},
      {"FILE\n", "museSettingsUnreadable"},
      {"MISSING", "museSettingsUnreadable"},  // no line end at all
      {"", "museSettingsUnreadable"},
      {"bash: muse: command not found\nMISSING\n", "museSettingsUnreadable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_of(muse_config::parse_host_read(c.output)), c.answer) << c.output;
  }
}

TEST(HostRead, RunnerErrorsAndDeadline) {
  std::string seen;
  std::chrono::milliseconds deadline{};
  // This runner executes nothing: it records what it was given and fails, which shows that the
  // error text comes back unchanged and is not parsed as an answer.
  const auto read = muse_config::remote_settings_script(
      [&](std::string_view script, std::chrono::milliseconds d) -> std::expected<std::string, std::string> {
        seen = script;
        deadline = d;
        return std::unexpected("host is unreachable over SSH");
      });
  EXPECT_EQ(answer_of(read), "host is unreachable over SSH");
  EXPECT_EQ(seen, muse_config::host_read_script());
  EXPECT_EQ(deadline, std::chrono::seconds(15));
}

// The script run by `sh -c` on this computer, in this process's environment.
std::expected<std::string, std::string> local_sh(std::string_view script, std::chrono::milliseconds deadline) {
  // The child shell is expected to see this process's environment, which is how the HOME and
  // XDG_CONFIG_HOME set by the tests reach the script.
  spawn_gate::Command command = spawn_gate::command("sh");
  command.arg("-c").arg(script);
  subprocess::CaptureBudget budget;
  budget.timeout = deadline;
  // 1 MiB is enough even for the oversized case, because the script then prints only BIG.
  budget.stdout_cap = 1 << 20;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) return std::unexpected(run.error().describe());
  // The exit status is not looked at, in keeping with the runner's contract that output counts
  // after a non-zero exit too.
  return std::move(run->stdout_bytes);
}

TEST(HostRead, TheScriptOnRealFiles) {
  testing_support::TempDir home;
  // With HOME in a temporary directory and XDG_CONFIG_HOME unset, the script has to take its
  // $HOME/.config fallback and stays away from the real settings of whoever runs the test.
  EnvGuard home_guard(EnvGuard::Unprefixed{}, "HOME", home.path().string());
  EnvGuard xdg(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  const fs::path dir = home.path() / ".config/muse";
  const fs::path file = dir / "settings.json";
  fs::create_directories(dir);

  // The directory exists but the file does not, so the answer is MISSING.
  EXPECT_EQ(answer_of(muse_config::remote_settings_script(local_sh)), "none");

  // Blank lines, a byte that is not valid UTF-8 and no final line feed: a transfer that trimmed,
  // recoded or went line by line would alter these bytes.
  const std::string bytes = "{\"k\":\"line\\nbreak\"}\n\n  \xff trailing";
  testing_support::spill(file, bytes);
  EXPECT_EQ(answer_of(muse_config::remote_settings_script(local_sh)), "bytes " + bytes);

  testing_support::spill(file, "");
  // An empty file is announced as "FILE 0" and must not turn into none.
  EXPECT_EQ(answer_of(muse_config::remote_settings_script(local_sh)), "bytes ");
  // One byte over the limit ties the number written in the script to kMaxSettingsBytes: a larger
  // number there would let this file through.
  fs::resize_file(file, muse_config::kMaxSettingsBytes + 1);
  EXPECT_EQ(answer_of(muse_config::remote_settings_script(local_sh)), "museSettingsTooLarge");
  fs::remove(file);
  // A directory fails the script's -f test but passes -e, so it shares the BIG answer.
  fs::create_directory(file);
  EXPECT_EQ(answer_of(muse_config::remote_settings_script(local_sh)), "museSettingsTooLarge");

  // XDG_CONFIG_HOME, when set, is where it looks.
  testing_support::TempDir xdg_dir;
  // The path under HOME is still a directory, so a script that ignored XDG_CONFIG_HOME would
  // answer museSettingsTooLarge here.
  EnvGuard xdg_set(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", xdg_dir.path().string());
  fs::create_directories(xdg_dir.path() / "muse");
  testing_support::spill(xdg_dir.path() / "muse/settings.json", R"({"permissions":{"default_profile":":ask-me"}})");
  const auto read = muse_config::remote_settings_script(local_sh);
  // Both levels are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(read && *read);
  const auto parsed = muse_config::parse_settings(std::string_view(**read));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*muse_config::profile_of(*parsed), std::optional<std::string>(":ask-me"));
}

}  // namespace

}  // namespace host_read_test
