/*
 * Takes a report in two steps: it releases what the worker held in in_flight and per_key, then
 * fills the item's result slot. The release comes first and does not look at the slot, so a late
 * report for an item already settled still frees its place.
 */
#include "agents-plugin/clones/project/close_collect.hpp"

#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/clone/close_case.hpp"
#include "engine/enginelog/escape.hpp"

namespace project {

ProjectAgentClose failed_closed(const CloseAgent& agent) {
  using agents::clone::CloseAssessment;
  using agents::clone::CloseCase;
  return ProjectAgentClose{agent.id, agent.label, CloseAssessment::from(CloseCase{CloseCase::OnlyLocal{}}), true};
}

void collect_close_assessment(ClosePool& pool, CloseReport report) {
  const std::size_t i = report.item;
  // The key's count is lowered only together with this erase, so a second report of the same item
  // cannot lower it twice.
  if (const auto running = pool.in_flight.find(i); running != pool.in_flight.end()) {
    pool.in_flight.erase(running);
    if (i < pool.keys.size() && pool.keys[i]) {
      if (const auto count = pool.per_key.find(*pool.keys[i]); count != pool.per_key.end()) {
        // With two items running on h1, the first report leaves a count of 1 and the second
        // removes h1.
        if (count->second <= 1) {
          pool.per_key.erase(count);
        } else {
          --count->second;
        }
      }
    }
  }
  if (i >= pool.results.size() || i >= pool.agents.size()) return;
  if (pool.results[i]) return;
  if (!report.result) {
    const CloseAgent& agent = pool.agents[i];
    applog::warn("project.close_assessment_unfinished",
                 fmt::format("agent={} reason=panicked \xe2\x80\x94 failing closed to the delete-forever ceremony",
                             enginelog::value(agent.id)));
    report.result = failed_closed(agent);
  }
  pool.results[i] = std::move(*report.result);
  ++pool.settled;
}

}  // namespace project
