/*
 * Wires the process into native events: a mouse monitor that tells the pages whether the left
 * button is held, a gate on quitting, and a responder placed right behind the main web view.
 * install runs the steps in order, and atomic flags keep the mouse monitor and the key sink from
 * being added twice. The mouse, key and power-off callbacks hold a pointer to the Hooks object, so
 * it has to live as long as they can fire.
 */
#include "agents-plugin/startup/native_hooks/hooks.hpp"

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/startup/native_hooks/shell_ui.hpp"

namespace native_hooks {

namespace {
const char* yes(bool b) { return b ? "true" : "false"; }
}  // namespace

// The button's frame is measured from the bottom of the window, the result from the top. Example:
// a window height of 800 and a 14 by 14 button at x 20, y 770 give centre_x 27, centre_y 800 - 777
// = 23 and diameter 14.
Lights lights(const CloseButton& close) {
  const Frame& b = close.button;
  return Lights{b.x + b.width / 2, close.window_height - (b.y + b.height / 2), b.height};
}

Hooks::Hooks(NativeUi& ui, std::function<restart_gate::Sources()> sources)
    : ui_(ui), sources_(sources ? std::move(sources) : [] { return restart_gate::app_sources(); }) {}

void Hooks::install(api::App& app, Handle main_webview) {
  // 1. the mouse monitor, once
  if (!mouse_monitor_.exchange(true, std::memory_order_acq_rel)) {
    const bool added = ui_.add_event_monitor(kMouseMask, [this, &app](EventType type) { mouse_event(app, type); });
    if (!added) applog::info("mouse_monitor.install skipped", "reason=noEventMonitor");
  }
  // 2. the first application handle stays
  restart_gate::set_app_handle(app);
  // 3. the restart gate
  if (ui_.is_main_thread()) {
    install_gate();
  } else {
    applog::warn("restart gate NOT installed: not on the main thread", "");
  }
  // 4. the traffic lights, said only
  log_lights(app);
  // 5. the key sink
  install_key_sink(main_webview);
}

void Hooks::install_gate() {
  // The copy lets the gate work without the Hooks object; the sources are fetched anew at each
  // quit request.
  auto sources = sources_;
  const AddMethod added = ui_.add_terminate_method([sources](const restart_gate::CurrentEvent& event) {
    return restart_gate::should_terminate(event, sources(), restart_gate::app_handle());
  });
  switch (added) {
    case AddMethod::NoDelegate:
      applog::warn("restart gate NOT installed: NSApp has no delegate yet", "");
      return;
    case AddMethod::NoDelegateClass:
      applog::warn("restart gate NOT installed: delegate class is nil", "");
      return;
    case AddMethod::AlreadyImplemented:
      applog::warn("restart gate NOT installed: delegate already implements applicationShouldTerminate:", "");
      return;
    case AddMethod::Added:
      break;
  }
  applog::info("restart gate installed", "");
  // macOS may kill a process that allows sudden termination without asking its delegate, which
  // would bypass the gate.
  ui_.disable_sudden_termination();
  if (!ui_.observe_power_off([this] { power_off(); })) {
    applog::info("restart gate: power-off observer skipped", "reason=noAnnouncement");
  }
}

void Hooks::log_lights(api::App& app) {
  const auto main = app.window("main");
  if (!main) return;
  const Handle view = main->native_webview().handle;
  if (!view) return;
  const std::optional<CloseButton> close = ui_.close_button(view);
  if (!close) return;
  const Lights l = lights(*close);
  applog::info("titlebar.lights",
               fmt::format("centre_x={:.1f} centre_y={:.1f} diameter={:.1f} — points from the window's TOP-LEFT, the "
                           "same frame of reference as the CSS. Centre this on half of --shell-titlebar-height by "
                           "adjusting `trafficLightPosition` in {}",
                           l.centre_x, l.centre_y, l.diameter, ui_.shell_config_file()));
}

void Hooks::install_key_sink(Handle main_webview) {
  if (!ui_.is_main_thread()) {
    applog::warn("key_sink.install skipped", "reason=offMainThread");
    return;
  }
  if (!main_webview) {
    applog::warn("key_sink.install skipped", "reason=noMainWebview");
    return;
  }
  // The flag is set only after the thread and view checks, so a call that failed them can be
  // followed by one that installs the sink.
  if (key_sink_.exchange(true, std::memory_order_acq_rel)) return;
  const Handle sink = ui_.key_sink();
  if (!sink) {
    applog::info("key_sink.install skipped", "reason=noResponderChain");
    return;
  }
  // The next responder must be read before the splice into view, sink, next; afterwards the view
  // would answer with the sink, which would then be made to follow itself.
  const Handle next = ui_.next_responder(main_webview);
  if (next) {
    ui_.set_next_responder(sink, next);
    ui_.set_next_responder(main_webview, sink);
  }
  sink_view_ = ui_.weak(main_webview);
  sink_ = sink;
  if (!ui_.add_event_monitor(kKeyDownMask, [this](EventType) { key_down(); })) {
    applog::info("key_sink.monitor skipped", "reason=noEventMonitor");
  }
  applog::info("key_sink.installed", fmt::format("spliced={}", yes(next != nullptr)));
}

void Hooks::mouse_event(api::App& app, EventType type) {
  const bool held = type == EventType::LeftMouseDown || type == EventType::LeftMouseDragged;
  // exchange returns the former value, so down, drag, drag, up sends true once and false once.
  if (mouse_held_.exchange(held, std::memory_order_acq_rel) == held) return;
  (void)app.emit("agents://mouse-held", held ? "true" : "false");  // a failed emit is dropped
}

void Hooks::key_down() {
  const Handle view = sink_view_ ? sink_view_() : nullptr;
  if (!view || !sink_) return;
  const Handle next = ui_.next_responder(view);
  // Without this return the sink would become its own next responder and the chain would loop.
  if (next == sink_) return;
  if (next) {
    ui_.set_next_responder(sink_, next);
    ui_.set_next_responder(view, sink_);
  }
  applog::warn("key_sink.respliced", fmt::format("spliced={}", yes(next != nullptr)));
}

void Hooks::power_off() {
  restart_gate::marks().power_off.store(true, std::memory_order_release);
  applog::info("restart gate: NSWorkspaceWillPowerOff received — system session-end pending", "");
}

void install_native_hooks(api::App& app, api::NativeWebview main_webview) {
  // Only the first call builds the object, with the interface made from its app; later calls run
  // install on the same one.
  static Hooks& hooks = *new Hooks(shell_ui(app));  // for the life of the process: monitors hold it
  hooks.install(app, main_webview.handle);
}

}  // namespace native_hooks
