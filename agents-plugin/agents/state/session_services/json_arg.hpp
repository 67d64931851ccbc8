// The JSON text of a command's argument as session control takes it over from
// the page commands: unchanged, objects keeping their key order.
#pragma once

#include <string>

namespace gui {

struct JsonArg {
  std::string text;
};

}  // namespace gui
