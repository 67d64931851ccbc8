// A thread request's file after its claim: its bytes, read without following
// a link or blocking on a FIFO and never past 262,144 bytes, and the
// `ThreadRequest` record they hold.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace thread_requests {

inline constexpr std::size_t kMaxRequestBytes = 262144;

struct ThreadRequest {
  std::string title;
  std::string prompt;
  std::optional<std::string> project_path;    // none: not given (absent or null)
  std::optional<std::string> project_remote;  // none: not given (absent or null)
};

// The file's text; fails with the system's error text, "not a regular file",
// "too large" (over kMaxRequestBytes, seen in its size or while reading) or
// "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_claimed(const std::filesystem::path& path);

// One JSON object with `title` and `prompt` (strings) and the optional
// `projectPath` and `projectRemote` (string or null); other members are
// ignored. Fails with "not a request: " and the reader's text (a repeated
// field, a wrong type, a missing field, text after the object).
std::expected<ThreadRequest, std::string> parse_request(std::string_view text);

}  // namespace thread_requests
