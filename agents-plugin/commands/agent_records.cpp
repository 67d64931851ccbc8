/*
 * Supplies an empty span: this group adds no command rows.
 */
#include "agents-plugin/commands/rows.hpp"

namespace commands {

std::span<const gui::CommandRow> agent_record_rows() { return {}; }

}  // namespace commands
