#include "agents-plugin/startup/native_hooks/view_build.hpp"

#include <fmt/format.h>

#include <mutex>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/startup/native_hooks/hooks.hpp"

namespace native_hooks {

namespace {

// The window presence state: made on first use; its mutex orders the
// unthrottle posts.
struct WindowPresence {
  std::mutex mutex;  // taken alone, held only while a post is made
};

WindowPresence& window_presence() {
  static WindowPresence& p = *new WindowPresence;  // posted tasks may outlive statics
  return p;
}

}  // namespace

std::expected<Handle, std::string> build_agent_view(NativeUi& ui, const ViewCreate& create, PresenceMode mode) {
  auto view = create();
  if (!view || mode == PresenceMode::None) return view;
  const Handle built = *view;
  if (mode == PresenceMode::OrderBackAndUnthrottle) {
    const auto window = ui.window_of(built);
    if (!window) {
      applog::warn("window.order_back no_ns_window", fmt::format("err={}", window.error()));
    } else if (auto posted = ui.post_to_main([&ui, w = *window] { ui.order_back(w); }); !posted) {
      applog::warn("window.order_back dispatch_failed", fmt::format("err={}", posted.error()));
    }
  }
  WindowPresence& presence = window_presence();
  std::lock_guard lock(presence.mutex);
  if (auto posted = ui.post_to_main([&ui, built] { unthrottle(ui, built); }); !posted) {
    applog::warn("window.unthrottle failed", fmt::format("err={}", posted.error()));
  }
  return view;
}

std::string_view new_window_answer(std::string_view, Handle) { return "deny"; }

}  // namespace native_hooks
