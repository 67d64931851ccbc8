// The owners directory shared by the engines under one base directory, and the
// registry of the agent owner claims that this engine process holds. A claim is
// an exclusive flock on <owners dir>/<agent>.lock, kept for as long as the
// registry keeps that file open; the file's text names the holder. The desktop
// application locks the same files the same way, so one agent runs under one
// owner at a time across every engine of the base and the application.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace owners {

// base/runtime/owners for an engine directory base/engines/<family directory>;
// none when the parent is not named "engines", the last component names no
// engine family, or there is no base. Touches no file.
std::optional<std::filesystem::path> owners_dir(const std::filesystem::path& engine_dir);

// "Vantory engine (<the engine directory's name>)": the holder text an engine
// writes into its claims, and the name the application shows it under. The
// name is the path's last component that is not empty and not "."; none when
// there is no such component, it is "..", or it is not valid UTF-8. Lexical.
std::optional<std::string> engine_label(const std::filesystem::path& engine_dir);

// This engine holds the agent's lock now (or held it already).
struct Held {
  friend bool operator==(const Held&, const Held&) = default;
};
// Another open file holds the lock. `held_by` is the lock file's text, trimmed;
// none when it could not be read or is empty.
struct Refused {
  std::optional<std::string> held_by;
  friend bool operator==(const Refused&, const Refused&) = default;
};
// The claim could not be evaluated: a bad agent id, or the directory, the file
// or the lock failed.
struct Unavailable {
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
using Claim = std::variant<Held, Refused, Unavailable>;

// What release_unless did.
enum class Release : std::uint8_t {
  not_held,  // no claim of the agent was held
  kept,      // the predicate asked to keep it
  released,  // the claim is gone and its lock file closed
};

// An agent id names a file of a folder kept per agent (the owners directory,
// the label intent markers) only when it is not empty, not "." or "..", and
// holds no slash, no backslash and no NUL (which would cut the name short).
bool valid_agent_id(std::string_view agent_id);

// The text of an open owner file (read from its start through `fd`), trimmed
// of white space; none when it cannot be read, is over 64 KiB, is not UTF-8
// or is empty after trimming. Reads only the file already opened and locked.
std::optional<std::string> read_holder(int fd);

// One per engine process. Safe to share between threads; moving it while
// another thread uses it is a bug of the caller. Destroying it closes every
// lock file it holds, which releases those claims.
class Claims {
 public:
  // None when the engine directory has no owners directory (see owners_dir).
  // The label is engine_label(engine_dir). Creates no file.
  static std::optional<Claims> create(const std::filesystem::path& engine_dir);

  Claims(Claims&& other) noexcept;
  Claims& operator=(Claims&& other) noexcept;
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  ~Claims();

  const std::filesystem::path& dir() const { return dir_; }
  // The holder text written into every lock file this engine holds.
  const std::string& label() const { return label_; }

  // Takes the agent's lock. Blocking (directory, open, lock and a small read
  // or write, all under the registry's mutex): run it on the blocking pool.
  // Logs "owner_claim agent= outcome=unavailable reason=dir|open|lock kind="
  // for the failures that have a cause; an invalid id is Unavailable without
  // a line and without touching the file system.
  Claim claim(std::string_view agent_id);

  // A copy of the held agent ids, in id order.
  std::vector<std::string> held() const;

  // Gives the agent's claim back unless `keep()` answers true. `keep` runs
  // under the registry's mutex (so no claim of the agent can be taken
  // meanwhile) and may take locks that come after it in the lock order. The
  // lock file is unlocked before the mutex is let go, so a claim that was
  // waiting for the mutex finds it free, and closed after.
  template <class Keep>
  Release release_unless(std::string_view agent_id, Keep&& keep) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      const auto it = held_.find(agent_id);
      if (it == held_.end()) return Release::not_held;
      if (keep()) return Release::kept;
      fd = it->second;
      held_.erase(it);
      unlock(fd);
    }
    close_lock(fd);
    return Release::released;
  }

 private:
  Claims(std::filesystem::path dir, std::string label) : dir_(std::move(dir)), label_(std::move(label)) {}

  // Unlocks a held lock file, leaving it open.
  static void unlock(int fd);
  // Unlocks and closes a held lock file; -1 is ignored.
  static void close_lock(int fd);
  void close_all();

  std::filesystem::path dir_;  // base/runtime/owners; fixed after creation
  std::string label_;          // identifies this engine in its claims; fixed after creation
  // Guards held_; held for a whole claim. Lock order: before every lock of the
  // session server's shared state (release_unless's predicate takes those).
  mutable std::mutex mutex_;
  std::map<std::string, int, std::less<>> held_;  // agent id -> open descriptor of its locked lock file
};

}  // namespace owners
