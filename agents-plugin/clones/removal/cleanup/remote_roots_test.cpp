// Remote roots and strays against the loopback sshd host: roots resolved
// through links and missing components, the resolution output's rules, the
// base subtree test, and a stray stop that spares the engine and tmux.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/remote_roots.hpp"
#include "agents-plugin/clones/removal/folder_holders/test_processes.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "testing/process.hpp"

namespace remote_roots_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cleanup::BusyReason;
using cleanup::FolderBusy;
using cleanup::Refusal;
using Answers = std::vector<std::optional<std::string>>;

std::optional<BusyReason> busy_reason(const std::expected<cleanup::Resolution, Refusal>& r) {
  if (r) return std::nullopt;
  const auto* busy = std::get_if<FolderBusy>(&r.error());
  return busy ? std::optional(busy->reason) : std::nullopt;
}

class RemoteRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
    fs::create_directories(sshd_.scratch());
    real_ = fs::canonical(sshd_.scratch()) / "real";
    fs::create_directories(real_ / "clones" / "p1");
    fs::create_directory_symlink(real_, sshd_.scratch() / "link");
    link_ = sshd_.scratch() / "link";
  }

  remote_test::LoopbackSshd sshd_;
  fs::path real_;
  fs::path link_;
};

TEST_F(RemoteRoots, EachPathIsAnsweredWithItsPhysicalFormOrUnresolvable) {
  std::ofstream(real_ / "file.txt") << "x";
  fs::create_directory(real_ / "a\nb");
  fs::create_symlink(real_ / "nowhere", real_ / "dangling");
  const std::vector<std::string> paths{
      (link_ / "clones" / "p2" / "deeper").string(),  // missing below a linked folder
      "relative/x",
      (link_ / "dangling").string(),
      (link_ / "file.txt").string(),
      (link_ / "a\nb").string(),
      (link_ / "clones" / "p1").string(),
  };
  const auto resolved = cleanup::resolve_physical(sshd_.transport(), paths);
  ASSERT_TRUE(resolved) << static_cast<int>(busy_reason(resolved).value_or(BusyReason::InUse));
  const Answers want{(real_ / "clones" / "p2" / "deeper").string(), std::nullopt, std::nullopt,
                     (real_ / "file.txt").string(), std::nullopt, (real_ / "clones" / "p1").string()};
  EXPECT_EQ(*resolved, want);
}

TEST_F(RemoteRoots, AHostThatDoesNotAnswerIsUnreachableAndASlowOneIncomplete) {
  const transport::Transport down = transport::Transport::ssh("box-that-is-not-there.invalid", sshd_.control_dir());
  const std::vector<std::string> paths{real_.string()};
  EXPECT_EQ(busy_reason(cleanup::resolve_physical(down, paths)), BusyReason::Unreachable);
  EXPECT_EQ(busy_reason(cleanup::resolve_physical(sshd_.transport(), paths, 1ms)), BusyReason::ScanIncomplete);
}

TEST(ResolutionOutput, AnswersAreReadByTheirIndexAndEveryFaultFailsTheWhole) {
  struct Case {
    const char* name;
    std::string out;
    std::size_t count;
    std::optional<Answers> want;  // none: scanIncomplete
  };
  const std::vector<Case> cases{
      {"in order", "R\t0\t/a\nL\t1\nEND-OF-ROOT-RESOLUTION\n", 2, Answers{"/a", std::nullopt}},
      {"other order, greeting first", "Welcome\tto the box\nL\t1\nR\t0\t/a b\nEND-OF-ROOT-RESOLUTION\n", 2,
       Answers{"/a b", std::nullopt}},
      {"carriage returns and a plus sign", "R\t+0\t/x\r\nEND-OF-ROOT-RESOLUTION\r\n", 1, Answers{"/x"}},
      {"a tab inside the path", "R\t0\t/a\tb\nEND-OF-ROOT-RESOLUTION\n", 1, Answers{"/a\tb"}},
      {"no end line", "R\t0\t/a\n", 1, std::nullopt},
      {"an answer missing", "R\t0\t/a\nEND-OF-ROOT-RESOLUTION\n", 2, std::nullopt},
      {"two answers for one index", "R\t0\t/a\nL\t0\nEND-OF-ROOT-RESOLUTION\n", 1, std::nullopt},
      {"a path not absolute", "R\t0\ta\nEND-OF-ROOT-RESOLUTION\n", 1, std::nullopt},
      {"an empty path", "R\t0\t\nEND-OF-ROOT-RESOLUTION\n", 1, std::nullopt},
      {"R without a path", "R\t0\nEND-OF-ROOT-RESOLUTION\n", 1, std::nullopt},
      {"L with a third field", "L\t0\t/a\nEND-OF-ROOT-RESOLUTION\n", 1, std::nullopt},
      {"index too large", "L\t1\nEND-OF-ROOT-RESOLUTION\n", 1, std::nullopt},
      {"index not a number", "L\tx\nEND-OF-ROOT-RESOLUTION\n", 1, std::nullopt},
      {"index with a sign only", "L\t+\nEND-OF-ROOT-RESOLUTION\n", 1, std::nullopt},
      {"index far too large", "L\t99999999999999999999999\nEND-OF-ROOT-RESOLUTION\n", 1, std::nullopt},
      {"lines after the end are not read", "L\t0\nEND-OF-ROOT-RESOLUTION\nL\t0\n", 1, Answers{std::nullopt}},
  };
  for (const Case& c : cases) {
    const auto got = cleanup::parse_resolution(c.out, c.count);
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(busy_reason(got), BusyReason::ScanIncomplete) << c.name;
    }
  }
}

