// Includes Asio. This process's ui-state patches, one at a time in the order
// they asked (state_commands.cpp): the page's `ui_state_patch` and a send's
// drop of its draft. Waiting for the turn holds no thread; only the patch in
// turn holds one of the blocking pool, for the file's lock and write.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/workspace_store/ui_state_file/file.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// The state as written (its JSON text), or the failure's text: the store's
// error with its causes, or "ui_state task failed to join: <what>" (logged).
boost::asio::awaitable<std::expected<std::string, std::string>> ui_patch_in_turn(
    std::shared_ptr<agents_plugin::AppState> state, ui_state::Patch change);

}  // namespace gui
