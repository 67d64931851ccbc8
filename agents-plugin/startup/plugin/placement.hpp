// Puts the user's workspace file in place: agents.json lives in the
// application's private directory "agents"; older installations kept it in
// the install's configuration directory, and this moves such a file once.
// It runs on the setup thread before anything reads the workspace. Nothing
// here stops the start-up: every outcome is one log line.
#pragma once

#include "kit/dirs.hpp"

namespace agents_plugin {

// Legacy file alone: renamed into place ("workspace.migrate-path"); both:
// neither touched ("workspace.migrate-path-both"), the current one is used;
// no legacy file: nothing. A rename never replaces a current file that
// appeared meanwhile ("workspace.migrate-path-failed").
void place_workspace_file(const kit::AppHandle& dirs);

}  // namespace agents_plugin
