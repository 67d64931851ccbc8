// Transcript naming and reopen against the real Claude Code CLI (installed by
// scripts/setup into a cache outside the clone), run with a HOME of the test's
// own inside a network namespace of its own, so it reaches nothing outside.
// Offline the CLI still takes a turn, which ends "Not logged in", and records
// it in a transcript; `--resume` of a session it cannot find says "No
// conversation found with session ID: <id>".
//
// What the CLI does with `--resume <id>`: it looks for <id>.jsonl in the
// project directory of its cwd first; failing that, it takes the session from
// another project directory only when exactly one has it. So a reopened copy
// written under any other name than the CLI's own is not found while the
// source transcript is still in place.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/history/reopen.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::slurp;

constexpr const char* kClaude = VANTORY_REAL_CLAUDE;
constexpr std::string_view kNotFound = "No conversation found with session ID";

// Why the real CLI cannot be run here, if it cannot.
std::optional<std::string> missing_cli() {
  if (::access(kClaude, X_OK) != 0) return std::string("the Claude Code CLI is not installed at ") + kClaude;
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) return std::string("no network namespace can be made here");
  return std::nullopt;
}

struct CliRun {
  std::string output;  // standard output and error together
  int status = -1;     // as waitpid gives it
  bool timed_out = false;
};

// Runs the CLI for one stream-json turn with `prompt` in `cwd`, HOME `home`
// and no other settings of the caller's; ends its process group when it is
// done or past the deadline.
CliRun run_cli(const fs::path& home, const fs::path& cwd, std::string_view prompt,
               const std::vector<std::string>& extra = {}) {
  CliRun run;
  std::vector<std::string> args = {"unshare", "-n", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$0\" \"$@\"",
                                   kClaude, "-p", "--verbose", "--input-format", "stream-json",
                                   "--output-format", "stream-json"};
  args.insert(args.end(), extra.begin(), extra.end());
  const char* path = std::getenv("PATH");
  // Its scratch files (a claude-<uid> directory, sockets) go below the HOME
  // too, not into the shared /tmp.
  const fs::path tmp = home / ".tmp";
  std::error_code made;
  fs::create_directories(tmp, made);
  std::vector<std::string> env = {"HOME=" + home.string(), "TMPDIR=" + tmp.string(), "DISABLE_AUTOUPDATER=1",
                                  std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::array<int, 2> in{-1, -1};
  std::array<int, 2> out{-1, -1};
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0) {
    run.output = "pipe failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The PATH search uses the caller's PATH; the child gets `envp` only.
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    run.output = "spawn failed: " + std::generic_category().message(spawned);
    return run;
  }

  // One user message, then end of input: the CLI answers it and exits.
  std::string line = R"({"type":"user","message":{"role":"user","content":")" + std::string(prompt) + "\"}}\n";
  const ::sighandler_t old = ::signal(SIGPIPE, SIG_IGN);  // the CLI may be gone before it reads
  [[maybe_unused]] const ssize_t written = ::write(in[1], line.data(), line.size());
  ::close(in[1]);
  ::signal(SIGPIPE, old);

  const auto deadline = std::chrono::steady_clock::now() + 25s;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      run.timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (run.timed_out) ::kill(-pid, SIGKILL);
  // Waits for the CLI without reaping it, so that its pid (its group's id)
  // cannot be handed on before whatever is left of its group is killed.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// The session id of the CLI's init record.
std::optional<std::string> init_session_id(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(output.substr(start, end - start), ec);
    start = end + 1;
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    const auto* type = o.if_contains("type");
    const auto* subtype = o.if_contains("subtype");
    const auto* id = o.if_contains("session_id");
    if (type != nullptr && type->is_string() && type->get_string() == "system" && subtype != nullptr &&
        subtype->is_string() && subtype->get_string() == "init" && id != nullptr && id->is_string())
      return std::string(id->get_string());
  }
  return std::nullopt;
}

// Every <session id>.jsonl under the projects root.
std::vector<fs::path> transcripts_of(const fs::path& root, std::string_view session_id) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == std::string(session_id) + ".jsonl") found.push_back(it->path());
  return found;
}

// A session recorded as Claude Code writes it, for a CLI that records none
// offline: a queue-operation line without cwd, then the user line with cwd and
// entry point "sdk-cli", then the answer.
std::string fixture_session(const fs::path& projects_root, const fs::path& cwd) {
  const std::string id = "5f0c7d2e-8a1b-4c3d-9e4f-6a7b8c9d0e1f";
  const fs::path dir = projects_root / hydrate::cli_project_dir_name(cwd);
  fs::create_directories(dir);
  const std::string c = cwd.string();
  testing_support::spill(
      dir / (id + ".jsonl"),
      R"({"type":"queue-operation","operation":"dequeue","timestamp":"2026-01-02T03:04:05.000Z","sessionId":")" + id +
          "\"}\n" +
          R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":")" + c + R"(","sessionId":")" + id +
          R"(","version":"2.1.328","gitBranch":"","entrypoint":"sdk-cli","type":"user","message":{"role":"user","content":"hi"},"uuid":"11111111-2222-4333-8444-555555555555","timestamp":"2026-01-02T03:04:05.100Z"})"
          "\n" +
          R"({"parentUuid":"11111111-2222-4333-8444-555555555555","isSidechain":false,"userType":"external","cwd":")" +
          c + R"(","sessionId":")" + id +
          R"(","version":"2.1.328","gitBranch":"","entrypoint":"sdk-cli","type":"assistant","message":{"id":"m1","type":"message","role":"assistant","model":"<synthetic>","content":[{"type":"text","text":"Not logged in"}],"stop_reason":"stop_sequence","usage":{"input_tokens":0,"output_tokens":0}},"uuid":"66666666-7777-4888-8999-aaaaaaaaaaaa","timestamp":"2026-01-02T03:04:05.200Z"})"
          "\n");
  ::chmod((dir / (id + ".jsonl")).c_str(), 0600);
  return id;
}

