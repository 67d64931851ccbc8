// Completing the history items a live `muse serve` child returns with what
// only its session journal knows: the dialog waits of tool calls, the
// commentary messages, and the end of failed turns. Each merge changes the
// items in place and says how much it changed; none touches a file.
//
// Synchronous and pure; the journal is read elsewhere (on the blocking pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/history/journal_scans.hpp"
#include "engine/history/muse_journal.hpp"
#include "json/value.hpp"
#include "kit/civil_time.hpp"

namespace muse_journal {

// Sets `vantory_dialog_waits_ms` = [[started, ended], ...] on the first
// "toolCall" item of each call id the waits name, in the waits' order; a later
// item with the same `callId` gets nothing. The number of waits attached.
std::size_t attach_dialog_waits(std::vector<json::Value>& items, const std::vector<DialogWait>& waits);

// Inserts the history item of every commentary entry whose message id is no
// item's `itemId`, placed by its turn and time (see the .cpp). The number of
// items inserted.
std::size_t insert_commentary(std::vector<json::Value>& items, const std::vector<Commentary>& commentary);

// Sets `vantory_turn_end` = {"terminal", "message" when there is a reason} on
// the last item of each failed turn. The number of failed turns found among
// the items.
std::size_t apply_turn_ends(std::vector<json::Value>& items, const std::vector<FailedTurn>& failed);

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
using kit::days_from_civil;

// An item's `recordedAt` text ("YYYY-MM-DDTHH:MM:SS[.ffffff](Z|+00:00)") as
// microseconds since the epoch; none for any other text, a date before 1970
// or an overflow.
std::optional<std::uint64_t> recorded_at_us(std::string_view text);

}  // namespace muse_journal
