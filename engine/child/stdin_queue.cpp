#include "engine/child/stdin_queue.hpp"

namespace child {

StdinQueue StdinQueue::make(std::uint64_t line_budget, std::uint64_t byte_budget) {
  StdinQueue q{std::make_shared<LineChannel>(), std::make_shared<StdinCounters>(), std::make_shared<StdinStats>()};
  q.counters->line_budget = line_budget;
  q.counters->byte_budget = byte_budget;
  return q;
}

}  // namespace child