// The cwd names that differ between the CLI's project directory names and
// the older encoding: "_", "." and a space; non-ASCII text, one unit and two
// (a surrogate pair); and a path over 200 characters, which the CLI cuts and
// completes with the path's hash.
TEST(RealClaudeHistory, TheCliRecordsItsTranscriptWhereOurNamingLooks) {
  if (const auto why = missing_cli()) GTEST_SKIP() << *why;
  testing_support::ChildReaper reaper;
  testing_support::TempDir home{"real-claude-home"};
  testing_support::TempDir work{"real-claude-work"};
  const fs::path root = hydrate::projects_root(home.path());

  const std::vector<fs::path> cwds = {
      work.path() / "w_x.y" / "my dir+\xC3\xA9\xF0\x9F\x98\x80",
      work.path() / ("long_" + std::string(120, 'a')) / ("b.\xC3\xA9" + std::string(100, 'c')),
  };
  for (const fs::path& cwd : cwds) {
    SCOPED_TRACE(cwd.string());
    fs::create_directories(cwd);
    const CliRun run = run_cli(home.path(), cwd, "hi");
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_NE(run.output.find("Not logged in"), std::string::npos) << run.output;
    const auto id = init_session_id(run.output);
    ASSERT_TRUE(id.has_value()) << run.output;

    const std::vector<fs::path> written = transcripts_of(root, *id);
    if (written.empty()) GTEST_SKIP() << "the CLI recorded no transcript offline";
    ASSERT_EQ(written.size(), 1U);
    const fs::path expected = root / hydrate::cli_project_dir_name(cwd) / (*id + ".jsonl");
    EXPECT_EQ(written.front(), expected);

    EXPECT_EQ(hydrate::transcript_path(home.path(), cwd.string(), *id), expected);
    const auto listed = hydrate::transcripts_for_cwd(home.path(), cwd.string());
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed.front().session_id, *id);
    EXPECT_EQ(listed.front().path, expected);
  }
}

// A session reopened in a target whose path has "_" and "." is resumed by the
// CLI from the copy, with the source left in place; a copy under the older
// name, where the Part put it, is not found.
TEST(RealClaudeHistory, TheCliResumesAReopenedCopyInATargetWithUnderscore) {
  if (const auto why = missing_cli()) GTEST_SKIP() << *why;
  testing_support::ChildReaper reaper;
  testing_support::TempDir home{"real-claude-home"};
  testing_support::TempDir work{"real-claude-work"};
  const fs::path root = hydrate::projects_root(home.path());
  const fs::path source_cwd = work.path() / "w_x.y";
  const fs::path target_cwd = work.path() / "t_a.b";
  fs::create_directories(source_cwd);
  fs::create_directories(target_cwd);

  const CliRun first = run_cli(home.path(), source_cwd, "hi");
  ASSERT_FALSE(first.timed_out) << first.output;
  std::optional<std::string> id = init_session_id(first.output);
  ASSERT_TRUE(id.has_value()) << first.output;
  if (transcripts_of(root, *id).empty()) id = fixture_session(root, source_cwd);
  const auto source = hydrate::transcript_path(home.path(), source_cwd.string(), *id);
  ASSERT_TRUE(source.has_value());
  const std::string source_bytes = slurp(*source);

  const history::ReopenPlaces places{root, work.path() / "history" / "tmp"};
  const auto reopened = history::prepare_reopen(places, *id, target_cwd.string());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  const fs::path copy = root / hydrate::cli_project_dir_name(target_cwd) / (*id + ".jsonl");
  ASSERT_TRUE(fs::is_regular_file(copy));
  EXPECT_NE(slurp(copy).find("\"cwd\":\"" + target_cwd.string() + "\""), std::string::npos);
  const auto copy_size = fs::file_size(copy);

  const CliRun resumed = run_cli(home.path(), target_cwd, "again", {"--resume", *id});
  ASSERT_FALSE(resumed.timed_out) << resumed.output;
  EXPECT_EQ(resumed.output.find(kNotFound), std::string::npos) << resumed.output;
  EXPECT_EQ(init_session_id(resumed.output), id) << resumed.output;
  // The CLI went on in the copy, not in the source.
  EXPECT_GT(fs::file_size(copy), copy_size);
  EXPECT_NE(slurp(copy).find("again"), std::string::npos);
  EXPECT_EQ(slurp(*source), source_bytes);

  // The same session copied under the older name of another target: with
  // the session in other project directories too, the CLI finds none.
  const fs::path other_cwd = work.path() / "u_c.d";
  fs::create_directories(other_cwd);
  const fs::path misplaced = root / hydrate::encode_project_dir(other_cwd) / (*id + ".jsonl");
  ASSERT_NE(misplaced.parent_path(), root / hydrate::cli_project_dir_name(other_cwd));
  fs::create_directories(misplaced.parent_path());
  fs::copy_file(*source, misplaced);
  const CliRun lost = run_cli(home.path(), other_cwd, "lost", {"--resume", *id});
  ASSERT_FALSE(lost.timed_out) << lost.output;
  EXPECT_NE(lost.output.find(std::string(kNotFound) + ": " + *id), std::string::npos) << lost.output;
}

}  // namespace
