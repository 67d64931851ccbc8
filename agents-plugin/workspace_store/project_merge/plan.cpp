/*
 * Checks the two records for a shared agent id, then collects the target's labels and port slots
 * in two sets. It walks the source agents in order and adds each chosen label and slot to those
 * sets, so a later agent avoids what an earlier one got. Task ids are copied, and each glob list
 * is reduced to what the target lacks.
 */
#include "agents-plugin/workspace_store/project_merge/plan.hpp"

#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/clones/sides/clone_sides/sides.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"

namespace project_merge {
namespace {

// The entries of `from` that neither `have` holds nor an earlier entry kept.
std::vector<std::string> merge_globs_to_add(const std::vector<std::string>& from,
                                            const std::vector<std::string>& have) {
  // The views point into `have` and `from`, which outlive the set; `out` gets its own copies.
  std::set<std::string_view> seen(have.begin(), have.end());
  std::vector<std::string> out;
  for (const std::string& g : from)
    if (seen.insert(g).second) out.push_back(g);
  return out;
}

}  // namespace

std::expected<MergePlan, std::string> plan_merge(const workspace::Project& source,
                                                 const workspace::Project& target) {
  // Must come first: an agent keeps its id and its new session names join that id to the target's,
  // so a shared id would give two agents the same names.
  for (const workspace::Agent& a : source.agents)
    for (const workspace::Agent& t : target.agents)
      if (a.id == t.id) return std::unexpected(fmt::format("projectMergeIdCollision:{}", a.id));

  std::set<std::string, std::less<>> labels;
  std::set<std::uint32_t> taken;
  for (const workspace::Agent& t : target.agents) {
    labels.insert(t.label);
    if (t.port_slot) taken.insert(*t.port_slot);
  }

  MergePlan plan;
  plan.from = source.id;
  plan.into = target.id;
  plan.moves.reserve(source.agents.size());
  for (const workspace::Agent& a : source.agents) {
    AgentMove move;
    move.agent = a.id;
    move.label = a.label;
    // Each try starts again from the original label: with "api" and "api (2)" taken, "api" becomes
    // "api (3)".
    for (std::uint64_t n = 2; labels.contains(move.label); ++n) move.label = fmt::format("{} ({})", a.label, n);
    labels.insert(move.label);

    if (a.port_slot) {
      std::uint32_t slot = *a.port_slot;
      // Slots of source agents further down the list do not count yet, so the order of the source
      // decides who keeps a contested slot.
      if (taken.contains(slot)) {
        slot = agents::clone::first_free_index(std::vector<std::uint32_t>(taken.begin(), taken.end()));
        move.new_port_slot = slot;
      }
      taken.insert(slot);
    }

    move.session_renames = {
        {workspace::session_name(source.id, a.id), workspace::session_name(target.id, a.id)},
        {workspace::shell_session_name(source.id, a.id), workspace::shell_session_name(target.id, a.id)},
    };
    move.host = a.host_id;
    plan.moves.push_back(std::move(move));
  }

  plan.tasks.reserve(source.tasks.size());
  for (const workspace::Task& t : source.tasks) plan.tasks.push_back(t.id);
  plan.baseline_globs_to_add = merge_globs_to_add(source.baseline_globs, target.baseline_globs);
  plan.promote_ignore_globs_to_add = merge_globs_to_add(source.promote_ignore_globs, target.promote_ignore_globs);
  return plan;
}

}  // namespace project_merge
