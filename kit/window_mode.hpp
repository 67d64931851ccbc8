// The window mode the application runs its main window in. Development
// builds could run without showing the window ("background", "hidden"); this
// is a release build, so a requested mode is logged and overridden, and the
// effective mode is always "normal".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace window_mode {

enum class Mode : std::uint8_t { Normal, Background, Hidden };

// "normal", "background", "hidden".
std::string_view name(Mode mode);

// The mode asked for by VANTORY_DEV_WINDOW (`dev_window`) and
// VANTORY_WINDOW_HIDDEN (`hidden`): the first trimmed of white space when
// that leaves text; else "hidden" when the second, trimmed, is "true" in any
// letter case or exactly "1"; else none.
std::optional<std::string> requested(std::optional<std::string_view> dev_window, std::optional<std::string_view> hidden);

// The effective mode, settled on the first call: the variables are read, one
// line is logged ("window.mode mode=normal", a WARN naming the request and
// the override reason "releaseBuild" when one was made), and the mode is kept.
// Later calls, from any thread, wait for the first and answer the kept mode.
class Settled {
 public:
  Mode get();

 private:
  std::once_flag once_;
  Mode mode_ = Mode::Normal;  // written once under once_
};

// The process's effective mode (one Settled for the process).
Mode effective();

}  // namespace window_mode
