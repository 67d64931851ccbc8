// How long a pty spawn took, as its report gives it.
#pragma once

#include <chrono>

namespace pty {

__extension__ using Millis128 = unsigned __int128;

// Whole milliseconds from `earlier` to `later`, rounded down; 0 when `later`
// is in fact the earlier instant.
Millis128 elapsed_ms(std::chrono::steady_clock::time_point later, std::chrono::steady_clock::time_point earlier);

}  // namespace pty
