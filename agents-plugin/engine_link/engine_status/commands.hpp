// The engine status commands of the web interface: `gui_engine_status`,
// `gui_corrald_update_now` and `gui_engine_keeper_stop`. Each body runs its
// blocking part on the blocking pool and answers with a JSON text or an
// error text; a blocking part that throws answers "failed".
//
// Contract: the coroutines run on the runtime's io_context; the blocking
// parts must not await. Asio stays in commands.cpp: callers include
// boost/asio/awaitable.hpp only through this header's declaration.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/engine_status/notes.hpp"

namespace engine_status {

// A command's answer: the JSON text of the result, or the error text.
using CommandAnswer = std::expected<std::string, std::string>;

// The blocking part of gui_engine_status: the client's status, its port read
// under its lock, /health when the port is known, the keeper note, the view.
EngineStatusView gather_engine_status(const corrald_client::ClientPtr& client, KeeperLookup& lookup);

// Runs `body` on the blocking pool: the view's JSON object, or "failed".
boost::asio::awaitable<CommandAnswer> gui_engine_status(std::function<EngineStatusView()> body);
// Runs update now on the blocking pool: "null", its error text, or "failed".
boost::asio::awaitable<CommandAnswer> gui_corrald_update_now(
    std::function<std::expected<void, std::string>()> body);
// Always the error "unsupportedPlatform".
boost::asio::awaitable<CommandAnswer> gui_engine_keeper_stop();

}  // namespace engine_status
