/*
 * Turns the update state into one compact JSON object. to_json writes the kind and then visits the
 * variant, and each branch adds its members through small helpers shared between kinds. The
 * spelling overloads supply the fixed words for the enums, while agent ids and commits go through
 * write_text because their bytes may not be valid UTF-8.
 */
#include "agents-plugin/engine_link/corrald_update/progress.hpp"

#include <type_traits>

#include "agents-plugin/base/valid_text/valid_text.hpp"

namespace corrald_update {

std::string_view spelling(UnknownReason reason) {
  switch (reason) {
    case UnknownReason::connecting:
      return "connecting";
    case UnknownReason::unavailable:
      return "unavailable";
    case UnknownReason::foreign_daemon:
      return "foreignDaemon";
    case UnknownReason::cannot_verify:
      return "cannotVerify";
  }
  // Reached only by a value outside the enumerators, which falls back to the default reason of
  // Unknown. The switch has no default label, so compilers that check switches can report a newly
  // added enumerator.
  return "connecting";
}

std::string_view spelling(ManualReason reason) {
  switch (reason) {
    case ManualReason::legacy_daemon:
      return "legacyDaemon";
    case ManualReason::version_skew:
      return "versionSkew";
    case ManualReason::gave_up:
      return "gaveUp";
  }
  // Same fallback as above, here to the default reason of Manual.
  return "legacyDaemon";
}

std::string_view spelling(BlockerWork work) {
  switch (work) {
    case BlockerWork::turn:
      return "turn";
    case BlockerWork::workflow:
      return "workflow";
    case BlockerWork::subagent:
      return "subagent";
    case BlockerWork::shell:
      return "shell";
  }
  // Falls back to the default work of a blocker.
  return "turn";
}

// Writes the key as well as the array, so the caller must not write a key of its own first.
void write_blockers_member(json::Writer<json::StringSink>& w, const std::vector<CorraldUpdateBlocker>& blockers) {
  w.key("blockers");
  w.begin_array();
  for (const CorraldUpdateBlocker& b : blockers) {
    w.begin_object();
    w.key("agentId");
    ui_state::write_text(w, b.agent_id);
    w.key("work");
    w.string(spelling(b.work));
    w.end_object();
  }
  w.end_array();
}

namespace {

// The key is written in either case, so a reader sees null for an unknown commit and not a missing
// member.
void write_commit(json::Writer<json::StringSink>& w, const std::optional<std::string>& commit) {
  w.key("commit");
  if (commit) ui_state::write_text(w, *commit);
  else w.null();
}

// Tests whether the value is present, not whether it is non-zero: a count of 0 is written as 0,
// and only an absent one as null.
void write_count(json::Writer<json::StringSink>& w, std::string_view key, const std::optional<std::uint32_t>& n) {
  w.key(key);
  if (n) w.u64(*n);
  else w.null();
}

}  // namespace

void UpdateProgress::to_json(std::string& out) const {
  // The sink writes into the caller's string and nothing here clears it, so text already in out
  // stays in front.
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("kind");
  std::visit(
      [&w](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // The branch is picked at compile time for each alternative, so each one may use members
        // that the others lack.
        if constexpr (std::is_same_v<S, Current>) {
          w.string("current");
          write_commit(w, s.commit);
        } else if constexpr (std::is_same_v<S, Unknown>) {
          w.string("unknown");
          w.key("reason");
          w.string(spelling(s.reason));
        } else if constexpr (std::is_same_v<S, Waiting>) {
          w.string("waiting");
          write_blockers_member(w, s.blockers);
          write_count(w, "moved", s.moved);
          write_count(w, "total", s.total);
          w.key("canStop");
          w.boolean(s.can_stop);
        } else if constexpr (std::is_same_v<S, Stopping>) {
          w.string("stopping");
          w.key("remaining");
          w.u64(s.remaining);
        } else if constexpr (std::is_same_v<S, Updated>) {
          w.string("updated");
          write_commit(w, s.commit);
        } else {
          // Keeps the last branch from catching a new alternative by accident: adding one to the
          // variant stops the build here until it gets its own branch.
          static_assert(std::is_same_v<S, Manual>);
          w.string("manual");
          w.key("reason");
          w.string(spelling(s.reason));
          write_blockers_member(w, s.blockers);
        }
      },
      state);
  w.end_object();
}

}  // namespace corrald_update
