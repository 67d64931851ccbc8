// The engines directory of this build's engine family, <data dir>/engines/
// <family dir>: the install lock, and in bin/ the installed builds
// (vantory-engine-<build>-<short id>), the current build (current.json) and
// an operator's pin (pin.json, never written by the application).
//
// Readers of current.json and pin.json take no lock (both are only ever
// replaced by a rename); installs of every process on one directory are
// serialised by flock on .install.lock. Blocking file work, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/dirs.hpp"
#include "kit/io_error.hpp"
#include "kit/posix_file.hpp"

namespace corrald_client {

// <data dir>/engines/<family dir>, the data directory created (not the engines
// directory). Failure: one "engine.dir outcome=unresolved err=…" WARN line, none.
std::optional<std::filesystem::path> engine_dir(const kit::AppHandle& app);

}  // namespace corrald_client

namespace engine::install {

inline constexpr std::string_view kBuildFilePrefix = "vantory-engine-";

// bin/current.json.
struct CurrentRecord {
  std::uint64_t build = 0;
  std::string build_id;
  std::string file;  // a build file name inside bin
  friend bool operator==(const CurrentRecord&, const CurrentRecord&) = default;
};

// bin/pin.json.
struct Pin {
  std::uint64_t build = 0;
  std::string build_id;
  std::string bundle_path;
  friend bool operator==(const Pin&, const Pin&) = default;
};

struct BuildFile {
  std::uint64_t build = 0;
  std::string short_id;
  friend bool operator==(const BuildFile&, const BuildFile&) = default;
};

// The first 8 bytes of the id (the whole id when it is 8 bytes or shorter, or
// when byte 8 starts no character).
std::string_view short_id(std::string_view build_id);
// "vantory-engine-<build>-<short id>".
std::string build_file_name(std::uint64_t build, std::string_view build_id);
// The build number and hexadecimal short id of a build file name; none for
// any other name.
std::optional<BuildFile> parse_build_file(std::string_view name);

// <dir>/.tmp-<word>-<pid>-<n>, n from one process-wide counter.
std::filesystem::path temp_path(const std::filesystem::path& dir, std::string_view word);

// The compact JSON of a current record and its line feed.
std::string encode_current(const CurrentRecord& record);

class EngineBin {
 public:
  // current.json mapped; none when missing, unreadable, not a record, or
  // naming no valid build file name. The file itself is not checked.
  static std::optional<CurrentRecord> read_current(const std::filesystem::path& bin);
  // pin.json mapped; none when missing, unreadable or not a record.
  static std::optional<Pin> read_pin(const std::filesystem::path& bin);
  // Makes the build current: its build file must be a regular file in bin
  // (NotFound "build file to make current is missing" otherwise, nothing
  // written); current.json is replaced through an exclusive temporary file,
  // synced before the rename.
  static kit::IoResult<> make_current(const std::filesystem::path& bin, std::string_view build_id,
                                      std::uint64_t build);
};

// The install lock of an engines directory, held while the object lives.
class InstallLock {
 public:
  // Creates the directory, opens .install.lock and takes the flock, retrying
  // every 50 ms for `wait` (TimedOut "the engine install lock stayed held").
  static kit::IoResult<InstallLock> take(const std::filesystem::path& engines_dir,
                                         std::chrono::milliseconds wait = std::chrono::seconds(10));
  InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_;  // the locked file (-1 once moved from); closing it releases the lock
};

// Whether `path` names a regular file (links followed).
bool regular_file_at(const std::filesystem::path& path);

}  // namespace engine::install
