// A place where Claude Code's settings files live, behind one interface:
// this computer's files (LocalFs, below) or a host's, read and written by
// shell scripts (remote_settings::RemoteStore). Reads never fail: trouble
// shows as a missing or an unreadable file. A writer takes `lock` first, then
// reads, changes and writes, then drops the guard.
//
// Paths are texts in the store's own form; build them with `join`.
// Implementations may block (files, a host); call them on a plain thread or
// the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/providers/claude/claude_config/local_files.hpp"

namespace claude_config {

// What reading one settings file gave.
struct FileRead {
  enum class Kind : std::uint8_t {
    Missing,     // no such file
    Unreadable,  // there, but not a regular file, too large, unreadable, or its answer was unusable
    Content,     // `bytes` holds the file
  };
  Kind kind = Kind::Unreadable;
  std::string bytes;

  static FileRead missing() { return {Kind::Missing, {}}; }
  static FileRead unreadable() { return {Kind::Unreadable, {}}; }
  static FileRead content(std::string b) { return {Kind::Content, std::move(b)}; }
  bool operator==(const FileRead&) const = default;
};

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  virtual FileRead read(std::string_view path) const = 0;
  // Replaces the file with `text`; the caller holds its lock. Errors are
  // the stable codes of the implementation ("configWriteFailed:...").
  virtual std::expected<void, std::string> write(std::string_view path, std::string_view text) = 0;
  // The file's write lock, held until the guard goes.
  virtual std::expected<SettingsLock, std::string> lock(std::string_view path) = 0;
  // Reads the paths again where reads are answered from a copy; nothing to
  // do by default.
  virtual std::expected<void, std::string> refresh(const std::vector<std::string>& paths);
  // `base` followed by each segment; this computer's path join by default.
  virtual std::string join(std::string_view base, const std::vector<std::string>& segments) const;
};

// Largest settings file read on this computer.
inline constexpr std::uint64_t kMaxLocalFile = 64ull * 1024 * 1024;

// This computer's files, read at every call. No state.
class LocalFs final : public SettingsStore {
 public:
  // Missing when the file's metadata cannot be had (links followed);
  // Unreadable when it is no regular file, is above kMaxLocalFile or cannot
  // be read.
  FileRead read(std::string_view path) const override;
  // write_atomic without the executable bit; "configWriteFailed:<message>".
  std::expected<void, std::string> write(std::string_view path, std::string_view text) override;
  // lock_settings_file; "configWriteFailed:<message>".
  std::expected<SettingsLock, std::string> lock(std::string_view path) override;
};

}  // namespace claude_config
