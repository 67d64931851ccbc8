// The window-state store: the geometry of each window (size, position,
// maximized, visibility, decorations, full screen) kept by label in one JSON
// file, <config dir>/window-state.json, written atomically. Windows whose
// label starts with "popup-" are never kept. GTK-free; the shell reads the
// windows and applies a state on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/result.hpp"

namespace platform {

struct WindowState {
  std::uint32_t width = 0;  // inner size, physical pixels
  std::uint32_t height = 0;
  std::int32_t x = 0;  // outer position, physical pixels
  std::int32_t y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// Whether a window's state is kept at all.
bool keeps_state(std::string_view label);

std::string encode_states(const WindowStates& states);
// Entries that are not objects of the expected shape are left out; fails
// only when the text is not a JSON object.
api::Result<WindowStates> decode_states(std::string_view text);

class WindowStateFile {
 public:
  explicit WindowStateFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The saved states; none saved yet is an empty map. An unreadable or
  // malformed file is renamed aside (".unreadable") and counts as empty.
  WindowStates load() const;
  // Writes the states (merged over what the file holds) atomically:
  // temporary file, fsync, rename, fsync of the directory; creates the
  // directory when missing.
  api::Result<> save(const WindowStates& states) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform
