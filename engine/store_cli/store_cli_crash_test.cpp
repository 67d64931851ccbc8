// Kills `store import --merge` and `store rollback` at moments spread over a
// run on a workspace of a few MiB. Each attempt kills several runs in a row,
// each resuming what the one before it left, checks after every kill that
// each file present is whole, and ends with a run that finishes the job.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/cutover/stamps.hpp"
#include "engine/migrate/export.hpp"
#include "engine/store_cli/store_cli_test_support.hpp"
#include "json/writer.hpp"

namespace {

using namespace store_cli_testing;
using CrashClock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Kills per test, spread over this many workers side by side (each with a
// directory and a crash child of its own), this many kills in a row on one
// attempt before the run that finishes it.
constexpr int kCrashKills = 200;
constexpr int kCrashWorkers = 4;
constexpr int kKillsPerAttempt = 8;

// One run of the command through the crash child.
struct CrashRun {
  bool killed = false;  // SIGKILL ended it before it had ended by itself
  int code = -1;        // its exit code when it ended by itself
  microseconds took{0};
  std::string out, err;
};

// The crash child serving runs (see store_cli_crash_child.cpp): each run a
// fork of that small idle process, killed by its pid and reaped on request.
class CrashServer {
 public:
  CrashServer() {
    int requests[2], replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0) return;
    if (::pipe2(replies, O_CLOEXEC) != 0) {
      ::close(requests[0]);
      ::close(requests[1]);
      return;
    }
    const std::string exe = VANTORY_STORE_CLI_CRASH_CHILD;
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--serve"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, requests[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, replies[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(requests[0]);
    ::close(replies[1]);
    to_ = requests[1];
    from_ = replies[0];
  }
  ~CrashServer() {
    if (to_ >= 0) ::close(to_);  // the end of its input ends it
    if (pid_ > 0) {
      const auto deadline = CrashClock::now() + std::chrono::seconds(30);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (CrashClock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  CrashServer(const CrashServer&) = delete;
  CrashServer& operator=(const CrashServer&) = delete;

  // Runs the command with `args`, its output kept in `scratch`, killed after
  // `kill_after` (the moment of the kill is the point: it sleeps on purpose)
  // or left to end within a minute. A run that may be killed skips the leak
  // check at its exit, so that the kills are spread over the command's own
  // work; a run left to end has it. Nothing on a failure of the server.
  std::optional<CrashRun> run(const fs::path& scratch, const std::vector<std::string>& args,
                              std::optional<microseconds> kill_after, bool check_leaks) {
    const fs::path out = scratch / ".child-out", err = scratch / ".child-err";
    std::string request = fmt::format("run\t{}\t{}\t{}", check_leaks ? 1 : 0, out.string(), err.string());
    for (const std::string& a : args) request += "\t" + a;
    const auto start = CrashClock::now();
    if (!send(request + "\n")) return std::nullopt;
    const auto started = reply("pid ", std::chrono::seconds(10));
    if (!started || *started <= 0) return std::nullopt;
    const pid_t pid = static_cast<pid_t>(*started);
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      // Never reaped before "reap": the pid is still this run's.
      ::kill(pid, SIGKILL);
    }
    if (!send("reap\n")) return std::nullopt;
    const auto status = reply("status ", std::chrono::seconds(60));
    if (!status) {
      ::kill(pid, SIGKILL);
      return std::nullopt;
    }
    CrashRun run;
    run.took = std::chrono::duration_cast<microseconds>(CrashClock::now() - start);
    const int raw = static_cast<int>(*status);
    run.killed = WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL;
    run.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    std::error_code ec;
    fs::remove(out, ec);
    fs::remove(err, ec);
    return run;
  }

 private:
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(to_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The number after `word` on the next reply line, awaited until `limit`.
  std::optional<long long> reply(std::string_view word, std::chrono::seconds limit) {
    const auto deadline = CrashClock::now() + limit;
    while (pending_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CrashClock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buf[256];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t eol = pending_.find('\n');
    const std::string line = pending_.substr(0, eol);
    pending_.erase(0, eol + 1);
    if (!line.starts_with(word)) return std::nullopt;
    long long value = 0;
    const char* first = line.data() + word.size();
    const char* last = line.data() + line.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

// What the workers found wrong, and what the kills left, by kind.
class CrashFindings {
 public:
  void fail(std::string what) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(what));
    failed_ = true;
  }
  bool failed() const { return failed_; }
  void saw(const std::string& state) {
    std::lock_guard lock(mutex_);
    ++states_[state];
  }
  std::vector<std::string> failures() const { return failures_; }
  const std::map<std::string, int>& states() const { return states_; }
  std::string states_text() const {
    std::string text;
    for (const auto& [state, count] : states_) text += fmt::format("{}{}={}", text.empty() ? "" : " ", state, count);
    return text;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::map<std::string, int> states_;
  std::atomic<bool> failed_{false};
};

// What one attempt does: sets up a fresh directory, runs the command (killed,
// or to its end) and judges what a run left. `check` gives the first
// violation, and names the state it found in `state`.
struct CrashAttempt {
  std::function<void(const fs::path& dir)> prepare;
  std::function<std::vector<std::string>(const fs::path& dir)> args;
  std::function<std::optional<std::string>(const fs::path& dir, std::string& state)> after_kill;
  std::function<std::optional<std::string>(const fs::path& dir, const CrashRun& last)> after_finish;
};

// Kills the command kCrashKills times at moments spread uniformly over
// [0, 1.05 x span] (span: a whole run's length without the leak check),
// kKillsPerAttempt in a row on each attempt, in kCrashWorkers threads; every
// kill is judged, then every attempt's last run.
void kill_repeatedly(const fs::path& root, microseconds span, const CrashAttempt& attempt, CrashFindings& findings) {
  std::atomic<int> kills{0};
  const auto worker = [&](int index) {
    CrashServer server;
    std::mt19937_64 random(0x5eed + static_cast<std::uint64_t>(index));
    // A run's length is measured again here, beside the other workers: with
    // more workers than cores each run takes longer than the lone run that
    // measured `span`, and kills spread over that would all fall early.
    microseconds mine_span = span;
    {
      const fs::path dir = root / fmt::format("w{}-span", index);
      fs::create_directories(dir);
      attempt.prepare(dir);
      const auto whole = server.run(dir, attempt.args(dir), std::nullopt, false);
      if (whole && whole->code == 0) mine_span = std::max(mine_span, whole->took);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    // That span may be long (a busy moment); the first run of an attempt does
    // the whole job afresh, so one that ends before its kill shows the run is
    // shorter and the moments shrink to it.
    const auto moment = [&] {
      return microseconds(std::uniform_int_distribution<std::int64_t>(0, mine_span.count() * 21 / 20)(random));
    };
    const int mine = kCrashKills / kCrashWorkers + (index < kCrashKills % kCrashWorkers ? 1 : 0);
    int done = 0;
    for (int n = 0; done < mine && !findings.failed(); ++n) {
      const fs::path dir = root / fmt::format("w{}-{}", index, n);
      fs::create_directories(dir);
      attempt.prepare(dir);
      const std::vector<std::string> args = attempt.args(dir);
      for (int k = 0; k < kKillsPerAttempt && done < mine; ++k) {
        const auto run = server.run(dir, args, moment(), false);
        if (!run) {
          findings.fail(fmt::format("{}: the crash child did not serve run {}", dir.string(), k));
          return;
        }
        std::string state = run->killed ? "killed" : "ended";
        if (auto bad = attempt.after_kill(dir, state)) {
          findings.fail(fmt::format("{} after run {} ({} after {} us): {}", dir.string(), k,
                                    run->killed ? "killed" : "ended", run->took.count(), *bad));
          return;
        }
        if (!run->killed) {  // it ended first: the checks held all the same
          if (k == 0 && run->code == 0) mine_span = std::min(mine_span, run->took);
          continue;
        }
        ++done;
        ++kills;
        findings.saw(state);
      }
      const auto last = server.run(dir, args, std::nullopt, true);
      if (!last) {
        findings.fail(fmt::format("{}: the crash child did not serve the last run", dir.string()));
        return;
      }
      if (auto bad = attempt.after_finish(dir, *last)) {
        findings.fail(fmt::format("{} after the last run: {}", dir.string(), *bad));
        return;
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kCrashWorkers; ++i) threads.emplace_back(worker, i);
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(findings.failures(), ::testing::IsEmpty());
  EXPECT_GE(kills.load(), kCrashKills) << "a whole run took " << span.count() << " us";
}

json::Value crash_exported(const store::StoreDoc& doc) {
  return json::Value(store::exporting::export_v1(doc).workspace);
}

// <dir>/dev-4310: an engine directory holding `store_bytes` as its store.
fs::path crash_engine_with_store(const fs::path& dir, const std::string& store_bytes) {
  const fs::path engine = make_engine_dir(dir);
  const fs::path store_dir = engine / "store";
  (void)store::ensure_private_dir(store_dir);
  write_file(store_dir / "store.json", store_bytes);
  write_file(store_dir / "lock", "");
  return engine;
}

TEST(StoreCliCrash, ImportMergeKilledAnywhereLeavesTheOldOrTheNewStoreAndTheNextRunFinishes) {
  TempDir tmp;
  // The store holds a workspace of a few MiB; eight more projects come in.
  const std::string base = workspace_text(84, 20, 1200);
  ASSERT_GT(base.size(), 2u << 20);
  std::string old_bytes;
  {
    const fs::path engine = make_engine_dir(tmp.path(), "dev-template");
    write_migrated_store(engine, base);
    old_bytes = read_file(engine / "store" / "store.json");
  }
  const fs::path source = tmp.path() / "more.json";
  write_file(source, workspace_text(8, 20, 1200, "q"));
  const auto args_for = [&](const fs::path& dir) {
    return std::vector<std::string>{"import", "--merge", "--source", source.string(), "--engine-dir",
                                    (dir / "dev-4310").string()};
  };

  // One whole run sets the span and the merged store every later one must give.
  CrashServer server;
  const fs::path probe = tmp.path() / "probe";
  fs::create_directories(probe);
  crash_engine_with_store(probe, old_bytes);
  const auto first = server.run(probe, args_for(probe), std::nullopt, false);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->code, 0) << first->err;
  ASSERT_EQ(first->out, "imported 8 project(s)\n");
  RecordProperty("run_ms", static_cast<int>(first->took.count() / 1000));
  auto merged = store::read_store_file(probe / "dev-4310" / "store" / "store.json");
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->doc.revision, 1u);
  const json::Value want = crash_exported(merged->doc);

  // store.json is the old revision or the whole new one; a store found good
  // once is not read again while its bytes stay the same.
  const auto store_violation = [&](const fs::path& dir, std::string& known_good,
                                   std::string& state) -> std::optional<std::string> {
    const fs::path file = dir / "dev-4310" / "store" / "store.json";
    if (file_equals(file, old_bytes)) {
      state = "old";
      return std::nullopt;
    }
    state = "merged";
    if (!known_good.empty() && file_equals(file, known_good)) return std::nullopt;
    const std::string bytes = read_file(file);
    auto read = store::read_store_file(dir / "dev-4310" / "store" / "store.json");
    if (!read) return fmt::format("store.json ({} bytes) does not read: {}", bytes.size(), read.error());
    if (read->doc.revision != 1) return fmt::format("revision {}", read->doc.revision);
    if (crash_exported(read->doc) != want) return std::string("the new revision is not the merged store");
    known_good = bytes;
    return std::nullopt;
  };
  std::mutex good_mutex;
  std::map<fs::path, std::string> good;  // by attempt directory
  const auto known_good_of = [&](const fs::path& dir) -> std::string& {
    std::lock_guard lock(good_mutex);
    return good[dir];
  };

  CrashFindings findings;
  kill_repeatedly(tmp.path(), first->took,
                  CrashAttempt{
                      .prepare = [&](const fs::path& dir) { crash_engine_with_store(dir, old_bytes); },
                      .args = args_for,
                      .after_kill = [&](const fs::path& dir, std::string& state) -> std::optional<std::string> {
                        std::string found;
                        auto bad = store_violation(dir, known_good_of(dir), found);
                        state += "-" + found;
                        return bad;
                      },
                      .after_finish = [&](const fs::path& dir, const CrashRun& last) -> std::optional<std::string> {
                        if (last.code != 0) return "it failed: " + last.err;
                        if (last.out != "imported 8 project(s)\n" && last.out != "imported 0 project(s)\n") {
                          return "it said " + last.out;
                        }
                        std::string state;
                        if (auto bad = store_violation(dir, known_good_of(dir), state)) return bad;
                        if (state != "merged") return std::string("the store was not merged");
                        if (auto hidden = hidden_files(dir / "dev-4310" / "store"); !hidden.empty()) {
                          return "a temporary was left in the store directory: " + hidden[0];
                        }
                        return std::nullopt;
                      },
                  },
                  findings);
  // What the kills left ("killed-merged": after the new revision took the old
  // one's place, a narrow window before the exit, or on a merge already done).
  RecordProperty("kills", findings.states_text());
}

TEST(StoreCliCrash, RollbackKilledAnywhereLeavesWholeFilesAndTheNextRunFinishes) {
  TempDir tmp;
  const std::string original = workspace_text(84, 20, 1200);
  ASSERT_GT(original.size(), 2u << 20);
  const std::string stamped = store::cutover::stamp(original, kEngineId, 1700000000000, "premigration-1.json").value();
  std::string store_bytes;
  {
    const fs::path engine = make_engine_dir(tmp.path(), "dev-template");
    write_migrated_store(engine, original);
    store_bytes = read_file(engine / "store" / "store.json");
  }
  const auto prepare = [&](const fs::path& dir) {
    crash_engine_with_store(dir, store_bytes);
    fs::create_directories(dir / "app");
    write_file(dir / "app" / "ws.json", stamped);
  };
  const auto args_for = [](const fs::path& dir) {
    return std::vector<std::string>{"rollback", "--engine-dir", (dir / "dev-4310").string(), "--workspace",
                                    (dir / "app" / "ws.json").string()};
  };

  // One whole run sets the span and the export every later one must write.
  CrashServer server;
  const fs::path probe = tmp.path() / "probe";
  prepare(probe);
  const auto first = server.run(probe, args_for(probe), std::nullopt, false);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->code, 0) << first->err;
  RecordProperty("run_ms", static_cast<int>(first->took.count() / 1000));
  const std::string export_text = read_file(probe / "app" / "ws.json");
  ASSERT_TRUE(store::migrate::workspaces_equivalent(parse(export_text), parse(original)));

  const auto stamped_copies = [](const fs::path& dir) { return names_with(dir / "app", "ws.json.stamped-"); };
  // Every file present is whole: the old file or the export, the store in
  // place or moved aside, each stamped copy what the file held when it was
  // kept, the hold whole; the export replaces the file only once the old
  // bytes are kept, and the store moves aside only once the export is written.
  const auto whole = [&](const fs::path& dir, std::string& state) -> std::optional<std::string> {
    const fs::path engine = dir / "dev-4310";
    const bool ws_old = file_equals(dir / "app" / "ws.json", stamped);
    if (!ws_old && !file_equals(dir / "app" / "ws.json", export_text)) {
      return fmt::format("the workspace file ({} bytes) is neither the old nor the export",
                         read_file(dir / "app" / "ws.json").size());
    }
    const bool in_place = fs::exists(engine / "store");
    const auto moved = names_with(engine, "store.rolled-back-");
    if (moved.size() != (in_place ? 0u : 1u)) {
      return fmt::format("the store is neither in place nor moved aside once ({} moved)", moved.size());
    }
    if (!file_equals(in_place ? engine / "store" / "store.json" : engine / moved[0] / "store.json", store_bytes)) {
      return std::string("the store changed");
    }
    if (!in_place && ws_old) return std::string("the store moved aside before the export was written");
    if (fs::exists(engine / "store-hold.json") && !parse(read_file(engine / "store-hold.json")).is_object()) {
      return std::string("a torn hold");
    }
    bool kept = false;
    for (const std::string& copy : stamped_copies(dir)) {
      const bool old_copy = file_equals(dir / "app" / copy, stamped);
      if (!old_copy && !file_equals(dir / "app" / copy, export_text)) return "a torn stamped copy " + copy;
      kept = kept || old_copy;
    }
    if (!ws_old && !kept) return std::string("the export replaced the file before a copy was kept");
    if (ws_old) {
      state += kept ? "-kept" : fs::exists(engine / "store-hold.json") ? "-held" : "-old";
    } else {
      state += in_place ? "-exported" : "-moved";
    }
    return std::nullopt;
  };

  CrashFindings findings;
  kill_repeatedly(tmp.path(), first->took,
                  CrashAttempt{
                      .prepare = prepare,
                      .args = args_for,
                      .after_kill = whole,
                      .after_finish = [&](const fs::path& dir, const CrashRun& last) -> std::optional<std::string> {
                        // It finishes, or finds the store already moved aside.
                        const bool finished = last.code == 0 && last.out.starts_with("rolled back ");
                        const bool found_done = last.code == 1 && last.err == "refused: no store to roll back\n";
                        if (!finished && !found_done) return fmt::format("it ended {}: {}{}", last.code, last.out, last.err);
                        std::string state;
                        if (auto bad = whole(dir, state)) return bad;
                        const fs::path engine = dir / "dev-4310";
                        if (state != "-moved") return std::string("the store is still in place");
                        if (!store::cutover::read_hold(engine)) return std::string("no hold");
                        if (!hidden_files(dir / "app").empty() || !hidden_files(engine).empty()) {
                          return std::string("a temporary was left");
                        }
                        return std::nullopt;
                      },
                  },
                  findings);
  RecordProperty("kills", findings.states_text());
  // What the kills left: nothing yet, the hold, the old bytes kept, the
  // export written, the store moved aside (the last two a narrow window, or
  // a rollback already done). Where the later kills land depends on the
  // machine's speed; some must have fallen before and some after the first write.
  EXPECT_TRUE(findings.states().contains("killed-old")) << findings.states_text();
  EXPECT_TRUE(std::ranges::any_of(findings.states(), [](const auto& entry) {
    const auto& [state, count] = entry;
    return state.starts_with("killed-") && state != "killed-old" && count > 0;
  })) << findings.states_text();
}

}  // namespace
