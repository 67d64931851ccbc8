// The file listing of an agent's working tree over real git repositories and
// folders, on this computer and on a loopback SSH host, and its ranking.
#include "agents-plugin/agents/sessions/file_listing/file_listing.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/one_agent_world.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace file_listing_test {

namespace fs = std::filesystem;
using gui::ThreadFileEntry;
using testing_support::LogCapture;

// Every entry made here is a file, so an expectation that needs a folder has to build its
// ThreadFileEntry by hand.
std::vector<ThreadFileEntry> fl_files(std::initializer_list<const char*> paths) {
  std::vector<ThreadFileEntry> out;
  for (const char* p : paths) out.push_back({p, false});
  return out;
}
// Puts entries on one line so that order and kind are compared together: file "a" then folder "b"
// gives "a b/ ", and every expected string therefore ends in a space.
std::string fl_paths(const std::vector<ThreadFileEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.path + (e.is_dir ? "/ " : " ");
  return out;
}

// Files named 0000000..N-1 in `dir` (created quickly, in one shell line).
void fl_put(const fs::path& file, std::string_view text = "x") {
  // Creates the parents first, so a nested path such as src/main.rs needs no setup of its own.
  fs::create_directories(file.parent_path());
  testing_support::spill(file, text);
}

// seq includes both ends, so counting from 0 to n - 1 gives n names; n = 3 makes 0000000, 0000001
// and 0000002. The zero padding makes byte order equal to numeric order.
void fl_many(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller runs on
  // with fewer files.
  ASSERT_TRUE(testing_support::sh_ok("cd " + testing_support::sh_quote(dir) + " && seq -f '%07g' 0 " +
                                     std::to_string(n - 1) + " | xargs touch"));
}

// One agent, "a1" of project "p1", with its working tree at `cwd`. Without arguments the listing
// runs on this computer; given a host id and a folder it takes the SSH path.
struct ListWorld : session_test::OneAgentWorld {
  explicit ListWorld(std::optional<std::string> host = std::nullopt, std::optional<fs::path> remote_cwd = std::nullopt)
      : OneAgentWorld("vantory-list", std::move(host), std::move(remote_cwd)) {}
  void git_init() { ASSERT_TRUE(testing_support::sh_ok(testing_support::git_in(cwd) + "init -q")); }
  // The default limit equals kListResultCap, so tests that leave it out see the cut of the cap
  // alone.
  gui::Service<std::vector<ThreadFileEntry>> list(std::string_view query = "", std::uint32_t limit = 500) {
    return gui::list_thread_files(*state, "p1", "a1", query, limit);
  }
};

TEST(ListFiles, QueryValidity) {
  // Only a whole ".." component is refused: "a..b" passes because its dots are part of a longer
  // name, while "x/.." and "..\\x" fail at the end and at the start.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},      {"main", true},    {"a..b", true},  {"./x", true},   {"src/main.rs", true},
      {"/etc", false}, {"../x", false},   {"a/../b", false}, {"a\\..\\b", false}, {"..", false},
      {"x/..", false}, {"..\\x", false},
  };
  for (const auto& [q, ok] : cases) EXPECT_EQ(gui::valid_list_query(q), ok) << q;
  ListWorld w;
  LogCapture logs;
  EXPECT_EQ(w.list("/etc").error(), "badRequest");
  // The log line carries the length of the query, 4 for "/etc", and a refused request still writes
  // exactly one such line.
  EXPECT_EQ(logs.matching("WARN gui.list_files agent=a1 query_len=4 outcome=failed reason=badRequest dur_ms=").size(),
            1u);
}

TEST(ListFiles, Ranking) {
  // my_app_impl.rs holds no "n": it passes no test.
  const auto entries = fl_files({"src/my_app_index.rs", "src/my_app_impl.rs", "other.txt", "src/main.rs", "main.rs",
                                 "main", "MAIN.md"});
  // "Main" is folded to "main": the exact match leads, then the two prefixes in discovery order,
  // then src/main.rs, which was discovered before both of them but only contains the query. Last
  // comes my_app_index, whose m, a, i, n appear in that order with gaps.
  EXPECT_EQ(fl_paths(gui::rank_files(entries, "Main", 500)), "main main.rs MAIN.md src/main.rs src/my_app_index.rs ");
  // The last segment of the query in the path's last segment.
  EXPECT_EQ(fl_paths(gui::rank_files(fl_files({"lib/zeta/Readme.md", "docs/x"}), "qq/readme", 500)),
            "lib/zeta/Readme.md ");
  // Case folding beyond ASCII.
  EXPECT_EQ(fl_paths(gui::rank_files(fl_files({"docs/ÜBER.md"}), "über", 500)), "docs/ÜBER.md ");
  // An empty query keeps discovery order; the limit and the 500 cap.
  std::vector<ThreadFileEntry> many;
  // 700 entries lie above the cap of 500, so the last check shows the cap at work and not a lack
  // of entries.
  for (int i = 0; i < 700; ++i) many.push_back({fmt::format("f{}", i), false});
  EXPECT_TRUE(gui::rank_files(many, "", 0).empty());
  EXPECT_EQ(gui::rank_files(many, "", 3), fl_files({"f0", "f1", "f2"}));
  EXPECT_EQ(gui::rank_files(many, "", 100000).size(), 500u);
}

