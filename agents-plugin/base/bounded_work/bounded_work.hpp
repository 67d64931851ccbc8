// Pieces of the ordered bounded runner: its per-key counts of running jobs,
// and the counting gate that keeps the process's disk walks to two at a time
// whichever run started them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bounded_work {

// One running job fewer for `key`: its count drops by 1 and the key goes when
// it was 1. No key, or a key not in the table, changes nothing.
void release_key(std::map<std::string, std::uint64_t, std::less<>>& running, std::optional<std::string_view> key);

class Gate;

// One taken slot of a gate, given back when dropped.
class Permit {
 public:
  explicit Permit(Gate& gate) : gate_(&gate) {}
  Permit(Permit&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  ~Permit();

 private:
  Gate* gate_;  // null once moved from
};

// A counting gate of `slots` slots. Lock order: its mutex is a leaf.
class Gate {
 public:
  explicit Gate(std::uint32_t slots) : slots_(slots) {}
  // Waits, without a time limit, until a slot is free and takes it.
  Permit acquire();
  std::uint32_t in_use() const;

 private:
  friend class Permit;
  void give_back();
  mutable std::mutex mutex_;  // guards used_
  std::condition_variable freed_;
  std::uint32_t slots_;
  std::uint32_t used_ = 0;
};

// The process's gate of the disk walks: two slots, never destroyed.
Gate& disk_walk_gate();

}  // namespace bounded_work
