// The processes working in an agent's clone on a remote host (and in its
// ".building" staging copy beside it), which removing the clone would end:
// three short scripts over the host's transport (the roots resolved to the
// paths the host's processes report, the working-directory scan of the
// cleanups, each found process's start time and command line).
//
// Every run is bounded by the assessment's deadline in force on the thread
// (subprocess::ThreadDeadline) and by the cleanup's step bound; whatever
// cannot be asked or read makes the list incomplete, never silently empty.
// Blocks its thread for the runs; holds no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/sides/close_verdict/close_assessment.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace close_assessment {

// The processes of the host's user working in `clone_path` on the host,
// sorted by pid; `incomplete` when the host could not be asked or answered
// out of form, or the deadline left no time.
agents::clone::CloseAssessment::Processes remote_clone_processes(const transport::Transport& box,
                                                                 std::string_view host_id,
                                                                 std::string_view clone_path);

// The details script for `pids` (exposed for tests): one
// "D\t<pid>\t<start>\t<command>" line per process still there, then
// "END-OF-PROCESS-DETAILS".
std::string process_details_script(const std::vector<std::uint32_t>& pids);

// Its answer: the processes in `pids` order that it named, with their start
// time and command line (tabs and line feeds read as spaces); none without
// the end line.
std::optional<std::vector<agents::clone::CloseAssessment::Process>> parse_process_details(
    std::string_view out, const std::vector<std::uint32_t>& pids);

}  // namespace close_assessment
