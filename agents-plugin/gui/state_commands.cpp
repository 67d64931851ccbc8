#include "agents-plugin/gui/modules.hpp"

namespace gui {

std::span<const CommandRow> state_rows() { return {}; }

}  // namespace gui
