// The history-query worker over recording sources, its channel, and the
// order of the merged rows (fan_out_test runs them inside the fan-out).
#include "agents-plugin/history_and_disk/history/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace worker_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using history::HistoryQueryError;

// Answers one session named after its id (or `error`), once `go` is set;
// records the calls it gets in order.
class Source final : public history::HistorySource {
 public:
  explicit Source(std::string id, std::optional<HistoryQueryError> error = std::nullopt)
      : id_(std::move(id)), error_(error) {}
  bool refresh() override {
    note("refresh");
    return true;
  }
  std::expected<history::HistoryReply, HistoryQueryError> query(const std::string& text,
                                                               const std::vector<std::string>& prefixes,
                                                               std::uint32_t limit,
                                                               std::chrono::milliseconds timeout) override {
    note("query " + text + " " + std::to_string(prefixes.size()) + " " + std::to_string(limit) + " " +
         std::to_string(timeout.count()));
    // The call is noted before this wait, so a held source already shows its query, while
    // `answered` rises only after the wait, also when an error is returned.
    go.wait();
    ++answered;
    if (error_) return std::unexpected(*error_);
    history::HistoryReply reply;
    reply.sessions.emplace_back().session_id = id_;
    return reply;
  }
  history::PrepareOutcome prepare_reopen(const std::string&, const std::string&, std::chrono::milliseconds) override {
    return history::PrepareUnavailable{};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // A deferred task runs at the first wait, so by default `go` holds nothing up. A test blocks the
  // source by putting a promise's future here.
  std::shared_future<void> go = std::async(std::launch::deferred, [] {}).share();
  std::atomic<int> answered{0};

 private:
  void note(std::string call) {
    // A worker's thread adds calls while the test's thread may read them, so both sides lock and
    // calls() hands out a copy.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  const std::string id_;
  const std::optional<HistoryQueryError> error_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// With these fixed values a source notes "query needle 2 7 3000": two prefixes, a limit of 7, and
// 3000 ms. The index is the slot of the channel that the answer goes to.
history::QueryJob job(const std::shared_ptr<history::ResultChannel>& channel, std::shared_ptr<Source> source,
                      std::size_t index, bool refresh = false) {
  return history::QueryJob{channel, "needle", {"/a/", "/b/"}, 7, 3000ms, std::move(source), index, refresh};
}

// A slot has two layers: an empty optional means nothing was sent, an error inside it means the
// source failed, and otherwise the id of the first session tells which source answered.
std::string slot_text(const std::optional<history::QueryAnswer>& slot) {
  if (!slot) return "none";
  if (!*slot) return slot->error() == HistoryQueryError::Unsupported ? "unsupported" : "unavailable";
  return (*slot)->sessions.at(0).session_id;
}

TEST(HistoryQueryWorker, EachSourceAnswersItsOwnIndexAndAFailureErrsOnlyItsOwn) {
  auto channel = std::make_shared<history::ResultChannel>(4);
  const auto a = std::make_shared<Source>("A");
  const auto down = std::make_shared<Source>("D", HistoryQueryError::Unavailable);
  const auto old = std::make_shared<Source>("O", HistoryQueryError::Unsupported);
  ASSERT_TRUE(history::start_query_worker(job(channel, a, 0, true)));
  ASSERT_TRUE(history::start_query_worker(job(channel, down, 1)));
  ASSERT_TRUE(history::start_query_worker(job(channel, old, 3)));
  // Three answers are awaited for four slots, as no worker was started for index 2. Its slot stays
  // empty and reads "none", which keeps a silent source apart from a failed one.
  const auto slots = channel->collect(3, Clock::now() + 5s);
  std::vector<std::string> got;
  for (const auto& slot : slots) got.push_back(slot_text(slot));
  EXPECT_EQ(got, (std::vector<std::string>{"A", "unavailable", "none", "unsupported"}));
  EXPECT_EQ(a->calls(), (std::vector<std::string>{"refresh", "query needle 2 7 3000"})) << "refresh first";
  EXPECT_EQ(down->calls(), (std::vector<std::string>{"query needle 2 7 3000"}));
}

TEST(HistoryQueryWorker, AWorkerFinishingAfterTheCollectorsDeadlineIsDroppedNotFailed) {
  auto channel = std::make_shared<history::ResultChannel>(2);
  const auto fast = std::make_shared<Source>("F");
  const auto slow = std::make_shared<Source>("S");
  std::promise<void> release;
  // Replaced before the worker starts, because query() reads `go` without a lock.
  slow->go = release.get_future().share();
  ASSERT_TRUE(history::start_query_worker(job(channel, fast, 0)));
  ASSERT_TRUE(history::start_query_worker(job(channel, slow, 1)));
  const auto start = Clock::now();
  const auto slots = channel->collect(2, start + 200ms);
  // The second answer is still missing, so collect has to use up the whole 200 ms and then return
  // the one answer it has.
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(slot_text(slots.at(0)), "F");
  EXPECT_EQ(slot_text(slots.at(1)), "none");
  channel.reset();  // the collector is gone; the worker still holds the channel
  release.set_value();
  // The late worker ends on its own, its answer dropped.
  for (int i = 0; i < 200 && slow->answered.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // The loop above polls at most 200 times with 5 ms between, about a second, so a stuck worker
  // fails the test here and does not hang it.
  ASSERT_EQ(slow->answered.load(), 1);
  // `answered` rises before query() returns, so the worker may still have its answer to send. The
  // pause lets it get through that while the test is running.
  std::this_thread::sleep_for(20ms);
  // Asking for zero answers with a deadline of now closes the channel at once, and a send after
  // that returns false.
  auto late = std::make_shared<history::ResultChannel>(1);
  (void)late->collect(0, Clock::now());
  EXPECT_FALSE(late->send(0, history::QueryAnswer(std::unexpected(HistoryQueryError::Unavailable))));
  // run on this thread: the closed channel does not fail it
  const auto direct = std::make_shared<Source>("X");
  history::run_query(job(late, direct, 0));
  // The one call is the query: refresh was left off, and the closed channel does not stop the
  // source from being asked.
  EXPECT_EQ(direct->calls().size(), 1u);
}

TEST(HistoryRowOrder, GradeThenCurrentProjectThenNewerWithTiesInMergeOrder) {
  struct Row {
    const char* id;
    std::optional<std::string> matched;
    std::optional<std::string> project;
    std::int64_t last_at;
  };
  // Each id spells out the row's grade, project and time. The three "title-cur-2" rows are equal
  // in all of them, so only a stable order keeps the plain one, "-b" and "-c" in turn.
  const std::vector<Row> merged = {
      {"prompt-cur-100", "prompt", "cur", 100}, {"title-other-1", "title", "other", 1},
      {"none-cur-50", std::nullopt, "cur", 50}, {"title-cur-2", "title", "cur", 2},
      {"body-other-90", "body", "other", 90},   {"title-cur-2-b", "title", "cur", 2},
      {"title-none-5", "title", std::nullopt, 5}, {"title-cur-2-c", "title", "cur", 2},
  };
  struct Case {
    std::optional<std::string> current;
    std::vector<std::string> want;
  };
  // Titles come first and prompts next, even though the prompt row is the newest at 100. Body
  // matches and rows without a match share the last grade: "none-cur-50" leads there when "cur" is
  // current, and otherwise "body-other-90" does, being newer. A current project that no row has
  // gives the same order as none.
  const Case cases[] = {
      {"cur",
       {"title-cur-2", "title-cur-2-b", "title-cur-2-c", "title-none-5", "title-other-1", "prompt-cur-100",
        "none-cur-50", "body-other-90"}},
      {std::nullopt,
       {"title-none-5", "title-cur-2", "title-cur-2-b", "title-cur-2-c", "title-other-1", "prompt-cur-100",
        "body-other-90", "none-cur-50"}},
      {"nobody",
       {"title-none-5", "title-cur-2", "title-cur-2-b", "title-cur-2-c", "title-other-1", "prompt-cur-100",
        "body-other-90", "none-cur-50"}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since sort_rows reorders the rows in place and ties depend on the
    // order they start in.
    std::vector<corrald_client::HistoryRow> rows;
    for (const Row& r : merged) {
      auto& row = rows.emplace_back();
      row.session_id = r.id;
      row.matched_in = r.matched;
      row.project_id = r.project;
      row.last_at = r.last_at;
    }
    history::sort_rows(rows, c.current);
    std::vector<std::string> got;
    for (const auto& row : rows) got.push_back(row.session_id);
    EXPECT_EQ(got, c.want) << c.current.value_or("(none)");
  }
}

}  // namespace

}  // namespace worker_test
