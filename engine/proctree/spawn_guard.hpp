// The spawn guard: one process-wide lock held around every process start of the
// engine (provider children, ps runs, launchctl), so that no two starts overlap.
// It covers only the start; waiting for a child or reading its output happens
// outside it.
#pragma once

#include <mutex>

namespace spawn_guard {

// Holds the spawn lock until the returned guard is destroyed.
std::unique_lock<std::mutex> hold();

}  // namespace spawn_guard
