// The history fan-out over stand-in sources: limits, slow and offline hosts
// answered from the cache, unsupported hosts, the row order, the result's
// JSON and the log line. The engine side of a source is engine_source_test's.
#include "agents-plugin/history_and_disk/history/fan_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/enginelog/log_capture.hpp"

namespace fan_out_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using history::HistoryQueryError;

// Makes a session that always has a snippet, so that a test can tell a live row, which keeps it,
// from a cached one, which must show none.
protocol::HistorySession session(std::string id, std::string cwd, std::int64_t last_at = 1,
                                 std::optional<std::string> title = std::nullopt,
                                 std::optional<std::string> matched = std::nullopt) {
  protocol::HistorySession s;
  s.session_id = std::move(id);
  s.cwd = std::move(cwd);
  s.last_at = last_at;
  s.title = std::move(title);
  s.matched_in = std::move(matched);
  s.snippet = "…snip…";
  return s;
}

// Answers with `sessions` (or `error`) after `delay`; a delayed answer can be
// let go at once by `release`. Records what it was asked.
class StandIn final : public history::HistorySource {
 public:
  // The worker's thread reads these plain fields without the lock, so a test sets them between
  // runs and not while a query may be reading them. The two counters are atomic because tests read
  // them while a worker may still run.
  std::vector<protocol::HistorySession> sessions;
  std::optional<HistoryQueryError> error;
  std::chrono::milliseconds delay{0};
  bool building = false;
  std::atomic<int> refreshes{0};
  std::atomic<int> answered{0};

  bool refresh() override {
    ++refreshes;
    return true;
  }
  // The timeout is ignored, so a delay longer than it plays a source that does not keep to its
  // deadline.
  std::expected<history::HistoryReply, HistoryQueryError> query(const std::string& text,
                                                               const std::vector<std::string>& prefixes,
                                                               std::uint32_t limit,
                                                               std::chrono::milliseconds) override {
    {
      std::unique_lock lock(mutex_);
      last_text_ = text;
      last_prefixes_ = prefixes;
      last_limit_ = limit;
      // Returns at once for a zero delay. The wait gives up the mutex, so release() and the last_
      // readers can run while a query is held here. released_ is not set back, so after a release
      // later queries are not delayed either.
      cv_.wait_for(lock, delay, [&] { return released_; });
    }
    // Counted after the delay, for errors as well as replies, so a test can tell when a late query
    // has come through.
    ++answered;
    if (error) return std::unexpected(*error);
    history::HistoryReply reply;
    reply.sessions = sessions;
    // Keeps to the limit it was given, as last_limit() also reports it.
    if (reply.sessions.size() > limit) reply.sessions.resize(limit);
    reply.building = building;
    reply.indexed_files = building ? 2 : 5;
    reply.total_files = 5;
    return reply;
  }
  // Needed only to complete the interface; no test here prepares a reopen.
  history::PrepareOutcome prepare_reopen(const std::string&, const std::string&, std::chrono::milliseconds) override {
    return history::PrepareUnavailable{};
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so that a query between its check of the flag and its sleep cannot
      // miss the wake-up.
      released_ = true;
    }
    cv_.notify_all();
  }
  std::uint32_t last_limit() {
    std::lock_guard lock(mutex_);
    return last_limit_;
  }
  std::vector<std::string> last_prefixes() {
    std::lock_guard lock(mutex_);
    return last_prefixes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string last_text_;
  std::vector<std::string> last_prefixes_;
  std::uint32_t last_limit_ = 0;
};

struct Fixture {
  workspace::Workspace ws;
  std::optional<std::filesystem::path> clone_root = std::filesystem::path("/home/u/.vantory/projects");
  history::HistoryCache cache;
  std::vector<std::shared_ptr<StandIn>> stand_ins;
  std::vector<history::HostSource> sources;

