// The answer of a command that changes an agent: its record as stored, or
// the change's error text.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"

namespace gui {

inline Answer agent_answer(std::expected<workspace::Agent, std::string> agent) {
  if (!agent) return Answer::error(std::move(agent.error()));
  return Answer::written(agent_record_to_json(*agent));
}

}  // namespace gui