TEST(ListFiles, GitTreeHonoursIgnoresAndTheWalkDoesNot) {
  ListWorld w;
  w.git_init();
  fl_put(w.cwd / ".gitignore", "*.log\n");
  fl_put(w.cwd / "src" / "main.rs", "x");
  fl_put(w.cwd / "build.log", "x");
  LogCapture logs;
  auto got = w.list();
  ASSERT_TRUE(got) << got.error();
  // Nothing was added to the index, so untracked files are listed too; build.log falls to the
  // *.log rule, and src has no entry of its own because git lists files only.
  EXPECT_EQ(fl_paths(*got), ".gitignore src/main.rs ");
  EXPECT_EQ(logs.matching("INFO gui.list_files agent=a1 query_len=0 results=2 dur_ms=").size(), 1u);
  // The same tree walked: the ignored build.log is back, and src/ comes as a folder entry ahead of
  // its content.
  EXPECT_EQ(fl_paths(gui::walk_files_bounded(w.cwd).entries), ".gitignore build.log src/ src/main.rs ");
}

TEST(ListFiles, WalkTable) {
  testing_support::TempDir t{"vantory-walk"};
  const fs::path root = t.path();
  fs::create_directories(root / ".git" / "objects");
  fs::create_directories(root / "b" / ".git");
  fl_put(root / "b" / ".git" / "HEAD", "x");
  fl_put(root / "b" / "z.txt", "x");
  fl_put(root / "a.txt", "x");
  fl_put(root / "B.txt", "x");
  fs::create_directories(root / "elsewhere");
  fl_put(root / "elsewhere" / "inside.txt", "x");
  fs::create_directory_symlink(root / "elsewhere", root / "link");
  std::string deep;
  // Builds d1/d2/…/d13, one folder deeper than kListWalkDepth, with bottom.txt a level below that.
  for (int i = 1; i <= 13; ++i) deep += (deep.empty() ? "" : "/") + fmt::format("d{}", i);
  fs::create_directories(root / deep);
  fl_put(root / deep / "bottom.txt", "x");
  const gui::FileListing listing = gui::walk_files_bounded(root);
  std::vector<std::string> paths;
  for (const auto& e : listing.entries) paths.push_back(e.path + (e.is_dir ? "/" : ""));
  // Breadth first, byte order within a folder, ".git" left out at every level,
  // the link a file entry that is not followed.
  const std::vector<std::string> head = {"B.txt", "a.txt", "b/", "d1/", "elsewhere/", "link", "b/z.txt", "d1/d2/",
                                         "elsewhere/inside.txt"};
  // Must stay fatal: with fewer paths than `head` the iterator range in the next check would run
  // past the end.
  ASSERT_GE(paths.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + static_cast<long>(head.size())), head);
  // Twelve levels: d1/…/d12 is listed, nothing inside it.
  EXPECT_EQ(paths.back(), "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/");
  // d13 and bottom.txt were left out, yet the flag stays false: it reports the record cap, not the
  // depth limit.
  EXPECT_FALSE(listing.truncated);
}

TEST(ListFiles, TwentyThousandRecords) {
  // One count exactly at the cap and one above it: a full listing of 20,000 must not be called
  // truncated, though `examined` is 20,000 in both runs.
  for (const std::size_t n : {std::size_t{20000}, std::size_t{25000}}) {
    ListWorld w;
    w.git_init();
    fl_many(w.cwd / "f", n);
    auto git = gui::git_files_bounded(w.cwd);
    ASSERT_TRUE(git);
    EXPECT_EQ(git->examined, 20000u);
    EXPECT_EQ(git->truncated, n > 20000) << n;
    LogCapture logs;
    // Asks for more than the cap, so 500 of the 20,000 records come back.
    auto got = w.list("", 100000);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), 500u);
    EXPECT_EQ(got->front().path, "f/0000000");
    EXPECT_EQ(logs.matching(fmt::format("results=500 dur_ms=")).size(), 1u);
    EXPECT_EQ(logs.matching(fmt::format("truncated={}", n > 20000)).size(), 1u) << n;

    // The walk stops at the same cap.
    fs::remove_all(w.cwd / ".git");
    const gui::FileListing walk = gui::walk_files_bounded(w.cwd);
    EXPECT_EQ(walk.examined, 20000u);
    EXPECT_EQ(walk.truncated, n + 1 > 20000) << n;  // the folder "f" itself is an entry
  }
}

