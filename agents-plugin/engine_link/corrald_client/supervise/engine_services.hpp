// What the engine client's serving threads (supervisor, legacy and peer
// threads, the frame loop) are given from outside: the engine token, the
// builds the application expects, the planning cycle of a primary engine,
// peer attachment, one FrameEffects per frame, the housekeeping tick, the
// store's re-decision and the legacy migration. Later parts of the
// application supply the real ones; until then the cycle is the plain
// connect-and-serve and the other hooks do nothing. Time-outs are fields so
// tests run fast; the defaults are the system's.
//
// Contract: called from the serving threads, possibly several at once (one
// per engine link); implementations must be thread-safe and must not call
// back into a client while holding their own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/welcome_check.hpp"

namespace corrald_client {

// Why a cycle did not reach a served link: a short reason word
// ("noToken", "connectFailed", ...) and the error's text.
struct CycleFailure {
  std::string reason;
  std::string error;
};
using CycleResult = std::expected<void, CycleFailure>;

struct SuperviseTimings {
  std::chrono::milliseconds tick{1000};            // the frame loop's housekeeping tick
  std::chrono::milliseconds pause_poll{500};       // session-end pause
  std::chrono::milliseconds peer_retry{5000};      // peer-retry thread
  std::chrono::milliseconds roster_timeout{1500};  // GET /ready of a legacy or peer roster
  std::chrono::milliseconds probe_gap{1000};       // between legacy liveness probes
  std::uint32_t liveness_probes = 5;               // legacy probes before it counts as gone
  std::chrono::milliseconds legacy_retry{500};     // legacy reconnect after a good probe
  std::chrono::milliseconds peer_drop_retry{250};  // peer reconnect after a dropped link
};

class EngineServices {
 public:
  virtual ~EngineServices() = default;

  // The engine token, or the reader's error message (token_failure_reason
  // turns it into a word).
  virtual std::expected<std::string, std::string> load_token() = 0;
  // What the application knows of the local engine build it would start.
  virtual LocalBuildFacts local_build() {
    return LocalBuildFacts{std::nullopt, std::nullopt, app_build_number(), false};
  }
  // The build deployed to a remote host, when it can be found.
  virtual std::optional<std::string> remote_build(std::string_view /*host_id*/) { return std::nullopt; }
  // The effects of one frame, built per frame with its decode time.
  virtual std::unique_ptr<FrameEffects> frame_effects(const ClientPtr& client, std::chrono::nanoseconds decode) = 0;
  // The frame loop's once-a-second housekeeping.
  virtual void tick(const ClientPtr& /*client*/) {}
  // A local primary engine answered ready: the store decides its backend again.
  virtual void redecide_store() {}
  // Starts moving a legacy engine's children to the primary engine.
  virtual void start_legacy_migration(const ClientPtr& /*legacy*/) {}
  // One planning cycle of a primary client: bring the engine up, open the
  // link, send the hello, serve the link until it ends. The default is the
  // plain connect-and-serve on the client's endpoint.
  virtual CycleResult run_cycle(const ClientPtr& client);
  // Tries to attach an engine of the other build flavour (peer-retry thread).
  virtual void attach_or_spawn_peer(const ClientPtr& /*client*/) {}
  // The user session is ending or the system shutting down (the spawn gate).
  virtual bool session_ending();

  // Link limits and time-outs for the links these threads open.
  LinkOptions link_options;
  SuperviseTimings timings;
};

// Opens a link to `endpoint` with the token, makes it the client's link,
// sends the main hello on it and serves it until it ends (then the link-loss
// handling runs and the link is cleared). Failures: the token's reason word,
// or "connectFailed".
CycleResult connect_and_serve(const ClientPtr& client, const Endpoint& endpoint, EngineServices& services);
// The same with a token already read.
CycleResult link_and_serve(const ClientPtr& client, const Endpoint& endpoint, const std::string& token,
                           EngineServices& services);
// The opening half: the link, made the client's, with the hello sent on it;
// none (closed and cleared again) when the client was stopped meanwhile; the
// error's text when the connect or the hello failed.
std::expected<std::shared_ptr<CorraldIo>, std::string> open_link(const ClientPtr& client, const Endpoint& endpoint,
                                                                 const std::string& token, EngineServices& services);
// The serving half: serves the link until it ends, runs the link-loss
// handling and clears the client's link.
void serve_until_lost(const ClientPtr& client, CorraldIo& link, EngineServices& services);

}  // namespace corrald_client
