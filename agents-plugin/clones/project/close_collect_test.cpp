#include "agents-plugin/clones/project/close_collect.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/clone/close_case.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace project_close_test {
namespace {

using agents::clone::CloseAssessment;
using agents::clone::CloseCase;
using project::CloseReport;
using project::ProjectAgentClose;
using testing_support::LogCapture;

constexpr std::string_view kUnfinished =
    "WARN project.close_assessment_unfinished agent={} reason={} \xe2\x80\x94 failing closed to the delete-forever "
    "ceremony";

std::string unfinished(std::string_view agent, std::string_view reason) {
  std::string line(kUnfinished);
  line.replace(line.find("{}"), 2, agent);
  line.replace(line.find("{}"), 2, reason);
  return line;
}

// Three agents: "local" on this computer, "r1" and "r2" on host h1; all three running.
project::ClosePool running_pool() {
  project::ClosePool pool;
  pool.agents = {{"local", "Local one"}, {"r1", "Remote one"}, {"r2", "Remote two"}};
  pool.keys = {std::nullopt, "h1", "h1"};
  pool.results.resize(3);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 3; ++i) pool.in_flight[i] = start;
  pool.per_key["h1"] = 2;
  return pool;
}

ProjectAgentClose landed(std::string id) {
  return ProjectAgentClose{id, id + " label", CloseAssessment::from(CloseCase{CloseCase::Landed{}}), false};
}

std::string json_of(const CloseAssessment& a) {
  std::string out;
  a.to_json(out);
  return out;
}

TEST(CollectCloseAssessment, ReportsFreeTheirPlaceAndFillTheirSlot) {
  project::ClosePool pool = running_pool();
  LogCapture log;

  project::collect_close_assessment(pool, CloseReport{1, landed("r1")});
  EXPECT_FALSE(pool.in_flight.contains(1));
  EXPECT_EQ(pool.per_key.at("h1"), 1u);  // r2 still runs on the host
  ASSERT_TRUE(pool.results[1]);
  EXPECT_EQ(pool.results[1]->agent_id, "r1");
  EXPECT_EQ(pool.settled, 1u);

  project::collect_close_assessment(pool, CloseReport{2, landed("r2")});
  EXPECT_FALSE(pool.per_key.contains("h1"));  // the last one on the host removes the key
  EXPECT_EQ(pool.settled, 2u);

  // A local agent has no key; the other counts stay as they are.
  pool.per_key["h2"] = 1;
  project::collect_close_assessment(pool, CloseReport{0, landed("local")});
  EXPECT_TRUE(pool.in_flight.empty());
  EXPECT_EQ(pool.per_key.at("h2"), 1u);
  EXPECT_EQ(pool.settled, 3u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(CollectCloseAssessment, AWorkerThatStoppedAbnormallyFailsClosed) {
  project::ClosePool pool = running_pool();
  LogCapture log;
  project::collect_close_assessment(pool, CloseReport{1, std::nullopt});
  ASSERT_TRUE(pool.results[1]);
  const ProjectAgentClose& r = *pool.results[1];
  EXPECT_EQ(r.agent_id, "r1");
  EXPECT_EQ(r.label, "Remote one");
  EXPECT_TRUE(r.could_not_verify);
  EXPECT_EQ(json_of(r.assessment), json_of(CloseAssessment::from(CloseCase{CloseCase::OnlyLocal{false, false, false}})));
  EXPECT_EQ(r.assessment.verdict, "onlyLocal");
  EXPECT_EQ(pool.settled, 1u);
  EXPECT_EQ(pool.per_key.at("h1"), 1u);
  EXPECT_EQ(log.matching(unfinished("r1", "panicked")).size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

// The pool settled item 2 at its deadline; the worker's late report frees its
// place and key but neither replaces the result nor counts it again.
TEST(CollectCloseAssessment, ALateReportKeepsTheDeadlinesResult) {
  for (const bool late_with_result : {true, false}) {
    SCOPED_TRACE(late_with_result ? "late result" : "late abnormal end");
    project::ClosePool pool = running_pool();
    pool.results[2] = project::failed_closed(pool.agents[2]);
    pool.settled = 1;
    LogCapture log;
    project::collect_close_assessment(
        pool, CloseReport{2, late_with_result ? std::optional(landed("r2")) : std::nullopt});
    EXPECT_FALSE(pool.in_flight.contains(2));
    EXPECT_EQ(pool.per_key.at("h1"), 1u);
    EXPECT_EQ(pool.results[2]->assessment.verdict, "onlyLocal");
    EXPECT_TRUE(pool.results[2]->could_not_verify);
    EXPECT_EQ(pool.settled, 1u);
    EXPECT_TRUE(log.lines().empty());
  }
}

// A report for an item that is not in flight releases nothing, and one for an
// item the pool does not have changes nothing.
TEST(CollectCloseAssessment, ReportsOutsideTheTablesReleaseNothing) {
  project::ClosePool pool = running_pool();
  pool.in_flight.erase(1);
  project::collect_close_assessment(pool, CloseReport{1, landed("r1")});
  EXPECT_EQ(pool.per_key.at("h1"), 2u);
  EXPECT_TRUE(pool.results[1]);
  EXPECT_EQ(pool.settled, 1u);

  project::collect_close_assessment(pool, CloseReport{7, landed("x")});
  EXPECT_EQ(pool.in_flight.size(), 2u);
  EXPECT_EQ(pool.settled, 1u);
}

}  // namespace
}  // namespace project_close_test
