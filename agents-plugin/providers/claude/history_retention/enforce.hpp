// Keeps Claude Code's transcripts on a host: the host user's Claude settings
// file must hold `cleanupPeriodDays` at 36500 days or more. One pass fetches
// the file over SSH, raises the value when it is lower or absent (creating
// the file when there is none), never touches a file that is not a JSON
// object, records the result in the retention register and logs one line.
//
// enforce_over_ssh blocks its thread for its SSH runs (one fetch, at most one
// write, each within the settings scripts' 20 s); it runs on the caller's
// thread (a host command on the blocking pool, a host client's supervisor).
// Two passes for one host race only on the host's file, where the write's
// lock and old-content check apply; the last to finish sets the register.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/claude/claude_config/store.hpp"
#include "agents-plugin/providers/claude/history_retention/retention.hpp"

namespace history_retention {

// The retention Claude Code must keep its transcripts for, in days.
inline constexpr std::int64_t kRetentionDays = 36500;

// What one pass does with the settings file as it was fetched.
struct RetentionPlan {
  // "set", "unchanged", "created", "unparseable" or "ioError".
  std::string_view outcome;
  // The failed step of an "ioError" ("read" here; "connect" and "write" come
  // from the pass itself); empty otherwise.
  std::string_view step;
  // The file's new text, when it is to be written: the object with
  // `cleanupPeriodDays` set to 36500 in place (or appended), two-space pretty.
  std::optional<std::string> text;
};

// The plan for a fetched file: missing → "created" (an object holding only
// the setting); unreadable → "ioError" at "read"; not a JSON object (also
// one the strict reader refuses) → "unparseable", nothing written; a number
// of 36500 or more, integer or fractional → "unchanged", nothing written;
// anything else → "set".
RetentionPlan plan_retention(const claude_config::FileRead& file);

// The value an outcome records: enforced for "set", "unchanged" and
// "created"; unparseable for "unparseable"; unknown otherwise.
HistoryRetention retention_for(std::string_view outcome);

// One pass on the host reached through `conn`, its value recorded for
// `host_id` and returned. Never fails: every problem is an "ioError"
// outcome (step "connect", "read" or "write"; no retry) or "unparseable",
// logged as a WARN line "corrald.history_retention host=<id>
// outcome=<outcome>[ step=<step>]" (INFO for the enforced outcomes) through
// the engine log.
HistoryRetention enforce_over_ssh(std::string_view host_id, const transport::HostConn& conn);

// enforce_over_ssh for the host `conn` names (its id): what a host client's
// cycle runs once the host's engine is ensured
// (corrald_client::RemoteSideOptions::enforce_retention).
void enforce_on_host(const transport::HostConn& conn);

}  // namespace history_retention
