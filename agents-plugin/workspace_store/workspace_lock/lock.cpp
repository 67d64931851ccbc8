/*
 * Guards a workspace file shared between processes and carries changes to the interface. `acquire`
 * turns an opened lock file into a `LockedFile`, whose release on destruction or assignment ends
 * the hold. Around that, `fingerprint` and the process-wide `LastSeen` let a process recognise
 * content it has met, `read_text` sorts a read into four outcomes, and the emit functions only log
 * when sending fails.
 */
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/ui_state/compat_state.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/writer.hpp"
#include "kit/flock_wait.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace workspace_lock {

namespace {

std::string wl_cause(int err) { return kit::describe(kit::from_errno(err)); }

}  // namespace

LockedFile::LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other one is taken over; otherwise its
    // descriptor would leak and stay locked.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() { release(); }

void LockedFile::release() noexcept {
  if (fd_ < 0) return;
  // An flock belongs to the open file description, so closing alone would leave it held while a
  // forked child still has a copy of the descriptor. Unlocking explicitly ends it for all copies.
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
    // Saved at once, because building the message allocates and may change `errno`.
    const int err = errno;
    return std::unexpected(Error{"open workspace lock " + lock_path.string(), wl_cause(err), kit::kind_of_errno(err)});
  }
  // No `LockedFile` owns the descriptor yet, so the failure path closes it by hand.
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

Fingerprint fingerprint(std::string_view bytes) {
  const std::uint64_t len = bytes.size();
  unsigned char prefix[8];
  // Lowest byte first on any machine: a length of 258 gives 2, 1 and six zeros.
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
    // Only a file that does not exist counts as missing. A refused permission, for example, ends
    // in `Failed`, so callers cannot take an unreadable file for an absent one.
    if (bytes.error() == ENOENT) return ReadText{ReadText::Missing{}};
    return ReadText{ReadText::Failed{kit::from_errno(bytes.error(), "read " + path.string())}};
  }
  // The bytes are kept when they are not valid text, so the caller still has what the file held.
  if (!kit::valid_utf8(*bytes)) return ReadText{ReadText::InvalidUtf8{std::move(*bytes)}};
  return ReadText{ReadText::Text{std::move(*bytes)}};
}

void emit_workspace_changed(Emitter& emitter) {
  auto sent = emitter.emit("agents:workspace-changed", std::nullopt);
  if (!sent) applog::warn("workspace.changed", "emit_failed err=" + enginelog::value(sent.error()));
}

void emit_compat(Emitter& emitter, const std::optional<std::string>& read_only_reason, std::uint32_t found) {
  auto sent = emitter.emit("agents:workspace-compat", ui_state::CompatState::from_facts(read_only_reason, found).to_json());
  if (!sent) applog::warn("workspace.compat", "emit_failed err=" + enginelog::value(sent.error()));
}

namespace {

// Errors from here carry text only and leave `kind` empty, unlike those of `acquire`.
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
