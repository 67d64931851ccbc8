// What keeps several application processes and the in-memory copy of the
// user's workspace consistent around one JSON file: the exclusive lock file
// "<file>.lock" beside it, the content fingerprint by which a process knows its
// own writes, the whole-file text read, and the two announcements to the web
// interface ("agents:workspace-changed", "agents:workspace-compat").
//
// Everything here blocks (the lock is waited for up to kit::lock_wait(), 10 s):
// run it on plain threads or blocking-pool workers, never an Asio thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents-plugin/base/siphash/siphash.hpp"
#include "kit/dirs.hpp"
#include "kit/io_error.hpp"

namespace workspace_lock {

// A failed step: the context ("acquire workspace lock", or a store code such
// as "workspaceUnreadable") and its cause, already as text ("" when none).
struct Error {
  std::string message;
  std::string cause;
  std::optional<kit::IoKind> kind = std::nullopt;  // the system error's kind, when one caused it

  // "<message>: <cause>", or the message alone.
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

template <class T = void>
using Result = std::expected<T, Error>;

// An exclusive advisory flock on a lock file, held from `acquire` until the
// object goes (then unlocked, "workspace.lock unlock_failed" logged on
// failure, and closed). The lock file itself is never deleted. Movable, not
// copyable.
class LockedFile {
 public:
  // Creates the parent directory when the path has one ("create workspace lock
  // dir"), opens or creates the file with 0666 less the umask ("open workspace
  // lock <path>"), then waits for the exclusive lock ("acquire workspace lock",
  // kind TimedOut and the cause "<path> stayed locked by another process for
  // <n> ms" when another holder keeps it past kit::lock_wait()).
  static Result<LockedFile> acquire(const std::filesystem::path& lock_path);
  // The same with a wait of the caller's.
  static Result<LockedFile> acquire(const std::filesystem::path& lock_path, std::chrono::milliseconds wait);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  int fd() const { return fd_; }

 private:
  explicit LockedFile(int fd) : fd_(fd) {}
  void release() noexcept;

  int fd_ = -1;  // owned; holds the flock; -1 once moved from
};

// "<path>.lock": the lock file beside a JSON file.
std::filesystem::path lock_path_for(const std::filesystem::path& file);

// The identity of a content within one process: SipHash-1-3 with both keys
// zero over the 8-byte little-endian length followed by the bytes, with the
// length beside it.
struct Fingerprint {
  std::uint64_t hash = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

Fingerprint fingerprint(std::string_view bytes);

// The fingerprint of what this process last wrote to the workspace file or
// last adopted from it: none at first, then only replaced, never cleared.
class LastSeen {
 public:
  std::optional<Fingerprint> get() const;
  void set(Fingerprint fp);

 private:
  mutable std::mutex mutex_;  // a leaf: taken briefly, never while waiting for another lock
  std::optional<Fingerprint> value_;
};

// The process-wide cell of the user's workspace file.
LastSeen& process_last_seen();

// The whole file: its text, missing ("not found"), not valid UTF-8, or another
// failure with its error.
struct ReadText {
  struct Text {
    std::string text;
  };
  struct Missing {};
  struct InvalidUtf8 {
    std::string bytes;  // what the file held
  };
  struct Failed {
    kit::IoError error;
  };
  std::variant<Text, Missing, InvalidUtf8, Failed> outcome;
};

ReadText read_text(const std::filesystem::path& path);

// How the store tells the web interface about changes of the user's
// workspace. Implemented by the application handle; backends hold a shared
// instance. Calls are made with the in-memory workspace mutex held: an
// implementation must not call back into the store.
class Announce {
 public:
  virtual ~Announce() = default;
  // "agents:workspace-changed", no payload.
  virtual void workspace_changed() = 0;
  // "agents:workspace-compat"; `found` is the newer schema found, 0 for none.
  virtual void compat(std::uint32_t found) = 0;
};

// The shell's event emission to the web interface (a test records them).
class Emitter {
 public:
  virtual ~Emitter() = default;
  // `payload` is compact JSON, or none for an event without payload.
  virtual std::expected<void, std::string> emit(std::string_view event, std::optional<std::string> payload) = 0;
};

// Emits "agents:workspace-changed"; a failure logs
// "workspace.changed emit_failed err=<text>".
void emit_workspace_changed(Emitter& emitter);

// Emits "agents:workspace-compat" with the compat record of the two facts
// (ui_state::CompatState::from_facts). A failure logs "workspace.compat
// emit_failed err=<text>".
void emit_compat(Emitter& emitter, const std::optional<std::string>& read_only_reason, std::uint32_t found);

// <data dir>/runtime/owners and <data dir>/runtime/instances; the data
// directory is created when missing ("resolve data dir", "create data dir"),
// the returned folders are not.
Result<std::filesystem::path> owners_dir(const kit::AppHandle& app);
Result<std::filesystem::path> instances_dir(const kit::AppHandle& app);

}  // namespace workspace_lock
