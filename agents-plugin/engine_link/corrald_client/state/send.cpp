/*
 * Sends messages for an agent to the client whose engine holds its child, and releases or inspects
 * that child. A send passes from the free functions through `route_for` to `send_here` and
 * `send_on`, which encode it, hand it to the link and turn the link's outcome into an error text.
 * Spawns and releases leave a record in the client's maps before their frame goes out, so that an
 * early answer finds it. Those maps are touched only inside `with` callbacks, and none of these
 * callbacks sends or waits.
 */
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "engine/protocol/write_client_msg.hpp"

namespace corrald_client {
namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t kEnvelopeVersion = 2;
// Both polling loops below check their deadline before sleeping this long, so either can overrun
// it by about one interval.
constexpr auto kSendPoll = 25ms;
constexpr auto kLaunchPendingWait = 10s;

// Encoding fails before the link is touched, so an error from here means that nothing of this
// message was sent.
std::expected<std::string, std::string> send_encode(std::optional<std::string_view> agent,
                                                    const protocol::ClientMsg& msg) {
  auto text = protocol::encode_client_envelope(kEnvelopeVersion, agent, msg);
  if (!text) return std::unexpected(std::string(link_text::kEncode) + ": " + text.error().description);
  return std::move(*text);
}

// Erases every entry with this id from this one client's list, and does nothing when there is
// none; `send_upload` therefore calls it once per client.
void send_forget_owed(CorraldClient& client, const std::string& upload_id) {
  client.owed_uploads->with([&](std::vector<OwedUpload>& owed) {
    std::erase_if(owed, [&](const OwedUpload& u) { return u.upload_id == upload_id; });
  });
}

// Rounds up, so that a remaining 0.4 ms becomes a wait of 1 ms and not of 0; a deadline already
// passed gives 0 and never a negative wait.
std::chrono::milliseconds send_left(Instant deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0ms;
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace

std::string send_outcome_text(const corrald_io::WriteOutcome& outcome) {
  using K = corrald_io::WriteOutcome::Kind;
  switch (outcome.kind) {
    case K::written:
      return {};
    case K::queue_full:
    case K::timed_out:
      return std::string(send_text::kTimedOut);
    case K::link_closed:
      return std::string(send_text::kNotConnected);
    case K::write_failed:
      return std::string(link_text::kSend) + ": " + outcome.error;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return std::string(link_text::kSend);
}

std::expected<void, std::string> CorraldClient::send_here(std::optional<std::string_view> agent,
                                                          const protocol::ClientMsg& msg) {
  return send_on(current_link(), agent, msg);
}

// Takes the link as an argument so that `subscribe` can send on the very link it claimed, even if
// the client's current link has changed since. A null link is answered before anything is recorded
// or encoded.
std::expected<void, std::string> CorraldClient::send_on(const std::shared_ptr<CorraldIo>& io,
                                                        std::optional<std::string_view> agent,
                                                        const protocol::ClientMsg& msg) {
  if (!io) return std::unexpected(std::string(send_text::kNotConnected));
  if (agent) {
    if (const auto* spawn = std::get_if<protocol::Spawn>(&msg)) {
      std::optional<std::string> effort;
      if (const auto it = spawn->env.find("CLAUDE_CODE_EFFORT_LEVEL"); it != spawn->env.end()) effort = it->second;
      // A spawn without the variable stores an empty optional, which replaces the value left by an
      // earlier spawn of the same agent. This happens before the write, so the entry is in place
      // by the time an engine can answer.
      spawn_effort.with([&](auto& m) { m.insert_or_assign(std::string(*agent), std::move(effort)); });
    }
  }
  auto text = send_encode(agent, msg);
  if (!text) return std::unexpected(std::move(text.error()));
  const corrald_io::WriteOutcome outcome = io->send_text(std::move(*text));
  if (outcome.ok()) return {};
  return std::unexpected(send_outcome_text(outcome));
}

// Legacy clients are asked before peers. `self` is also the answer when nobody holds the child
// yet, which is how a first spawn lands on the client's own engine.
ClientPtr route_for(const ClientPtr& self, std::string_view agent) {
  if (ClientPtr legacy = self->legacy_holding_child(agent)) return legacy;
  if (ClientPtr peer = self->peer_holding_child(agent)) return peer;
  return self;
}

SendResult send(const ClientPtr& client, std::optional<std::string_view> agent, const protocol::ClientMsg& msg) {
  if (!agent) return client->send_here(std::nullopt, msg);
  return route_for(client, *agent)->send_here(agent, msg);
}

// Returns true to one caller per agent and link generation: a first claim for generation 4 wins, a
// second for 4 loses, and a claim for 5 after a reconnect wins again. The check and the store
// share one callback, so two threads cannot both win.
bool CorraldClient::claim_subscribe(std::string_view agent, std::uint64_t generation) {
  return subscribe_sent.with([&](IdMap<std::uint64_t>& m) {
    auto [it, inserted] = m.try_emplace(std::string(agent), generation);
    if (inserted) return true;
    if (it->second == generation) return false;
    it->second = generation;
    return true;
  });
}

void CorraldClient::note_welcomed() {
  // Under `subscribed`: a subscribe either sees the link welcomed or comes
  // before the pass's copy of the subscribed agents.
  subscribed.with([&](IdSet&) {
    welcomed_generation.store(link_generation.load(std::memory_order_acquire), std::memory_order_release);
  });
}

void subscribe(const ClientPtr& client, std::string_view agent) {
  // The recursion comes before the duplicate check below, so a legacy or peer client added since
  // an earlier call still gets its subscribe. Each client checks against its own `subscribed` set.
  for (const ClientPtr& legacy : client->legacy_clients()) subscribe(legacy, agent);
  for (const ClientPtr& peer : client->peer_clients()) subscribe(peer, agent);
  // The link is read and the send claimed while `subscribed` is held, so the
  // pass after a welcome either sees the agent claimed for its link or sends
  // it itself: the subscribe goes out once on each link. Before the link's
  // welcome the pass, which comes after it, sends it.
  std::shared_ptr<CorraldIo> io;
  const bool send_now = client->subscribed.with([&](IdSet& s) {
    // The agent stays in the set even when nothing is sent now; that is how the pass after the
    // welcome finds it.
    if (!s.emplace(agent).second) return false;
    auto [link, generation] = client->current_link_and_generation();
    // Equal generations mean that the current link is the one welcomed. If the link is at 5 while
    // the welcomed generation is still 4, nothing is sent here.
    if (!link || client->welcomed_generation.load(std::memory_order_acquire) != generation) return false;
    // The link is carried out of the callback so that the blocking send runs after the lock is
    // released.
    io = std::move(link);
    return client->claim_subscribe(agent, generation);
  });
  if (!send_now) return;
  (void)client->send_on(io, agent, protocol::Subscribe{});
}

SendResult send_spawn_frame(const ClientPtr& client, std::string_view agent, const protocol::ClientMsg& spawn,
                            std::uint8_t bypass) {
  const ClientPtr target = route_for(client, agent);
  // Recorded on the route's client before the send, because the engine's answer may be handled
  // before `send_here` returns.
  target->pending_spawns.with([&](auto& m) { m.insert_or_assign(std::string(agent), bypass); });
  auto sent = target->send_here(agent, spawn);
  // Without this, `launch_state` would wait for the answer to a spawn that never went out.
  if (!sent) target->clear_pending_spawn(agent);
  return sent;
}

SendResult send_upload(const ClientPtr& client, std::string_view agent, std::string_view filename, std::string bytes,
                       std::optional<std::string> upload_id) {
  // Exactly 33,554,432 bytes pass and one more is refused. The check precedes the forgetting, so a
  // refused upload leaves the owed entries as they were.
  if (bytes.size() > kMaxUploadBytes) return std::unexpected(std::string(send_text::kUploadTooLarge));
  if (upload_id) {
    // A repeated upload may take another route than the first attempt did, so the id is cleared on
    // each client and not just on the target.
    send_forget_owed(*client, *upload_id);
    for (const ClientPtr& c : client->legacy_clients()) send_forget_owed(*c, *upload_id);
    for (const ClientPtr& c : client->peer_clients()) send_forget_owed(*c, *upload_id);
  }
  if (ClientPtr legacy = client->legacy_holding_child(agent)) {
    return send_upload(legacy, agent, filename, std::move(bytes), std::move(upload_id));
  }
  if (ClientPtr peer = client->peer_holding_child(agent)) {
    return send_upload(peer, agent, filename, std::move(bytes), std::move(upload_id));
  }
  const std::shared_ptr<CorraldIo> io = client->current_link();
  if (!io) return std::unexpected(std::string(send_text::kNotConnected));
  protocol::UploadBegin begin;
  begin.filename = std::string(filename);
  begin.len = bytes.size();
  // Copied and not moved, since the recorded entry below needs the id too.
  begin.upload_id = upload_id;
  auto text = send_encode(agent, begin);
  if (!text) return std::unexpected(std::move(text.error()));

  // The order matters: the announcement goes first and the bytes follow. `begin.len` was read
  // before the bytes are moved away here.
  std::vector<corrald_io::Message> batch;
  batch.push_back({corrald_io::Message::Kind::text, std::move(*text)});
  batch.push_back({corrald_io::Message::Kind::binary, std::move(bytes)});
  // Stays empty without an upload id, so such an upload is never recorded as owed.
  corrald_io::Completion on_done;
  if (upload_id) {
    // Runs on the link's thread once the batch is written, so the upload is
    // owed before the engine can possibly answer it.
    on_done = [owed = client->owed_uploads,
               entry = OwedUpload{std::string(agent), *upload_id}](const corrald_io::WriteOutcome& outcome) {
      if (outcome.ok()) owed->with([&](std::vector<OwedUpload>& v) { v.push_back(entry); });
    };
  }
  const corrald_io::WriteOutcome outcome = io->send(std::move(batch), std::move(on_done));
  if (outcome.ok()) return {};
  std::string error = send_outcome_text(outcome);
  // Index 0 is the announcement and index 1 the bytes. A time-out at index 1 reads "corrald send
  // binary: corrald send timed out".
  if (outcome.index != 0) error = std::string(send_text::kBinary) + ": " + error;
  return std::unexpected(std::move(error));
}

bool has_live_child(const ClientPtr& client, std::string_view agent) {
  return client->child_live_here(agent) || client->legacy_holding_child(agent) || client->peer_holding_child(agent);
}

// Leaves peers out, so the release before a relaunch does not interrupt a child that a peer engine
// holds.
bool own_live_child(const ClientPtr& client, std::string_view agent) {
  return client->child_live_here(agent) || client->legacy_holding_child(agent);
}

std::string_view release_outcome_word(ReleaseOutcome o) {
  switch (o) {
    case ReleaseOutcome::NothingToRelease:
      return "NothingToRelease";
    case ReleaseOutcome::Released:
      return "Released";
    case ReleaseOutcome::NotConfirmed:
      return "NotConfirmed";
  }
  // A value outside the enumerators reads as the outcome that claims no release.
  return "NotConfirmed";
}

std::string_view release_wait_word(ReleaseWait w) {
  switch (w) {
    case ReleaseWait::Confirmed:
      return "Confirmed";
    case ReleaseWait::Unsent:
      return "Unsent";
    case ReleaseWait::TimedOut:
      return "TimedOut";
    case ReleaseWait::Released:
      return "Released";
  }
  return "Unsent";
}

std::string_view launch_state_word(LaunchState s) {
  switch (s) {
    case LaunchState::NoChild:
      return "NoChild";
    case LaunchState::WithoutBypass:
      return "WithoutBypass";
    case LaunchState::WithBypass:
      return "WithBypass";
    case LaunchState::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

namespace {

// Used after a failed send, when no `released` is to be expected for the gate; does nothing if the
// agent has none.
void send_drop_gate(CorraldClient& client, std::string_view agent) {
  client.release_gates.with([&](auto& m) {
    if (const auto it = m.find(agent); it != m.end()) m.erase(it);
  });
}

}  // namespace

ReleaseOutcome ensure_child_released(const ClientPtr& client, std::string_view agent,
                                     std::chrono::milliseconds timeout) {
  if (ClientPtr legacy = client->legacy_holding_child(agent)) return ensure_child_released(legacy, agent, timeout);
  if (client->peer_holding_child(agent)) return ReleaseOutcome::NothingToRelease;
  if (!client->child_live_here(agent)) return ReleaseOutcome::NothingToRelease;
  // The gate is armed before the send, so a `released` that arrives at once still finds it.
  const std::shared_ptr<ReleaseGate> gate = client->arm_release(agent);
  if (!client->send_here(agent, protocol::Release{})) {
    // When the send fails, a legacy client keeps its child and reports the release as unconfirmed,
    // while in the other roles the child is forgotten and there is nothing left to release.
    if (client->role == ClientRole::Legacy) {
      send_drop_gate(*client, agent);
      return ReleaseOutcome::NotConfirmed;
    }
    client->forget_child(agent);
    return ReleaseOutcome::NothingToRelease;
  }
  return gate->wait(timeout) ? ReleaseOutcome::Released : ReleaseOutcome::NotConfirmed;
}

ReleaseOutcome release_including_pending_spawn(const ClientPtr& client, std::string_view agent,
                                               std::chrono::milliseconds timeout) {
  // A legacy client listed here already holds the child, so the ordinary release with its live
  // check is enough.
  if (ClientPtr legacy = client->legacy_holding_child(agent)) return ensure_child_released(legacy, agent, timeout);
  if (client->peer_holding_child(agent)) return ReleaseOutcome::NothingToRelease;
  const std::shared_ptr<ReleaseGate> gate = client->arm_release(agent);
  if (!client->send_here(agent, protocol::Release{})) {
    send_drop_gate(*client, agent);
    client->forget_child(agent);
    return ReleaseOutcome::NothingToRelease;
  }
  return gate->wait(timeout) ? ReleaseOutcome::Released : ReleaseOutcome::NotConfirmed;
}

ReleaseWait release_until(const ClientPtr& client, std::string_view agent, Instant deadline) {
  // A link that is already there is used even when the deadline has passed; the release is then
  // sent and the wait gets 0 ms. No routing takes place: the release goes to the engine of the
  // client passed in.
  while (!client->current_link()) {
    if (Clock::now() >= deadline) return ReleaseWait::Unsent;
    std::this_thread::sleep_for(kSendPoll);
  }
  const std::shared_ptr<ReleaseGate> gate = client->arm_release(agent);
  if (!client->send_here(agent, protocol::Release{})) {
    send_drop_gate(*client, agent);
    return ReleaseWait::Unsent;
  }
  if (!gate->wait(send_left(deadline))) return ReleaseWait::TimedOut;
  // The same answer counts as `Confirmed` only from an engine that announced this feature, and as
  // `Released` from others.
  return client->has_feature("releaseConfirmsExit") ? ReleaseWait::Confirmed : ReleaseWait::Released;
}

LaunchState launch_state(const ClientPtr& client, std::string_view agent) {
  return launch_state(client, agent, kLaunchPendingWait);
}

LaunchState launch_state(const ClientPtr& client, std::string_view agent, std::chrono::milliseconds pending_wait) {
  if (ClientPtr legacy = client->legacy_holding_child(agent)) return launch_state(legacy, agent, pending_wait);
  if (client->peer_holding_child(agent)) return LaunchState::NoChild;
  const Instant deadline = Clock::now() + pending_wait;
  // A pending spawn is waited out before the live check, because its child may not be listed yet
  // and would read as `NoChild`. With a wait of 0 a pending spawn gives `Unknown` at once.
  while (client->pending_spawns.with([&](const auto& m) { return m.contains(agent); })) {
    if (Clock::now() >= deadline) return LaunchState::Unknown;
    std::this_thread::sleep_for(kSendPoll);
  }
  if (!client->child_live_here(agent)) return LaunchState::NoChild;
  const std::optional<std::uint8_t> byte =
      client->bypass_launch.with([&](const auto& m) -> std::optional<std::uint8_t> {
        const auto it = m.find(agent);
        if (it == m.end()) return std::nullopt;
        return it->second;
      });
  // An agent without a recorded byte yields an empty optional, which equals neither constant and
  // ends as `Unknown`.
  if (byte == kBypassFalse) return LaunchState::WithoutBypass;
  if (byte == kBypassTrue) return LaunchState::WithBypass;
  return LaunchState::Unknown;
}

void drop_take_gate(CorraldClient& client, std::string_view agent, const std::shared_ptr<TakeGate>& gate) {
  client.take_gates.with([&](auto& m) {
    if (const auto it = m.find(agent); it != m.end() && it->second == gate) m.erase(it);
  });
}

bool effort_switches_live(const CorraldClient& client, std::string_view agent) {
  // The live check comes first, so an id still in `effort_live` after its child has ended does not
  // count.
  return client.child_live_here(agent) && client.has_feature("setEffort") &&
         client.effort_live.with([&](const IdSet& s) { return s.contains(agent); });
}

// Goes through the routing `send`, so the message may leave on a legacy or peer link. The client
// must be owned by a `shared_ptr`, or `shared_from_this` throws.
std::expected<void, std::string> CorraldClient::send_control(std::string_view agent, const protocol::ClientMsg& msg) {
  return corrald_client::send(shared_from_this(), agent, msg);
}

// Returns the numeric value of `ReleaseOutcome`: 0 nothing to release, 1 released, 2 not
// confirmed.
std::uint8_t CorraldClient::release_for_relaunch(std::string_view agent) {
  return static_cast<std::uint8_t>(gui::release_child_for_relaunch(shared_from_this(), agent));
}

}  // namespace corrald_client

namespace gui {

corrald_client::ReleaseOutcome release_child_for_relaunch(const corrald_client::ClientPtr& client,
                                                          std::string_view agent) {
  return release_child_for_relaunch(client, agent, corrald_client::kReleaseWait);
}

corrald_client::ReleaseOutcome release_child_for_relaunch(const corrald_client::ClientPtr& client,
                                                          std::string_view agent,
                                                          std::chrono::milliseconds timeout) {
  if (!corrald_client::own_live_child(client, agent)) return corrald_client::ReleaseOutcome::NothingToRelease;
  (void)corrald_client::send(client, agent, protocol::Interrupt{false});
  // Looks the child up again, so one that ended after the check above gives `NothingToRelease`.
  return corrald_client::ensure_child_released(client, agent, timeout);
}

}  // namespace gui
