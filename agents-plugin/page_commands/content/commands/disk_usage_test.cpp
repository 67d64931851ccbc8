// disk_usage_list through the dispatcher on the plug-in's state and a disk
// store of the test's own: which stored figures count as current (age, path,
// the clone folder's identity), that a stale agent is queued once however
// often the page asks, and which agents and rows the answer leaves out. The
// test holds both slots of the process's disk-walk gate while it looks at
// what was queued, so no walk ends before it has looked.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/base/bounded_work/bounded_work.hpp"
#include "agents-plugin/page_commands/content/commands/clone_test_world.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"

namespace disk_usage_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clone_test::agent;
using clone_test::CloneWorld;
using clone_test::spill;

struct DuWorld : CloneWorld {
  ~DuWorld() { EXPECT_TRUE(walks_done()); }

  bool walks_done() const {
    return testing_support::eventually([&] { return store->inner_copy().computing.empty(); }, 20s);
  }
  // agentId -> computedAt of the answer.
  std::map<std::string, std::int64_t> listed() {
    const std::string text = call("disk_usage_list", "{}");
    std::map<std::string, std::int64_t> out;
    const boost::json::value v = boost::json::parse(text);
    for (const auto& row : v.as_array())
      out[std::string(row.at("agentId").as_string())] = row.at("computedAt").to_number<std::int64_t>();
    return out;
  }
};

// The wall clock's second just begun, so that the call of the next few
// hundred milliseconds reads the same second.
std::int64_t second_start() {
  for (;;) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000 < 300)
      return std::chrono::duration_cast<std::chrono::seconds>(now).count();
    std::this_thread::sleep_for(10ms);
  }
}

TEST(DiskUsageList, WhatIsCurrentAndWhatIsQueuedOnce) {
  DuWorld w;
  testing_support::LogCapture logs;
  for (const char* id : {"fresh", "aged", "ahead", "moved", "remade", "new", "remote", "inplace"})
    spill(w.clone(id) / "f.txt", "12345");
  const fs::path old_place = w.home.path() / "old" / "moved";
  spill(old_place / "f.txt", "1");
  workspace::Agent remote = agent("remote", w.clone("remote"));
  remote.host_id = "h1";
  workspace::Agent in_place = agent("inplace", w.clone("inplace"));
  in_place.in_place = true;
  w.agents({agent("fresh", w.clone("fresh")), agent("aged", w.clone("aged")), agent("ahead", w.clone("ahead")),
            agent("moved", w.clone("moved")),
            agent("remade", w.clone("remade")), agent("new", w.clone("new")), remote, in_place,
            agent("noclone", std::nullopt)});

  const std::int64_t now = second_start();
  w.measured("fresh", w.clone("fresh"), now - 900);
  w.measured("aged", w.clone("aged"), now - 901);
  w.measured("moved", old_place, now - 10);
  w.measured("remade", w.clone("remade"), now - 10);
  w.measured("ahead", w.clone("ahead"), now + 5);  // a clock set back since
  w.measured("gone", w.clone("fresh"), now - 10);  // no agent has it any more
  w.measured("remote", w.clone("remote"), now - 10);
  w.measured("inplace", w.clone("inplace"), now - 10);
  // the clone folder made anew since it was measured
  fs::remove_all(w.clone("remade"));
  std::this_thread::sleep_for(20ms);  // a later creation time
  spill(w.clone("remade") / "f.txt", "x");

  std::optional<std::string> answer;
  {
    bounded_work::Permit one = bounded_work::disk_walk_gate().acquire();
    bounded_work::Permit two = bounded_work::disk_walk_gate().acquire();
    answer = w.call("disk_usage_list", "{}");
    ASSERT_EQ(disk::now_secs(), now) << "the second turned: the ages are off by one";
    const std::string again = w.call("disk_usage_list", "{}");
    struct Want {
      const char* id;
      bool queued;
    };
    for (const Want& c : {Want{"fresh", false}, Want{"aged", true}, Want{"ahead", true}, Want{"moved", true}, Want{"remade", true},
                          Want{"new", true}, Want{"remote", false}, Want{"inplace", false}, Want{"noclone", false}})
      EXPECT_EQ(w.store->computing(c.id), c.queued) << c.id;
    EXPECT_EQ(again, *answer) << "the second call answers the same figures";
  }
  ASSERT_TRUE(w.walks_done());

  // the stale rows are answered with their old figures; the pruned ones are gone
  const boost::json::value v = boost::json::parse(*answer);
  std::vector<std::string> ids;
  for (const auto& row : v.as_array()) ids.emplace_back(row.at("agentId").as_string());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"aged", "ahead", "fresh", "moved", "remade"}));
  EXPECT_NE(answer->find(R"({"agentId":"fresh","divergedBytes":11,"cacheBytes":22,"computedAt":)" +
                         std::to_string(now - 900) + "}"),
            std::string::npos)
      << *answer;

  for (const char* id : {"aged", "ahead", "moved", "remade", "new"})
    EXPECT_EQ(logs.matching(std::string("INFO disk_usage agent=") + id + " ").size(), 1u) << "one walk of " << id;
  for (const char* id : {"fresh", "remote", "inplace"})
    EXPECT_TRUE(logs.matching(std::string("INFO disk_usage agent=") + id + " ").empty()) << id;
  const auto events = w.app.emitted();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.event == "disk:usage-updated"; }),
            5);

  // the walks' figures are answered next time; a removed agent's row goes
  auto after = w.listed();
  EXPECT_EQ(after.size(), 6u);
  EXPECT_EQ(after["fresh"], now - 900);
  for (const char* id : {"aged", "ahead", "moved", "remade", "new"}) EXPECT_GE(after[id], now) << id;
  w.agents({agent("fresh", w.clone("fresh")), agent("new", w.clone("new"))});
  after = w.listed();
  EXPECT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.contains("fresh") && after.contains("new"));
  EXPECT_FALSE(w.store->rows().contains("aged"));
  ASSERT_TRUE(w.walks_done());
}

