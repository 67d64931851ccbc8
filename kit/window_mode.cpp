#include "kit/window_mode.hpp"

#include <fmt/format.h>

#include "kit/spawn_gate.hpp"
#include "names/names.hpp"

namespace window_mode {
namespace {

// The white-space characters of Unicode beyond ASCII's, in UTF-8.
constexpr std::string_view kSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (std::string_view sp : kSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

bool is_true(std::string_view s) {
  if (s == "1") return true;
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
    if (!mode.empty()) return std::string(mode);
  }
  if (hidden && is_true(trim(*hidden))) return std::string("hidden");
  return std::nullopt;
}

Mode Settled::get() {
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
