/*
 * Leaves the walk along the chain to agent_ownership and adds only the fallback word.
 */
#include "agents-plugin/history_and_disk/history_reopen/io_kind_name.hpp"

namespace history_reopen {

std::string_view io_error_kind_name(std::span<const agent_ownership::ErrorCause> chain) {
  return agent_ownership::io_kind_name_in(chain).value_or("other");
}

}  // namespace history_reopen
