// The store backend selection of a developer build (thread `store-select`):
// when the start-up decided to stay on the file because the cut-over is not
// enabled, a dev build still puts the user's workspace in the engine's store
// by importing agents.json once (the file itself is left as it is).
//
// Blocks for up to the readiness wait (20 s) and then on link replies
// (10 s each): run it on its own thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "engine/migrate/migrate.hpp"

namespace store {

// The fields of the "store.migrate" line of an import: absent counts print
// "-" for both numbers, an empty reason "-".
std::string import_line_fields(std::string_view outcome, std::string_view reason,
                               const std::optional<migrate::MigrateCounts>& counts, std::uint64_t took_ms);

// The selection itself: waits for the engine, imports when it offers a store
// and the build is of the dev family, settles the decision gate.
void dev_decision(const cutover::CutoverEnv& env, bool dev_family, bool held);

// Starts `dev_decision` on the thread `store-select`. The caller detaches or joins it.
std::expected<std::thread, std::system_error> spawn_dev_decision(cutover::CutoverEnv env, bool dev_family, bool held);

}  // namespace store
