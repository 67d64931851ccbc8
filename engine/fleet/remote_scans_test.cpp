/*
 * Checks the remote scans on two levels: script texts and parsers against fixed strings, then the
 * scripts run by a local sh against child processes started for the test. The live tests pass real
 * output through the matching parser. Other processes of the same user may show up there too, so
 * rows are first reduced to the test's own children and sorted by pid. The marked scan is also
 * held against the local /proc scan, which must give the same rows.
 */
#include "engine/fleet/remote_scans.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/fleet/fleet.hpp"
#include "engine/fleet/test_children.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fleet::testing::Child;
using ::testing::HasSubstr;
using ::testing::Not;

// The script as the remote host must receive it, byte for byte.
constexpr std::string_view kProcScanScript = R"(m="vantory-hoo""ks-settings"; d="vantory""-engine"
for f in $(grep -a -l -F -e "$m" /proc/[0-9]*/cmdline 2>/dev/null); do
  p=${f%/cmdline}
  [ -O "$p" ] || continue
  c=$(tr '\000' ' ' < "$f" 2>/dev/null) || continue
  case "$c" in *"$m"*) ;; *) continue ;; esac
  case "$c" in *"$d"*) continue ;; esac
  e=$(tr '\000' '\n' < "$p/environ" 2>/dev/null)
  n=$(printf '%s\n' "$e" | sed -n 's/^VANTORY_AGENT_ID=//p' | head -n 1)
  w=$(readlink "$p/cwd" 2>/dev/null)
  if [ -z "$n$w" ]; then
    t=$(sed -n 's/.*) \(.\).*/\1/p' "$p/stat" 2>/dev/null)
    case "$t" in ''|Z|X) continue ;; esac
  fi
  printf 'P\t%s\t%s\t%s\n' "${p#/proc/}" "$n" "$w"
done
echo END-OF-SCAN
)";

// The text for id 0b9e-11. The 18 characters of the variable name split into 9 and 9, the 23 of
// the argument into 11 and 12, as `halves` gives the odd character to the second part.
constexpr std::string_view kWorkersScript = R"([ -d /proc/self ] || exit 1
n="VANTORY_C""LEANUP_OP="'0b9e-11'
a="vantory-cle""anup-0b9e-11"
for p in /proc/[0-9]*; do
  [ -O "$p" ] || continue
  if tr '\000' '\n' < "$p/environ" 2>/dev/null | grep -q -x -F -e "$n" \
     || tr '\000' '\n' < "$p/cmdline" 2>/dev/null | grep -q -x -F -e "$a"; then
    printf 'W\t%s\n' "${p#/proc/}"
  fi
done
echo END-OF-FOOTPRINT-SCAN
)";

// Any change to a script has to be repeated in the constants above. The substring checks guard the
// split words separately: a word left whole would let the shell that carries the script match its
// own search.
TEST(RemoteScripts, AreTheExactTextsAndNeverHoldTheirMarkersWhole) {
  EXPECT_EQ(proc_scan_script(), kProcScanScript);
  EXPECT_THAT(proc_scan_script(), Not(HasSubstr("vantory-hooks-settings")));
  EXPECT_THAT(proc_scan_script(), Not(HasSubstr("vantory-engine")));
  EXPECT_EQ(cleanup_workers_script("0b9e-11"), kWorkersScript);
  const std::string workers = cleanup_workers_script("0b9e-11").value();
  EXPECT_THAT(workers, Not(HasSubstr("VANTORY_CLEANUP_OP")));
  EXPECT_THAT(workers, Not(HasSubstr("vantory-cleanup-0b9e-11")));
  // The id goes into the script as it is: anything but letters, digits and
  // '-' could break out of its quotes.
  for (const char* bad : {"", "a'b", "a b", "$(id)", "a\nb", "\xC3\xA4"}) {
    EXPECT_EQ(cleanup_workers_script(bad), std::nullopt) << bad;
  }
}

