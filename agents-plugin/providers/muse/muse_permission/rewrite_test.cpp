// Profile rewrites of a session with fake_muse resumed in a real terminal,
// its commits written to a journal file that last_committed reads back.
#include "agents-plugin/providers/muse/muse_permission/rewrite.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/spawn_gate.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace rewrite_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Named in the resume arguments of each rewrite in this file.
constexpr std::string_view kSession = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";

// Cases fill this by position, so the field order matters: {"5", "quit", 1u << 20} sets commit,
// after and noise and leaves read_time at zero.
struct Env {
  std::string commit;  // FAKE_MUSE_RESUME_COMMIT; empty: none
  std::string after = "quit";
  std::size_t noise = 0;
  std::chrono::milliseconds read_time{0};  // how long a journal read takes (a host's is slow)
};

// `typed` is what the fake wrote down as its input, and `took` covers the rewrite_in_pty call
// alone, not the set-up before it.
struct Rewrite {
  std::expected<void, std::string> outcome;
  std::string typed;
  std::chrono::milliseconds took{};
};

// One rewrite to ":auto-review" over a journal whose last commit had epoch 4.
Rewrite rewrite(const fs::path& dir, const Env& e, muse_permission::RewriteTiming timing,
                std::string_view program = VANTORY_FAKE_MUSE) {
  // Written again for each call, because the cases share one folder and a commit left by the case
  // before must not pass for a new one.
  const fs::path journal = dir / "session.jsonl";
  testing_support::spill(journal, R"({"payload_type":"runtime.session.permission_profile_committed",)"
                                  R"("payload":{"permission_epoch":4,"source":{"kind":"user","id":":ask-me"}}})"
                                  "\n");
  // A "/quit\r" left by an earlier case would satisfy the next search, so the file goes first. The
  // error_code form keeps a failed removal from throwing.
  const fs::path typed = dir / "typed";
  std::error_code ec;
  fs::remove(typed, ec);
  spawn_gate::Command command = spawn_gate::command(program);
  command.args(muse_permission::resume_args(":auto-review", kSession))
      .current_dir(dir.string())
      .env("TERM", "xterm-256color")
      .env("FAKE_MUSE_RESUME_JOURNAL", journal.string())
      .env("FAKE_MUSE_RESUME_AFTER", e.after)
      .env("FAKE_MUSE_RESUME_TYPED", typed.string())
      .env("FAKE_MUSE_RESUME_NOISE", std::to_string(e.noise));
  if (!e.commit.empty()) command.env("FAKE_MUSE_RESUME_COMMIT", e.commit);
  const auto start = std::chrono::steady_clock::now();
  // The callback reads first and sleeps afterwards, so its answer is already read_time old when it
  // is returned: a commit made during the sleep shows up only in a later read.
  auto outcome = muse_permission::rewrite_in_pty(
      command,
      [&] {
        auto latest = muse_permission::last_committed(journal);
        std::this_thread::sleep_for(e.read_time);
        return latest;
      },
      ":auto-review", 4, 20ms, timing);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {std::move(outcome), testing_support::slurp(typed), took};
}

TEST(RewriteInPty, OutcomesWithFakeMuse) {
  testing_support::ChildReaper reaper;
  testing_support::TempDir dir;
  muse_permission::RewriteTiming timing;
  // The two waits add up to 2 s, half of the 4 s that each case may take, which leaves room for a
  // slow machine.
  timing.deadline = 1500ms;
  timing.exit_wait = 500ms;
  struct Case {
    const char* what;
    Env env;
    std::optional<std::string> code;  // none: success
    bool quit_typed;
  };
  // With a 60 ms read, Muse has time to commit and end while a read is still asleep, and that must
  // count as success with no quit typed. "4:ask" carries the old epoch 4, so it must count as no
  // commit at all and run into the time-out.
  const Case cases[] = {
      {"the expected profile committed, Muse quits", {"5"}, std::nullopt, true},
      {"committed behind a screenful of output", {"5", "quit", 1u << 20}, std::nullopt, true},
      {"committed, but Muse ignores the quit", {"5", "hang"}, std::nullopt, true},
      {"committed, and Muse ends at once", {"5", "exit", 0, 60ms}, std::nullopt, false},
      {"another profile committed", {"5::ask-me"}, "mismatch", false},
      {"a commit without an id", {"5:"}, "mismatch", false},
      {"only the commit from before", {"4:ask"}, "timeout", false},
      {"nothing committed", {"", "hang"}, "timeout", false},
      {"Muse ends before committing", {"", "exit"}, "exited", false},
  };
  for (const Case& c : cases) {
    const Rewrite r = rewrite(dir.path(), c.env, timing);
    if (c.code) {
      ASSERT_FALSE(r.outcome.has_value()) << c.what;
      EXPECT_EQ(r.outcome.error(), *c.code) << c.what;
    } else {
      EXPECT_TRUE(r.outcome.has_value()) << c.what << ": " << (r.outcome ? "" : r.outcome.error());
    }
    // Both sides are bools, so a quit typed where none belongs fails as well. The carriage return
    // is part of the search: "/quit" without Enter is not enough.
    EXPECT_EQ(r.typed.find("/quit\r") != std::string::npos, c.quit_typed) << c.what << ": typed '" << r.typed << "'";
    // Whatever the outcome, Muse is gone and reaped when the call returns.
    EXPECT_TRUE(testing_support::own_children().empty()) << c.what;
    EXPECT_LT(r.took, 4s) << c.what;
  }
}

// The path lies in a fresh folder and names nothing, so the start itself fails; the code must be
// "spawn" and not "exited" or "timeout".
TEST(RewriteInPty, AProgramThatDoesNotStartIsSpawn) {
  testing_support::TempDir dir;
  const Rewrite r = rewrite(dir.path(), {"5"}, {}, (dir.path() / "no-muse").string());
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error(), "spawn");
}

TEST(MuseProgram, LocalInstallFirstThenSearchPath) {
  testing_support::TempDir home;
  testing_support::EnvGuard guard(testing_support::EnvGuard::Unprefixed{}, "HOME", home.path().string());
  EXPECT_EQ(muse_permission::muse_program(), "muse");
  fs::create_directories(home.path() / ".local/bin");
  // A check for mere existence would accept this folder as the program.
  fs::create_directory(home.path() / ".local/bin/muse");  // no regular file
  EXPECT_EQ(muse_permission::muse_program(), "muse");
  // create_symlink fails on a name that is taken, so the folder has to go first.
  fs::remove(home.path() / ".local/bin/muse");
  fs::create_symlink(VANTORY_FAKE_MUSE, home.path() / ".local/bin/muse");
  EXPECT_EQ(muse_permission::muse_program(), (home.path() / ".local/bin/muse").string());
}

}  // namespace

}  // namespace rewrite_test
