// The pieces of the observe commands (observe_commands.cpp) the tests use:
// the writers of their records, the `beforeByte` reader, and the webview
// subscription steps of one engine client.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"

namespace gui {

// {"outcome","reason"?,"peerTitle" (null when none)}.
Written take_outcome_to_json(const TakeThreadOutcome& outcome);
// [{"name","description" (null when none),"scope"}, ...] in the given order.
Written local_commands_to_json(const std::vector<LocalCommand>& commands);

// `beforeByte`: absent or null is none; anything but a non-negative integer
// fails with the reader's wrapped text (expected "u64").
Arg<std::optional<std::uint64_t>> before_byte_arg(std::string_view command, const Args& args);

// One webview subscription more for the agent on the client and on each of
// its legacy and peer clients (theirs taken while the client's is held).
void add_view(const corrald_client::ClientPtr& client, std::string_view agent);
// One less on each; a count never goes below zero and its entry goes at zero.
void drop_view(const corrald_client::ClientPtr& client, std::string_view agent);
// The agent observed on the client and `subscribe` sent on its own link,
// also when it was sent there before (the engine replays the agent's state
// to each); before the link's welcome the pass after it sends it.
void subscribe_every_time(const corrald_client::ClientPtr& client, std::string_view agent);

}  // namespace gui
