/*
 * Works out which window mode was asked for and settles on normal whatever the answer. effective
 * goes through one shared Settled, whose first get reads both variables, passes them to requested
 * and logs the outcome.
 */
#include "kit/window_mode.hpp"

#include <fmt/format.h>

#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace window_mode {
namespace {

std::string_view trim(std::string_view s) { return kit::trim_white_space(s); }

bool is_true(std::string_view s) {
  if (s == "1") return true;
  // With the length fixed at four, the loop can index both texts without a bounds check.
  if (s.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view name(Mode mode) {
  switch (mode) {
    case Mode::Background:
      return "background";
    case Mode::Hidden:
      return "hidden";
    case Mode::Normal:
      break;
  }
  return "normal";
}

std::optional<std::string> requested(std::optional<std::string_view> dev_window, std::optional<std::string_view> hidden) {
  if (dev_window) {
    const std::string_view mode = trim(*dev_window);
    // Blank text falls through to the second variable. Other text is returned as it stands,
    // without a check that it names a mode, so the log can show what was typed.
    if (!mode.empty()) return std::string(mode);
  }
  if (hidden && is_true(trim(*hidden))) return std::string("hidden");
  return std::nullopt;
}

Mode Settled::get() {
  // If the body throws, call_once leaves the flag unset and the next call runs it again.
  std::call_once(once_, [this] {
    const auto dev_window = vantory_names::env::var("DEV_WINDOW");
    const auto hidden = vantory_names::env::var("WINDOW_HIDDEN");
    const auto asked = requested(dev_window, hidden);
    mode_ = Mode::Normal;
    if (asked) {
      spawn_gate::log_line(fmt::format("[vantory] WARN window.mode mode={} requested={} overridden=releaseBuild",
                                       name(mode_), *asked));
    } else {
      spawn_gate::log_line(fmt::format("[vantory] INFO window.mode mode={}", name(mode_)));
    }
  });
  return mode_;
}

Mode effective() {
  static Settled settled;
  return settled.get();
}

}  // namespace window_mode
