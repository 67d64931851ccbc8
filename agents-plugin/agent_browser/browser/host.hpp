// The child webviews of agents' browser tabs as the browser sees them: made
// in a profile's own website data store, placed, shown, hidden, raised,
// navigated, read (script results, pixels) and closed, by label. The GTK
// build lays them on the overlay of the window "main" (gtk_host.hpp); the
// tests use the recording host (fake_host.hpp).
//
// Threads: every member may be called from any thread. Only GTK's main
// thread touches views: a call from another thread posts its work there;
// create, related_view, close, evaluate, snapshot and remove_store wait for the result
// (10 s for evaluate and snapshot, the caller's time for remove_store), the
// others return at once.
// On the main thread, evaluate, snapshot and remove_store are refused
// ("on the main thread"): the main thread never waits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace browser {

// A rectangle in the main window's logical pixels.
struct Rect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Rgb {
  std::uint8_t r = 255;
  std::uint8_t g = 255;
  std::uint8_t b = 255;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A profile's website data store: its 16-byte identifier and that
// identifier's text (the name of its folder).
struct StoreId {
  std::array<std::uint8_t, 16> bytes{};
  std::string text;  // 8-4-4-4-12 lowercase hexadecimal
};

// What a page's request for a new window asks of it: window.open's width
// and height, and its left and top, each when given.
struct WindowFeatures {
  std::optional<std::pair<std::int64_t, std::int64_t>> size;      // width, height
  std::optional<std::pair<std::int64_t, std::int64_t>> position;  // x, y
  friend bool operator==(const WindowFeatures&, const WindowFeatures&) = default;
};

// The callbacks of one view, run on the main thread with the view's label.
// None may call back into the host and wait.
struct ViewHandlers {
  // A main-frame navigation: true lets it proceed. None: every one does.
  std::function<bool(const std::string& label, const std::string& url)> navigation;
  // A load started (false) or finished (true), with the view's URL then.
  std::function<void(const std::string& label, bool finished, const std::string& url)> load;
  std::function<void(const std::string& label, const std::string& title)> title;
  // A page asked for a new window; it gets none unless the handler makes
  // the request a popup window (WebviewHost::popup, from within this call).
  std::function<void(const std::string& label, const std::string& url, const WindowFeatures& features)> new_window;
  // Asked first for a request that is not one of the page script's messages
  // (with the URL asked for): false drops it before anything is made for it
  // (new_window is not run). None: every one goes on.
  std::function<bool(const std::string& label, const std::string& url)> admit_window;
  // The page called window.close().
  std::function<void(const std::string& label)> close;
  // A download asks for its destination (URL, suggested file name); none
  // cancels it.
  std::function<std::optional<std::string>(const std::string& label, const std::string& url,
                                           const std::string& suggested)>
      download;
  // A download ended: its URL, the file it went to when known, and whether it succeeded.
  std::function<void(const std::string& label, const std::string& url, const std::optional<std::string>& path,
                     bool succeeded)>
      download_done;
};

struct ViewSetup {
  std::string label;
  std::string url;  // loaded at once
  StoreId store;
  std::optional<std::string> user_agent;  // none: the webview's own
  Rgb background;
  std::vector<std::string> user_scripts;  // injected into every frame at document start
  ViewHandlers handlers;
  Rect bounds;  // sizes below 0 are taken as 0
  std::vector<std::string> main_frame_scripts{};  // injected into the main frame only, at document start
  bool transparent = false;  // no background of its own: the views below show through
};

// A view's pixels: width × height RGBA, rows top first, not premultiplied.
struct Snapshot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

template <class T = void>
using HostResult = std::expected<T, std::string>;

class WebviewHost {
 public:
  virtual ~WebviewHost() = default;

  // Whether the window the views go on exists.
  virtual bool has_main_window() = 0;
  // Makes the view, placed at setup.bounds, shown; its page starts loading.
  // Fails for a taken label, without a main window, or when the view cannot
  // be built.
  virtual HostResult<> create(const ViewSetup& setup) = 0;
  virtual bool exists(std::string_view label) = 0;
  // Position and size (negative sizes as 0).
  virtual void set_bounds(std::string_view label, Rect bounds) = 0;
  virtual void show(std::string_view label) = 0;
  // Hidden views stay mapped and keep painting, without input.
  virtual void hide(std::string_view label) = 0;
  // Above the window's other views.
  virtual void raise(std::string_view label) = 0;
  // Hidden at (0, 0) with size 0×0, kept mapped: a parked view.
  virtual void conceal(std::string_view label) = 0;
  virtual HostResult<> navigate(std::string_view label, std::string_view url) = 0;
  virtual HostResult<> reload(std::string_view label) = 0;
  // Runs `script` in the main frame, in the page's own world; answers its
  // completion value as JSON text ("null" when it has none), cut in the
  // page as the page agent cuts its answers (page_world_call), so no value
  // a page builds crosses whole.
  virtual HostResult<std::string> evaluate(std::string_view label, std::string_view script) = 0;
  // The same in the page script's world (kScriptWorld), where the page agent
  // lives, answered whole: what the agent answers is cut already.
  virtual HostResult<std::string> evaluate_agent(std::string_view label, std::string_view script) {
    return evaluate(label, script);
  }
  // Runs `script` in the main frame, in the page script's world, without
  // waiting for it; a failure
  // comes to `failed` later, on the main thread.
  virtual void run_script(std::string_view label, std::string_view script,
                          std::function<void(const std::string& error)> failed) = 0;
  // The view's visible pixels; "captureFailed" when they cannot be had.
  virtual HostResult<Snapshot> snapshot(std::string_view label) = 0;
  virtual HostResult<> close(std::string_view label) = 0;
  // Erases a store's data and cache; fails while a view uses it. It waits
  // for its context to go and the store's writers to end until `until` at
  // most; when they have not by then, it fails and leaves the store whole,
  // so its answer is what the disk holds. Once they have, the store's folder
  // is set aside at once and erased after the answer.
  virtual HostResult<> remove_store(const StoreId& store, std::chrono::steady_clock::time_point until) = 0;
  // A window of its own for the page a view's window.open is opening, in
  // the view's store: called from within that view's new_window handler,
  // it takes the request's own page, so the opener keeps its window (and
  // what it writes there) and the page loads `url` there. The window has
  // the features' size within the work area of its monitor, is placed by
  // the window manager and is titled with the host it shows. Fails outside
  // such a handler.
  virtual HostResult<> popup(std::string_view label, const StoreId& store, std::string_view url,
                             const WindowFeatures& features) = 0;
  // A view of the window for the page a view's window.open is opening, as
  // `create` makes one (setup's label, handlers, bounds; shown): called from
  // within that view's new_window handler, it takes the request's own page,
  // related to the opener (its web process and store, whatever setup.store
  // says), so the opener keeps its handle to the page and the page its
  // window.opener; the page loads what the request asked (setup.url is not
  // loaded). The page runs its opener's page scripts (WebKit shares them
  // with a related view; setup's are not used), so the view's codes are its
  // opener's. Fails outside such a handler, for a taken label or without a
  // main window.
  virtual HostResult<> related_view(const ViewSetup& setup) = 0;
};

}  // namespace browser
