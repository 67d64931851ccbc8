// The application's log file: "vantory.log" in the log directory, with one
// older segment beside it ("vantory.log.1"). Standard error is sent into it,
// so every line the shell, the kit and the plug-in write lands there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace shell {

// A file larger than this (strictly) is moved to its older segment.
inline constexpr std::uint64_t kLogRotateBytes = 16'777'216;

// A failed step with its causes, rendered "<message>: <cause>: ...".
struct ContextError {
  std::string message;              // the step: "open log file /x/vantory.log"
  std::vector<std::string> causes;  // the underlying errors, outermost first
  std::string render() const;
};

template <class T = void>
using ContextResult = std::expected<T, ContextError>;

// The system's text for an error number: "<description> (os error <n>)".
std::string os_error_text(int err);

// `path` with its extension replaced by "log.1".
std::filesystem::path older_segment(const std::filesystem::path& path);

// Moves `path` to its older segment (replacing one there) when it is larger
// than kLogRotateBytes. A file that is missing or cannot be examined is left
// alone silently; a failed rename logs "log rotation failed: <error>".
void rotate_log_file(const std::filesystem::path& path);

// Opens `path` for appending (created with mode 0666 less the umask) and
// makes it the process's standard error. Errors: "open log file <path>" or
// "dup2 stderr→log file", each with the system's error as cause.
ContextResult<> redirect_stderr_to_file(const std::filesystem::path& path);

// rotate_log_file, then redirect_stderr_to_file.
ContextResult<> open_log_file(const std::filesystem::path& path);

}  // namespace shell
