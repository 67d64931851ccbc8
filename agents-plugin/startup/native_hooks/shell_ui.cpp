#include "agents-plugin/startup/native_hooks/shell_ui.hpp"

namespace native_hooks {

ShellUi::ShellUi(api::App& app) : app_(app) {}

bool ShellUi::is_main_thread() { return app_.is_main_thread(); }

bool ShellUi::add_event_monitor(std::uint64_t mask, std::function<void(EventType)> handler) {
  // The shell watches the left button and the pointer's motion; it has no
  // key-down monitor (nor a responder chain to mend with one).
  if (mask != kMouseMask) return false;
  return app_.set_pointer_monitor([handler = std::move(handler)](api::PointerEvent event) {
    switch (event) {
      case api::PointerEvent::LeftDown: handler(EventType::LeftMouseDown); break;
      case api::PointerEvent::LeftUp: handler(EventType::LeftMouseUp); break;
      case api::PointerEvent::Moved: handler(EventType::MouseMoved); break;
      case api::PointerEvent::LeftDragged: handler(EventType::LeftMouseDragged); break;
    }
  });
}

AddMethod ShellUi::add_terminate_method(
    std::function<restart_gate::TerminateReply(const restart_gate::CurrentEvent&)> handler) {
  api::QuitHooks hooks;
  hooks.should_quit = [handler = std::move(handler)](api::QuitSource source) {
    return handler(restart_gate::from_source(source)) == restart_gate::TerminateReply::Later ? api::QuitReply::Later
                                                                                              : api::QuitReply::Now;
  };
  hooks.power_off = [observer = power_off_] {
    if (*observer) (*observer)();
  };
  return app_.set_quit_hooks(std::move(hooks)) ? AddMethod::Added : AddMethod::AlreadyImplemented;
}

bool ShellUi::observe_power_off(std::function<void()> announced) {
  // called once, on the main thread, before any announcement can reach the hooks
  *power_off_ = std::move(announced);
  return true;
}

std::optional<CloseButton> ShellUi::close_button(Handle) { return std::nullopt; }

NativeUi& shell_ui(api::App& app) {
  static ShellUi& ui = *new ShellUi(app);  // monitors and hooks hold it for the process
  return ui;
}

}  // namespace native_hooks
