// Sending for an agent and releasing its child: every message for an agent
// goes to the engine that holds the agent's child (a legacy engine, then a
// peer engine, then the client's own), uploads go as one batch of their
// `uploadBegin` and their bytes, and a release waits for the engine's
// `released`. `CorraldClient::send_here` (the own-link send) is defined here.
//
// Every operation may be called from any thread; each takes one lock of one
// client at a time and none across a send or a wait. Senders block until the
// link's thread has written their batch or refused it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/release_wait.hpp"
#include "engine/protocol/client_msg.hpp"

namespace corrald_client {

namespace send_text {
inline constexpr std::string_view kNotConnected = "corrald not connected";
inline constexpr std::string_view kTimedOut = "corrald send timed out";  // the link's queue refused it
inline constexpr std::string_view kBinary = "corrald send binary";
inline constexpr std::string_view kUploadTooLarge = "upload exceeds 33554432 bytes";
}  // namespace send_text

// The largest upload an engine takes, in bytes. It ends the connection on a
// message more than 1 MiB larger, which would cut every agent of that engine
// off at once.
inline constexpr std::size_t kMaxUploadBytes = 33'554'432;

using SendResult = std::expected<void, std::string>;

namespace corrald_io {
struct WriteOutcome;
}  // namespace corrald_io

// What a send's outcome tells its caller: empty when written; kTimedOut when
// the link's queue refused it or timed out; kNotConnected when the link has
// closed; "<link_text::kSend>: <error>" when the write failed.
std::string send_outcome_text(const corrald_io::WriteOutcome& outcome);

// The client whose engine runs the agent's child: the first legacy client
// holding it, else the first peer, else `self`.
ClientPtr route_for(const ClientPtr& self, std::string_view agent);

// With an agent id: on the route's own link; without: on this client's.
SendResult send(const ClientPtr& client, std::optional<std::string_view> agent, const protocol::ClientMsg& msg);

// Subscribes on every legacy and peer engine, then once on the own link (a
// second call for a subscribed agent sends nothing; a send error is dropped).
// Before the link's welcome has been handled nothing is sent: the pass after
// the welcome (resubscribe_all) sends it, and each link gets it once.
void subscribe(const ClientPtr& client, std::string_view agent);

// Sends a spawn on the route, recording the request's bypassLaunch byte
// (kBypass*) as the agent's pending spawn there first; the record is taken
// back when the send fails.
SendResult send_spawn_frame(const ClientPtr& client, std::string_view agent, const protocol::ClientMsg& spawn,
                            std::uint8_t bypass);

// `uploadBegin` {filename, len, uploadId} and the bytes as one Binary
// message, on the route, as one batch. Bytes over kMaxUploadBytes are refused
// with "upload exceeds 33554432 bytes" and nothing is sent or forgotten.
// With an upload id, stale owed entries
// of that id are first forgotten on every engine's client; once the batch is
// written the upload is owed until the engine's `uploaded`.
SendResult send_upload(const ClientPtr& client, std::string_view agent, std::string_view filename, std::string bytes,
                       std::optional<std::string> upload_id);

// Here, on a legacy client, or (has_live_child only) on a peer.
bool has_live_child(const ClientPtr& client, std::string_view agent);
bool own_live_child(const ClientPtr& client, std::string_view agent);

enum class ReleaseOutcome : std::uint8_t { NothingToRelease = 0, Released = 1, NotConfirmed = 2 };
enum class ReleaseWait : std::uint8_t { Confirmed = 0, Unsent = 1, TimedOut = 2, Released = 3 };
enum class LaunchState : std::uint8_t { NoChild = 0, WithoutBypass = 1, WithBypass = 2, Unknown = 3 };
std::string_view release_outcome_word(ReleaseOutcome o);
std::string_view release_wait_word(ReleaseWait w);
std::string_view launch_state_word(LaunchState s);

// Sends `release` for a child live here (or on the legacy holding it) and
// waits up to `timeout` for the engine's `released`.
ReleaseOutcome ensure_child_released(const ClientPtr& client, std::string_view agent,
                                     std::chrono::milliseconds timeout);
// The same for a child whose spawn may still be pending: sent without
// looking at the live children.
ReleaseOutcome release_including_pending_spawn(const ClientPtr& client, std::string_view agent,
                                               std::chrono::milliseconds timeout);
// Waits for a link (polling every 25 ms) until `deadline`, sends `release`
// and waits for its confirmation until the same deadline.
ReleaseWait release_until(const ClientPtr& client, std::string_view agent, Instant deadline);

// How the agent's child was launched; waits (25 ms polls, up to
// `pending_wait`, 10 s by default) while its spawn is unanswered.
LaunchState launch_state(const ClientPtr& client, std::string_view agent);
LaunchState launch_state(const ClientPtr& client, std::string_view agent, std::chrono::milliseconds pending_wait);

// Forgets the agent's take gate `gate` (its take requester stops waiting);
// a newer gate that replaced it stays, for the newer request still waits.
void drop_take_gate(CorraldClient& client, std::string_view agent, const std::shared_ptr<TakeGate>& gate);

// The child is live here, the engine announced "setEffort" and the child's
// environment left the effort level empty.
bool effort_switches_live(const CorraldClient& client, std::string_view agent);

}  // namespace corrald_client

namespace gui {

// Session control's release before a relaunch. Nothing to release (no
// message sent) when the agent's child runs neither on the client's engine
// nor on a legacy engine it tracks; otherwise `interrupt` {cancelQueued:
// false} (a send failure is ignored), so a turn in progress stops without
// dropping queued messages, then `ensure_child_released` with kReleaseWait
// (`timeout`). Blocks its caller for up to that long.
corrald_client::ReleaseOutcome release_child_for_relaunch(const corrald_client::ClientPtr& client,
                                                          std::string_view agent);
corrald_client::ReleaseOutcome release_child_for_relaunch(const corrald_client::ClientPtr& client,
                                                          std::string_view agent,
                                                          std::chrono::milliseconds timeout);

}  // namespace gui