  Fixture() {
    workspace::Project web;
    web.id = "3f9a1c2b";
    web.name = "web";
    web.path = "/home/u/web";
    workspace::Project api;
    api.id = "aa11bb22";
    api.name = "api";
    api.path = "/home/u/api";
    ws.projects = {web, api};
  }
  StandIn& add(std::optional<std::string> host) {
    auto s = std::make_shared<StandIn>();
    stand_ins.push_back(s);
    std::optional<std::string> base;
    if (host) {
      base = "/srv/" + *host;
      workspace::Host h;
      h.id = *host;
      h.alias = *host + ".lan";
      ws.hosts.push_back(h);
    }
    sources.push_back(history::HostSource{host, base, nullptr, s});
    return *s;
  }
  history::HistoryResult run(history::HistoryRequest request, std::chrono::milliseconds timeout = 300ms) {
    return history::fan_out(ws, clone_root, sources, cache, request, timeout);
  }
  ~Fixture() {
    for (auto& s : stand_ins) s->release();
  }
};

std::vector<std::string> ids(const history::HistoryResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.session_id);
  return out;
}

TEST(HistoryFanOut, OneSourceAloneAndItsLimits) {
  Fixture f;
  StandIn& local = f.add(std::nullopt);
  // 300 sessions are more than the highest limit of 200, so in each case below the limit alone
  // decides the number of rows.
  for (int i = 0; i < 300; ++i) local.sessions.push_back(session("s" + std::to_string(i), "/home/u/web", i));
  struct Case {
    std::optional<std::uint32_t> limit;
    std::uint32_t expected;
  };
  // The cases are an absent limit, one below the range, one above it and one inside it.
  for (const Case c : {Case{std::nullopt, 50}, Case{0, 1}, Case{1000, 200}, Case{7, 7}}) {
    const auto r = f.run({"", c.limit, std::nullopt, false});
    EXPECT_EQ(local.last_limit(), c.expected);
    EXPECT_EQ(r.rows.size(), c.expected);
    ASSERT_EQ(r.hosts.size(), 1u);
    EXPECT_EQ(r.hosts[0], (history::HistoryHostStatus{std::nullopt, "ok", 5, 5}));
  }
  // The clone root goes out with a slash added at its end, the project folders as they are.
  EXPECT_EQ(local.last_prefixes(), (std::vector<std::string>{"/home/u/.vantory/projects/", "/home/u/web", "/home/u/api"}));
  EXPECT_EQ(local.refreshes.load(), 0);
  f.run({"", 1, std::nullopt, true});
  EXPECT_EQ(local.refreshes.load(), 1) << "a refresh asks the source first";
}

