// The platform's own extras beside app/api: further web views in a window,
// with or without the page bridge (the agents' browser views get none), for
// the shell's later parts and the tests. Main thread only.
#pragma once

#include <string>
#include <string_view>

#include "app/api/app.hpp"

namespace platform {

struct WebviewOptions {
  std::string label;  // unique among every window's web views
  std::string url;    // loaded at once
  bool bridge = true;  // whether a local page in it gets window.vantory
};

// Adds a web view below the window's others. Fails when `app` is not this
// platform's, off the main thread, for an unknown window or a taken label.
api::Result<api::NativeWebview> add_webview(api::App& app, std::string_view window, const WebviewOptions& options);

// Loads `url` into the web view labelled `webview`.
api::Result<> load_url(api::App& app, std::string_view webview, std::string_view url);

}  // namespace platform
