#include "engine/history/journal_repair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string cleared(std::string_view entries, std::string_view extra = "") {
  return R"({"id":"e1","payload_type":"runtime.session","payload":{"run_id":"r1","event":{"kind":"tool_results_cleared",)" +
         std::string(extra) + R"("cleared":[)" + std::string(entries) + "]}}}\n";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

const kit::IoError* error_of(const muse_journal::RepairResult& result) { return std::get_if<kit::IoError>(&result); }

class JournalRepair : public ::testing::Test {
 protected:
  fs::path journal() const { return dir_.path() / "session.jsonl"; }
  fs::path temp() const { return dir_.path() / "session.jsonl.vantory-repair.tmp"; }
  fs::path backup() const { return dir_.path() / "session.jsonl.vantory-repair-t1.bak"; }
  void write(std::string_view bytes, mode_t mode = 0660) {
    testing_support::spill(journal(), bytes);
    ASSERT_EQ(::chmod(journal().c_str(), mode), 0);
  }
  testing_support::TempDir dir_;
};

TEST_F(JournalRepair, DropsExactlyOneEntryOrNothing) {
  const std::string target = R"({"sequence":7,"call_id":"call-A"})";
  const std::string other = R"({"sequence":8,"call_id":"call-A"})";
  struct Case {
    std::string name;
    std::string journal;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"no match", cleared(other), false},
      {"two in one line", cleared(target + "," + target), false},
      {"two in two lines", cleared(target) + cleared(target), false},
      {"sequence as text", cleared(R"({"sequence":"7","call_id":"call-A"})"), false},
      {"call id of another case", cleared(R"({"sequence":7,"call_id":"CALL-A"})"), false},
      {"call id only outside the entries", cleared(other, R"("note":"call-A seq 7",)"), false},
      {"another kind", R"({"payload":{"event":{"kind":"x","cleared":[{"sequence":7,"call_id":"call-A"}]},"k":"tool_results_cleared"}})"
                       "\n",
       false},
      {"empty journal", "", false},
      {"one match", cleared(target), true},
  };
  for (const Case& c : cases) {
    write(c.journal);
    const auto result = muse_journal::repair_cleared_tool_result(journal(), 7, "call-A", "t1");
    EXPECT_EQ(std::holds_alternative<muse_journal::RepairDropped>(result), c.dropped) << c.name;
    if (!c.dropped) {
      EXPECT_TRUE(std::holds_alternative<muse_journal::RepairNoChange>(result)) << c.name;
      EXPECT_EQ(testing_support::slurp(journal()), c.journal) << c.name;
      EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"session.jsonl"}) << c.name;
    }
    fs::remove(backup());
  }
}

TEST_F(JournalRepair, RewritesOnlyTheChangedLineAndKeepsModesAndBackup) {
  const std::string before = "not json at all\n{ \"spaced\" : 1 }\n";
  const std::string line = cleared(R"({"sequence":7,"call_id":"call-A"}, {"sequence":8,"call_id":"call-B"})",
                                   R"("n":1.50,)");
  const std::string after = R"({"recorded_at":1, "tail":"no line feed"})";
  const std::string original = before + line + after;
  write(original, 0604);
  const mode_t old_mask = ::umask(077);  // the journal's mode wins over the umask
  // A stale temporary file that is a link to a file elsewhere is replaced,
  // never followed or truncated.
  const fs::path outside = dir_.path() / "outside";
  testing_support::spill(outside, "keep");
  fs::create_symlink(outside, temp());

  const auto result = muse_journal::repair_cleared_tool_result(journal(), 7, "call-A", "t1");
  ASSERT_TRUE(std::holds_alternative<muse_journal::RepairDropped>(result)) << (error_of(result) ? error_of(result)->context : "");
  EXPECT_EQ(std::get<muse_journal::RepairDropped>(result).backup, backup());
  EXPECT_EQ(testing_support::slurp(journal()),
            before +
                R"({"id":"e1","payload_type":"runtime.session","payload":{"run_id":"r1","event":{"kind":"tool_results_cleared",)"
                R"("n":1.5,"cleared":[{"sequence":8,"call_id":"call-B"}]}}})"
                "\n" +
                after);
  EXPECT_EQ(testing_support::slurp(backup()), original);
  EXPECT_EQ(testing_support::slurp(outside), "keep");
  EXPECT_EQ(mode_of(journal()), 0604u);
  EXPECT_EQ(mode_of(backup()), 0604u);
  ::umask(old_mask);
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"outside", "session.jsonl", "session.jsonl.vantory-repair-t1.bak"}));

  // Once repaired, the same target matches nothing.
  EXPECT_TRUE(std::holds_alternative<muse_journal::RepairNoChange>(
      muse_journal::repair_cleared_tool_result(journal(), 7, "call-A", "t2")));
}

