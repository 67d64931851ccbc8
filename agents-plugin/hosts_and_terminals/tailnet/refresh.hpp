// One tailnet refresh, the loop that keeps the reading current while someone
// needs it, the body of the tailnet status command, and the handing of a
// committed reading to the log, the page and the engine clients.
//
// The application's side (its hosts, engine clients and event emission) is
// reached through `Surroundings`, so that the same code runs against the
// application and against recording stand-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tailnet/reading.hpp"
#include "agents-plugin/hosts_and_terminals/tailnet/state.hpp"

namespace tailnet {

// What a refresh runs: the alias lookup and the status call.
struct Runners {
  std::function<std::optional<std::string>(std::string_view alias)> resolve;
  std::function<ReadOutcome()> read;
};
// `ssh -G` and `tailscale status --json` within `limits`.
Runners real_runners(const RunLimits& limits = {});

// The application as the loop, the command and apply see it.
class Surroundings {
 public:
  virtual ~Surroundings() = default;
  // (host id, alias) of every workspace host, in workspace order.
  virtual std::vector<HostEntry> hosts() = 0;
  // Some engine client has no link, or a status other than ready or staleBinary.
  virtual bool reconnect_needed() = 0;
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  // Wakes the host's engine client (when it has one) to reconnect now.
  virtual void wake(std::string_view host_id, std::string_view reason) = 0;
};

// Wall-clock milliseconds since the Unix epoch (0 before it).
std::int64_t wall_ms();

// One refresh, with the refresh lock held by the caller: resolves the aliases
// not yet cached, reads and parses the status, commits.
CommitResult refresh(TailnetState& state, const std::vector<HostEntry>& hosts, std::int64_t now_ms,
                     const Runners& runners, Instant now = Clock::now());

// Prints the lines, emits "agents:tailnet" when the facts changed, wakes the
// listed hosts. Runs with no lock held.
void apply(Surroundings& app, const CommitResult& result);

// The compact JSON of the view "agents:tailnet" and the status command carry.
std::string view_json(const TailnetSnapshot& snapshot);

struct LoopParams {
  std::chrono::milliseconds period{std::chrono::seconds(30)};    // longest wait between passes
  std::chrono::milliseconds consumer{std::chrono::seconds(15)};  // a poll this recent means the page looks
  Runners runners = real_runners();
};

// The refresh loop: runs until `stop` is requested.
void run_refresh_loop(TailnetState& state, Surroundings& app, const LoopParams& params, std::stop_token stop);

// The status command's body: the view as JSON text, from a reading under
// `fresh_for` old that covers every host, else from a new refresh.
std::string host_tailnet_status_blocking(TailnetState& state, Surroundings& app, const Runners& runners,
                                         std::chrono::milliseconds fresh_for = std::chrono::seconds(2));

}  // namespace tailnet