TEST(ListFiles, MissingFolders) {
  ListWorld w;
  // The project folder still exists here, so the missing clone is what gets reported.
  fs::remove_all(w.cwd);
  EXPECT_EQ(w.list().error(), "cloneNotReady");
  // The clone is still missing as well, so the changed error shows that a missing project folder
  // takes precedence.
  w.state->store().workspace.lock()->projects[0].path = (w.tree.path() / "gone").string();
  EXPECT_EQ(w.list().error(), "projectFolderMissing");
  // The folders are still gone, but the agent is looked up before any of them is checked.
  EXPECT_EQ(gui::list_thread_files(*w.state, "p1", "nobody", "", 5).error(), "agent not found");
}

TEST(ListFiles, RemoteRecordsTable) {
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NULs; taken as a C string the text would end after "f a".
  // The last record has no NUL behind it and must still be read.
  const std::string out = "f a\0f a\0\0d dir\0x bad\0f\0f ../up\0f \xff\0d dir/b"s;
  const gui::FileListing l = gui::parse_remote_listing(out, false);
  EXPECT_EQ(fl_paths(l.entries), "a dir/ dir/b/ ");
  // The repeated "f a", the empty record, the unknown kind "x", the bare "f" and the invalid UTF-8
  // name do not count.
  EXPECT_EQ(l.examined, 4u);  // a, dir, ../up (dropped as unsafe), dir/b
  EXPECT_FALSE(l.truncated);
  std::string capped;
  // Fills the cap exactly with 20,000 distinct records. A repeat of one of them changes nothing,
  // while a new name is the 20,001st and sets the flag.
  for (int i = 0; i < 20000; ++i) capped += fmt::format("f {}", i) + '\0';
  EXPECT_FALSE(gui::parse_remote_listing(capped + "f 19999", false).truncated);  // the same record again
  EXPECT_TRUE(gui::parse_remote_listing(capped + "f more", false).truncated);
  // `cut` alone marks the listing truncated, even with a single record.
  EXPECT_TRUE(gui::parse_remote_listing("f a", true).truncated);
}

TEST(ListFiles, RemoteEqualsLocalForOneGitTree) {
  // Held by pointer so that the server can be stopped in the middle of the test.
  auto sshd = std::make_unique<remote_test::LoopbackSshd>();
  if (!sshd->unavailable().empty()) GTEST_SKIP() << sshd->unavailable();
  const fs::path remote_cwd = sshd->home() / "clone";
  ListWorld local;
  ListWorld remote(std::string("h1"), remote_cwd);
  {
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    remote.state->store().workspace.lock()->hosts = {h};
  }
  for (const fs::path& dir : {local.cwd, remote_cwd}) {
    fs::create_directories(dir);
    ASSERT_TRUE(testing_support::sh_ok(testing_support::git_in(dir) + "init -q"));
    fl_put(dir / ".gitignore", "*.log\n");
    fl_put(dir / "src" / "main.rs", "x");
    fl_put(dir / "src" / "my_app_impl.rs", "x");
    fl_put(dir / "main", "x");
    fl_put(dir / "x.log", "x");
    // One file is tracked and the others are not, so both sides have to bring the two kinds into
    // the same order.
    ASSERT_TRUE(testing_support::sh_ok(testing_support::git_in(dir) + "add src/main.rs"));
  }
  for (const char* q : {"", "main", "rs", "impl"}) {
    auto l = local.list(q);
    auto r = remote.list(q);
    ASSERT_TRUE(l) << l.error();
    ASSERT_TRUE(r) << r.error();
    // Compares order and kind as well as names, so the ranking has to agree too.
    EXPECT_EQ(*l, *r) << q;
  }
  // Without git the host's find lists folders too, .git pruned.
  fs::remove_all(remote_cwd / ".git");
  auto walked = remote.list("src");
  ASSERT_TRUE(walked) << walked.error();
  ASSERT_EQ(walked->size(), 3u);
  EXPECT_EQ(walked->front(), (ThreadFileEntry{"src", true}));  // the prefix bucket; find's order after it
  // find promises no order among the files of a folder, so the two under src/ may come either way
  // round.
  std::sort(walked->begin(), walked->end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(fl_paths(*walked), "src/ src/main.rs src/my_app_impl.rs ");

  // From here each step changes one thing and expects another error; this folder is missing on the
  // host, not on this computer.
  remote.state->store().workspace.lock()->projects[0].agents[0].clone_path = (sshd->home() / "missing").string();
  EXPECT_EQ(remote.list().error(), "cloneNotReady");
  remote.state->store().workspace.lock()->projects[0].agents[0].host_id = "gone";
  EXPECT_EQ(remote.list().error(), "hostUnknown");
  // Back to the known host, since an unknown id would be reported before any connection is tried.
  remote.state->store().workspace.lock()->projects[0].agents[0].host_id = "h1";
  sshd.reset();
  // The clone path is still the missing one, but that can only be found out over a connection, so
  // the unreachable host is reported.
  EXPECT_EQ(remote.list().error(), "hostUnreachable");
}

}  // namespace file_listing_test
