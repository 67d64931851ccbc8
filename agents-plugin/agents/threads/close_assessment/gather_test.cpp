// The clone-side gather over the loopback SSH host against real clones.
#include "agents-plugin/agents/threads/close_assessment/gather.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "agents-plugin/agents/threads/close_assessment/test_repos.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/netns.hpp"

namespace gather_test {

namespace fs = std::filesystem;

namespace {

void on_host(const std::function<void(remote_test::LoopbackSshd&, const test_repos::World&)>& body) {
  const auto refused = testing_support::in_own_netns([&] {
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    const test_repos::World w(sshd.scratch());
    body(sshd, w);
  });
  if (refused) GTEST_SKIP() << *refused;
}

transport::HostConn conn_of(const transport::Transport& t) {
  const auto& ssh = std::get<transport::Transport::Ssh>(t.where);
  return transport::HostConn{.id = "h1", .alias = ssh.alias, .control_path = ssh.control_path};
}

}  // namespace

TEST(CloneSideGather, OversizedListingSkipsTheLargestFolderButKeepsItsDotenvKeys) {
  on_host([](remote_test::LoopbackSshd& sshd, const test_repos::World& w) {
    const fs::path clone = sshd.home() / "clone";
    w.clone_to(clone);
    test_repos::sh("cd '" + clone.string() +
                   "' && mkdir gen tmp other && for i in $(seq 3000); do : > gen/f$i; done && "
                   "for i in $(seq 2000); do echo $i > tmp/t$i; done && for i in $(seq 998); do : > other/o$i; done && "
                   "ln -s nowhere other/dangling && "
                   "printf 'export A=1\\n# C=2\\nB=\"one\\nD=two\\nthree\"\\n  E = 5\\n9X=1\\nexport  F=\\x27x\\x27' > gen/.env");
    testing_support::LogCapture log;
    const remote_seed::SshCloneHost host(sshd.transport("box"));
    auto side = close_assessment::remote_clone_side(host, clone.string());
    ASSERT_TRUE(side) << side.error();
    EXPECT_EQ(side->skipped_dirs, (std::vector<std::pair<std::string, std::uint64_t>>{{"gen", 3000}}));
    EXPECT_EQ(side->meaningful_paths.size(), 3000u);
    EXPECT_EQ(side->dotenv_keys.at("gen/.env"), (std::set<std::string>{"A", "B", "E", "F"}));
    EXPECT_EQ(side->unexamined, 0u) << "a dangling link is examined";
    EXPECT_FALSE(side->digests.contains("other/dangling"));
    EXPECT_EQ(side->sizes.at("tmp/t10"), 3u);
    EXPECT_EQ(log.matching("oversized dirs skipped dirs=gen:3000 limit_files=5000").size(), 1u);

    auto files = close_assessment::remote_close_local_files(conn_of(sshd.transport("box")), clone.string(), w.project,
                                                            nullptr, {});
    ASSERT_TRUE(files) << files.error();
    EXPECT_FALSE(files->incomplete);
    EXPECT_EQ(files->skipped_dirs, side->skipped_dirs);
    EXPECT_GE(files->local_files.size(), 2999u);
  });
}

TEST(CloneSideGather, LineFeedPathsAndHostsWithoutAHasherAreIncomplete) {
  on_host([](remote_test::LoopbackSshd& sshd, const test_repos::World& w) {
    const fs::path clone = sshd.home() / "clone";
    w.clone_to(clone);
    test_repos::sh("cd '" + clone.string() + "' && echo a > plain && echo b > $'with\\nbreak'");
    const transport::HostConn conn = conn_of(sshd.transport("box"));
    {
      testing_support::LogCapture log;
      auto files = close_assessment::remote_close_local_files(conn, clone.string(), w.project, nullptr, {});
      ASSERT_TRUE(files) << files.error();
      EXPECT_TRUE(files->incomplete);
      ASSERT_EQ(files->local_files.size(), 1u);
      EXPECT_EQ(files->local_files[0].file, "plain");
      EXPECT_EQ(log.matching("relpaths with a line break skipped n=1").size(), 1u);
    }
    test_repos::sh("rm '" + clone.string() + "'/with*");
    auto clean = close_assessment::remote_close_local_files(conn, clone.string(), w.project, nullptr, {});
    ASSERT_TRUE(clean) << clean.error();
    EXPECT_FALSE(clean->incomplete);

    // Neither sha256sum nor shasum on the host: nothing can be checked.
    remote_test::bare_box_path(sshd.home());
    fs::remove(sshd.home() / "sysbin/sha256sum");
    fs::remove(sshd.home() / "sysbin/shasum");
    testing_support::LogCapture log;
    const remote_seed::SshCloneHost host(sshd.transport("box"));
    auto side = close_assessment::remote_clone_side(host, clone.string());
    ASSERT_TRUE(side) << side.error();
    EXPECT_EQ(side->unexamined, 1u);
    EXPECT_TRUE(side->digests.empty());
    EXPECT_EQ(log.matching("files with no digest n=1").size(), 1u);

    // A host that cannot be reached fails the gather with its reason.
    transport::HostConn nowhere = conn;
    nowhere.alias = "nowhere.invalid";
    nowhere.control_path = sshd.scratch() / "no-master.sock";
    auto failed = close_assessment::remote_close_local_files(nowhere, clone.string(), w.project, nullptr, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(log.matching("remote clone-side gather failed host_id=h1").size(), 1u);
  });
}

namespace {

// A host whose listing is given and whose digest run prints nothing.
class ListingHost final : public remote_seed::CloneHost {
 public:
  explicit ListingHost(std::string listing) : listing_(std::move(listing)) {}
  std::expected<host::RemoteShellResult, std::string> run_status(std::string_view) const override {
    return std::unexpected(std::string("unused"));
  }
  std::expected<remote_seed::ScriptOutput, std::string> run_script(std::string_view) const override {
    return remote_seed::ScriptOutput{listing_, {}};
  }
  std::expected<std::string, std::string> run_with_stdin(std::string_view, std::string_view) const override {
    return std::string();
  }
  std::expected<void, std::string> copy_up(const fs::path&, const std::vector<std::string>&,
                                           std::string_view) const override {
    return {};
  }
  std::expected<void, std::string> copy_tree_up(const fs::path&, std::string_view) const override { return {}; }

 private:
  std::string listing_;
};

std::string listing(const std::vector<std::pair<std::string, int>>& dirs, int top_files) {
  std::string out;
  for (const auto& [dir, n] : dirs) {
    for (int i = 0; i < n; ++i) out += dir + "/f" + std::to_string(i) + '\0';
  }
  for (int i = 0; i < top_files; ++i) out += "top" + std::to_string(i) + '\0';
  return out;
}

}  // namespace

TEST(CloneSideGather, WhichFoldersTheLimitDrops) {
  struct Row {
    std::string name;
    std::string listing;
    std::vector<std::pair<std::string, std::uint64_t>> skipped;
    std::size_t kept;
  };
  const std::vector<Row> rows = {
      {"at the limit nothing is dropped", listing({{"a", 4000}}, 1000), {}, 5000},
      {"one over drops the largest", listing({{"a", 4000}, {"b", 2}}, 999), {{"a", 4000}}, 1001},
      {"equal counts: the first name goes first", listing({{"b", 2600}, {"a", 2600}}, 0), {{"a", 2600}}, 2600},
      {"top-level files alone are never dropped", listing({{"a", 10}}, 5500), {{"a", 10}}, 5500},
      {"dotenv files of a dropped folder stay",
       listing({{"gen", 5001}}, 0) + "gen/.env" + '\0' + "gen/sub/.env.local" + '\0', {{"gen", 5001}}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ListingHost host(row.listing);
    auto side = close_assessment::remote_clone_side(host, "/c");
    ASSERT_TRUE(side) << side.error();
    EXPECT_EQ(side->skipped_dirs, row.skipped);
    EXPECT_EQ(side->meaningful_paths.size(), row.kept);
    EXPECT_EQ(side->unexamined, row.kept) << "no digest came back for any of them";
  }
}

}  // namespace gather_test
