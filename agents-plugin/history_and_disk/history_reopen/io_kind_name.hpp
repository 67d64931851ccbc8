// The kind name the history reopen and its roll-back put into their
// "err_kind=" values: the ownership lines' name of the first I/O error in the
// chain, "other" when there is none.
#pragma once

#include <span>
#include <string_view>

#include "agents-plugin/agents/state/agent_ownership/io_kind_name.hpp"

namespace history_reopen {

std::string_view io_error_kind_name(std::span<const agent_ownership::ErrorCause> chain);

}  // namespace history_reopen
