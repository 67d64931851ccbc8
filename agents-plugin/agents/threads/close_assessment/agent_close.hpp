// What closing one agent would lose: the verdict on its clone, from the
// clone module's check for a clone on this computer, or from one git-state
// probe script sent over the host's SSH connection for a remote clone. Every
// failure to verify fails closed: the clone reads as holding work only there,
// unverified, so the user gets the delete-forever warning. Blocks its thread
// for the whole probe; holds no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/sides/baseline/baseline.hpp"
#include "agents-plugin/clones/sides/close_verdict/close_assessment.hpp"
#include "agents-plugin/clones/sides/close_verdict/close_case.hpp"
#include "agents-plugin/clones/removal/folder_holders/local.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/spawn_gate.hpp"

namespace close_assessment {

struct AgentCloseVerdict {
  std::vector<std::string> nested_unsafe;  // from the remote probe only (at most one)
  agents::clone::CloseCase close_case;
  bool could_not_verify = false;
  std::vector<std::string> changed_files{};  // from the remote probe: tracked files with uncommitted changes
  friend bool operator==(const AgentCloseVerdict&, const AgentCloseVerdict&) = default;
};

// How the probe reaches a host: the command that runs a script given on
// standard input with `bash -s`, none when the host cannot run one; the wait
// between the polite and the forced stop; and the transport the scan of the
// processes working in the clone goes over (unset or none: not scanned,
// which reads as processScanIncomplete).
struct ProbeTransport {
  std::function<std::optional<spawn_gate::Command>(const transport::HostConn&)> command;
  std::chrono::milliseconds grace{std::chrono::seconds(2)};
  std::function<std::optional<transport::Transport>(const transport::HostConn&)> box{};
};
// The host's SSH transport (alias and control socket) for the probe and the
// process scan, grace 2 s.
ProbeTransport ssh_probe_transport();

// The verdict: Landed for an in-place agent, one without a clone path and a
// local clone that does not exist; the clone module's verdict for a local
// clone; the probe's for a remote one. A local clone whose metadata cannot be
// read for another reason than its absence (permission, a link loop, I/O)
// and every failed probe (no command, `deadline` passed, run error) give the
// fail-closed verdict with a WARN line. Never fails.
AgentCloseVerdict assess_agent_close(const std::optional<std::filesystem::path>& clone, bool in_place,
                                     std::string_view project, std::span<const std::string> promote_ignore,
                                     const std::optional<transport::HostConn>& host,
                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                     const ProbeTransport& probe);

// What one agent's whole assessment reads, copied out of its records.
struct AgentFacts {
  std::optional<std::filesystem::path> clone;
  bool in_place = false;
  std::optional<transport::HostConn> host;  // the agent's host, when a connection to it can be built
  bool host_unknown = false;  // the agent has a host, but no connection to it can be built
  agents::clone::Fingerprints baseline;
  // The project's baseline patterns when the agent's baseline is pending:
  // the local files Apply copies back are marked.
  std::optional<std::vector<std::string>> pending_baseline_globs{};
};

// What closing the agent would lose, as the page reads it: the verdict, the
// files only the clone holds (add_clone_only_files) and, for a local clone,
// the processes working in it (add_clone_processes here, remote_clone_processes
// over the probe's transport on a host). An agent whose host is
// unknown fails closed. Every program it runs ends by `deadline`; an answer
// not done by then is the fail-closed record with couldNotVerify. Never fails.
agents::clone::CloseAssessment assess_agent(const AgentFacts& agent, std::string_view project,
                                            std::span<const std::string> promote_ignore,
                                            std::optional<std::chrono::steady_clock::time_point> deadline,
                                            const ProbeTransport& probe);

// The files closing the clone would lose, into the assessment: for a clone
// on this computer its promote candidates against `project` (none: there is
// no project, every such file is new) and its unsafe nested repositories;
// for a remote clone the candidates gathered on its host and the folders left
// out for size. A listing or read that failed, a gather that failed or was
// incomplete make the case "onlyLocal" with couldNotVerify (the candidates
// found are kept). Nothing for an agent in place or without a clone; a local
// clone that is not there holds none. With a pending baseline, the local
// clone's files that Apply copies back are marked (the files the removal's
// second look counts as kept).
void add_clone_only_files(agents::clone::CloseAssessment& assessment, const AgentFacts& agent,
                          const std::optional<std::filesystem::path>& project,
                          std::span<const std::string> promote_ignore);

// The processes working in the local clone `clone` (its scratch siblings
// included) that closing it would end, this application and the terminal
// server itself left out; a scan that could not be made sets
// processScanIncomplete.
void add_clone_processes(agents::clone::CloseAssessment& assessment, const std::filesystem::path& clone);

// The processes a close ends, as add_clone_processes names them and a stop
// of them finds them: the clone's terminals below the terminal server are
// counted, the server itself is not.
folder_holders::HolderWorld clone_process_world();

// True when giving the clone up would lose work, as the person's question
// reads its assessment: not verified, work only in the clone, files only in
// the clone (other than those in `kept`, which go into the project first),
// nested repositories that would go with it, or folders left out of the
// comparison for their size. Its processes are no loss.
bool assessment_loses_work(const agents::clone::CloseAssessment& assessment, std::span<const std::string> kept);

// OnlyLocal with every flag false, no nested paths, could_not_verify.
AgentCloseVerdict fail_closed_verdict();

// The interface record of a verdict: its case, its nested paths and couldNotVerify.
agents::clone::CloseAssessment to_assessment(const AgentCloseVerdict& verdict);

// The case as log lines write it: OnlyLocal { has_remote: true, dirty: false, ahead: true }.
std::string case_debug(const agents::clone::CloseCase& close_case);

// The project's base copy on the host for a clone at <root>/clones/<key>/<clone>:
// <root>/base/<key>; none for any other path or without a base root.
std::optional<std::string> remote_base_path(const transport::HostConn& host, std::string_view clone);

// The probe script for the quoted clone and base paths.
std::string git_state_probe_script(std::string_view clone, const std::optional<std::string>& base);

// The verdict the probe's standard output gives (repair notices logged).
AgentCloseVerdict read_probe_output(std::string_view out, std::string_view host_id);

}  // namespace close_assessment
