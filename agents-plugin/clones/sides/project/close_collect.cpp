/*
 * Builds the fixed, pessimistic entry for an agent that could not be assessed; only its id and
 * label carry over.
 */
#include "agents-plugin/clones/sides/project/close_collect.hpp"

#include "agents-plugin/clones/sides/close_verdict/close_case.hpp"

namespace project {

ProjectAgentClose failed_closed(const CloseAgent& agent) {
  using agents::clone::CloseAssessment;
  using agents::clone::CloseCase;
  return ProjectAgentClose{agent.id, agent.label, CloseAssessment::from(CloseCase{CloseCase::OnlyLocal{}}), true};
}

}  // namespace project