TEST_F(JournalRepair, AJournalChangedUnderTheRepairIsLeftAlone) {
  const std::string original = cleared(R"({"sequence":7,"call_id":"call-A"})");
  const std::string appended = "{\"late\":true}\n";
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"appended without the lock",
       [&] {
         const int fd = ::open(journal().c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
         ::close(fd);
       },
       original + appended},
      {"replaced", [&] { testing_support::spill(dir_.path() / "other", "x\n"); fs::rename(dir_.path() / "other", journal()); },
       "x\n"},
  };
  for (const Case& c : cases) {
    write(original);
    const auto result =
        muse_journal::repair_cleared_tool_result_with(journal(), 7, "call-A", "t1", 2000ms, c.change);
    ASSERT_NE(error_of(result), nullptr) << c.name;
    EXPECT_EQ(error_of(result)->kind, kit::IoKind::Other) << c.name;
    EXPECT_EQ(error_of(result)->context, "journal changed during repair") << c.name;
    EXPECT_EQ(testing_support::slurp(journal()), c.content) << c.name;
    EXPECT_FALSE(fs::exists(temp())) << c.name;
  }
}

// A line appended without the lock after the repair checked the journal and
// before it renamed the new one into place: it lands in the old file, and the
// repair puts it back at the end of the new journal.
TEST_F(JournalRepair, ALineAppendedBetweenTheCheckAndTheRenameSurvives) {
  const std::string before = "{\"first\":1}\n";
  const std::string original = before + cleared(R"({"sequence":7,"call_id":"call-A"})");
  const std::string repaired =
      before + R"({"id":"e1","payload_type":"runtime.session","payload":{"run_id":"r1","event":{)"
               R"("kind":"tool_results_cleared","cleared":[]}}})"
               "\n";
  const std::string late = "{\"late\":true}\n";
  struct Case {
    std::string name;
    std::vector<std::string> appends;  // each written through a descriptor of its own
  };
  const std::vector<Case> cases = {
      {"one line", {late}},
      {"two writes of one line", {"{\"late\":", "true}\n"}},
      {"several lines", {late, "{\"later\":2}\n", "{\"last\":3}\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(original);
    std::string appended;
    const auto append = [&] {
      for (const std::string& bytes : c.appends) {
        const int fd = ::open(journal().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        appended += bytes;
      }
    };
    const auto result = muse_journal::repair_cleared_tool_result_with(journal(), 7, "call-A", "t1", 2000ms, {}, append);
    ASSERT_TRUE(std::holds_alternative<muse_journal::RepairDropped>(result))
        << (error_of(result) ? error_of(result)->context : "");
    EXPECT_EQ(testing_support::slurp(journal()), repaired + appended);
    EXPECT_EQ(testing_support::slurp(backup()), original);
    EXPECT_FALSE(fs::exists(temp()));
    fs::remove(backup());
  }
}

TEST_F(JournalRepair, WaitsForTheJournalsLockWithinItsLimit) {
  write(cleared(R"({"sequence":7,"call_id":"call-A"})"));
  const int holder = ::open(journal().c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  auto result = muse_journal::repair_cleared_tool_result_with(journal(), 7, "call-A", "t1", 50ms, {});
  ASSERT_NE(error_of(result), nullptr);
  EXPECT_EQ(error_of(result)->kind, kit::IoKind::WouldBlock);
  EXPECT_EQ(error_of(result)->context, "journal is locked");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"session.jsonl"});

  // A line appended while the lock is held, then released: the repair waited
  // for it and keeps it.
  std::thread repair([&] {
    result = muse_journal::repair_cleared_tool_result_with(journal(), 7, "call-A", "t1", 10'000ms, {});
  });
  const std::string late = "{\"late\":1}\n";
  const int writer = ::open(journal().c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(::write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ::close(writer);
  ::flock(holder, LOCK_UN);
  repair.join();
  ::close(holder);
  ASSERT_TRUE(std::holds_alternative<muse_journal::RepairDropped>(result));
  EXPECT_TRUE(testing_support::slurp(journal()).ends_with(late));
}

// An appender that locks as `muse serve` would: lock, check that its
// descriptor is still the journal's file, append, unlock.
void locked_append(const fs::path& path, std::string_view line) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    struct stat mine {}, named {};
    const bool current = ::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &named) == 0 && mine.st_ino == named.st_ino;
    if (current) {
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    ::close(fd);
    if (current) return;
  }
}

TEST_F(JournalRepair, ARepairDuringAppendsLosesNoLine) {
  write(cleared(R"({"sequence":7,"call_id":"call-A"})"));
  // The appender writes before, during and after the repair: it goes on
  // until the repair has ended and then writes 100 lines more.
  std::atomic<int> written{0};
  std::atomic<bool> repaired{false};
  std::thread appender([&] {
    int after = 0;
    for (int i = 0; after < 100; ++i) {
      if (repaired.load()) ++after;
      locked_append(journal(), "{\"line\":" + std::to_string(i) + "}\n");
      written.store(i + 1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (written.load() < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const auto result = muse_journal::repair_cleared_tool_result(journal(), 7, "call-A", "t1");
  repaired.store(true);
  appender.join();
  ASSERT_TRUE(std::holds_alternative<muse_journal::RepairDropped>(result))
      << (error_of(result) ? error_of(result)->context : "");

  const std::string content = testing_support::slurp(journal());
  EXPECT_EQ(content.find("call-A"), std::string::npos);
  const int lines = written.load();
  ASSERT_GE(lines, 300);
  for (int i = 0; i < lines; ++i) {
    const std::string line = "{\"line\":" + std::to_string(i) + "}\n";
    const std::size_t at = content.find(line);
    ASSERT_NE(at, std::string::npos) << "lost line " << i;
    EXPECT_EQ(content.find(line, at + 1), std::string::npos) << "line " << i << " twice";
  }
}

}  // namespace