TEST(ResolutionScript, PathsAreQuotedAndInvalidTextReplaced) {
  const std::vector<std::string> paths{"/it's here", std::string("/bad\xff")};
  const std::string script = cleanup::resolution_script(paths);
  EXPECT_NE(script.find("if o=$(r '/it'\\''s here'); then printf 'R\\t%s\\t%s\\n' 0 \"$o\"; else printf 'L\\t%s\\n' "
                        "0; fi\n"),
            std::string::npos);
  EXPECT_NE(script.find("if o=$(r '/bad\xef\xbf\xbd'); then"), std::string::npos);
  EXPECT_TRUE(script.ends_with("\necho END-OF-ROOT-RESOLUTION\n"));
}

TEST(BaseSubtree, OnlyFoldersTwoDeepBelowBaseOrClonesCount) {
  struct Case {
    const char* root;
    bool inside;
  };
  const std::vector<Case> cases{
      {"/srv/b/clones/p1", true},    {"/srv/b/base/x", true},        {"/srv//b/./clones/p1/", true},
      {"/srv/b/clones/p1/a", true},  {"/srv/b/clones", false},       {"/srv/b/other/x", false},
      {"/srv/b/clones/../x", false}, {"/srv/bx/clones/p1", false},   {"/srv/b", false},
      {"srv/b/clones/p1", false},    {"/srv/b/clones/p1/..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanup::within_base_subtree(c.root, "/srv/b"), c.inside) << c.root;
}

TEST(MatchingPids, RowsUnderRootsPhysicalRootsOrSiblingsMatchInRowOrder) {
  cleanup::Footprint fp;
  fp.host = "h1";
  fp.roots = {{"/l/clones/p1", false}};
  fp.siblings = {{"/r/clones", ".trash-p1-"}};
  const std::vector<fleet::ProcCwd> rows{
      {"/r/clones/p1/src", 10}, {"/l/clones/p1", 11},        {"/r/clones/.trash-p1-9-0/x", 12},
      {"/r/clones/p10", 13},    {"/r/clones/.trash-p2-9-0", 14}, {"/l/clones/p1", 11},
  };
  const std::vector<std::string> physical{"/r/clones/p1"};
  EXPECT_EQ(cleanup::matching_pids(rows, fp, physical), (std::vector<std::uint32_t>{10, 11, 12, 11}));
}

TEST_F(RemoteRoots, AStrayStopSignalsTheFootprintsProcessesButNotTheEngineNorTmux) {
  const fs::path root = real_ / "clones" / "p1";
  const fs::path trash = real_ / "clones" / ".trash-p1-77-0";
  const fs::path outside = real_ / "clones" / "p10";
  fs::create_directories(trash);
  fs::create_directories(outside);
  holders_test::Spawned stray(root, {"sleep", "600"});
  holders_test::Spawned in_trash(trash, {"sleep", "601"});
  // deaf to SIGTERM (ignored through the exec): the second round's SIGKILL ends it
  holders_test::Spawned stubborn(root, {"sh", "-c", "trap '' TERM; exec sleep 605"});
  holders_test::Spawned engine(root, {"bash", "-c", "exec -a corrald-stand-in sleep 602"});
  holders_test::Spawned elsewhere(outside, {"sleep", "603"});
  const std::string socket = (sshd_.scratch() / "tmux.sock").string();
  holders_test::Spawned tmux_client(root, {"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-c",
                                           outside.string(), "sleep 604"});
  ASSERT_TRUE(testing_support::eventually([&] { return tmux_client.ended(); }, 10s));
  const auto server = remote_test::run_program({"tmux", "-S", socket, "display-message", "-p", "#{pid}"});
  ASSERT_EQ(server.code, 0) << server.err;
  const auto server_pid = static_cast<std::uint32_t>(std::stoul(server.out));
  ASSERT_TRUE(testing_support::eventually([&] {
    return fs::exists("/proc/" + std::to_string(engine.pid()) + "/cmdline") &&
           testing_support::proc_text("/proc/" + std::to_string(engine.pid()) + "/cmdline").starts_with("corrald") &&
           testing_support::proc_text("/proc/" + std::to_string(stubborn.pid()) + "/cmdline").starts_with("sleep");
  }));

  cleanup::Footprint fp;
  fp.host = "box";
  fp.roots = {{(link_ / "clones" / "p1").string(), false}};
  fp.siblings = {{(real_ / "clones").string(), ".trash-p1-"}};
  EXPECT_EQ(cleanup::stop_remote_strays(sshd_.transport(), fp), 3u);

  EXPECT_TRUE(testing_support::eventually([&] { return stray.ended() && in_trash.ended() && stubborn.ended(); }, 10s));
  EXPECT_FALSE(engine.ended());
  EXPECT_FALSE(elsewhere.ended());
  EXPECT_TRUE(testing_support::running(server_pid));
  remote_test::run_program({"tmux", "-S", socket, "kill-server"});
}

TEST_F(RemoteRoots, NothingIsSignalledWhenARootCannotBeResolved) {
  holders_test::Spawned stray(real_ / "clones" / "p1", {"sleep", "600"});
  fs::create_symlink(real_ / "nowhere", real_ / "clones" / "gone");
  cleanup::Footprint fp;
  fp.host = "box";
  fp.roots = {{(real_ / "clones" / "p1").string(), false}, {(real_ / "clones" / "gone").string(), false}};
  EXPECT_EQ(cleanup::stop_remote_strays(sshd_.transport(), fp), 0u);
  EXPECT_FALSE(stray.ended());
}

}  // namespace remote_roots_testing
