/*
 * Sorts the results of a file promotion into successes and failures, and renders the failures as
 * one error string with a JSON body.
 */
#include <algorithm>
#include <boost/json/serialize.hpp>
#include <utility>

#include "agents-plugin/agents/state/thread_gate/records.hpp"
#include "json/value.hpp"

namespace thread_gate {

// Keeps the input order within both lists; an empty input counts as complete.
PromotionOutcome PromotionOutcome::from_results(std::vector<PromoteFileResult> results) {
  PromotionOutcome out;
  for (auto& result : results) {
    if (result.ok) {
      out.promoted.push_back(std::move(result.rel));
    } else {
      out.failed.push_back(std::move(result));
    }
  }
  out.complete = out.failed.empty();
  return out;
}

// Failures a (E1), b (no code) and a (E2) give failed ["a","b","a"] and reasons a: E2, b: ioError.
std::string PromotionOutcome::command_error() const {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(failed.size());
  // The pairs are views into failed, which stays unchanged while they are in use.
  for (const auto& entry : failed) pairs.emplace_back(entry.rel, entry.code ? std::string_view(*entry.code) : "ioError");
  // stable, so among equal paths the last failure stays last and wins
  std::ranges::stable_sort(pairs, {}, &std::pair<std::string_view, std::string_view>::first);

  json::Array failed_rels;
  for (const auto& entry : failed) failed_rels.emplace_back(json::String(entry.rel));
  json::Object reasons;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Skips all but the last of a run of equal paths, as emplace would keep the first one.
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    reasons.emplace(pairs[i].first, json::String(pairs[i].second));
  }
  json::Object body;
  body.emplace("failed", std::move(failed_rels));
  body.emplace("reasons", std::move(reasons));
  return "promotionIncomplete:" + boost::json::serialize(body);
}

}  // namespace thread_gate
