// The scans of a remote Linux host: POSIX shell scripts sent over the host's
// transport, and the parsers of what they print. Every script ends its output
// with a marker line ("END-OF-SCAN", "END-OF-FOOTPRINT-SCAN"); a parser answers
// only when it meets that line, so output cut short gives none, never a
// partial list. Each script looks only at processes of the user running it.
//
// Pure functions of their input; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fleet/scans.hpp"

namespace fleet {

// The marked-process scan script (always the same text); its output is one
// "P\t<pid>\t<agent id>\t<cwd>" line per marked process, then "END-OF-SCAN".
// The script's text never holds either marker whole.
const std::string& proc_scan_script();
// Its rows in output order; none without the end marker.
std::optional<std::vector<MarkedProc>> parse_proc_scan(std::string_view output);

// The footprint cwd scan's rows ("C\t<pid>\t<cwd>" lines) in output order;
// none without "END-OF-FOOTPRINT-SCAN" or at the first "U" line.
std::optional<std::vector<ProcCwd>> parse_cwd_scan(std::string_view output);

// The marks of a remote removal shell: this variable in its environment (its
// children inherit it), holding the operation id, and its name, this prefix
// and the id.
inline constexpr std::string_view kCleanupOpVariable = "VANTORY_CLEANUP_OP";
inline constexpr std::string_view kCleanupShellPrefix = "vantory-cleanup-";

// The cleanup-workers scan script for operation `op_id`: "W\t<pid>" per
// process whose environment holds VANTORY_CLEANUP_OP=<op_id> or whose command
// line holds the argument vantory-cleanup-<op_id>. None unless `op_id` is
// non-empty ASCII letters, digits and '-' (it goes into the script as is).
std::optional<std::string> cleanup_workers_script(std::string_view op_id);
// The worker pids in output order (a pid listed twice stays twice); none
// without "END-OF-FOOTPRINT-SCAN".
std::optional<std::vector<std::uint32_t>> parse_cleanup_workers(std::string_view output);

}  // namespace fleet
