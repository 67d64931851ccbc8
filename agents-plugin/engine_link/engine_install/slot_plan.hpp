// Planning the local engine's two slots (3044, 3045) from what answers on
// them and on the candidate ports of earlier releases: what each port holds
// (empty, the expected build, an older build with or without a roster,
// another install's or another user's engine, or an engine whose /ready does
// not read), which port the application's engine must serve and which older
// engines stay attached as legacy engines. Pure functions; the probes and
// the listener owner check are the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/engine_install/install.hpp"
#include "json/value.hpp"

namespace corrald_client {

// What one port answered: /health (absent unless HTTP 200 with JSON), /ready
// (asked only when /health answered), and whether the listening socket was
// found to belong to this user (the same check the link makes before it
// hands over the token; a listener whose owner cannot be told is not ours).
struct PortProbe {
  std::optional<json::Value> health;
  std::optional<json::Value> ready;
  bool listener_ours = true;
};

struct SlotState {
  enum class Kind : std::uint8_t { Empty, Current, Stale, Foreign, Unreadable };
  Kind kind = Kind::Empty;
  std::optional<std::uint64_t> uptime;  // Current, Stale
  bool roster = false;                  // Stale: /ready has a "children" array
  std::uint16_t port = 0;
  std::optional<json::Value> ready;
  // "empty", "current", "stale", "staleNoRoster", "foreign", "unreadable".
  std::string label() const;
};

// The state of a port. With `family_match` the expected flavour is the
// family word ("channels"), else the build's own flavour ("stable"); `fresh`
// is the restart request that makes even a matching engine stale.
SlotState classify_slot(std::uint16_t port, bool family_match, const PortProbe& probe, const LocalBuild& build,
                        bool fresh);

struct SlotPlan {
  std::uint16_t primary = 0;
  std::vector<std::uint16_t> legacy;
  bool exhausted = false;
  friend bool operator==(const SlotPlan&, const SlotPlan&) = default;
};

struct PlanFailure {
  std::string reason;  // "enginePortsForeign" or "notAnswering"
  std::string error;
};

std::expected<SlotPlan, PlanFailure> plan_slots(const SlotState& a, const SlotState& b,
                                                const std::vector<SlotState>& candidates);

// "slots engine=true a=3044:<label> b=3045:<label> previous=<…|-> primary=<p|-> legacy=<…|-> exhausted=<bool>",
// the fields of the "corrald.slots" line.
std::string slots_fields(const SlotState& a, const SlotState& b, const std::vector<SlotState>& candidates,
                         const std::optional<SlotPlan>& plan);

}  // namespace corrald_client
