// The sign-in address a provider's login program prints in its terminal, and
// the ready marker of a host's Claude Code sign-in check.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/pty/pty.hpp"

namespace host {

// Reads are at most this many bytes each.
inline constexpr std::size_t kLoginReadChunk = 4096;
// More than this many bytes without an address ends the search.
inline constexpr std::size_t kLoginUrlLimit = 131072;

// What the search found: the address, every byte read so far (the address
// and what came around it) and the reader, to go on with the terminal.
struct LoginUrl {
  std::string url;
  std::string bytes;
  kit::pty::Reader reader;
};

// The address in `text`: from its first "https://" up to the first white
// space or control character (an escape of a terminal sequence included) or
// the end; none unless that run is longer than the scheme. Only the first
// "https://" counts. `ended`: a white space or control character follows it.
struct FoundUrl {
  std::string url;
  bool ended = false;
};
std::optional<FoundUrl> find_login_url(std::string_view text);

// Reads `reader` in chunks of kLoginReadChunk bytes, keeping all of them, and
// looks at everything read (invalid UTF-8 replaced) after each chunk. An
// address that reaches the end of what was read is taken once a white space
// or control character follows it, or when the output ends there, so one cut
// by a read's boundary is never taken short.
// Errors: "no sign-in URL from the host's Claude" at the end of output or
// past `limit` bytes without an address, "reading login PTY: <cause>". The
// reader goes with an error.
std::expected<LoginUrl, std::string> parse_login_url(kit::pty::Reader reader, std::size_t limit = kLoginUrlLimit);

// True when one line of `output`, trimmed, is "VANTORY_CLAUDE_READY=1".
bool parse_claude_ready(std::string_view output);

}  // namespace host
