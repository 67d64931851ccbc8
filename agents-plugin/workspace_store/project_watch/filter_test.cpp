// The project watcher's event filter: which events wake the thread, the
// "/private" alias, one signal per event, errors, and the channel itself.
#include "agents-plugin/workspace_store/project_watch/filter.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"

namespace filter_test {

namespace {

namespace fs = std::filesystem;
using project_watch::Signals;
using namespace std::chrono_literals;

// Every row gets a fresh channel, so pending() counts that row's signals alone, while the watched
// set is shared by all rows.
TEST(ProjectWatchFilter, EventsDirectlyInAWatchedParentSendOneSignal) {
  struct Row {
    std::vector<fs::path> paths;
    std::size_t signals;
    const char* why;
  };
  // The path's parent must itself be in the set; an ancestor further up does not count. For main.c
  // the parent is "/Users/me/code/app/src", which is not watched although "/Users/me/code" is.
  const Row rows[] = {
      {{"/Users/me/code/app"}, 1, "a project folder renamed, created or removed"},
      {{"/Users/me/code/app/"}, 1, "trailing separator"},
      {{"/Users/me/code/app/src/main.c"}, 0, "deeper inside a project: its parent is not watched"},
      {{"/private/var/folders/x/app"}, 1, "the /private alias of a watched parent"},
      {{"/var/folders/x/app"}, 1, "the watched parent itself"},
      {{"/privateer/app"}, 1, "no component stripped from /privateer"},
      {{"/private/elsewhere/app"}, 0, "the alias of a folder not watched"},
      {{"/"}, 0, "a root has no parent"},
      {{""}, 0, "an empty path has no parent"},
      {{"app"}, 0, "a single relative component has no parent"},
      {{"/Users/me/code/a", "/Users/me/code/b"}, 1, "two matching paths: still one signal"},
      {{"/elsewhere/x", "/Users/me/code/b"}, 1, "the second path matches"},
      {{}, 0, "no paths"},
  };
  project_watch::WatchedSet watched;
  watched.replace({"/Users/me/code", "/var/folders/x", "/privateer"});
  for (const Row& row : rows) {
    Signals signals;
    project_watch::handle_event(row.paths, watched, signals);
    EXPECT_EQ(signals.pending(), row.signals) << row.why;
  }
}

TEST(ProjectWatchFilter, PathsCompareByComponent) {
  // A parent recorded with a doubled separator is the same folder.
  project_watch::WatchedSet watched;
  // std::filesystem::path skips repeated separators when it compares, so the set finds the entry;
  // a set of plain strings would miss it.
  watched.replace({"/Users//me/code"});
  Signals signals;
  project_watch::handle_event(std::vector<fs::path>{"/Users/me/code/app"}, watched, signals);
  EXPECT_EQ(signals.pending(), 1u);
}

TEST(ProjectWatchFilter, AWatcherErrorIsLoggedOnceAndSendsNothing) {
  testing_support::LogCapture log;
  project_watch::WatchedSet watched;
  // The set is not empty, yet the error branch returns before looking at it.
  watched.replace({"/"});
  Signals signals;
  project_watch::handle_event(std::unexpected(std::string("queue overflow")), watched, signals);
  EXPECT_EQ(signals.pending(), 0u);
  const auto lines = log.matching("project.watch event_error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN project.watch event_error err=queue\\u{20}overflow"), std::string::npos) << lines[0];
}

TEST(ProjectWatchFilter, HelpersOnPaths) {
  EXPECT_EQ(project_watch::parent_of("/a/b"), fs::path("/a"));
  // Both trailing separators go first, leaving "/a/b", whose parent is "/a". In the same way "//"
  // shrinks to "/", a root without a parent.
  EXPECT_EQ(project_watch::parent_of("/a/b//"), fs::path("/a"));
  EXPECT_EQ(project_watch::parent_of("/a"), fs::path("/"));
  EXPECT_EQ(project_watch::parent_of("/"), std::nullopt);
  EXPECT_EQ(project_watch::parent_of("//"), std::nullopt);
  EXPECT_EQ(project_watch::without_private("/private/var/x"), fs::path("/var/x"));
  // Nothing follows the removed component, so the rebuilt path stays at its starting value "/".
  EXPECT_EQ(project_watch::without_private("/private"), fs::path("/"));
  EXPECT_EQ(project_watch::without_private("/privateer/x"), std::nullopt);
  // A relative path is refused before its components are looked at; in the next check "private" is
  // there but is not the first name after the root.
  EXPECT_EQ(project_watch::without_private("private/x"), std::nullopt);
  EXPECT_EQ(project_watch::without_private("/var/private/x"), std::nullopt);
}

TEST(ProjectWatchSignals, SendNeverBlocksAndCloseEndsTheWaits) {
  Signals signals;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(signals.wait_until(start + 20ms), Signals::Wait::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  // Nobody receives during these sends; each adds one to a counter, so no queue can fill up.
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(signals.send());
  EXPECT_EQ(signals.pending(), 10'000u);
  // The deadline has already come, but a pending signal wins over the timeout.
  EXPECT_EQ(signals.wait_until(std::chrono::steady_clock::now()), Signals::Wait::signal);

  // A waiter on another thread wakes at the send, well before its deadline.
  Signals fresh;
  // The send may run before or after the wait begins. Both orders work, because the counter
  // remembers a signal that had no waiter to notify.
  std::thread sender([&] { fresh.send(); });
  EXPECT_EQ(fresh.wait_until(std::chrono::steady_clock::now() + 30s), Signals::Wait::signal);
  sender.join();

  // Signals sent before the close are still taken; then closed at once.
  fresh.send();
  fresh.close();
  // The refused send must leave the counter alone: the next wait takes the one earlier signal, and
  // the wait after it answers closed. Had it been counted, that last wait would return a signal.
  EXPECT_FALSE(fresh.send());
  EXPECT_EQ(fresh.wait_until(std::chrono::steady_clock::now() + 30s), Signals::Wait::signal);
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(fresh.wait_until(closing + 30s), Signals::Wait::closed);
  // The 5 s bound lies far below the 30 s deadline, which tells an immediate answer from a wait
  // that ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
}

TEST(ProjectWatchSignals, HandlerKeepsItsSetAndChannelAndSeesReplacements) {
  auto watched = std::make_shared<project_watch::WatchedSet>();
  auto signals = std::make_shared<Signals>();
  auto handler = project_watch::make_handler(watched, signals);
  const project_watch::Event event = std::vector<fs::path>{"/srv/new/app"};
  handler(event);
  EXPECT_EQ(signals->pending(), 0u);
  // The handler holds a pointer to this same set, so the new parents apply to its next event
  // without installing it again.
  watched->replace({"/srv/new"});
  handler(event);
  EXPECT_EQ(signals->pending(), 1u);

  // The handler outlives the thread's own references.
  std::weak_ptr<Signals> weak = signals;
  signals.reset();
  watched.reset();
  handler(event);
  ASSERT_FALSE(weak.expired());
  // One signal came from the second call and one from the call after the resets; the first call
  // found an empty set.
  EXPECT_EQ(weak.lock()->pending(), 2u);
}

}  // namespace

}  // namespace filter_test
