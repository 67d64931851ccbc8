// The local engine's bearer token: one private file in the agents plug-in's
// private directory, "corrald-token", created on first need and then reused
// for the life of the installation. The engine is only ever given the file's
// path; the token itself is never logged, put on a command line or into a
// property list (log lines say "token=present").
//
// Safe from any thread and any number of processes at once: creation is
// serialised by an exclusive flock on "corrald-token.lock" beside the file
// (waited for up to kit::lock_wait(), 10 s), and the file only ever appears
// through an atomic rename, so readers (which take no lock) see no file or a
// complete one. Blocking file work.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kit/dirs.hpp"
#include "kit/io_error.hpp"

namespace corrald_client {

inline constexpr std::string_view kTokenFileName = "corrald-token";
inline constexpr std::string_view kInsecureCode = "corraldTokenInsecure";

// A failed token step: the step's message ("read corrald token") with the
// system's error as its cause, or the refusal code "corraldTokenInsecure"
// (then `message` is that code and there is no cause). Never holds the token.
struct TokenError {
  std::string message;
  std::optional<kit::IoError> cause;
  bool insecure() const { return message == kInsecureCode; }
  // "<message>: <cause>" or the message alone.
  std::string describe() const;
};

template <class T>
using TokenResult = std::expected<T, TokenError>;

// What a check found: a usable token, or no token (no file, or a blank one).
struct TokenCheck {
  std::optional<std::string> token;  // none: missing
};

// <data dir>/apps/agents/corrald-token, the directory created with its parents
// ("create app private dir"), then ensure_token on it.
TokenResult<std::string> local_token(const kit::AppHandle& app);

// The token file's path (the directory not created).
kit::DirResult<std::filesystem::path> local_token_path(const kit::AppHandle& app);

// The token stored at `path`, creating and publishing a fresh one when there
// is none. Logs "corrald.token state=reused" or "state=created". A lock held
// elsewhere past the wait fails "acquire corrald token lock" with a TimedOut
// cause that names the lock file.
TokenResult<std::string> ensure_token(const std::filesystem::path& path);

// Reads and classifies the file without changing it, except that group or
// other permission bits are taken away (mode 0600). A symbolic link, a
// non-regular file, or bits that cannot be taken away are refused as
// "corraldTokenInsecure" (after the ERROR log line) and left as found.
TokenResult<TokenCheck> check_token_file(const std::filesystem::path& path);

// Publishes `token` and a line feed at `path` through an exclusive, no-follow
// temporary file beside it, synced before the rename. On failure nothing is
// left behind and an existing file is untouched.
TokenResult<void> write_token_file(const std::filesystem::path& path, std::string_view token);

// 64 lower-case hex digits: two random version-4 UUIDs without hyphens.
std::string new_token();

// chmod 0600 through a no-follow descriptor of `path`.
kit::IoResult<> restrict_token_mode(const std::filesystem::path& path);

// Logs "corrald.token state=insecure reason=<reason>" at ERROR and answers
// the error "corraldTokenInsecure".
TokenError report_token_insecure(std::string_view reason);

// The whole file as UTF-8 text, trimmed: the engine's own reading of its
// token file, used to check that a file is usable before an engine is
// started with it. Errors "read corrald token file" (with the cause) and
// "corrald token file is empty".
TokenResult<std::string> read_token_file(const std::filesystem::path& path);

}  // namespace corrald_client
