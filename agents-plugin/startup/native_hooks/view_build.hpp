// An agent's browser view as the view builder makes it: the view created
// through the shell and, by its presence mode, kept running while the main
// window is hidden or behind others (the window put back in the order, the
// web view's throttling turned off); and the answer to a page that asks for a
// window of its own (always "deny").
//
// Threads: any; the native window and web view calls are posted to the main
// thread and not awaited, so no failure of theirs fails the build.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "agents-plugin/startup/native_hooks/native_ui.hpp"

namespace native_hooks {

enum class PresenceMode : std::uint8_t { None, Unthrottle, OrderBackAndUnthrottle };

// The built view, or the shell's error.
using ViewCreate = std::function<std::expected<Handle, std::string>()>;

// Creates the view with `create` and applies `mode`.
std::expected<Handle, std::string> build_agent_view(NativeUi& ui, const ViewCreate& create, PresenceMode mode);

// The new-window handler: the request and its features are released, the
// answer is "deny".
std::string_view new_window_answer(std::string_view url, Handle features);

}  // namespace native_hooks
