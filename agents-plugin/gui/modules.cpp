#include "agents-plugin/gui/modules.hpp"

namespace gui {

std::vector<std::span<const CommandRow>> module_rows() {
  return {inline_rows(), session_rows(), observe_rows(), state_rows()};
}

}  // namespace gui
