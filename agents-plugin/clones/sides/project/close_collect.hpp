// The entries of the project close assessment: what closing each agent of a
// project would lose, and the entry of an agent that could not be assessed.
#pragma once

#include <string>

#include "agents-plugin/clones/sides/close_verdict/close_assessment.hpp"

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

// The result the pool gives an agent it could not assess: case "onlyLocal"
// with its flags off, could-not-verify set, so closing the project falls back
// to the delete-forever confirmation.
ProjectAgentClose failed_closed(const CloseAgent& agent);

}  // namespace project
