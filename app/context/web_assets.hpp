// The embedded web interface of this build: every file of web/ as the build
// copied it to web/dist (web/CMakeLists.txt). Constant data of the program.
#pragma once

#include "app/context/assets.hpp"

namespace app_context {

const AssetTable& web_assets();

}  // namespace app_context
