/*
 * Turns probe answers into slot states, and slot states into a plan. classify_slot judges one port
 * at a time and stops at the first check that settles its kind. plan_slots then weighs both slots
 * and the candidates together, and either refuses or picks the primary port and the legacy list.
 * slots_fields renders the same states, with or without a plan, as log text. Nothing here keeps
 * state between calls.
 */
#include "agents-plugin/engine_link/engine_install/slot_plan.hpp"

#include <algorithm>

#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "agents-plugin/engine_link/engine_install/text.hpp"

namespace corrald_client {
namespace {

using Kind = SlotState::Kind;

// Accepts a non-negative integer in either form the JSON value may hold. A negative number, a
// fraction or a string reads as absent.
std::optional<std::uint64_t> plan_u64(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

std::optional<std::string> plan_string(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// A roster splits Stale in two: with one the engine is kept as legacy, without one it may be
// replaced.
bool stale_roster(const SlotState& s) { return s.kind == Kind::Stale && s.roster; }
bool stale_bare(const SlotState& s) { return s.kind == Kind::Stale && !s.roster; }

// Slot a is younger when B's uptime is unknown or A's (unknown: largest) is at most B's.
bool a_younger(const SlotState& a, const SlotState& b) {
  // Uptimes of 50 for A and 5 for B make B the younger. A tie, or B unknown, goes to A.
  if (!b.uptime) return true;
  const std::uint64_t ua = a.uptime.value_or(UINT64_MAX);
  return ua <= *b.uptime;
}

}  // namespace

std::string SlotState::label() const {
  switch (kind) {
    case Kind::Empty:
      return "empty";
    case Kind::Current:
      return "current";
    case Kind::Stale:
      return roster ? "stale" : "staleNoRoster";
    case Kind::Foreign:
      return "foreign";
    case Kind::Unreadable:
      break;
  }
  return "unreadable";
}

SlotState classify_slot(std::uint16_t port, bool family_match, const PortProbe& probe, const LocalBuild& build,
                        bool fresh) {
  SlotState s;
  s.port = port;
  s.ready = probe.ready;
  // Without a /health answer the kind stays Empty, its default.
  if (!probe.health) return s;
  // Another user's listener would be handed the token: it is no engine of ours.
  if (!probe.listener_ours) {
    s.kind = Kind::Foreign;
    return s;
  }
  const std::string expected = family_match ? std::string(keeper::family_word()) : std::string(keeper::build_flavor());
  const json::Object* health = probe.health->is_object() ? &probe.health->as_object() : nullptr;
  if (health != nullptr) {
    if (const auto flavor = plan_string(*health, "flavor")) {
      const std::string_view trimmed = engine::install::trim_unicode(*flavor);
      // Only a named, different flavour makes the engine foreign; a missing, blank or non-string
      // one passes.
      if (!trimmed.empty() && trimmed != expected) {
        s.kind = Kind::Foreign;
        return s;
      }
    }
  }
  // Comes after the ownership and flavour checks, so a foreign listener without /ready is Foreign
  // and does not hold up plan_slots, which refuses any Unreadable state.
  if (!probe.ready) {
    s.kind = Kind::Unreadable;
    return s;
  }
  const json::Object* ready = probe.ready->is_object() ? &probe.ready->as_object() : nullptr;
  const bool retiring = ready != nullptr && plan_string(*ready, "status") == std::optional<std::string>("retiring");
  std::optional<std::string> id;
  std::optional<std::uint64_t> number;
  if (health != nullptr) {
    id = plan_string(*health, "buildId");
    number = plan_u64(*health, "buildNumber");
    s.uptime = plan_u64(*health, "uptimeSeconds");
  }
  bool match = false;
  if (build.pin) {
    // A pin looks at the id alone; a higher build number does not help.
    match = id && *id == build.pin->build_id;
  } else if (build.dev) {
    // A dev build that has no id of its own accepts whatever engine answers.
    match = !build.build_id || (id && *id == *build.build_id);
  } else {
    // A newer engine also matches: with app_build 10, 12 passes, while 9 passes only with the same
    // build id. A missing number counts as 0.
    match = number.value_or(0) >= build.app_build || (id && build.build_id && *id == *build.build_id);
  }
  if (match && !retiring && !fresh) {
    s.kind = Kind::Current;
    return s;
  }
  s.kind = Kind::Stale;
  if (ready != nullptr) {
    const auto* children = ready->if_contains("children");
    // The array's presence counts, not its length, so an empty "children" is still a roster.
    s.roster = children != nullptr && children->is_array();
  }
  return s;
}

// Slot a must be 3044 and slot b 3045: the plan uses these numbers and does not read the port
// fields of a and b. Candidates do supply their own ports.
std::expected<SlotPlan, PlanFailure> plan_slots(const SlotState& a, const SlotState& b,
                                                const std::vector<SlotState>& candidates) {
  if (a.kind == Kind::Foreign && b.kind == Kind::Foreign) {
    return std::unexpected(
        PlanFailure{"enginePortsForeign", "another process holds both engine ports 3044 and 3045; nothing is adopted"});
  }
  // One unreadable port, candidates included, stops the plan, because its engine might be one to
  // keep.
  const bool unreadable = a.kind == Kind::Unreadable || b.kind == Kind::Unreadable ||
                          std::any_of(candidates.begin(), candidates.end(),
                                      [](const SlotState& c) { return c.kind == Kind::Unreadable; });
  if (unreadable) {
    return std::unexpected(
        PlanFailure{"notAnswering", "a daemon answered /health but not /ready; retrying before planning slots"});
  }
  // The first candidate without a roster, in list order, else the given slot. With 3025 stale and
  // bare, a first start makes 3025 the primary instead of 3044.
  const auto old_pick = [&](std::uint16_t otherwise) -> std::uint16_t {
    for (const auto& c : candidates) {
      if (stale_bare(c)) return c.port;
    }
    return otherwise;
  };
  SlotPlan plan;
  std::vector<std::uint16_t> slots;
  const bool ay = a_younger(a, b);
  const Kind ka = a.kind;
  const Kind kb = b.kind;
  if (ka == Kind::Empty) {
    if (kb == Kind::Empty || kb == Kind::Foreign) plan.primary = old_pick(3044);
    else if (kb == Kind::Current) plan.primary = 3045;
    else if (stale_roster(b)) plan.primary = 3044, slots = {3045};
    else plan.primary = 3045;
  } else if (ka == Kind::Current) {
    if (kb == Kind::Current) {
      // Both match, so the younger serves and the other becomes legacy: uptimes 100 and 7 give
      // primary 3045 and legacy 3044.
      plan.primary = ay ? 3044 : 3045;
      slots = {static_cast<std::uint16_t>(ay ? 3045 : 3044)};
    } else if (stale_roster(b)) {
      plan.primary = 3044, slots = {3045};
    } else {
      plan.primary = 3044;
    }
  } else if (stale_roster(a)) {
    if (kb == Kind::Empty || kb == Kind::Current) {
      // The roster on 3044 is kept as legacy, so the application's engine goes to the other slot.
      plan.primary = 3045, slots = {3044};
    } else if (stale_roster(b)) {
      plan.primary = ay ? 3044 : 3045;
      slots = {static_cast<std::uint16_t>(ay ? 3045 : 3044)};
      // Both slots hold older engines with rosters, so neither is free; the younger one's port is
      // taken as primary.
      plan.exhausted = true;
    } else if (stale_bare(b)) {
      plan.primary = ay ? 3044 : 3045;
      // Only A has a roster to keep. When A is younger it is the primary itself, and B is left out
      // of the list.
      if (!ay) slots = {3044};
      plan.exhausted = true;
    } else {
      plan.primary = 3044;
    }
  } else if (stale_bare(a)) {
    if (kb == Kind::Empty || kb == Kind::Foreign) {
      plan.primary = 3044;
    } else if (kb == Kind::Current) {
      plan.primary = 3045;
    } else if (stale_roster(b)) {
      plan.primary = ay ? 3044 : 3045;
      if (ay) slots = {3045};
      plan.exhausted = true;
    } else {
      plan.primary = ay ? 3044 : 3045;
      plan.exhausted = true;
    }
  } else {  // slot a Foreign
    // Slot a cannot be used. A bare candidate is considered only when b is empty; otherwise 3045
    // is primary.
    plan.primary = kb == Kind::Empty ? old_pick(3045) : 3045;
  }
  for (const std::uint16_t port : slots) {
    // Keeps the primary out of the legacy list, whatever the branches above chose.
    if (port != plan.primary) plan.legacy.push_back(port);
  }
  for (const auto& c : candidates) {
    // Candidates join as legacy when they are current or have a roster; bare and foreign ones are
    // left out.
    if (c.kind != Kind::Current && !stale_roster(c)) continue;
    if (c.port == plan.primary) continue;
    if (std::find(plan.legacy.begin(), plan.legacy.end(), c.port) != plan.legacy.end()) continue;
    plan.legacy.push_back(c.port);
  }
  return plan;
}

std::string slots_fields(const SlotState& a, const SlotState& b, const std::vector<SlotState>& candidates,
                         const std::optional<SlotPlan>& plan) {
  const auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    // An empty list prints as "-", so its field still has a value.
    return out.empty() ? std::string("-") : out;
  };
  std::vector<std::string> previous;
  for (const auto& c : candidates) {
    // Empty candidates are skipped, so a start with nothing on the old ports prints previous=-.
    if (c.kind != Kind::Empty) previous.push_back(std::to_string(c.port) + ":" + c.label());
  }
  std::vector<std::string> legacy;
  if (plan) {
    for (const auto port : plan->legacy) legacy.push_back(std::to_string(port));
  }
  // Without a plan, primary and legacy print "-" and exhausted prints false.
  return "engine=true a=3044:" + a.label() + " b=3045:" + b.label() + " previous=" + join(previous) +
         " primary=" + (plan ? std::to_string(plan->primary) : std::string("-")) + " legacy=" + join(legacy) +
         " exhausted=" + ((plan && plan->exhausted) ? "true" : "false");
}

}  // namespace corrald_client
