/*
 * Keeps the engine's access token in a private file, creating it on first use and reusing it
 * afterwards. ensure_token drives the work: it checks the file, takes a lock, checks again, and
 * only then makes a token and has write_token_file publish it. check_token_file separates three
 * results: a usable token, none yet, and an error, which includes a file whose type or mode is not
 * accepted. Processes share the token file and a lock file beside it; the code holds no state in
 * memory.
 */
#include "agents-plugin/engine_link/engine_install/token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "agents-plugin/engine_link/engine_install/text.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "kit/flock_wait.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace corrald_client {
namespace {

// Read and write for the owner, nothing for group or others.
constexpr unsigned kTokenMode = 0600;

TokenError step_error(std::string_view message, int err) {
  return TokenError{std::string(message), kit::from_errno(err)};
}

// Fills `out` from the system's random source; false when it cannot.
bool token_random_bytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // what has arrived. Zero counts as failure, or the loop could run forever.
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// 32 hex digits of a fresh version-4 UUID; none when no randomness is to be had.
std::optional<std::string> token_uuid_hex() {
  unsigned char bytes[16];
  if (!token_random_bytes(bytes, sizeof bytes)) return std::nullopt;
  // Sets the version and variant bits: 0xab becomes 0x4b here, and 0xff becomes 0xbf in byte 8.
  // That leaves 122 random bits of 128.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// Joins two UUIDs into 64 hex digits; if either fails there is no token, never half of one.
std::optional<std::string> try_new_token() {
  auto a = token_uuid_hex();
  auto b = token_uuid_hex();
  if (!a || !b) return std::nullopt;
  return *a + *b;
}

void log_token_state(std::string_view state) {
  enginelog::info("token", std::string("state=") + std::string(state));
}

}  // namespace

std::string TokenError::describe() const {
  if (!cause) return message;
  return message + ": " + kit::describe(*cause);
}

// Gives the path only; the token file is neither read nor created here.
kit::DirResult<std::filesystem::path> local_token_path(const kit::AppHandle& app) {
  auto dir = kit::app_private_dir_path(app, "agents");
  if (!dir) return std::unexpected(std::move(dir).error());
  return *dir / kTokenFileName;
}

TokenResult<std::string> local_token(const kit::AppHandle& app) {
  auto dir = kit::app_private_dir(app, "agents");
  if (!dir) return std::unexpected(TokenError{"create app private dir", dir.error().cause});
  return ensure_token(*dir / kTokenFileName);
}

// The reason goes to the log alone. The caller gets the fixed code without a cause, so describe()
// returns just that code.
TokenError report_token_insecure(std::string_view reason) {
  enginelog::error("token", std::string("state=insecure reason=") + std::string(reason));
  return TokenError{std::string(kInsecureCode), std::nullopt};
}

kit::IoResult<> restrict_token_mode(const std::filesystem::path& path) {
  kit::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(kit::last_error("open " + path.string()));
  // fchmod acts on the opened file, so the path cannot lead elsewhere between open and change.
  while (::fchmod(fd.get(), kTokenMode) != 0) {
    if (errno != EINTR) return std::unexpected(kit::last_error("chmod " + path.string()));
  }
  return {};
}

TokenResult<TokenCheck> check_token_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is no error: the empty result tells ensure_token to create one.
    if (errno == ENOENT) return TokenCheck{};
    return std::unexpected(step_error("stat corrald token", errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(report_token_insecure("symlink"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(report_token_insecure("notRegular"));

  // O_NONBLOCK: a FIFO swapped in after the lstat must not stall the reader.
  kit::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // With O_NOFOLLOW, ELOOP means the last part of the path became a link after the lstat.
    if (errno == ELOOP) return std::unexpected(report_token_insecure("symlink"));
    if (errno == ENOENT) return TokenCheck{};
    return std::unexpected(step_error("open corrald token", errno));
  }
  // The path may have changed since the lstat, so type and mode are taken again from the file
  // actually opened.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(step_error("stat corrald token", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(report_token_insecure("notRegular"));

  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(step_error("read corrald token", errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (!kit::valid_utf8(bytes)) {
    return std::unexpected(TokenError{"read corrald token",
                                      kit::IoError{kit::IoKind::InvalidData, 0, "stream did not contain valid UTF-8"}});
  }
  const std::string_view trimmed = engine::install::trim_unicode(bytes);
  // A blank file counts as no token, so ensure_token replaces it.
  if (trimmed.empty()) return TokenCheck{};
  // Tests the group and other bits: 0600 leaves 0 and passes, while 0644 leaves 044 and must be
  // narrowed first.
  if ((st.st_mode & 077) == 0) return TokenCheck{std::string(trimmed)};

  if (restrict_token_mode(path)) {
    struct stat again {};
    // Looks at the descriptor the token was read from. If the path now names another file, the
    // mode change went there and this one still fails.
    if (::fstat(fd.get(), &again) == 0 && (again.st_mode & 077) == 0) return TokenCheck{std::string(trimmed)};
  }
  return std::unexpected(report_token_insecure("mode"));
}

// Writes a complete temporary file and renames it over the path, so a reader sees the old content
// or the new, never a part.
TokenResult<void> write_token_file(const std::filesystem::path& path, std::string_view token) {
  const auto name = token_uuid_hex();
  if (!name) return std::unexpected(step_error("create corrald token temp file", EIO));
  const std::filesystem::path dir = path.parent_path();
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // The random part keeps writers from choosing the same name.
  const std::filesystem::path temp =
      (dir.empty() ? std::filesystem::path(".") : dir) / ("." + path.filename().string() + "." + *name + ".tmp");

  // O_EXCL refuses a name that already exists, so the file written is a new one.
  kit::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTokenMode));
  if (fd.get() < 0) return std::unexpected(step_error("create corrald token temp file", errno));

  // Each failure after the create goes through here, so no temporary file is left behind.
  const auto fail = [&](std::string_view message, const kit::IoError& cause) -> TokenResult<void> {
    ::unlink(temp.c_str());
    return std::unexpected(TokenError{std::string(message), cause});
  };
  std::string content(token);
  content.push_back('\n');
  if (auto w = kit::write_all(fd.get(), content, temp); !w) return fail("write corrald token", w.error());
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // empty file.
  if (auto s = kit::sync_fd(fd.get(), temp); !s) return fail("flush corrald token", s.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("publish corrald token", kit::last_error());
  // Syncs the folder too, since the rename is a change to the folder.
  kit::sync_dir(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

// For callers that cannot handle a failure; ensure_token uses try_new_token and returns an error
// instead.
std::string new_token() {
  if (auto token = try_new_token()) return *token;
  // No randomness at all: no token can be made, and a guessable one must not be.
  std::abort();
}

TokenResult<std::string> ensure_token(const std::filesystem::path& path) {
  // The usual case ends here without taking the lock. An error also ends the call, so a refused
  // file is never overwritten.
  auto first = check_token_file(path);
  if (!first) return std::unexpected(std::move(first).error());
  if (first->token) {
    log_token_state("reused");
    return std::move(*first->token);
  }

  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = kit::make_dirs(dir, kit::kNewDirMode); !made)
      return std::unexpected(TokenError{"create corrald token dir", made.error()});
  }
  // The lock is a separate file because the rename replaces the token file, and a lock on the old
  // one would not hold back later openers.
  const std::filesystem::path lock_path = path.string() + ".lock";
  kit::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kTokenMode));
  if (lock.get() < 0) return std::unexpected(step_error("open corrald token lock", errno));
  if (auto locked = kit::lock_exclusive_within(lock.get(), lock_path, kit::lock_wait()); !locked)
    return std::unexpected(TokenError{"acquire corrald token lock", std::move(locked.error())});

  // Another process may have written a token while this one waited. Without this second check, its
  // token would be replaced after it was already in use.
  auto second = check_token_file(path);
  if (!second) return std::unexpected(std::move(second).error());
  if (second->token) {
    log_token_state("reused");
    return std::move(*second->token);
  }
  auto token = try_new_token();
  // try_new_token reports no errno, so the failure is given as EIO.
  if (!token) return std::unexpected(step_error("generate corrald token", EIO));
  if (auto written = write_token_file(path, *token); !written) return std::unexpected(std::move(written).error());
  log_token_state("created");
  return std::move(*token);
}

// Reads an existing token and never makes one, so a blank file is an error here, not a reason to
// create.
TokenResult<std::string> read_token_file(const std::filesystem::path& path) {
  auto bytes = kit::read_regular_file(path);
  if (!bytes) return std::unexpected(step_error("read corrald token file", bytes.error()));
  if (!kit::valid_utf8(*bytes)) {
    return std::unexpected(TokenError{"read corrald token file",
                                      kit::IoError{kit::IoKind::InvalidData, 0, "stream did not contain valid UTF-8"}});
  }
  const std::string_view trimmed = engine::install::trim_unicode(*bytes);
  if (trimmed.empty()) return std::unexpected(TokenError{"corrald token file is empty", std::nullopt});
  return std::string(trimmed);
}

}  // namespace corrald_client
