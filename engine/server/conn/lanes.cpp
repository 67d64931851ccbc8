#include "engine/server/conn/lanes.hpp"

#include <utility>

namespace server {

bool Lanes::try_open(const LaneKey& key) { return lanes_.try_emplace(key).second; }

void Lanes::push(const LaneKey& key, LaneJob job) {
  lanes_[key].push_back(std::move(job));
  ++queued_;
}

std::optional<LaneJob> Lanes::next(const LaneKey& key) {
  const auto it = lanes_.find(key);
  if (it == lanes_.end()) return std::nullopt;
  if (it->second.empty()) {
    lanes_.erase(it);
    return std::nullopt;
  }
  LaneJob job = std::move(it->second.front());
  it->second.pop_front();
  --queued_;
  taken_.set(taken_.get() + 1);
  return job;
}

}  // namespace server
