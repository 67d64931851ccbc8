// Which process drives an agent: this instance's registry of owner claims on
// the lock files <data dir>/runtime/owners/<agent id>.lock that every build of
// the application and the engine share. Whoever holds the exclusive flock on
// an agent's file owns the agent; this instance either holds it itself or
// records that the engine holds it (or will, once it starts the child).
//
// Everything here blocks on small file work (directory, open, lock, a short
// write or read, all under the registry mutex): call it from plain threads or
// blocking-pool workers, never an Asio thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kit/dirs.hpp"

namespace agent_ownership {

// One agent's claim. Held: `fd` is the open owner file with the lock on it;
// delegated to the engine: `fd` is -1. Dropping a live claim unlocks the file
// (failure ignored), logs "agent.owner released agent=<id>" and closes it.
class Claim {
 public:
  Claim(std::string agent, int fd, std::uint32_t pins = 0)
      : agent_(std::move(agent)), fd_(fd), pins_(pins), live_(true) {}
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  const std::string& agent() const { return agent_; }
  bool held() const { return fd_ >= 0; }
  std::uint32_t pins() const { return pins_; }
  // Saturates at the largest count.
  void pin();
  // Stops at 0.
  void unpin();
  // Takes `fd` (locked) for this claim; a file it still held is closed first.
  void take_file(int fd);
  // Gives the file up (unlocked and closed); the claim stays, delegated.
  void hand_off();
  // Consecutive state polls that found nothing driving the agent; 0 when made.
  std::uint32_t undriven() const { return undriven_; }
  void set_undriven(std::uint32_t count) { undriven_ = count; }

 private:
  void drop() noexcept;

  std::string agent_;
  int fd_ = -1;              // owned; the locked owner file, -1 when delegated
  std::uint32_t pins_ = 0;   // operations relying on the claim
  std::uint32_t undriven_ = 0;  // polls in a row that saw nothing driving the agent
  bool live_ = false;        // false once moved from: nothing to drop
};

// The mode of one decision.
enum class ClaimMode : std::uint8_t {
  Own = 0,     // take the lock for this instance
  Engine = 1,  // the engine that runs the child takes it; record a delegated claim when it is free
  Keep = 2,    // what this instance already did: Engine with a delegated claim, else Own
};

struct Claimed {
  friend bool operator==(const Claimed&, const Claimed&) = default;
};
// Another process holds the lock; the holder is the file's trimmed text, none
// when it was empty or unreadable.
struct Refused {
  std::optional<std::string> holder;
  friend bool operator==(const Refused&, const Refused&) = default;
};
// No decision: the directory, the open or the lock failed.
struct Unavailable {
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
using ClaimOutcome = std::variant<Claimed, Refused, Unavailable>;

// "agentOwnedElsewhere", or that code, a colon and the holder.
std::string owned_elsewhere_error(const std::optional<std::string>& holder);
// None for Claimed; "ownershipUnavailable"; the owned-elsewhere texts for Refused.
std::optional<std::string> claim_outcome_error(const ClaimOutcome& outcome);

// The owners directory, or the text of why it could not be had.
using OwnersDir = std::expected<std::filesystem::path, std::string>;

// This instance's registry of claims, kept for the whole run. Not movable:
// leases refer to it.
//
// Lock order: `mutex_` (the registry mutex) is the last lock of the system's
// order and is held for a whole decision; `label_mutex_` is taken only inside
// it (or alone by the label's writer).
class Owners {
 public:
  // `flavor` is the build flavour written into the "claimed ... by=" lines.
  explicit Owners(std::string flavor = std::string(kit::kBuildFlavor)) : flavor_(std::move(flavor)) {}
  Owners(const Owners&) = delete;
  Owners& operator=(const Owners&) = delete;

  // Resolves the owners directory of `app` and decides in mode Own.
  ClaimOutcome claim(const kit::AppHandle& app, std::string_view agent);
  // The decision for one agent in `mode`; `dir` is the owners directory or
  // the text of why there is none.
  ClaimOutcome decide_claim(const OwnersDir& dir, std::string_view agent, ClaimMode mode);

