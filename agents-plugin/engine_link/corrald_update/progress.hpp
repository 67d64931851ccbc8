// How an update of the engine stands: the result of the command
// `gui_corrald_update` and the payload of the event `corrald:update`. The
// application only writes it, as compact JSON for the web interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/writer.hpp"

namespace corrald_update {

enum class UnknownReason : std::uint8_t { connecting, unavailable, foreign_daemon, cannot_verify };
enum class ManualReason : std::uint8_t { legacy_daemon, version_skew, gave_up };
// What a blocking agent is busy with.
enum class BlockerWork : std::uint8_t { turn, workflow, subagent, shell };

// "connecting", "unavailable", "foreignDaemon", "cannotVerify"; "legacyDaemon",
// "versionSkew", "gaveUp"; "turn", "workflow", "subagent", "shell".
std::string_view spelling(UnknownReason reason);
std::string_view spelling(ManualReason reason);
std::string_view spelling(BlockerWork work);

// One agent activity that blocks the update.
struct CorraldUpdateBlocker {
  std::string agent_id;
  BlockerWork work = BlockerWork::turn;
};

struct UpdateProgress {
  // Up to date; the source revision of the build, when known.
  struct Current {
    std::optional<std::string> commit;
  };
  struct Unknown {
    UnknownReason reason = UnknownReason::connecting;
  };
  // Due, but agents' work blocks it.
  struct Waiting {
    std::vector<CorraldUpdateBlocker> blockers;
    std::optional<std::uint32_t> moved;  // progress, when known
    std::optional<std::uint32_t> total;  // its total, when known
    bool can_stop = false;               // the blocking work can be stopped
  };
  struct Stopping {
    std::uint32_t remaining = 0;  // blockers left
  };
  // Done; the revision now running, when known.
  struct Updated {
    std::optional<std::string> commit;
  };
  // Cannot proceed by itself.
  struct Manual {
    ManualReason reason = ManualReason::legacy_daemon;
    std::vector<CorraldUpdateBlocker> blockers;
  };

  std::variant<Current, Unknown, Waiting, Stopping, Updated, Manual> state;

  // Appends one compact object to `out`: "kind" first, then the kind's
  // members in declared order, an absent value as null. Texts that are not
  // valid UTF-8 are written with U+FFFD. Never fails.
  void to_json(std::string& out) const;
};

// Writes the member "blockers" into the object `w` has open: an array of
// {"agentId","work"} objects, [] when there are none.
void write_blockers_member(json::Writer<json::StringSink>& w, const std::vector<CorraldUpdateBlocker>& blockers);

}  // namespace corrald_update
