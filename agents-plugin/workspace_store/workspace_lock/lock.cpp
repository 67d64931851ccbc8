#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/writer.hpp"
#include "kit/flock_wait.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace workspace_lock {

namespace {

std::string wl_cause(int err) { return kit::describe(kit::from_errno(err)); }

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
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
  }
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return x;
}

// One message word: `c` compression rounds.
void wl_absorb(WlSipState& s, std::uint64_t m, int c) {
  s.v3 ^= m;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= m;
}

// `words` whole words at `p`, with the round count fixed so that the loop
// keeps the state in registers.
template <int C>
void wl_absorb_words(WlSipState& s, const unsigned char* p, std::size_t words) {
  WlSipState t = s;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint64_t m = wl_load_le(p + 8 * i, 8);
    t.v3 ^= m;
    for (int r = 0; r < C; ++r) t.round();
    t.v0 ^= m;
  }
  s = t;
}

}  // namespace

LockedFile::LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() { release(); }

void LockedFile::release() noexcept {
  if (fd_ < 0) return;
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
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(Error{"open workspace lock " + lock_path.string(), wl_cause(err), kit::kind_of_errno(err)});
  }
  if (auto locked = kit::lock_exclusive_within(fd, lock_path, wait); !locked) {
    ::close(fd);
    return std::unexpected(Error{"acquire workspace lock", kit::describe(locked.error()), locked.error().kind});
  }
  return LockedFile(fd);
}

std::filesystem::path lock_path_for(const std::filesystem::path& file) {
  std::filesystem::path p = file;
  p += ".lock";
  return p;
}

SipHasher::SipHasher(int c, int d, std::uint64_t k0, std::uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL},
      c_(c),
      d_(d) {}

void SipHasher::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  WlSipState s{v_[0], v_[1], v_[2], v_[3]};
  if (tail_size_ != 0) {
    while (tail_size_ < 8 && size != 0) {
      tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_size_++);
      --size;
    }
    if (tail_size_ < 8) return;
    wl_absorb(s, tail_, c_);
    tail_ = 0;
    tail_size_ = 0;
  }
  const std::size_t words = size / 8;
  switch (c_) {
    case 1: wl_absorb_words<1>(s, p, words); break;
    case 2: wl_absorb_words<2>(s, p, words); break;
    default:
      for (std::size_t i = 0; i < words; ++i) wl_absorb(s, wl_load_le(p + 8 * i, 8), c_);
  }
  p += 8 * words;
  tail_size_ = size - 8 * words;
  tail_ = wl_load_le(p, tail_size_);
  v_[0] = s.v0;
  v_[1] = s.v1;
  v_[2] = s.v2;
  v_[3] = s.v3;
}

std::uint64_t SipHasher::finish() const {
  WlSipState s{v_[0], v_[1], v_[2], v_[3]};
  wl_absorb(s, tail_ | ((length_ & 0xff) << 56), c_);
  s.v2 ^= 0xff;
  for (int r = 0; r < d_; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipHasher hasher(c, d, k0, k1);
  hasher.update(bytes);
  return hasher.finish();
}

Fingerprint fingerprint(std::string_view bytes) {
  const std::uint64_t len = bytes.size();
  unsigned char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>(len >> (8 * i));
  SipHasher hasher(1, 3, 0, 0);
  hasher.update(prefix, sizeof prefix);
  hasher.update(bytes);
  return Fingerprint{hasher.finish(), len};
}

std::optional<Fingerprint> LastSeen::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void LastSeen::set(Fingerprint fp) {
  std::lock_guard lock(mutex_);
  value_ = fp;
}

LastSeen& process_last_seen() {
  // Never destroyed: a store write may still finish while the program exits.
  static auto& cell = *new LastSeen;
  return cell;
}

ReadText read_text(const std::filesystem::path& path) {
  auto bytes = kit::read_regular_file(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return ReadText{ReadText::Missing{}};
    return ReadText{ReadText::Failed{kit::from_errno(bytes.error(), "read " + path.string())}};
  }
  if (!kit::valid_utf8(*bytes)) return ReadText{ReadText::InvalidUtf8{std::move(*bytes)}};
  return ReadText{ReadText::Text{std::move(*bytes)}};
}

void emit_workspace_changed(Emitter& emitter) {
  auto sent = emitter.emit("agents:workspace-changed", std::nullopt);
  if (!sent) applog::warn("workspace.changed", "emit_failed err=" + enginelog::value(sent.error()));
}

void emit_compat(Emitter& emitter, const std::optional<std::string>& read_only_reason, std::uint32_t found) {
  std::string payload;
  if (read_only_reason) {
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
  if (auto made = kit::make_dirs(*data, 0777); !made) {
    return std::unexpected(Error{"create data dir", kit::describe(made.error())});
  }
  return *data / "runtime" / std::string(leaf);
}

}  // namespace

Result<std::filesystem::path> owners_dir(const kit::AppHandle& app) { return wl_runtime_dir(app, "owners"); }
Result<std::filesystem::path> instances_dir(const kit::AppHandle& app) { return wl_runtime_dir(app, "instances"); }

}  // namespace workspace_lock