  // A claim exists (held or delegated).
  bool holds(std::string_view agent) const;
  // True while the claim is held with its file (not delegated).
  bool holds_file(std::string_view agent) const;
  // The claim's pin count; none without a claim.
  std::optional<std::uint32_t> pins(std::string_view agent) const;
  // Adds a pin to an existing claim; false without one.
  bool pin(std::string_view agent);
  // Removes a pin (not below 0); never removes the claim.
  void unpin(std::string_view agent);
  // More than one pin: removes one and answers false. 0 or 1: removes and
  // drops the claim and answers true. False without a claim.
  bool unpin_release(std::string_view agent);
  // Removes and drops a claim without pins and answers true; false when it
  // has pins (kept) or there is none.
  bool release(std::string_view agent);
  // One undriven pass over every claim, under the registry mutex: a pinned
  // claim, or one whose agent `driven` says something drives, restarts its
  // undriven count at 0; any other counts one more (saturating). Claims that
  // reach `limit` are taken out and dropped (released) after the mutex; their
  // agent ids are answered in map order. `driven` runs under the mutex.
  std::vector<std::string> release_undriven(const std::function<bool(const std::string&)>& driven,
                                            std::uint32_t limit);
  // Hands a held claim without pins to the engine: the file is unlocked and
  // closed, the claim stays (delegated). Logs "agent.owner handed agent=<id>
  // to=engine" and answers true; false when there was nothing to hand over.
  bool hand_to_engine(std::string_view agent);

  // The label the local engine writes into the owner files it holds
  // (owners::engine_label of its directory); set by the plug-in's setup,
  // unset until then or when the engine directory is unknown.
  void set_engine_label(std::optional<std::string> label);
  std::optional<std::string> engine_label() const;

 private:
  // Takes the claim out of the map under the registry mutex (for dropping after it).
  std::optional<Claim> take(std::string_view agent);

  const std::string flavor_;  // fixed at construction
  mutable std::mutex mutex_;  // the registry mutex; guards claims_; held for a whole decision
  std::map<std::string, Claim, std::less<>> claims_;
  mutable std::mutex label_mutex_;  // inside mutex_ when both are held; guards engine_label_
  std::optional<std::string> engine_label_;
};

// A claim a road (a launch, a first send) took, given back when the road ends
// unless it kept it: a refused road leaves nothing driving the agent, which
// another instance may take and which reads idle at once. A claim held before
// the road began is never given back here.
class ClaimGiveBack {
 public:
  ClaimGiveBack(Owners& owners, std::string_view agent, bool held_before)
      : owners_(owners), agent_(agent), armed_(!held_before) {}
  ClaimGiveBack(const ClaimGiveBack&) = delete;
  ClaimGiveBack& operator=(const ClaimGiveBack&) = delete;
  ~ClaimGiveBack() {
    if (armed_) (void)owners_.release(agent_);
  }
  // The road went through: the claim stays with the agent.
  void keep() { armed_ = false; }

 private:
  Owners& owners_;
  std::string agent_;
  bool armed_;  // false once kept, or when the claim was held before
};

// The pins that an agent or project removal or a target change holds on the
// claims it relies on. Consumed by `closed` (success) or `refused`; dropped
// unconsumed, it gives back every pin still listed.
class OwnershipLease {
 public:
  explicit OwnershipLease(Owners& owners) : owners_(&owners) {}
  OwnershipLease(OwnershipLease&& other) noexcept;
  OwnershipLease& operator=(OwnershipLease&&) = delete;
  OwnershipLease(const OwnershipLease&) = delete;
  OwnershipLease& operator=(const OwnershipLease&) = delete;
  ~OwnershipLease();

  std::vector<std::string> pinned;   // ids this operation pinned
  std::vector<std::string> claimed;  // ids this operation newly claimed

  // Gives back pins; a claim this operation made is released
  // ("agent.owner released agent=<id> reason=refused" when the last pin went).
  void refused() &&;
  // Gives back pins, releasing a claim with its last pin ("reason=closed").
  void closed() &&;

 private:
  Owners* owners_;  // not owned; null once consumed or moved from
};

}  // namespace agent_ownership