// Five sources, one for each way a source can end: a live local one still building, a live host,
// one offline with a cached answer, one unsupported, and one offline with nothing cached.
TEST(HistoryFanOut, StatusesOfEachKindOfSourceAndTheRowsFromTheCache) {
  Fixture f;
  StandIn& local = f.add(std::nullopt);
  StandIn& slow = f.add("hslow");
  StandIn& down = f.add("hdown");
  StandIn& old = f.add("hold");
  StandIn& never = f.add("hnever");
  // The stray session lies in no project's folder and must give no row, while its source still
  // reports "building".
  local.sessions = {session("L1", "/home/u/web", 1, "Fix login"), session("stray", "/tmp/elsewhere")};
  local.building = true;
  slow.sessions = {session("S1", "/srv/hslow/clones/3f9a1c2b/ag1", 5, "Foo and Bar"),
                   session("S2", "/srv/hslow/clones/3f9a1c2b/ag2", 6, "foo only")};
  down.error = HistoryQueryError::Unavailable;
  old.error = HistoryQueryError::Unsupported;
  never.error = HistoryQueryError::Unavailable;
  // hdown answered once, before it went away
  f.cache.by_host[std::optional<std::string>("hdown")] = {session("D1", "/srv/hdown/clones/aa11bb22/ag3", 9, "bar FOO")};

  auto first = f.run({"", std::nullopt, std::nullopt, false});
  EXPECT_EQ(first.hosts, (std::vector<history::HistoryHostStatus>{{std::nullopt, "building", 2, 5},
                                                                   {"hslow", "ok", 5, 5},
                                                                   {"hdown", "offline", 0, 0},
                                                                   {"hold", "unsupported", 0, 0},
                                                                   {"hnever", "offline", 0, 0}}));
  // The times are 9 for D1, 6 for S2, 5 for S1 and 1 for L1. hnever is offline without an entry in
  // the cache and adds nothing.
  EXPECT_EQ(ids(first), (std::vector<std::string>{"D1", "S2", "S1", "L1"})) << "newest first; no row for the stray";
  EXPECT_EQ(slow.last_prefixes(), (std::vector<std::string>{"/srv/hslow/clones/"}));
  // Both sessions are now cached, and the second run falls back on them.
  EXPECT_EQ(f.cache.by_host.at(std::optional<std::string>("hslow")).size(), 2u);

  // Now hslow answers too late: its cached sessions matching every term stand in.
  slow.delay = 10s;
  // Neither the status nor the rows nor the cache may show this session, since it comes only after
  // the deadline.
  slow.sessions = {session("LATE", "/srv/hslow/clones/3f9a1c2b/ag9", 99, "foo bar late")};
  testing_support::LogCapture capture;
  const auto start = Clock::now();
  // The query splits into "foo" and "bar", and a cached session must hold both. S1 "Foo and Bar"
  // and D1 "bar FOO" do; S2 "foo only" does not.
  const auto second = f.run({"Foo  bAR", std::nullopt, std::nullopt, false});
  // The 250 ms are the 200 that fan_out adds to the timeout and 50 of slack.
  EXPECT_LT(Clock::now() - start, 300ms + 250ms);
  EXPECT_EQ(second.hosts[1], (history::HistoryHostStatus{"hslow", "offline", 0, 0}));
  // The live local answer is the engine's own match; only cached rows are filtered here.
  EXPECT_EQ(ids(second), (std::vector<std::string>{"D1", "S1", "L1"}));
  // L1 comes last because it has no match mark, while the two cached rows are marked as title
  // matches.
  EXPECT_EQ(second.rows[2].state, "closed");
  for (const auto& row : std::vector(second.rows.begin(), second.rows.begin() + 2)) {
    EXPECT_EQ(row.state, "hostOffline") << row.session_id;
    EXPECT_EQ(row.matched_in, "title") << row.session_id;
    EXPECT_FALSE(row.snippet) << row.session_id;
  }
  const auto lines = capture.matching("history_query_fanout");
  ASSERT_EQ(lines.size(), 1u);
  // The three offline hosts are hslow, hdown and hnever, and the unsupported one is hold. The
  // three rows are those left after the filter.
  EXPECT_NE(lines[0].find(" INFO corrald.history_query_fanout hosts=5 rows=3 offline=3 unsupported=1 duration_ms="),
            std::string::npos)
      << lines[0];

  slow.release();
  // Waits up to 1 s for the second answer of hslow; the first was given in the first run.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100 && slow.answered.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    return slow.answered.load() == 2;
  }());
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(f.cache.mutex);
  const auto& cached = f.cache.by_host.at(std::optional<std::string>("hslow"));
  ASSERT_EQ(cached.size(), 2u) << "the late answer is not cached";
  EXPECT_EQ(cached[0].session_id, "S1");
}

// D1 is cached with the mark "prompt" from an earlier search. An empty query has no terms, so both
// sessions are kept, and the old mark must not show in the rows.
TEST(HistoryFanOut, EmptyQueryAgainstTheCacheKeepsEverySessionUnmarked) {
  Fixture f;
  StandIn& down = f.add("hdown");
  down.error = HistoryQueryError::Unavailable;
  f.cache.by_host[std::optional<std::string>("hdown")] = {session("D1", "/srv/hdown/clones/aa11bb22/a", 1, "x", "prompt"),
                                                          session("D2", "/srv/hdown/clones/aa11bb22/b", 2)};
  const auto r = f.run({"", std::nullopt, std::nullopt, false});
  EXPECT_EQ(ids(r), (std::vector<std::string>{"D2", "D1"}));
  for (const auto& row : r.rows) EXPECT_FALSE(row.matched_in);
}

