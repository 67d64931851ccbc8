#include "agents-plugin/gui/modules.hpp"

namespace gui {

std::span<const CommandRow> observe_rows() { return {}; }

}  // namespace gui
