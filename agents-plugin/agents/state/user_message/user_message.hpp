// The last step of a send inside the application: one user message for one
// agent in the engine's wire form, handed to the link of one engine client.
// With a message id the message goes out in one batch with a ping for the
// same agent and a send barrier record, so the engine's pong orders the
// message against its acceptance; without one it goes alone. The record is
// in the barrier before the batch is queued (taken back when the link never
// tried it, marked refused when its write failed), so a pong never comes
// before its record. One agent's sends with an id must not run at once (the
// send road holds the agent's gate): its records meet its pongs in order.
//
// Runs on the caller's blocking thread and blocks until the link's writer has
// processed the batch or refused it. Locks, each alone and briefly: the
// client's link mutex, the send barrier's mutex. None is held while writing.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "json/value.hpp"

namespace gui {

// The largest encoded user-message envelope: 16 MiB.
inline constexpr std::size_t kMaxUserMessageBytes = 16'777'216;

namespace user_message_text {
inline constexpr std::string_view kTooLarge = "messageTooLarge";
}  // namespace user_message_text

// Errors: "corrald not connected", "encode corrald envelope",
// "messageTooLarge", "corrald send timed out", "corrald send: <cause>".
// The content is consumed on every path.
std::expected<void, std::string> send_user_message_frame(const corrald_client::ClientPtr& client,
                                                         std::string_view agent, json::Value content,
                                                         std::optional<std::string_view> message_id);

// The same with the content as JSON text, copied into the envelope as it is
// (never parsed into a tree): "encode corrald envelope" when the text is not
// exactly one well-formed JSON value; otherwise as above.
std::expected<void, std::string> send_user_message_text(const corrald_client::ClientPtr& client,
                                                        std::string_view agent, std::string_view content,
                                                        std::optional<std::string_view> message_id);

}  // namespace gui