// The four odd hosts sleep for 60 s. They are waited for side by side, so the whole run takes one
// deadline and not four.
TEST(HistoryFanOut, EightHostsFourStoppedAnswerWithinTheDeadline) {
  Fixture f;
  for (int i = 0; i < 8; ++i) {
    StandIn& s = f.add("h" + std::to_string(i));
    s.sessions = {session("s" + std::to_string(i), "/srv/h" + std::to_string(i) + "/clones/3f9a1c2b/a", i)};
    if (i % 2 == 1) s.delay = 60s;
  }
  const auto start = Clock::now();
  const auto r = f.run({"", std::nullopt, std::nullopt, false}, history::kQueryTimeout);
  const auto took = Clock::now() - start;
  // The collecting ends at 3200 ms, the timeout and its extra 200, which leaves 50 for the
  // merging.
  EXPECT_LT(took, 3250ms);
  EXPECT_GE(took, 3000ms);
  // Only the even hosts answered, and nothing is cached for the odd ones. The session number is
  // also its time, so the newest is s6.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"s6", "s4", "s2", "s0"}));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.hosts[i].state, i % 2 == 1 ? "offline" : "ok") << i;
  // The name shown for a host is its alias, not its id.
  EXPECT_EQ(r.rows[0].host_name, "h6.lan");
}

// A title match goes before a prompt match, and that before the rest, where "body" ranks the same
// as no match. Within a rank the current project goes first, then the newest, and full ties keep
// their order, as the two title-other-old rows at time 1 show.
TEST(HistoryFanOut, RowOrderMatchThenCurrentProjectThenNewest) {
  std::vector<corrald_client::HistoryRow> rows(6);
  const auto set = [&](int i, std::string id, std::optional<std::string> matched, std::string project, int at) {
    rows[i].session_id = std::move(id);
    rows[i].matched_in = std::move(matched);
    rows[i].project_id = std::move(project);
    rows[i].last_at = at;
  };
  set(0, "prompt-current-new", "prompt", "cur", 100);
  set(1, "title-other-old", "title", "other", 1);
  set(2, "none-current", std::nullopt, "cur", 50);
  set(3, "title-current-old", "title", "cur", 2);
  set(4, "body-other-new", "body", "other", 90);
  set(5, "title-other-old-2", "title", "other", 1);
  // sort_rows works in place, so the first sort takes a copy and leaves `rows` in its first order
  // for the second.
  auto with_current = rows;
  history::sort_rows(with_current, std::string("cur"));
  std::vector<std::string> order;
  for (const auto& r : with_current) order.push_back(r.session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"title-current-old", "title-other-old", "title-other-old-2",
                                             "prompt-current-new", "none-current", "body-other-new"}));
  // With no current project only the time decides inside a rank: body-other-new at 90 now goes
  // before none-current at 50.
  history::sort_rows(rows, std::nullopt);
  order.clear();
  for (const auto& r : rows) order.push_back(r.session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"title-current-old", "title-other-old", "title-other-old-2",
                                             "prompt-current-new", "body-other-new", "none-current"}));
}

TEST(HistoryFanOut, QueryTermsSplitAtUnicodeWhitespaceAndLowerCased) {
  // Splits at a tab, a no-break space and an ideographic space. The capital Ü stays, since only
  // ASCII letters are lowered.
  EXPECT_EQ(history::query_terms(" Foo\tBAR\u00a0baz\u3000Ünï  "),
            (std::vector<std::string>{"foo", "bar", "baz", "Ünï"}));
  EXPECT_TRUE(history::query_terms(" \n ").empty());
}

// Compares the whole text, so a change in the order of the keys fails as well as a change of
// value.
TEST(HistoryFanOut, ResultJsonKeysInOrder) {
  Fixture f;
  StandIn& local = f.add(std::nullopt);
  // The folder ends in a slash here and must still be found as the project at "/home/u/web". The
  // title "claude 7" comes out as the default label, and the snippet takes its place as the
  // displayed title.
  local.sessions = {session("s1", "/home/u/web/", 4, "claude 7")};
  f.add("h1").error = HistoryQueryError::Unsupported;
  EXPECT_EQ(f.run({"", std::nullopt, std::nullopt, false}).to_json(),
            R"({"rows":[{"sessionId":"s1","hostId":null,"hostName":null,"projectId":"3f9a1c2b","projectName":"web",)"
            R"("displayTitle":"…snip…","defaultLabel":"claude 7","branch":null,"lastAt":4,"snippet":"…snip…",)"
            R"("matchedIn":null,"state":"closed","openAgentId":null}],)"
            R"("hosts":[{"hostId":null,"state":"ok","indexedFiles":5,"totalFiles":5},)"
            R"({"hostId":"h1","state":"unsupported","indexedFiles":0,"totalFiles":0}]})");
}

}  // namespace

}  // namespace fan_out_test