// An empty list and none mean different things here: the first is a finished scan that found
// nothing, the second is output that cannot be relied on.
TEST(ParseProcScan, AnswersOnlyUpToItsEndMarker) {
  using Rows = std::vector<MarkedProc>;
  struct Case {
    const char* name;
    std::string output;
    std::optional<Rows> want;
  };
  // The "bad pid" case shows the tolerance in one row: "+12" is read as 12, blanks around the
  // agent and the directory are trimmed, and a fourth field is ignored.
  const Case cases[] = {
      {"only the marker", "END-OF-SCAN\n", Rows{}},
      {"no marker", "P\t10\ta1\t/w\n", std::nullopt},
      {"cut before the marker's line feed", "P\t10\ta1\t/w\nEND-OF-SC", std::nullopt},
      {"empty fields", "P\t10\t\t\nEND-OF-SCAN\n", Rows{{std::nullopt, std::nullopt, 10}}},
      {"fields missing", "P\t11\nEND-OF-SCAN\n", Rows{{std::nullopt, std::nullopt, 11}}},
      {"bad pid skipped", "P\tx1\ta\t/w\nP\t\ta\t/w\nP\t+12\t a2 \t /w x \textra\nEND-OF-SCAN\n",
       Rows{{"a2", fs::path("/w x"), 12}}},
      {"other kinds skipped", "C\t13\t/w\nP 14 a /w\nPX\t15\ta\t/w\n\nEND-OF-SCAN\n", Rows{}},
      {"marker in blanks with CR, lines after it ignored", "P\t16\ta\t/w\r\n  END-OF-SCAN \r\nP\t17\tb\t/v\n",
       Rows{{"a", fs::path("/w"), 16}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_proc_scan(c.output), c.want) << c.name;
}

// This parser is stricter than the marked one about unreadable processes and more literal about
// paths.
TEST(ParseCwdScan, GivesNothingForAnUnreadableProcessOrACutOutput) {
  using Rows = std::vector<ProcCwd>;
  struct Case {
    const char* name;
    std::string output;
    std::optional<Rows> want;
  };
  // In "trailing blanks stay", the pid " +11 " is trimmed to 11 while the path keeps its inner
  // tab, giving "/v\tz". A U line counts only before the marker, as nothing after it is read.
  const Case cases[] = {
      {"only the marker", "END-OF-FOOTPRINT-SCAN\n", Rows{}},
      {"no marker", "C\t10\t/w\n", std::nullopt},
      {"a U line", "C\t10\t/w\nU\t11\nC\t12\t/v\nEND-OF-FOOTPRINT-SCAN\n", std::nullopt},
      {"a bare U", "U\nEND-OF-FOOTPRINT-SCAN\n", std::nullopt},
      {"a U after the marker", "C\t10\t/w\nEND-OF-FOOTPRINT-SCAN\nU\t11\n", Rows{{"/w", 10}}},
      {"a P line is left out", "P\t9\nC\t10\t/w\nEND-OF-FOOTPRINT-SCAN\n", Rows{{"/w", 10}}},
      {"trailing blanks stay", "C\t10\t/w x  \nC\t +11 \t/v\tz\nEND-OF-FOOTPRINT-SCAN\n",
       Rows{{"/w x  ", 10}, {"/v\tz", 11}}},
      {"unusable C lines", "C\t10\nC\t10\t\nC\tx\t/w\nCC\t12\t/u\nUU\t1\nEND-OF-FOOTPRINT-SCAN\n", Rows{}},
      {"marker in blanks with CR", "C\t10\t/w\r\n\tEND-OF-FOOTPRINT-SCAN  \r\n", Rows{{"/w", 10}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cwd_scan(c.output), c.want) << c.name;
}

TEST(ParseCleanupWorkers, KeepsEveryListedPid) {
  using Pids = std::vector<std::uint32_t>;
  // Pid 10 is listed twice and stays twice. "W 12" has a blank for its tab, X is another kind and
  // 14 comes after the marker, so none of these appear.
  EXPECT_EQ(parse_cleanup_workers("W\t10\nW\t 11 \nW\t10\nW\tx\nW 12\nX\t13\nEND-OF-FOOTPRINT-SCAN\nW\t14\n"),
            (Pids{10, 11, 10}));
  // The marker needs no line feed after it.
  EXPECT_EQ(parse_cleanup_workers("END-OF-FOOTPRINT-SCAN"), Pids{});
  EXPECT_EQ(parse_cleanup_workers("W\t10\n"), std::nullopt);
  // The marker of the other scan is not accepted, so output of the wrong script gives none instead
  // of a list.
  EXPECT_EQ(parse_cleanup_workers("W\t10\nEND-OF-SCAN\n"), std::nullopt);
}

// ---- The scripts run for real under sh -c --------------------------------------

class RemoteScriptRun : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(reaper_.ok()); }
  testing_support::ChildReaper reaper_;
  testing_support::TempDir dir_;
};

// The rows of `rows` whose pid is one of `pids`.
template <class Row>
std::vector<Row> only(std::vector<Row> rows, const std::vector<std::uint32_t>& pids) {
  // The scans report every match on the machine that belongs to this user, so rows of processes
  // the test did not start are dropped.
  std::erase_if(rows, [&](const Row& r) { return std::find(pids.begin(), pids.end(), r.pid) == pids.end(); });
  return rows;
}

TEST_F(RemoteScriptRun, TheMarkedScanFindsTheSameProcessesAsTheLocalOne) {
  const fs::path clone = dir_.path() / "clone";
  fs::create_directories(clone);
  // sh takes the word after its script as $0 and does nothing with it, yet it stays in the command
  // line, where the scan looks. The "; true" keeps sh from replacing itself with sleep, which
  // would lose that word.
  const std::vector<std::string> marked{"sh", "-c", "sleep 600; true", "vantory-hooks-settings"};
  Child with_id(marked, clone, {"VANTORY_AGENT_ID=a1"});
  Child without_id(marked, clone);
  // An id that is set but empty must give the same row as no id at all.
  Child empty_id(marked, clone, {"VANTORY_AGENT_ID="});
  // Carries the mark as well as the engine word, so it must be missing from the result.
  Child engine({"sh", "-c", "sleep 600; true", "vantory-hooks-settings", "vantory-engine"}, clone);
  const std::vector<std::uint32_t> ours{with_id.pid(), without_id.pid(), empty_id.pid(), engine.pid()};

  // The script's last command is an echo, so exit status 0 can be required even when some
  // processes could not be read on the way.
  const std::optional<std::string> out =
      bounded_output_checked("sh", {"-c", proc_scan_script()}, 10s, ExitRule::must_be_zero);
  ASSERT_TRUE(out);
  const std::optional<std::vector<MarkedProc>> rows = parse_proc_scan(*out);
  ASSERT_TRUE(rows);
  std::vector<MarkedProc> got = only(*rows, ours);
  // The shell's glob orders pids as text, 1000 before 999, and pids can wrap around, so neither
  // output order nor start order can be compared directly.
  std::sort(got.begin(), got.end(), [](const MarkedProc& a, const MarkedProc& b) { return a.pid < b.pid; });
  std::vector<MarkedProc> want{{"a1", clone, with_id.pid()},
                               {std::nullopt, clone, without_id.pid()},
                               {std::nullopt, clone, empty_id.pid()}};
  std::sort(want.begin(), want.end(), [](const MarkedProc& a, const MarkedProc& b) { return a.pid < b.pid; });
  EXPECT_EQ(got, want);

  // The local /proc scan reads the same rows (its rows carry the directory too).
  const std::optional<std::vector<MarkedProc>> local = scan_proc_root("/proc");
  ASSERT_TRUE(local);
  std::vector<MarkedProc> local_rows = only(*local, ours);
  std::sort(local_rows.begin(), local_rows.end(), [](const MarkedProc& a, const MarkedProc& b) { return a.pid < b.pid; });
  EXPECT_EQ(local_rows, want);
}

// Two children carry the operation exactly, one in the environment and one as an argument. The
// other two nearly do, with an extra "x" after the id or "--" before the name, and show that only
// whole entries match.
TEST_F(RemoteScriptRun, TheWorkersScanListsTheOperationsProcessesOnly) {
  const std::string op = "5f0c2a8e-1d44-4b7e-9a51-2c3d4e5f6a7b";
  Child by_env({"sleep", "600"}, dir_.path(), {"VANTORY_CLEANUP_OP=" + op});
  Child by_arg({"sh", "-c", "sleep 600; true", "vantory-cleanup-" + op}, dir_.path());
  Child other_op({"sleep", "600"}, dir_.path(), {"VANTORY_CLEANUP_OP=" + op + "x"});
  Child arg_inside({"sh", "-c", "sleep 600; true", "--vantory-cleanup-" + op}, dir_.path());
  const std::vector<std::uint32_t> ours{by_env.pid(), by_arg.pid(), other_op.pid(), arg_inside.pid()};

  const std::optional<std::string> out =
      bounded_output_checked("sh", {"-c", cleanup_workers_script(op).value()}, 10s, ExitRule::must_be_zero);
  ASSERT_TRUE(out);
  const std::optional<std::vector<std::uint32_t>> workers = parse_cleanup_workers(*out);
  ASSERT_TRUE(workers);
  std::vector<std::uint32_t> got;
  for (const std::uint32_t pid : *workers) {
    // Filtered here by hand, since `only` needs rows with a pid member and these are bare numbers.
    if (std::find(ours.begin(), ours.end(), pid) != ours.end()) got.push_back(pid);
  }
  std::sort(got.begin(), got.end());
  std::vector<std::uint32_t> want{by_env.pid(), by_arg.pid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace fleet
