// The project close assessment's collector: what the ordered bounded pool
// does with each report of one of its workers (one worker per agent of the
// project). The pool owns the bookkeeping and calls this on its coordinating
// thread only, so nothing here locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/clones/clone/close_assessment.hpp"

namespace project {

// What closing one agent of the project would lose.
struct ProjectAgentClose {
  std::string agent_id;
  std::string label;
  agents::clone::CloseAssessment assessment;
  bool could_not_verify = false;
};

// One agent of the project, in the project's order.
struct CloseAgent {
  std::string id;
  std::string label;
};

// The pool's bookkeeping of one run; item i is agent i.
struct ClosePool {
  std::map<std::size_t, std::chrono::steady_clock::time_point> in_flight;  // item -> its worker's start
  std::map<std::string, std::size_t, std::less<>> per_key;  // key -> running items with it; no zero counts
  std::vector<std::optional<std::string>> keys;             // each item's key (a remote agent's host)
  std::vector<std::optional<ProjectAgentClose>> results;    // empty until the item is settled
  std::size_t settled = 0;                                  // filled result slots
  std::vector<CloseAgent> agents;
};

// One worker's report: its item and its result, or none when the worker
// stopped abnormally.
struct CloseReport {
  std::size_t item = 0;
  std::optional<ProjectAgentClose> result;
};

// The result the pool gives an agent it could not assess: case "onlyLocal"
// with its flags off, could-not-verify set, so closing the project falls back
// to the delete-forever confirmation.
ProjectAgentClose failed_closed(const CloseAgent& agent);

// Frees the item's in-flight entry and its key's count (when it was in
// flight); keeps a slot already settled (the pool settles an item itself at
// its deadline, and the late report is dropped); otherwise fills the slot with
// the report's result, or with failed_closed and the line
// "project.close_assessment_unfinished agent=.. reason=panicked" for a worker
// that ended without one, and counts it settled. An item outside the pool is
// ignored.
void collect_close_assessment(ClosePool& pool, CloseReport report);

}  // namespace project
