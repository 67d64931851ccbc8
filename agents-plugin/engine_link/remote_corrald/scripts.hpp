// The self-contained shell scripts that install, repair, publish and start
// the engine on a remote Linux host, and the readers of the marker lines
// ("VANTORY_CORRALD_<NAME>=<value>") they print. No session stays open on the
// host: the tree below the host's base root is the whole state.
//
//   <base>/runtime/   corrald.sock, corrald-token (0600), its lock, corrald.log
//   <base>/support/   vantory-engine and its .buildid / .buildnum, the publish
//                     journal .publishing, the install lock (or lock directory)
//                     and uploaded builds vantory-engine.stage.<uuid>
//   <base>/cache/, <base>/engine/
//
// Every path and value put into a script is shell-quoted; a failure inside a
// script prints failure markers and exits 0. Only the install-lock holder
// changes the support directory; the token has a lock of its own. A running
// engine is never stopped. Pure text functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace remote_corrald {

// <base>/support/vantory-engine.<suffix>
std::string support_file(std::string_view base, std::string_view suffix);
// <base>/runtime/corrald.sock: the engine's unix socket on the host.
std::string socket_path(std::string_view base);

// The tmux server and session that keep the host's engine.
inline constexpr std::string_view kTmuxServer = "vantory";
inline constexpr std::string_view kTmuxSession = "vantory-engine-stable-host";

// What the install-and-start script answered.
struct EnsureReady {
  std::string token;                // the engine token (never logged)
  std::optional<std::string> kept;  // "boxNewer": the host kept the build it has
  friend bool operator==(const EnsureReady&, const EnsureReady&) = default;
};
struct EnsureNeedPush {
  friend bool operator==(const EnsureNeedPush&, const EnsureNeedPush&) = default;
};
struct EnsureFailed {
  std::string reason;
  friend bool operator==(const EnsureFailed&, const EnsureFailed&) = default;
};
using EnsureOutcome = std::variant<EnsureReady, EnsureNeedPush, EnsureFailed>;

enum class PublishOutcome { Published, Current, BoxNewer };
// "pushed", "current", "skippedBoxNewer": the words of the log lines.
std::string_view publish_outcome_word(PublishOutcome outcome);

// Shell fragments shared by both scripts. `on_fail` is run where a step
// fails; it must end the script.
std::string lock_functions_snippet(std::string_view base);
std::string install_lock_snippet(std::string_view base, std::string_view on_fail);
std::string journal_recovery_snippet(std::string_view base, std::string_view on_fail);
std::string stale_cleanup_snippet(std::string_view base);

// The install-and-start script: repairs an interrupted publish, decides
// whether the host needs `build_id` (printing needPush and starting nothing),
// else makes or checks the token and starts the engine in the tmux session
// unless it runs, and prints ready with the token.
std::string ensure_script(std::string_view base, std::string_view build_id, std::uint64_t build_number,
                          bool publish_on_equal);
// The publish script: promotes the uploaded stage `stage_name` (at
// `staged_path`) to the host's engine under the install lock, with a journal
// that makes an interrupted publish recoverable.
std::string publish_script(std::string_view base, std::string_view staged_path, std::string_view stage_name,
                           std::string_view build_id, std::uint64_t build_number, bool publish_on_equal);
// The upload and the publish in one run on the host (through
// script_reader_command): the script takes the build's `size` bytes that
// follow it on its standard input into the stage (mode 755),
// refuses a stage of another size (an upload cut short), then goes on as
// publish_script. An upload that failed prints
// VANTORY_CORRALD_UPLOAD=failed, removes the stage and promotes nothing.
std::string upload_publish_script(std::string_view base, std::string_view staged_path, std::string_view stage_name,
                                  std::uint64_t size, std::string_view build_id, std::uint64_t build_number,
                                  bool publish_on_equal);
// The one-line command that reads a script of `script_bytes` bytes from its
// standard input and runs it, leaving the rest of the input to the script;
// a script cut short prints VANTORY_CORRALD_UPLOAD=failed and runs nothing.
std::string script_reader_command(std::size_t script_bytes);
// Whether the output of upload_publish_script says the upload failed.
bool upload_failed(std::string_view output);

// Only the ASCII letters, digits and underscores of `text`, at most 64 of
// them; "remoteFailed" when none: every reason word taken from a host.
std::string marker_token(std::string_view text);
// The first VANTORY_CORRALD_REPAIRED= value, through marker_token.
std::optional<std::string> repaired_marker(std::string_view output);
// The install script's answer; later marker lines override earlier ones.
EnsureOutcome parse_ensure_output(std::string_view output);
// The publish script's answer (PUBLISH and REASON, last line of each wins),
// or its reason word: the script's, "publishFailed" or "publishUnconfirmed".
std::expected<PublishOutcome, std::string> parse_publish_output(std::string_view output);

}  // namespace remote_corrald
