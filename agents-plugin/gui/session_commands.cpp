#include "agents-plugin/gui/modules.hpp"

namespace gui {

std::span<const CommandRow> session_rows() { return {}; }

}  // namespace gui
