/*
 * Holds a workspace file's lock across processes, recognises its content by a hash, reads its text
 * and announces its state. The lock is an flock on a sibling ".lock" file, owned by a
 * move-only-style handle that gives it up on destruction. Fingerprints pair a keyed-hash result
 * with the byte length, and one mutex-guarded cell per process keeps the last one set. Reads and
 * lock attempts report failures as values, while a failed event emit is only logged.
 */
#include "agents-plugin/workspace_lock/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "agents-plugin/applog/applog.hpp"
#include "json/writer.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/flock_wait.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace workspace_lock {

namespace {

std::string wl_cause(int err) { return kit::describe(kit::from_errno(err)); }

// `b` must stay between 1 and 63, because a shift by 64 is undefined; the rounds use 13 to 32.
std::uint64_t wl_rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct WlSipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = wl_rotl(v1, 13);
    v1 ^= v0;
    v0 = wl_rotl(v0, 32);
    v2 += v3;
    v3 = wl_rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = wl_rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = wl_rotl(v1, 17);
    v1 ^= v2;
    v2 = wl_rotl(v2, 32);
  }
};

// The first `n` (at most 8) bytes at `p` as a little-endian integer.
std::uint64_t wl_load_le(const unsigned char* p, std::size_t n) {
  if (n == 8) {
    std::uint64_t x;
    // memcpy because `p` may be unaligned for a 64-bit load.
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
  }
  // The tail of a message: bytes 01 02 give 0x0201, and n = 0 gives 0 without reading `p`.
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return x;
}

}  // namespace

// The source is left at -1, so its destructor unlocks nothing.
LockedFile::LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  // Without this check a self-move would release the lock it is meant to keep. Otherwise the lock
  // already held goes first, or its descriptor would leak.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() { release(); }

void LockedFile::release() noexcept {
  if (fd_ < 0) return;
  // The lock belongs to the open file description, so an explicit unlock frees it even if a forked
  // child still holds a copy of the descriptor.
  if (::flock(fd_, LOCK_UN) != 0) {
    applog::warn("workspace.lock", "unlock_failed err=" + enginelog::value(wl_cause(errno)));
  }
  ::close(fd_);
  fd_ = -1;
}

Result<LockedFile> LockedFile::acquire(const std::filesystem::path& lock_path) {
  return acquire(lock_path, kit::lock_wait());
}

Result<LockedFile> LockedFile::acquire(const std::filesystem::path& lock_path, std::chrono::milliseconds wait) {
  const auto parent = lock_path.parent_path();
  if (!parent.empty()) {
    if (auto made = kit::make_dirs(parent, 0777); !made) {
      return std::unexpected(Error{"create workspace lock dir", kit::describe(made.error()), made.error().kind});
    }
  }
  // O_CLOEXEC keeps programs started by exec from inheriting the descriptor, and with it the lock.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is saved first, since building the message may overwrite it.
    const int err = errno;
    return std::unexpected(Error{"open workspace lock " + lock_path.string(), wl_cause(err), kit::kind_of_errno(err)});
  }
  // No LockedFile owns `fd` yet, so a failed or timed-out wait must close it here.
  if (auto locked = kit::lock_exclusive_within(fd, lock_path, wait); !locked) {
    ::close(fd);
    return std::unexpected(Error{"acquire workspace lock", kit::describe(locked.error()), locked.error().kind});
  }
  return LockedFile(fd);
}

std::filesystem::path lock_path_for(const std::filesystem::path& file) {
  std::filesystem::path p = file;
  // Appends to the whole name instead of replacing the extension: agents.json gives
  // agents.json.lock.
  p += ".lock";
  return p;
}

// Runs `c` rounds for each 8-byte word and `d` rounds at the end.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  WlSipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = wl_load_le(p + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
  // The last word holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte. For
  // 11 bytes, `whole` is 8, three bytes remain and the top byte is 11. A length divisible by 8
  // still gets this word.
  const std::uint64_t last = wl_load_le(p + whole, n - whole) | (static_cast<std::uint64_t>(n & 0xff) << 56);
  s.v3 ^= last;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Mixes as `siphash` does, with one round per word and three at the end. Changing either the
