#include "agents-plugin/gui/modules.hpp"

namespace gui {

std::span<const CommandRow> inline_rows() { return {}; }

}  // namespace gui
