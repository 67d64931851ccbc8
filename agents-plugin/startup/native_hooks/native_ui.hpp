// The platform's window and web view calls the native hooks make, behind an
// interface of our own: event monitors, the quit method of the application
// delegate, the power-off announcement, the responder chain, the close
// button's frame. The macOS
// build binds it to AppKit; this build fills it from the shell
// (shell_ui.hpp) with what GTK has, and the tests use a fake.
//
// Threads: every call is made on the main thread, except observe_power_off's
// callback, which may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "agents-plugin/startup/restart_gate/restart_gate.hpp"

namespace native_hooks {

// An object of the platform (a view, a window, a responder); null: none.
using Handle = void*;

// Event types as AppKit numbers them.
enum class EventType : std::uint8_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  KeyDown = 10,
};

// Monitor masks: left-mouse down, up, dragged and mouse-moved; key-down.
inline constexpr std::uint64_t kMouseMask = 102;
inline constexpr std::uint64_t kKeyDownMask = 1024;

// The runtime's answer to adding the quit method to the delegate's class.
enum class AddMethod : std::uint8_t { Added, NoDelegate, NoDelegateClass, AlreadyImplemented };

// A rectangle in the window's coordinates (origin at the bottom left), in points.
struct Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The close button in its window: the button's frame and the window's height.
struct CloseButton {
  Frame button;
  double window_height = 0;
};

class NativeUi {
 public:
  virtual ~NativeUi() = default;

  virtual bool is_main_thread() = 0;

  // A local event monitor for the types in `mask`; the handler sees each
  // event before it is dispatched (the event goes on unchanged). False: the
  // platform has none.
  virtual bool add_event_monitor(std::uint64_t mask, std::function<void(EventType)> handler) = 0;

  // `applicationShouldTerminate:` on the application delegate's class; the
  // handler is given the current quit event.
  virtual AddMethod add_terminate_method(
      std::function<restart_gate::TerminateReply(const restart_gate::CurrentEvent&)> handler) = 0;
  virtual void disable_sudden_termination() = 0;
  // Runs `announced` (on the posting thread) when the system announces that
  // it powers off. False: the platform cannot tell.
  virtual bool observe_power_off(std::function<void()> announced) = 0;

  // The close button of the window that holds `view`; none when the window
  // or the button is missing.
  virtual std::optional<CloseButton> close_button(Handle view) = 0;
  // The name of the webview shell's configuration file.
  virtual std::string shell_config_file() = 0;

  // The one key sink (a responder that swallows key-down), created on the
  // first call; null when the platform has no responder chain.
  virtual Handle key_sink() = 0;
  virtual Handle next_responder(Handle responder) = 0;
  virtual void set_next_responder(Handle responder, Handle next) = 0;
  // A weak reference to `view`: null once the view is gone.
  virtual std::function<Handle()> weak(Handle view) = 0;
};

}  // namespace native_hooks
