/*
 * Turns the variant result of a sync into a flat record and writes that record as JSON. A visitor
 * fills only the fields its case knows, and the writer leaves out optional fields that stayed
 * unset, so the defaults decide what the page sees. The success case alone touches the project.
 */
#include "agents-plugin/agents/threads/close_assessment/sync_outcome.hpp"

#include <utility>
#include <variant>

#include "agents-plugin/base/valid_text/valid_text.hpp"

namespace close_assessment {

namespace clone = agents::clone;

namespace {

std::optional<clone::RescueReport> report_of(std::optional<clone::SyncRescue> rescue) {
  if (!rescue) return std::nullopt;
  return clone::RescueReport{std::move(rescue->dir), std::move(rescue->moved)};
}

}  // namespace

ProjectSyncOutcome apply_sync_outcome(workspace::Project& project, clone::SyncOutcome outcome) {
  ProjectSyncOutcome r;
  // Has one overload per variant, so a new outcome without its own does not compile. The operators
  // are const yet write through the references.
  struct Fold {
    ProjectSyncOutcome& r;
    workspace::Project& project;
    void operator()(clone::SyncOutcome::Synced& s) const {
      r.ok = true;
      // An empty name leaves the field unset, so the JSON has no "branch" key instead of an empty
      // one.
      if (!s.branch.empty()) r.branch = std::move(s.branch);
      r.rescued = report_of(std::move(s.rescue));
      project.base_behind_origin = false;
    }
    void operator()(clone::SyncOutcome::Collision& c) const {
      r.colliding = std::move(c.paths);
      r.rescued = report_of(std::move(c.rescue));
    }
    void operator()(clone::SyncOutcome::Diverged& d) const {
      r.diverged_commits = d.ahead;
      r.diverged_tips = std::move(d.tips);
    }
    void operator()(clone::SyncOutcome::NoOrigin&) const { r.no_origin = true; }
    void operator()(clone::SyncOutcome::RescueFailed& f) const {
      r.rescued = report_of(std::move(f.rescue));
      r.rescue_failed = true;
    }
    void operator()(clone::SyncOutcome::OtherWorktree&) const {}
    void operator()(clone::SyncOutcome::Failed&) const {}
  };
  // `outcome` was taken by value, so the moves in the visitor empty only this copy.
  std::visit(Fold{r, project}, outcome.outcome);
  return r;
}

void ProjectSyncOutcome::to_json(std::string& out) const {
  json::StringSink sink(out);
  json::Writer w(sink);
  const auto texts = [&w](const std::vector<std::string>& list) {
    w.begin_array();
    for (const std::string& s : list) ui_state::write_text(w, s);
    w.end_array();
  };
  w.begin_object();
  w.key("ok");
  w.boolean(ok);
  w.key("colliding");
  texts(colliding);
  w.key("noOrigin");
  w.boolean(no_origin);
  // Tests for presence, not for a nonzero count: a known 0 is still written.
  if (diverged_commits) {
    w.key("divergedCommits");
    w.u64(*diverged_commits);
  }
  if (!diverged_tips.empty()) {
    w.key("divergedTips");
    texts(diverged_tips);
  }
  if (branch) {
    w.key("branch");
    ui_state::write_text(w, *branch);
  }
  if (rescued) clone::write_rescued_member(w, rescued);
  w.key("rescueFailed");
  w.boolean(rescue_failed);
  w.end_object();
}

}  // namespace close_assessment