// prefix or the round counts changes every fingerprint, so values from before and after would not
// compare equal.
Fingerprint fingerprint(std::string_view bytes) {
  // One pass over the length prefix and the bytes, as a streaming hasher
  // would see them: the prefix is one whole 8-byte word.
  WlSipState s{0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL, 0x7465646279746573ULL};
  const std::uint64_t len = bytes.size();
  s.v3 ^= len;
  s.round();
  s.v0 ^= len;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = wl_load_le(p + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The length byte counts the prefix too: 11 bytes of text give 19.
  const std::uint64_t total = n + 8;
  const std::uint64_t last = wl_load_le(p + whole, n - whole) | ((total & 0xff) << 56);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return Fingerprint{s.v0 ^ s.v1 ^ s.v2 ^ s.v3, len};
}

std::optional<Fingerprint> LastSeen::get() const {
  // Returns a copy made under the lock, empty until the first `set`.
  std::lock_guard lock(mutex_);
  return value_;
}

void LastSeen::set(Fingerprint fp) {
  std::lock_guard lock(mutex_);
  value_ = fp;
}

LastSeen& process_last_seen() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers in the
  // process.
  static LastSeen cell;
  return cell;
}

ReadText read_text(const std::filesystem::path& path) {
  auto bytes = kit::read_regular_file(path);
  if (!bytes) {
    // An absent file is a result of its own, so callers can tell it from a file that exists but
    // could not be read.
    if (bytes.error() == ENOENT) return ReadText{ReadText::Missing{}};
    return ReadText{ReadText::Failed{kit::from_errno(bytes.error(), "read " + path.string())}};
  }
  // The raw bytes travel with the InvalidUtf8 result, so the caller still has the content.
  if (!kit::valid_utf8(*bytes)) return ReadText{ReadText::InvalidUtf8{std::move(*bytes)}};
  return ReadText{ReadText::Text{std::move(*bytes)}};
}

void emit_workspace_changed(Emitter& emitter) {
  auto sent = emitter.emit("agents:workspace-changed", std::nullopt);
  if (!sent) applog::warn("workspace.changed", "emit_failed err=" + enginelog::value(sent.error()));
}

void emit_compat(Emitter& emitter, const std::optional<std::string>& read_only_reason, std::uint32_t found) {
  std::string payload;
  // A read-only reason wins over `found`; with no reason, a `found` of 0 means ok.
  if (read_only_reason) {
    // The reason may hold invalid UTF-8, which is replaced before quoting so the payload stays
    // valid text.
    payload = "{\"state\":\"readOnly\",\"reason\":" + json::quote(kit::lossy_utf8(*read_only_reason)) + "}";
  } else if (found != 0) {
    payload = "{\"state\":\"newerSchema\",\"found\":" + std::to_string(found) + ",\"readable\":2}";
  } else {
    payload = "{\"state\":\"ok\"}";
  }
  auto sent = emitter.emit("agents:workspace-compat", std::move(payload));
  if (!sent) applog::warn("workspace.compat", "emit_failed err=" + enginelog::value(sent.error()));
}

namespace {

Result<std::filesystem::path> wl_runtime_dir(const kit::AppHandle& app, std::string_view leaf) {
  auto data = kit::data_dir_path(app);
  if (!data) {
    return std::unexpected(Error{"resolve data dir", data.error().describe()});
  }
  // Creates the data directory only; "runtime" and the leaf below it are not created here.
  if (auto made = kit::make_dirs(*data, 0777); !made) {
    return std::unexpected(Error{"create data dir", kit::describe(made.error())});
  }
  return *data / "runtime" / std::string(leaf);
}

}  // namespace

Result<std::filesystem::path> owners_dir(const kit::AppHandle& app) { return wl_runtime_dir(app, "owners"); }
Result<std::filesystem::path> instances_dir(const kit::AppHandle& app) { return wl_runtime_dir(app, "instances"); }

}  // namespace workspace_lock
