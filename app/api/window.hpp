// A window of the application as the shell's code and the plug-in see it:
// the queries and actions the start-up, the menu and the commands use, and
// its native webview for the hooks that need the platform itself.
//
// Every operation may be called from any thread. Off the main thread it is
// carried to the main thread and its result awaited (for at most
// kMainThreadWait); on the main thread it runs at once. Errors are the
// platform's texts. A window that has been destroyed answers
// "window <label> is gone".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/result.hpp"

namespace api {

// How long an operation carried to the main thread is awaited.
inline constexpr std::chrono::seconds kMainThreadWait{10};

// Sizes and positions are in physical pixels.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Monitor {
  std::optional<std::string> name;  // the output's name ("HDMI-1"), when it has one
  Size size;
  Position position;  // of its top-left corner
  double scale = 1.0;
};

// The platform's web view of a window (a WebKitWebView* in this build),
// handed to native hooks on the main thread only.
struct NativeWebview {
  void* handle = nullptr;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Whether the window shows a web view the shell serves (every window here).
  virtual bool is_webview_window() const { return true; }

  virtual Result<> show() = 0;
  virtual Result<> set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<> set_title(std::string_view title) = 0;
  virtual Result<std::string> title() = 0;
  // Raises an ordinary close request, as the window's own close button does.
  virtual Result<> close() = 0;
  virtual Result<Size> outer_size() = 0;
  virtual Result<Size> inner_size() = 0;
  virtual Result<Position> outer_position() = 0;
  virtual Result<> set_position(Position position) = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  // Main thread only; none when the window has no web view.
  virtual NativeWebview native_webview() = 0;
};

}  // namespace api
