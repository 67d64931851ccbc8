// Whether a process listing's command line is one of the application's own
// processes (its tmux server and clients, the engine under either program
// name), so that cleanups never count or stop them as strays. Pure.
#pragma once

#include <string_view>

namespace own_process {

// True for a blank command line, a program named exactly "tmux" (after its
// last "/" and any leading "-"), and any line holding "corrald" or
// "vantory-engine". Case-sensitive.
bool is_own_engine_command(std::string_view command);

}  // namespace own_process
