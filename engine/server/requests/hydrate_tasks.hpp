// Includes Asio. The two tasks that answer a `hydrate` request: the transcript
// hydrate of a Claude Code agent (one window of its transcript, read on the
// blocking pool) and the live-child hydrate of a Muse or Codex agent (its
// history read from the running child). Each answers the asking connection
// with exactly one message, a `hydrated` frame of at most 16 MiB or an `error`
// "hydrateFailed", and logs what it did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/child/handle.hpp"
#include "engine/protocol/server_msg.hpp"
#include "engine/server/conn/out_queue.hpp"

namespace server {

// The budget of one transcript window (4 MiB).
inline constexpr std::uint64_t kHydrateWindowBudget = 4'194'304;

// "<engine pid>-<n>", n from the one engine-wide counter of both hydrate
// paths (from 1).
std::string next_hydrate_corr();

// `error` "hydrateFailed" with `message`; no message id.
protocol::ServerMsg hydrate_error(std::string message);

// What the transcript hydrate reads: the agent's transcript window.
struct TranscriptHydrate {
  std::string agent_id{};
  std::string cwd{};
  std::optional<std::string> session_id{};              // as the dispatcher resolved it
  std::optional<std::filesystem::path> projects_root{};  // none: <HOME>/.claude/projects
  bool attributed_only = false;
  std::optional<std::uint64_t> before_byte{};
};

// Reads the window on the blocking pool, sends `hydrated` (sessionId: the
// transcript's stem, else the resolved id) with a fresh `corr`, waits (30 s at
// most) until the writer took it, and logs the summary line. A transcript that
// cannot be read is answered "could not read transcript"; one too large for a
// frame with the oversize refusal.
boost::asio::awaitable<void> hydrate_transcript(TranscriptHydrate request, ConnHandle conn);

// The history of the agent's live Muse or Codex child; a Claude Code child is
// answered "not a wire child". A failure is logged (hydrate_failed
// reason=<provider>) and sent; a `hydrated` answer goes out under the frame
// cap, a refusal naming its `corr` (or a fresh one).
boost::asio::awaitable<void> hydrate_live_child(std::optional<std::uint64_t> before_byte, std::string agent_id,
                                                child::ChildPtr child, ConnHandle conn);

}  // namespace server
