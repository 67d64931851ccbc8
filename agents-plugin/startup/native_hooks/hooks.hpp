// The native hooks the application installs once the main window's webview
// exists: the mouse-held monitor (the page learns whether the left button is
// held), the restart gate on the application delegate with the power-off
// observer, a diagnostic line on the traffic-light buttons, and the key sink
// behind the main webview that swallows key presses no view handled, kept in
// the responder chain by a key-down monitor.
//
// Threads: install and the handlers run on the main thread; the power-off
// handler may run on any thread and only sets the mark.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "agents-plugin/startup/native_hooks/native_ui.hpp"
#include "agents-plugin/startup/restart_gate/restart_gate.hpp"
#include "app/api/app.hpp"

namespace native_hooks {

// centre_x, centre_y (from the window's top edge) and diameter of the close
// button, in points, as the titlebar line gives them.
struct Lights {
  double centre_x = 0;
  double centre_y = 0;
  double diameter = 0;
  bool operator==(const Lights&) const = default;
};
Lights lights(const CloseButton& close);

// The hooks over one platform. The application keeps one for the process
// (installed()); a test makes its own over a fake.
class Hooks {
 public:
  // `sources`: where the restart gate looks (none: the application's own).
  explicit Hooks(NativeUi& ui, std::function<restart_gate::Sources()> sources = {});
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Installs what is not installed yet, in order: the mouse monitor, the
  // application handle, the restart gate, the traffic-light line, the key
  // sink. `main_webview` null: no key sink yet (a later call installs it).
  void install(api::App& app, Handle main_webview);

  // ---- the handlers ----
  // The mouse-held monitor: tells the page of each change of the held state.
  void mouse_event(api::App& app, EventType type);
  // The key-down monitor: puts the sink back behind the webview when the
  // webview's next responder is no longer the sink.
  void key_down();
  // The power-off observer: sets the restart gate's power-off mark.
  void power_off();

  // The last held state told to the page.
  bool mouse_held() const { return mouse_held_.load(std::memory_order_acquire); }

 private:
  void install_gate();
  void log_lights(api::App& app);
  void install_key_sink(Handle main_webview);

  NativeUi& ui_;
  std::function<restart_gate::Sources()> sources_;
  std::atomic<bool> mouse_monitor_{false};  // set once by the first install
  std::atomic<bool> key_sink_{false};       // set once the sink is installed
  std::atomic<bool> mouse_held_{false};
  // main thread only: the webview the sink follows (weak) and the sink
  std::function<Handle()> sink_view_;
  Handle sink_ = nullptr;
};

// The application's hooks over the shell (shell_ui.hpp): what
// RunConfig::install_native_hooks runs on the main thread.
void install_native_hooks(api::App& app, api::NativeWebview main_webview);

}  // namespace native_hooks
