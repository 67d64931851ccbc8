// The GTK 3 + WebKitGTK shell: runs the application's run loop on the calling
// (main) thread with the windows of the context's configuration, serves the
// embedded interface under "vantory://localhost/", carries page calls through
// the command gate to the shell's handler and the plug-ins, and delivers
// events to the pages. The rest of the application sees it only through
// app/api/.
//
// Events of the shell's own, which the page and the plug-in rely on:
//   "vantory://drag-drop", to the window of an interface web view (one with
//   the bridge, never an agent's browser view) whose window has
//   dragDropEnabled, once per drop of local files on it:
//     {"paths":["/abs/one", ...], "position":{"x":<int>,"y":<int>}}
//   the paths in drop order, only the items that are local files (file: URIs
//   of this machine whose paths are UTF-8), the position where they were
//   dropped in the web view, in logical pixels. A drop of no local file and
//   a drag that is not dropped emit nothing. WebKit handles the drop as
//   before: the page's DOM drop events still fire (it gives the page neither
//   File objects nor the paths of such a drop).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/api/builder.hpp"
#include "app/api/startup_steps.hpp"

namespace app_context {
struct AppContext;
}

namespace platform {

struct Options {
  // Test builds only: allow WebDriver automation on the interface's web
  // context ("--automation"); release builds refuse it.
  bool automation = false;
  // Test builds only, with automation: the interface view composited as
  // WebKit would ("--automation-composited"), for the driver's screenshots,
  // which never come from a page drawn without compositing. Otherwise an
  // automated window is drawn as the program draws it for a person.
  bool automation_composited = false;
  // Test builds only: the page the main window loads instead of the
  // configured one (a path under "vantory://localhost/" or a full URL).
  std::optional<std::string> main_url;
  // The start-up's steps, marked by the caller from the process's start on;
  // the shell marks its own, manages it (App::state) for the setup to mark
  // its steps, and logs them once as "startup.timing" (none: the shell
  // starts its own at the process's start).
  std::shared_ptr<api::StartupSteps> startup;
  // The page call the start waits for (the interface's workspace load): the
  // timing line is logged once the main window's page has drawn the frame
  // after its first answer. Empty: once the page has drawn after the window
  // showed.
  std::string startup_call;
};

// Whether this build may honour Options::automation and Options::main_url.
bool test_build();

// Keeps GL out of this process where no GPU renders it (no DRM render node)
// and no view here composites: WebKit's EGL display in the interface's
// process would load Mesa's software renderer with libLLVM (about 55 MiB
// resident) for nothing, since the interface is then drawn without
// compositing. libglvnd reads its vendor list once, at the first EGL call:
// the call is made here with no vendor named, and the environment is as it
// was afterwards, so the web processes started later find Mesa as before
// (they need it). A view under automation composites (WebKitWebDriver),
// so test builds with `automation` keep GL. Call first in main, before any
// thread starts: it sets and restores an environment variable.
void keep_gl_out_of_process(const Options& options);

// Initialises GTK and runs the application until its run loop ends: SIGTERM,
// SIGINT, an exit asked for, or the last window closed. Then the plug-ins'
// exit hooks run, then the process groups still in flight are ended
// (subprocess::end_in_flight_groups), and the exit code is returned. Without
// a display it returns 1 at once with one line on standard error. Call once
// per process, from the main thread; `context` outlives the call.
int run(api::Builder builder, const app_context::AppContext& context, const Options& options);

}  // namespace platform
