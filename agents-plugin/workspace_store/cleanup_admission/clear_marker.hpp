// Clearing a cleanup's marker once its operation completes or gives up: under
// the store's write lock, and only the marker of that operation.
//
// Contract: blocks (the store's lock, the save): call it from a plain thread
// or the blocking pool, with no guard of the store held.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace cleanup {

// True when the marker `key` of operation `operation_id` (both exact text)
// was removed and saved; false when there is no such marker (nothing is
// saved); the lock's or the save's error text otherwise (the marker stays).
std::expected<bool, std::string> clear_marker(store::Backend& store, std::string_view key,
                                              std::string_view operation_id);

}  // namespace cleanup
