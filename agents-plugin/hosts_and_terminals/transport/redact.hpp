// The line filter every piece of a failed run's output passes before it goes
// into a log line or an error text: ssh's own chatter is dropped, and each
// word of the other lines is kept, replaced by "***REDACTED***" (tokens,
// passwords, cookies, signed values) or by "<redacted-host>" (URLs, user@host,
// IPv4 addresses). Also the shortening of paths for log lines, so that home
// directories do not appear in them.
//
// Pure functions of their arguments without configuration; they never fail
// and may be called from any thread. The input is text (invalid UTF-8 already
// replaced by the caller).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transport {

inline constexpr std::string_view kRedacted = "***REDACTED***";
inline constexpr std::string_view kRedactedHost = "<redacted-host>";

// The words of one line with secrets and hosts replaced, or none when the
// line (after its leading white space) starts with one of ssh's noise
// prefixes ("Warning:", "Connection to ", "kex_exchange_identification:", ...).
// No state is kept from one line to the next.
std::optional<std::vector<std::string>> redact_line(std::string_view line);

// A UUID, a JSON web token, at least `min_len` hexadecimal digits, or a
// base64 body of at least `min_len` characters mixing lower case, upper case
// and digits (and not starting with "/", which a path would).
bool looks_like_secret(std::string_view text, std::size_t min_len);
// `text` without its trailing "=" padding when at most two were there, at
// least `min_len` characters are left and they are all base64 (either
// alphabet); else none.
std::optional<std::string_view> base64_body(std::string_view text, std::size_t min_len);
// The word, trimmed of punctuation, is "basic" or "bearer" (ASCII case ignored).
bool is_auth_scheme(std::string_view word);
// Whether `text` starts with "basic" or "bearer" followed by nothing or by
// separators (",", ";", ":") and something else, and the length of that
// scheme word with its separators (of the leading letters when not).
std::pair<bool, std::size_t> auth_scheme_prefix(std::string_view text);
// At least one ASCII letter, and only ASCII letters, digits, "-", "." and "_".
bool is_key_name(std::string_view text);
// Where a value starting at `start` ends: after its closing quote when it
// starts with one (the end of the word when it is not closed), else at the
// first of "&;,\"'`)]}>" or the end of the word.
std::size_t value_end(std::string_view word, std::size_t start);

// A path for a log line: from ".vantory" on when it holds that folder, else
// its last two components ("projects/app" for /srv/data/projects/app).
std::string log_path(const std::filesystem::path& path);

}  // namespace transport
