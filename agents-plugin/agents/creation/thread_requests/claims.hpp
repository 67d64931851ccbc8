// The claims on thread-request files: the hidden name a claimer renames a
// request to (".<request>.claimed-<pid>-<start stamp>"), the start stamp that
// tells a live claimer from a dead one whose pid was reused, and the move of
// a request that could not be opened into "failed/".
//
// Between application instances the rename is the only coordination: the
// first renamer wins. Everything here blocks (ps, renames, links): run it on
// the watcher's own thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace thread_requests {

inline constexpr std::string_view kClaimedMark = ".claimed-";

// What `start_stamp` found of a process.
struct Gone {};
struct Alive {
  std::string stamp;  // never empty
};
struct Unknown {};  // it exists (or may), but no stamp could be read
using ProcessStamp = std::variant<Gone, Alive, Unknown>;

// `ps -o lstart= -p <pid>` (LC_ALL=C, TZ=UTC0, at most 2 s) reduced to its
// ASCII letters and digits, with a signal-0 probe before and after. A pid
// that cannot name one process (0, or above the pid_t range) is gone.
ProcessStamp start_stamp(std::uint32_t pid);

// The ASCII letters and digits of `ps_output`, in order.
std::string reduce_stamp(std::string_view ps_output);

// This process's claim suffix "<pid>-<stamp>", or "<pid>" when its own stamp
// could not be read; computed once, at the first use.
const std::string& own_claim_suffix();

// Whether a directory entry's name makes it a request file (besides being a
// regular file): valid UTF-8, no leading ".", extension exactly "json".
bool is_request_name(std::string_view name);

// A claimed file's name taken apart. None when the name is no claim: not
// valid UTF-8, no leading ".", no ".claimed-" after a non-empty request name.
struct ClaimName {
  std::string request;
  std::string pid_text;
  std::optional<std::string> stamp;  // none when absent or empty
};
std::optional<ClaimName> parse_claim_name(std::string_view name);

// An unsigned 32-bit decimal number with at most one leading "+".
std::optional<std::uint32_t> parse_pid(std::string_view text);

// The n-th name tried in failed/: the request name for 0, else
// <stem>.<n>.<ext> (or <name>.<n> without an extension).
std::string numbered_name(std::string_view request, unsigned n);

// Moves `claimed` into <dir>/failed under `request` or the first free
// numbered name (hard link, then unlink; a rename where links are refused),
// never over an existing file. Failures are logged
// ("thread_requests.failed_move"); the claimed file then stays.
void move_to_failed(const std::filesystem::path& dir, const std::filesystem::path& claimed, std::string_view request);

}  // namespace thread_requests
