// The monitors of an X11 display as RandR lists them (what
// `xrandr --listmonitors` shows, named as the user or the server named them,
// in physical pixels). GDK lists only monitors with an output of their own,
// so monitors a user defines over parts of one output would be missed. Empty
// on another display kind or when RandR has none. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <vector>

#include "app/api/window.hpp"

namespace platform {

std::vector<api::Monitor> randr_monitors(GdkDisplay* display);

}  // namespace platform
