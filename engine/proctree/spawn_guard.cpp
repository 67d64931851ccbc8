#include "engine/proctree/spawn_guard.hpp"

namespace spawn_guard {

std::unique_lock<std::mutex> hold() {
  // Never destroyed: a start during process exit must still find the lock.
  static auto* lock = new std::mutex;
  return std::unique_lock<std::mutex>(*lock);
}

}  // namespace spawn_guard
