/*
 * Takes one engine link from its first message to its end, on the calling thread. frame_loop
 * alternates between the periodic tick and a batch of received messages; a Welcome goes to
 * handle_welcome, and other decoded envelopes go to the client's handle_frame. handle_welcome
 * stores what the engine said about itself, then branches by the client's role. Only a client that
 * is neither Legacy nor Peer and whose protocol matches gets a build verdict, which ends in
 * loop_stale or loop_ready. The outcome is left on the client as status and update flags, which
 * supervising code such as ensure_peer reads once the link is gone.
 */
#include "agents-plugin/engine_link/corrald_client/supervise/frame_loop.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/read_server_msg.hpp"

namespace corrald_client {
namespace {

std::string loop_or_dash(const std::optional<std::string>& s) { return s ? enginelog::value(*s) : std::string("-"); }

// A port stored on the client wins over the endpoint's own; the dash stands for a client that has
// neither.
std::string loop_port_text(const CorraldClient& client) {
  const auto port = client.port.copy();
  if (port) return std::to_string(*port);
  if (const auto p = client.endpoint.port()) return std::to_string(*p);
  return "-";
}

void loop_identity_line(const protocol::Welcome& w) {
  if (!w.engine_id) return;
  // The application's flavour "stable" belongs to the channels family.
  applog::info("engine.identity",
               fmt::format("engine={} generation={} family=channels", enginelog::value(short_engine_id(*w.engine_id)),
                           loop_or_dash(w.generation)));
}

// A stale engine stays in use: the link is kept and subscriptions are renewed just as in
// loop_ready. Only the status and the pending-update flag differ.
void loop_stale(const ClientPtr& client, const protocol::Welcome& w, const std::string& expected) {
  enginelog::warn("stale_binary",
                  fmt::format("daemon_build={} app_build={} daemon_version={} — the resident daemon predates the "
                              "binary on disk; it will be retired once it holds no live agents",
                              w.build_id ? enginelog::value(*w.build_id) : std::string("unknown"),
                              enginelog::value(expected), enginelog::value(w.daemon_version)));
  // One read feeds both the flag and the status, so they agree even if hold_stale changes
  // meanwhile. With hold_stale true, update_pending and the last StaleBinary field are both false.
  const bool hold = client->hold_stale.load();
  client->update_pending.store(!hold);
  client->set_status(CorraldStatus{CorraldStatus::StaleBinary{w.build_id.value_or("unknown"), expected, !hold}});
  client->resubscribe_all();
  client->refresh_update();
}

void loop_ready(const ClientPtr& client, const protocol::Welcome& w, const std::string& previous_build,
                EngineServices& services) {
  // This looks at the status of the previous welcome, so it has to run before set_status below
  // overwrites it with Ready.
  if (std::holds_alternative<CorraldStatus::StaleBinary>(client->status_now().state)) {
    client->update_pending.store(false);
  }
  enginelog::info("ready", fmt::format("protocol={} daemon_version={} build={}", w.protocol_version,
                                       enginelog::value(w.daemon_version), loop_or_dash(w.build_id)));
  // A running update counts as finished only when a known build was replaced by a different one.
  // Going from "b1" to "b2" clears the flag; a reconnect to "b1", or a first welcome with no
  // previous build, leaves it set.
  if (client->update_running.load() && !previous_build.empty() && w.build_id && *w.build_id != previous_build) {
    client->update_running.store(false);
    client->updated_at.set(Clock::now());
    enginelog::info("updated", fmt::format("commit={}", loop_or_dash(w.commit)));
  }
  client->set_status(CorraldStatus{CorraldStatus::Ready{w.daemon_version}});
  client->resubscribe_all();
  if (client->endpoint.is_local()) services.redecide_store();
  // Legacy engines are migrated only once this client is ready, not while it is stale or skewed.
  // superseded is set first, so the migration starts with the flag already in place. A later ready
  // welcome repeats this for the legacy clients still listed.
  for (const ClientPtr& legacy : client->legacy_clients()) {
    legacy->superseded.store(true);
    services.start_legacy_migration(legacy);
  }
  client->refresh_update();
}

}  // namespace

void handle_welcome(const ClientPtr& client, const protocol::Welcome& w, EngineServices& services) {
  client->note_welcomed();
  loop_identity_line(w);
  // Stored before any set_status below, so whoever reacts to the new status finds this engine's
  // commit, features and id, not those of the previous link.
  client->engine_commit.set(w.commit);
  client->features.set(w.features);
  client->engine_id.set(w.engine_id);
  // Reads the old build and stores the new one under one lock. A welcome without a build id stores
  // an empty string, which loop_ready takes as "previous build unknown".
  const std::string previous_build =
      client->engine_build_id.with([&](std::string& b) { return std::exchange(b, w.build_id.value_or("")); });
  const bool speaks_ours = w.protocol_version == kAppProtocol;
  const CorraldStatus skew{CorraldStatus::VersionSkew{w.protocol_version, kAppProtocol}};

  // A legacy engine is not judged by its build: a matching protocol is enough to make it ready and
  // start its migration. On a mismatch the link stays open, unlike for a peer.
  if (client->role == ClientRole::Legacy) {
    if (speaks_ours) {
      client->set_status(CorraldStatus{CorraldStatus::Ready{w.daemon_version}});
      client->resubscribe_all();
      services.start_legacy_migration(client);
    } else {
      client->set_status(skew);
    }
    client->refresh_update();
    return;
  }
  if (client->role == ClientRole::Peer) {
    if (speaks_ours) {
      client->set_status(CorraldStatus{CorraldStatus::Ready{w.daemon_version}});
      client->resubscribe_all();
    } else {
      client->set_status(skew);
      enginelog::warn("peer_skipped", fmt::format("port={} reason=versionSkew daemon_protocol={} app_protocol={}",
                                                  loop_port_text(*client), w.protocol_version, kAppProtocol));
      // The status must be set before the link is closed: ensure_peer reads VersionSkew after the
      // link is lost and then drops the peer instead of reconnecting.
      if (const auto io = client->current_link()) io->close();
    }
    client->refresh_update();
    return;
  }
  // The build is not judged across protocols. The function returns without closing the link or
  // renewing subscriptions, so the frame loop keeps running with the client marked as skewed.
  if (!speaks_ours) {
    enginelog::warn("version_skew",
                    fmt::format("daemon_protocol={} app_protocol={}", w.protocol_version, kAppProtocol));
    client->set_status(skew);
    return;
  }

  WelcomeVerdict verdict;
  if (client->endpoint.is_local()) {
    const LocalBuildFacts facts = services.local_build();
    verdict = judge_local_welcome(w, facts, client->foreign_engine.load());
    client->unverified_engine.store(verdict.build_unknown);
    if (verdict.newer) {
      enginelog::info("local_newer", fmt::format("daemon_number={} app_number={}", w.build_number.value_or(0),
                                                 facts.app_build_number));
    }
  } else {
    // Relies on an endpoint that is not local holding Remote; std::get throws
    // std::bad_variant_access otherwise.
    const auto& remote = std::get<Endpoint::Remote>(client->endpoint.where);
    const std::optional<std::string> expected = services.remote_build(remote.host_id);
    // An unknown expected build is only logged; the empty optional still goes to
    // judge_remote_welcome, which decides the verdict.
    if (!expected) {
      enginelog::warn("remote_build_unknown", fmt::format("host_id={} — cannot tell whether the box daemon is stale",
                                                          enginelog::value(remote.host_id)));
    }
    verdict = judge_remote_welcome(w, expected, app_build_number());
    client->unverified_engine.store(verdict.build_unknown);
    if (verdict.newer) {
      enginelog::info("remote_newer",
                      fmt::format("daemon_number={} app_number={}", w.build_number.value_or(0), app_build_number()));
    }
  }
  // Only the stale kind leads away from ready. The newer and build_unknown marks are logged or
  // stored above and do not choose the path themselves.
  if (verdict.kind == WelcomeVerdict::Kind::stale) {
    loop_stale(client, w, verdict.expected_build);
  } else {
    loop_ready(client, w, previous_build, services);
  }
}

corrald_io::LinkEnd frame_loop(const ClientPtr& client, CorraldIo& link, EngineServices& services) {
  // Messages are taken from the link a batch at a time (one lock, one
  // wake-up) and handled one by one; the tick still runs between any two.
  constexpr std::size_t kTakeMessages = 256;
  constexpr std::size_t kTakeBytes = std::size_t{4} << 20;
  const auto tick = services.timings.tick;
  Instant deadline = Clock::now() + tick;
  std::vector<corrald_io::Message> taken;
  std::size_t next = 0;
  for (;;) {
    // A stopped client is done with (the application's end, a removed host,
    // a dropped legacy engine): what its link still holds is not handled, so
    // no frame's effects run on after the application has let go of it.
    if (client->stopped.load(std::memory_order_acquire)) return corrald_io::LinkEnd{};
    const Instant now = Clock::now();
    // The next deadline is counted from the old one, so a slightly late tick does not shift the
    // schedule. With a tick of 1 s and a deadline of 10.0, running at 10.2 gives 11.0; if the work
    // lasts until 13.5, then 11.0 has passed and the deadline becomes 14.5.
    if (now >= deadline) {
      services.tick(client);
      deadline += tick;
      if (deadline <= Clock::now()) deadline = Clock::now() + tick;
    }
    // True on the first pass too, since both are 0. A new batch is taken only when the old one is
    // fully handled, so references into taken stay valid while a message is in hand.
    if (next == taken.size()) {
      // The handled batch goes back to the link, which reads into its buffers.
      next = 0;
      corrald_io::ReceivedMany got = link.recv_many(deadline, taken, kTakeMessages, kTakeBytes);
      if (auto* end = std::get_if<corrald_io::LinkEnd>(&got)) return std::move(*end);
      // An empty batch is not an end: the next pass checks for a stop, runs a due tick and
      // receives again.
      if (taken.empty()) continue;
    }
    // next moves on before the checks below, so a message skipped with continue is not seen again.
    corrald_io::Message& message = taken[next++];
    if (message.kind != corrald_io::Message::Kind::text) continue;
    const Instant before = Clock::now();
    auto envelope = protocol::decode_server_envelope(message.payload);
    const auto decode = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before);
    // Read now because the payload may be swapped away before the bad_frame line needs its size.
    const std::size_t bytes = message.payload.size();
    // The envelope owns what it keeps: a large frame goes now, not with the batch.
    if (message.payload.capacity() > corrald_io::kReusedPayloadMax) std::string().swap(message.payload);
    // A frame that cannot be decoded costs only itself; the link stays open and the next message
    // is handled.
    if (!envelope) {
      enginelog::warn("bad_frame", fmt::format("bytes={}", bytes));
      continue;
    }
    if (const auto* welcome = std::get_if<protocol::Welcome>(&envelope->msg)) {
      handle_welcome(client, *welcome, services);
      continue;
    }
    // The effects object is made for this one frame and destroyed at the end of the pass, after
    // handle_frame has returned.
    const std::unique_ptr<FrameEffects> effects = services.frame_effects(client, decode);
    client->handle_frame(*effects, *envelope);
  }
}

corrald_io::LinkEnd serve_link(const ClientPtr& client, CorraldIo& link, EngineServices& services) {
  corrald_io::LinkEnd end = frame_loop(client, link, services);
  log_link_end(end);
  return end;
}

}  // namespace corrald_client