// A row measured on the clone's path written another way (a trailing or a
// doubled separator) is the same path: current, not walked again.
TEST(DiskUsageList, TheSamePathWrittenOtherwiseIsStillCurrent) {
  DuWorld w;
  for (const char* id : {"slash", "doubled"}) spill(w.clone(id) / "f.txt", "12345");
  w.agents({agent("slash", w.clone("slash")), agent("doubled", w.clone("doubled"))});
  const std::int64_t now = disk::now_secs();
  w.measured("slash", fs::path(w.clone("slash").string() + "/"), now - 10);
  w.measured("doubled", fs::path(w.clone("doubled").parent_path().string() + "//doubled"), now - 10);
  // No walk can start while the gate's two permits are held here.
  bounded_work::Permit one = bounded_work::disk_walk_gate().acquire();
  bounded_work::Permit two = bounded_work::disk_walk_gate().acquire();
  EXPECT_EQ(w.listed(), (std::map<std::string, std::int64_t>{{"doubled", now - 10}, {"slash", now - 10}}));
  for (const char* id : {"slash", "doubled"}) EXPECT_FALSE(w.store->computing(id)) << id;
}

TEST(DiskUsageList, AnEmptyWorkspaceAnswersNothingAndDropsEveryRow) {
  DuWorld w;
  spill(w.clone("a1") / "f", "x");
  w.agents({});
  const std::int64_t now = disk::now_secs();
  w.measured("a1", w.clone("a1"), now - 1);
  w.measured("a2", w.clone("a1"), now - 1);
  EXPECT_EQ(w.call("disk_usage_list", "{}"), "[]");
  EXPECT_TRUE(w.store->rows().empty());
  // an agent whose clone is missing is queued; its walk ends without figures
  w.agents({agent("a3", w.clone("missing"))});
  EXPECT_EQ(w.call("disk_usage_list", "{}"), "[]");
  ASSERT_TRUE(w.walks_done());
  EXPECT_EQ(w.call("disk_usage_list", "{}"), "[]");
}

}  // namespace disk_usage_test
