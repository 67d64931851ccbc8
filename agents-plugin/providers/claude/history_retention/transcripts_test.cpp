// The transcript listing: its reading of the script's lines, and the whole
// listing against a loopback host whose projects folder holds transcripts
// under both folder namings, of every entry point, size and name.
#include "agents-plugin/providers/claude/history_retention/transcripts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace transcripts_test {

namespace {

namespace fs = std::filesystem;
using history_retention::AgentCwd;
using history_retention::TranscriptListing;

// Agent -> its session ids with their times, in listing order.
using Flat = std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>>;

Flat tt_flat(const TranscriptListing& listing) {
  Flat out;
  for (const auto& [agent, entries] : listing) {
    for (const auto& e : entries) {
      out[agent].emplace_back(e.session_id, e.mtime_sec);
      EXPECT_TRUE(e.path.empty());
      EXPECT_EQ(e.mtime_nsec, 0);
    }
  }
  return out;
}

TEST(TranscriptListingLines, WhichLinesCount) {
  const std::string s128(128, 'a');
  const std::string s129(129, 'a');
  struct Case {
    std::string output;
    Flat want;
  };
  const std::vector<Case> cases = {
      {"a\ts1\t10\t\na\ts2\t30\tcli\na\ts3\t20\tsdk-cli\n", {{"a", {{"s2", 30}, {"s3", 20}, {"s1", 10}}}}},
      // a carriage return at the end, no final line feed, a leading plus
      {"a\ts1\t+5\tcli\r\nb\ts_-9Z\t0\t", {{"a", {{"s1", 5}}}, {"b", {{"s_-9Z", 0}}}}},
      // the entry points of other clients
      {"a\ts1\t1\tsdk-ts\na\ts2\t1\tclaude-vscode\na\ts3\t1\tCLI\n", {}},
      // three or five fields
      {"a\ts1\t1\na\ts2\t1\tcli\textra\n", {}},
      // times that are not non-negative decimals
      {"a\ts1\t-1\tcli\na\ts2\t1.5\tcli\na\ts3\t\tcli\na\ts4\t 1\tcli\na\ts5\t99999999999999999999\tcli\n", {}},
      // session ids: 128 characters at most, letters, digits, "-", "_"
      {"a\t" + s128 + "\t1\t\na\t" + s129 + "\t1\t\na\tx.y\t1\t\na\t\t1\t\na\ts p\t1\t\n", {{"a", {{s128, 1}}}}},
      // the first of a repeated agent and session wins; equal times keep their order
      {"a\ts1\t5\tcli\na\ts1\t9\tcli\nb\ts1\t7\t\na\ts2\t5\t\n", {{"a", {{"s1", 5}, {"s2", 5}}}, {"b", {{"s1", 7}}}}},
      {"", {}},
      {"\n\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(tt_flat(history_retention::parse_transcript_listing(c.output)), c.want);
  }
}

void tt_write(const fs::path& file, const std::string& text, std::int64_t mtime) {
  fs::create_directories(file.parent_path());
  testing_support::spill(file, text);
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::string tt_record(std::string_view entrypoint) {
  return "{\"type\":\"user\",\"entrypoint\":\"" + std::string(entrypoint) + "\",\"message\":\"hi\"}\n";
}

TEST(TranscriptListing, SeveralAgentsOnALoopbackHostInOneRun) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const fs::path projects = sshd.home() / ".claude" / "projects";
  // Claude Code's own folder name for the first agent's cwd, and the older one.
  const fs::path cli = projects / "-srv-work-my-proj";
  const fs::path older = projects / "-srv-work-my_proj";
  tt_write(cli / "s-new.jsonl", tt_record("cli"), 3000);
  tt_write(cli / "s-sdk.jsonl", tt_record("sdk-cli") + tt_record("sdk-cli"), 2000);
  // Another client's transcript is left out; one whose last entry point is "cli" is listed.
  tt_write(cli / "s-ts.jsonl", tt_record("sdk-ts"), 2500);
  tt_write(cli / "s-later.jsonl", tt_record("sdk-ts") + tt_record("cli"), 2600);
  // An entry point beyond the final 8192 bytes is not seen: listed.
  tt_write(cli / "s-long.jsonl", tt_record("claude-vscode") + std::string(9000, ' ') + "\n", 1500);
  tt_write(cli / (std::string(129, 'x') + ".jsonl"), tt_record("cli"), 1000);
  tt_write(cli / "not.a.session.jsonl", tt_record("cli"), 1000);
  tt_write(cli / "notes.txt", "x", 1000);
  tt_write(older / "s-old.jsonl", "{}\n", 1000);
  tt_write(older / "s-new.jsonl", tt_record("cli"), 1);  // the same session again: the first folder's wins

  // A cwd and an agent id that need quoting, and an agent without transcripts.
  const std::string odd_cwd = "/home/u/it's $(here)";
  const fs::path odd = projects / "-home-u-it-s---here-";
  tt_write(odd / "s1.jsonl", tt_record("cli"), 500);
  tt_write(odd / "s2.jsonl", tt_record("cli"), 700);
  testing_support::TempDir scratch("vantory-tr");
  const fs::path mark = scratch.path() / "injected";

  const std::vector<AgentCwd> agents = {
      {"a1", "/srv/work/my_proj"},
      {"o'dd $(touch " + mark.string() + ")", odd_cwd},
      {"a3", "/srv/none"},
  };
  auto listing = history_retention::list_transcripts(sshd.transport("box"), agents);
  ASSERT_TRUE(listing.has_value()) << listing.error();
  const Flat want = {
      {"a1", {{"s-new", 3000}, {"s-later", 2600}, {"s-sdk", 2000}, {"s-long", 1500}, {"s-old", 1000}}},
      {agents[1].agent_id, {{"s2", 700}, {"s1", 500}}},
  };
  EXPECT_EQ(tt_flat(*listing), want);
  EXPECT_FALSE(fs::exists(mark));

  // Nothing to list: no run at all.
  auto none = history_retention::list_transcripts(sshd.transport("box-down"), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(TranscriptListing, FailuresGiveTheirCodeAndNoListing) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const std::vector<AgentCwd> agents = {{"a1", "/srv/work"}};
  struct Case {
    transport::Transport transport;
    std::chrono::milliseconds budget;
    std::string want;
  };
  const std::vector<Case> cases = {
      {sshd.transport("box-down"), history_retention::kListingBudget, "hostUnreachable"},
      {transport::Transport::local(), history_retention::kListingBudget, "malformed"},
      {sshd.transport("box"), std::chrono::milliseconds(1), "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto listing = history_retention::list_transcripts(c.transport, agents, c.budget);
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error(), c.want);
  }
}

}  // namespace

}  // namespace transcripts_test
