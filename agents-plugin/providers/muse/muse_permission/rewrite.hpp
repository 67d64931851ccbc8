// Changing the permission profile of an existing Muse session: Muse resumes
// the session in a pseudo-terminal with the new profile, the journal is
// watched until Muse commits it, and Muse is told to quit.
//
// rewrite_in_pty blocks its thread for up to its deadline plus the quit
// sequence and the exit wait (about 36 s with the defaults): callers run it
// on the blocking pool, never on an io thread. Each call owns its terminal,
// its child and one detached thread that drains the terminal's output; the
// child is ended and reaped before the call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/providers/muse/muse_permission/journal.hpp"
#include "kit/spawn_gate.hpp"

namespace muse_permission {

// The Muse program on this computer: <HOME>/.local/bin/muse when HOME is set
// and not empty and that is a regular file (links followed), else "muse",
// looked up on the search path.
std::string muse_program();

// "--trust-workspace", "--permission-profile", <profile>, "resume", <session>:
// after the Muse program they reopen the session with that profile.
std::vector<std::string> resume_args(std::string_view profile, std::string_view session_id);

// The failures of a rewrite.
inline constexpr std::string_view kRewriteSpawn = "spawn";        // no terminal, no start, no terminal writer
inline constexpr std::string_view kRewriteMismatch = "mismatch";  // Muse committed a newer, different profile
inline constexpr std::string_view kRewriteExited = "exited";      // Muse ended before committing a newer profile
inline constexpr std::string_view kRewriteTimeout = "timeout";    // no newer commit before the deadline

// The newest commit of the session as it stands now (the journal on this
// computer, or the host's journal probe); none when there is none.
using CommitReader = std::function<std::optional<Committed>()>;

struct RewriteTiming {
  std::chrono::milliseconds deadline{30'000};    // for Muse to commit, from the start
  std::chrono::milliseconds quit_pause{300};     // between the keystrokes of the quit sequence
  std::chrono::milliseconds exit_wait{5'000};    // for Muse to end after the quit
  std::chrono::milliseconds exit_poll{100};
};

// Starts `command` (the caller prepared program, arguments, directory and
// environment) on a 40 x 120 terminal and polls `reader` every `poll` until
// a commit newer than `epoch_before` (0 when there was none) shows up. Its
// id equal to `expected_profile`: types "/quit", a carriage return and
// another one, waits for Muse to end, and succeeds. A different id (or
// none): kRewriteMismatch. Otherwise Muse's end answers kRewriteExited and
// the deadline kRewriteTimeout. Whatever the outcome, a child still running
// is killed (its whole process group) and reaped.
std::expected<void, std::string> rewrite_in_pty(spawn_gate::Command command, const CommitReader& reader,
                                                std::string_view expected_profile, std::uint64_t epoch_before,
                                                std::chrono::milliseconds poll, const RewriteTiming& timing = {});

}  // namespace muse_permission
