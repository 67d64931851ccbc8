// The remote scan scripts sent to a loopback SSH host the way the host
// cleanup and the thread host send them (`sh -c` through run_bounded): the
// host's output is the same, byte for byte, as a local `sh -c` run over the
// same processes, and it parses to them.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/fleet/fleet.hpp"
#include "engine/fleet/remote_scans.hpp"
#include "engine/fleet/test_children.hpp"
#include "testing/agent_ids.hpp"

namespace remote_scans_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fleet::testing::Child;

// The lines of `output` about one of `pids` (second tab field), and its
// last line, in order.
std::string lines_of(const std::string& output, const std::vector<std::uint32_t>& pids) {
  std::istringstream in(output);
  std::string kept;
  std::string last;
  for (std::string line; std::getline(in, line);) {
    last = line;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string pid = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
    for (const std::uint32_t p : pids) {
      if (pid == std::to_string(p)) kept += line + "\n";
    }
  }
  return kept + last + "\n";
}

class RemoteScans : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
  }
  remote_test::LoopbackSshd sshd_;
};

TEST_F(RemoteScans, TheMarkedScanAndTheWorkersScanPrintOnTheHostWhatTheyPrintHere) {
  const fs::path clone = sshd_.scratch() / "clone";
  fs::create_directories(clone);
  const std::vector<std::string> marked{"sh", "-c", "sleep 600; true", "vantory-hooks-settings"};
  // Other tests on this machine run marked processes of agents such as "a1".
  const std::string agent = testing_support::own_agent_id("scans");
  Child with_id(marked, clone, {"VANTORY_AGENT_ID=" + agent});
  Child without_id(marked, clone);
  const std::string op = "5f0c2a8e-1d44-4b7e-9a51-2c3d4e5f6a7b";
  Child worker({"sleep", "600"}, clone, {"VANTORY_CLEANUP_OP=" + op});
  const std::vector<std::uint32_t> ours{with_id.pid(), without_id.pid(), worker.pid()};

  struct Script {
    std::string text;
    std::string end;
  };
  const Script scripts[] = {{fleet::proc_scan_script(), "END-OF-SCAN"},
                            {fleet::cleanup_workers_script(op).value(), "END-OF-FOOTPRINT-SCAN"}};
  for (const Script& s : scripts) {
    const auto remote = transport::run_bounded(sshd_.transport(), s.text, 8s);
    ASSERT_TRUE(remote) << remote.error();
    EXPECT_EQ(remote->exit_code, 0);
    const std::optional<std::string> local =
        fleet::bounded_output_checked("sh", {"-c", s.text}, 10s, fleet::ExitRule::must_be_zero);
    ASSERT_TRUE(local);
    EXPECT_EQ(lines_of(remote->out, ours), lines_of(*local, ours));
    EXPECT_TRUE(remote->out.ends_with(s.end + "\n"));
  }

  const auto scan = transport::run_bounded(sshd_.transport(), fleet::proc_scan_script(), 8s);
  ASSERT_TRUE(scan);
  const std::optional<std::vector<fleet::MarkedProc>> rows = fleet::parse_proc_scan(scan->out);
  ASSERT_TRUE(rows);
  std::vector<fleet::MarkedProc> got;
  for (const fleet::MarkedProc& row : *rows) {
    if (row.pid == with_id.pid() || row.pid == without_id.pid()) got.push_back(row);
  }
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  std::vector<fleet::MarkedProc> want{{agent, clone, with_id.pid()}, {std::nullopt, clone, without_id.pid()}};
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(got, want);
  // The verdicts the thread host draws from it.
  EXPECT_EQ(fleet::thread_scan_verdict(rows, agent, std::nullopt).value,
            (decltype(fleet::ThreadScanVerdict::value){fleet::ThreadScanVerdict::Processes{{with_id.pid()}}}));

  const auto workers = transport::run_bounded(sshd_.transport(), fleet::cleanup_workers_script(op).value(), 8s);
  ASSERT_TRUE(workers);
  const std::optional<std::vector<std::uint32_t>> pids = fleet::parse_cleanup_workers(workers->out);
  ASSERT_TRUE(pids);
  EXPECT_EQ(std::count(pids->begin(), pids->end(), worker.pid()), 1);
  EXPECT_EQ(std::count(pids->begin(), pids->end(), with_id.pid()), 0);
}

}  // namespace remote_scans_testing
