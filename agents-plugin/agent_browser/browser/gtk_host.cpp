// The host object and its views: making a view (its context, page scripts
// and signals) and laying it on the overlay, the calls each thread makes on
// the main one, evaluating and snapshots, and a view's close. Its parts:
// gtk_host_windows.cpp, gtk_host_page.cpp, gtk_host_downloads.cpp and
// gtk_host_stores.cpp, sharing gtk_host_parts.hpp.
#include "agents-plugin/agent_browser/browser/gtk_host.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/gtk_host_parts.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/agent_browser/browser/profiles.hpp"
#include "agents-plugin/agent_browser/browser/url.hpp"
#include "agents-plugin/agent_browser/popups/popups.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "kit/path_within.hpp"
#include "kit/posix_file.hpp"

namespace browser {

using namespace host_parts;

namespace host_parts {

void drop_weak_table(gpointer data) { delete static_cast<std::weak_ptr<Table>*>(data); }

// The view's entry, while the host and the entry last; main thread.
Entry* entry_of(WebKitWebView* view) {
  auto* weak = static_cast<std::weak_ptr<Table>*>(g_object_get_data(G_OBJECT(view), "vantory-table"));
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "vantory-label"));
  auto table = weak ? weak->lock() : nullptr;
  if (!table || !label) return nullptr;
  Entry* e = table->find(label);
  return e && e->view == view ? e : nullptr;
}

}  // namespace host_parts

namespace {

HostResult<> plain(const HostResult<std::monostate>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// An evaluation's failure as WebKit words it, of which a few hundred bytes
// are copied (on the main thread) and later logged: the page decides what
// an exception says and how long it is.
constexpr std::size_t kErrorBytes = 400;
std::string error_text(const GError* error) {
  std::size_t end = strnlen(error->message, kErrorBytes + 1);
  if (end > kErrorBytes) {
    end = kErrorBytes;
    while (end > 0 && (static_cast<unsigned char>(error->message[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(error->message, end);
}

constexpr auto kReadWait = std::chrono::seconds(10);
constexpr auto kCallWait = api::kMainThreadWait;

class GtkHost final : public WebviewHost, public std::enable_shared_from_this<GtkHost> {
 public:
  GtkHost(MainThread main, std::filesystem::path root, std::chrono::milliseconds stand_in_deadline,
          std::shared_ptr<StoreEraser> eraser)
      : main_(std::move(main)), root_(std::move(root)), eraser_(std::move(eraser)) {
    table_->stand_in_deadline = stand_in_deadline;
    // what a removal set aside and a run that ended first did not erase
    eraser_->erase_set_aside(stores_dir());
  }
  // Gives up the host's reference to each context: once its last view has
  // gone too, WebKit ends the context's network and web processes, which
  // write into its store's folder until then. On another thread the release
  // is posted to the main thread; a run loop that has ended keeps them.
  ~GtkHost() override {
    if (contexts_.empty()) return;
    auto release = [contexts = std::move(contexts_)] {
      for (const auto& [id, context] : contexts) g_object_unref(context);
    };
    if (main_.is_main()) {
      release();
    } else {
      (void)main_.post(std::move(release));
    }
  }

  bool has_main_window() override {
    auto found = call<bool>([this]() -> HostResult<bool> { return main_.overlay() != nullptr; }, kCallWait);
    return found && *found;
  }

  HostResult<> create(const ViewSetup& setup) override {
    return plain(call<std::monostate>([this, setup]() -> HostResult<std::monostate> {
      auto made = create_on_main(setup);
      if (!made) return std::unexpected(made.error());
      return std::monostate{};
    }, kCallWait));
  }

  bool exists(std::string_view label) override { return table_->find(label) != nullptr; }

  void set_bounds(std::string_view label, Rect bounds) override {
    fire(label, [bounds](GtkHost& h, Entry& e) {
      e.bounds = bounds;
      h.relayout(e);
    });
  }
  void show(std::string_view label) override {
    fire(label, [](GtkHost& h, Entry& e) {
      e.shown = true;
      h.relayout(e);
    });
  }
  void hide(std::string_view label) override {
    fire(label, [](GtkHost& h, Entry& e) {
      e.shown = false;
      h.relayout(e);
    });
  }
  void conceal(std::string_view label) override {
    fire(label, [](GtkHost& h, Entry& e) {
      e.shown = false;
      e.bounds = Rect{};
      h.relayout(e);
    });
  }
  void raise(std::string_view label) override {
    fire(label, [](GtkHost& h, Entry& e) {
      if (!h.overlay_ || e.window) return;
      GList* children = gtk_container_get_children(GTK_CONTAINER(h.overlay_));
      const guint count = g_list_length(children);
      const gint from = g_list_index(children, e.view);
      const bool on_top = g_list_last(children) && g_list_last(children)->data == static_cast<gpointer>(e.view);
      g_list_free(children);
      if (from < 0 || on_top) return;
      gtk_overlay_reorder_overlay(h.overlay_, GTK_WIDGET(e.view), -1);
      applog::info("browser.shield", fmt::format("outcome=raised from={} siblings={}", from, count));
    });
  }

  HostResult<> navigate(std::string_view label, std::string_view url) override {
    std::string u(url);
    return on_entry(label, [u](GtkHost&, Entry& e) -> HostResult<std::monostate> {
      webkit_web_view_load_uri(e.view, u.c_str());
      return std::monostate{};
    });
  }
  HostResult<> reload(std::string_view label) override {
    return on_entry(label, [](GtkHost&, Entry& e) -> HostResult<std::monostate> {
      webkit_web_view_reload(e.view);
      return std::monostate{};
    });
  }

  HostResult<std::string> evaluate(std::string_view label, std::string_view script) override {
    return evaluate_in(label, page_world_call(script), false);
  }
  HostResult<std::string> evaluate_agent(std::string_view label, std::string_view script) override {
    return evaluate_in(label, std::string(script), true);
  }

  void run_script(std::string_view label, std::string_view script,
                  std::function<void(const std::string& error)> failed) override {
    auto box = std::make_shared<std::function<void(const std::string&)>>(std::move(failed));
    std::string s(script);
    std::string l(label);
    auto self = shared_from_this();
    auto run = [self, l, s, box] {
      Entry* e = self->find(l);
      if (!e) {
        if (*box) (*box)(fmt::format("web view {} is gone", l));
        return;
      }
      webkit_web_view_evaluate_javascript(
          e->view, s.data(), static_cast<gssize>(s.size()), std::string(kScriptWorld).c_str(), nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::function<void(const std::string&)>>> p(
                static_cast<std::shared_ptr<std::function<void(const std::string&)>>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (!error) return;
            std::string text = error_text(error);
            g_error_free(error);
            if (**p) (**p)(text);
          },
          new std::shared_ptr<std::function<void(const std::string&)>>(box));
    };
    if (main_.is_main()) {
      run();
    } else if (!main_.post(std::move(run)) && *box) {
      (*box)("the run loop has ended");
    }
  }

  HostResult<Snapshot> snapshot(std::string_view label) override {
    if (main_.is_main()) return std::unexpected("on the main thread");
    auto reply = std::make_shared<std::promise<HostResult<Snapshot>>>();
    auto answer = reply->get_future();
    std::string l(label);
    auto self = shared_from_this();
    if (!main_.post([self, l, reply] {
          Entry* e = self->find(l);
          if (!e) return reply->set_value(std::unexpected("captureFailed"));
          auto* box = new std::shared_ptr<std::promise<HostResult<Snapshot>>>(reply);
          webkit_web_view_get_snapshot(
              e->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<HostResult<Snapshot>>>> p(
                    static_cast<std::shared_ptr<std::promise<HostResult<Snapshot>>>*>(data));
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                (*p)->set_value(to_rgba(surface));
                if (surface) cairo_surface_destroy(surface);
              },
              box);
        })) {
      return std::unexpected("captureFailed");
    }
    if (answer.wait_for(kReadWait) != std::future_status::ready) return std::unexpected("captureTimeout");
    return answer.get();
  }

  HostResult<> close(std::string_view label) override {
    return on_entry(label, [](GtkHost& h, Entry& e) -> HostResult<std::monostate> {
      h.destroy(e.label);
      return std::monostate{};
    });
  }

  // A store in use by this run is removed once its context has gone and the
  // network process that served it has ended: that process writes into the
  // folder (an origin's record, the cache's records) on queues of its own
  // until it ends, so a folder removed earlier comes back in part, with what
  // the removed profile visited. The wait is this thread's, not the main one's.
  HostResult<> remove_store(const StoreId& store, std::chrono::steady_clock::time_point until) override {
    if (main_.is_main()) return std::unexpected("on the main thread");
    auto left = [until] {
      return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        until - std::chrono::steady_clock::now()));
    };
    const Pidfds writers = writers_below(store_dir(store.text));
    std::string id = store.text;
    auto released = call<std::monostate>([this, id]() -> HostResult<std::monostate> {
      {
        std::lock_guard lock(table_->mutex);
        for (const auto& [label, e] : table_->entries) {
          if (e->store == id) return std::unexpected("data store is currently opened");
        }
      }
      if (auto it = contexts_.find(id); it != contexts_.end()) {
        g_object_unref(it->second);
        contexts_.erase(it);
      }
      return std::monostate{};
    }, std::min<std::chrono::milliseconds>(kCallWait, left()));
    if (!released) return std::unexpected(released.error());
    // a writer still running at the deadline would make the folder again in
    // part: the store is left whole and the removal said to have failed
    if (!await_ended(writers, left())) return std::unexpected("the store's network process did not end in time");
    // erasing a large store can take longer than anyone waits: the folder
    // is set aside at once, the answer is that rename's, and the erasing
    // goes on behind it where no context will look
    auto aside = set_store_aside(store_dir(id));
    if (!aside) return std::unexpected(aside.error());
    if (*aside) eraser_->erase_set_aside(stores_dir());
    return {};
  }

  // The window takes the view WebKit made for the request whose new-window
  // handler runs now: the page that asked keeps it as its window (opener,
  // messages, what it writes into it) and WebKit loads the address there.
  HostResult<> popup(std::string_view label, const StoreId& store, std::string_view,
                     const WindowFeatures& features) override {
    std::string l(label);
    std::string id = store.text;
    return plain(call<std::monostate>([this, l, id, features]() -> HostResult<std::monostate> {
      if (find(l)) return std::unexpected(fmt::format("a web view labelled `{}` exists already", l));
      WindowRequest* request = window_request();
      if (!request || request->taken) return std::unexpected("no window request is waiting");
      WebKitWebView* view = request->view;
      g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(hold_until_shown), nullptr);
      watch(view, l);
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      // within the work area of the opener's monitor, wherever the window
      // manager puts it: a page chooses no place on the desktop
      const GdkRectangle area = work_area_near(GTK_WIDGET(request->opener));
      const auto [width, height] = features.size.value_or(std::pair<std::int64_t, std::int64_t>{900, 700});
      gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::clamp<std::int64_t>(width, 1, std::max(area.width, 1))),
                                  static_cast<int>(std::clamp<std::int64_t>(height, 1, std::max(area.height, 1))));
      const char* opener_uri = webkit_web_view_get_uri(request->opener);
      g_object_set_data_full(G_OBJECT(window), "vantory-popup-opener-host",
                             g_strdup(host_or(opener_uri ? opener_uri : "", "about:blank").c_str()), g_free);
      gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
      show_popup_host(view);
      g_signal_connect(view, "notify::uri", G_CALLBACK(on_popup_uri), nullptr);
      g_object_set_data_full(G_OBJECT(window), "vantory-popup-label", g_strdup(l.c_str()), g_free);
      g_signal_connect(window, "destroy", G_CALLBACK(on_popup_window_destroyed), nullptr);
      auto entry = std::make_unique<Entry>();
      entry->label = l;
      entry->store = id;
      entry->view = view;
      entry->window = window;
      {
        std::lock_guard lock(table_->mutex);
        table_->entries.emplace(l, std::move(entry));
      }
      request->taken = true;
      gtk_widget_show_all(window);
      return std::monostate{};
    }, kCallWait));
  }

  // The view WebKit made for the request whose new-window handler runs now
  // becomes a view of the overlay as `create` makes one: the opener's
  // window.open answered with it, and its window.opener, stay the page's.
  // Its page runs the opener's page scripts: WebKit gives a page made for a
  // window.open its opener's user content, whatever manager its view was
  // built with (one of its own is never injected), so setup's are not added.
  HostResult<> related_view(const ViewSetup& setup) override {
    return plain(call<std::monostate>([this, setup]() -> HostResult<std::monostate> {
      if (find(setup.label)) return std::unexpected(fmt::format("a web view labelled `{}` exists already", setup.label));
      WindowRequest* request = window_request();
      if (!request || request->taken) return std::unexpected("no window request is waiting");
      GtkOverlay* overlay = overlay_on_main();
      if (!overlay) return std::unexpected("no main window");
      WebKitWebView* view = request->view;
      g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(hold_until_shown), nullptr);
      paint_background(view, setup);
      watch(view, setup.label);
      lay_on_overlay(overlay, view, setup);
      request->taken = true;
      return std::monostate{};
    }, kCallWait));
  }

 private:
  // A script's completion value as JSON text, waited for on this thread. In
  // the agent's world the value is made JSON here (the agent cut it); in the
  // page's world the script itself answers its JSON text (page_world_call),
  // and only a text of at most that cut's length is taken: the main thread
  // never converts a value the page built.
  HostResult<std::string> evaluate_in(std::string_view label, std::string script, bool agent_world) {
    if (main_.is_main()) return std::unexpected("on the main thread");
    auto reply = std::make_shared<std::promise<HostResult<std::string>>>();
    auto answer = reply->get_future();
    std::string l(label);
    auto self = shared_from_this();
    struct Call {
      std::shared_ptr<std::promise<HostResult<std::string>>> reply;
      bool agent_world;
    };
    if (!main_.post([self, l, s = std::move(script), reply, agent_world] {
          Entry* e = self->find(l);
          if (!e) return reply->set_value(std::unexpected(fmt::format("web view {} is gone", l)));
          const std::string world(kScriptWorld);
          webkit_web_view_evaluate_javascript(
              e->view, s.data(), static_cast<gssize>(s.size()), agent_world ? world.c_str() : nullptr, nullptr, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                  std::string text = error ? error_text(error) : "evaluation failed";
                  if (error) g_error_free(error);
                  call->reply->set_value(std::unexpected(std::move(text)));
                  return;
                }
                HostResult<std::string> json = std::string("null");
                if (!call->agent_world) {
                  json = page_json(value);
                } else if (!jsc_value_is_undefined(value)) {
                  if (char* t = jsc_value_to_json(value, 0)) {
                    json = std::string(t);
                    g_free(t);
                  }
                }
                g_object_unref(value);
                call->reply->set_value(std::move(json));
              },
              new Call{reply, agent_world});
        })) {
      return std::unexpected("the run loop has ended");
    }
    if (answer.wait_for(kReadWait) != std::future_status::ready) return std::unexpected("evaluateTimeout");
    return answer.get();
  }

  // The JSON text page_world_call answers: a string of at most six units for
  // each of its budget's (an escape's length) and its brackets.
  static HostResult<std::string> page_json(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::unexpected("the page's answer is not a text");
    char* t = jsc_value_to_string(value);
    if (!t) return std::unexpected("the page's answer is not a text");
    std::string text(t);
    g_free(t);
    // UTF-8 takes at most three bytes for a unit
    if (text.size() > 3 * (6 * kAnswerBudget + 256)) return std::unexpected("the page's answer is too long");
    return text;
  }

  // ---- threads ----
  template <class T>
  HostResult<T> call(std::function<HostResult<T>()> fn, std::chrono::milliseconds wait) {
    if (main_.is_main()) return fn();
    auto reply = std::make_shared<std::promise<HostResult<T>>>();
    auto answer = reply->get_future();
    auto self = shared_from_this();
    if (!main_.post([self, fn = std::move(fn), reply] { reply->set_value(fn()); })) {
      return std::unexpected("the run loop has ended");
    }
    if (answer.wait_for(wait) != std::future_status::ready) return std::unexpected("the main thread did not answer");
    return answer.get();
  }

  HostResult<> on_entry(std::string_view label, std::function<HostResult<std::monostate>(GtkHost&, Entry&)> fn) {
    std::string l(label);
    return plain(call<std::monostate>([this, l, fn = std::move(fn)]() -> HostResult<std::monostate> {
      Entry* e = find(l);
      if (!e) return std::unexpected(fmt::format("web view {} is gone", l));
      return fn(*this, *e);
    }, kCallWait));
  }

  void fire(std::string_view label, std::function<void(GtkHost&, Entry&)> fn) {
    std::string l(label);
    auto self = shared_from_this();
    auto run = [self, l, fn = std::move(fn)] {
      if (Entry* e = self->find(l)) fn(*self, *e);
    };
    if (main_.is_main()) {
      run();
    } else {
      main_.post(std::move(run));
    }
  }

  Entry* find(std::string_view label) { return table_->find(label); }

  // ---- main thread ----
  std::filesystem::path stores_dir() const { return root_ / "WebKit" / "WebsiteDataStore"; }
  std::filesystem::path store_dir(const std::string& id) const { return stores_dir() / id; }

  WebKitWebContext* context_for(const StoreId& store) {
    auto it = contexts_.find(store.text);
    if (it != contexts_.end()) return it->second;
    const auto dir = store_dir(store.text);
    const std::string data = (dir / "data").string();
    const std::string cache = (dir / "cache").string();
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
        nullptr));
    WebKitWebContext* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
    g_object_unref(manager);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
    contexts_.emplace(store.text, context);
    return context;
  }

  static void paint_background(WebKitWebView* view, const ViewSetup& setup) {
    GdkRGBA bg{setup.background.r / 255.0, setup.background.g / 255.0, setup.background.b / 255.0,
               setup.transparent ? 0.0 : 1.0};
    webkit_web_view_set_background_color(view, &bg);
  }

  WebKitWebView* make_view(const ViewSetup& setup) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string world(kScriptWorld);
    const std::string channel(kMessageChannel);
    // a page script's own part runs in its world, the rest of it (and any
    // other script) in the page's
    auto add = [ucm](const std::string& text, const char* in_world) {
      WebKitUserScript* script =
          in_world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, in_world, nullptr,
                                                      nullptr)
                   : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
    };
    for (const auto& text : setup.user_scripts) {
      const auto split = text.find(kPageWorldPart);
      if (split == std::string::npos) {
        add(text, nullptr);
        continue;
      }
      add(text.substr(0, split), world.c_str());
      add(text.substr(split + kPageWorldPart.size()), nullptr);
    }
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, channel.c_str(), world.c_str());
    g_signal_connect_data(ucm, ("script-message-received::" + channel).c_str(), G_CALLBACK(on_script_message),
                          new std::weak_ptr<Table>(table_), [](gpointer data, GClosure*) { drop_weak_table(data); },
                          GConnectFlags{});
    for (const auto& text : setup.main_frame_scripts) {
      WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new_with_settings("javascript-can-open-windows-automatically", TRUE,
                                                                 "enable-developer-extras", FALSE, nullptr);
    if (setup.user_agent) webkit_settings_set_user_agent(settings, setup.user_agent->c_str());
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(setup.store),
                                                       "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    paint_background(view, setup);
    watch(view, setup.label);
    return view;
  }

  // The view becomes the host's, under `label`: its entry is found from it
  // and its signals reach the entry's handlers.
  void watch(WebKitWebView* view, const std::string& label) {
    g_object_set_data_full(G_OBJECT(view), "vantory-table", new std::weak_ptr<Table>(table_), drop_weak_table);
    g_object_set_data_full(G_OBJECT(view), "vantory-label", g_strdup(label.c_str()), g_free);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    // before WebKit's own handlers hand the press to the page
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_press), nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_close), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_ended), nullptr);
    // a view that goes with its window (the application's end, a popup
    // closed by the user) leaves the table at once
    g_signal_connect(view, "destroy", G_CALLBACK(on_destroyed), nullptr);
  }

  // The overlay the views go on; null without a main window.
  GtkOverlay* overlay_on_main() {
    auto* overlay = static_cast<GtkOverlay*>(main_.overlay());
    if (overlay && overlay != overlay_) {
      overlay_ = overlay;
      g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
    }
    return overlay;
  }

  // The watched view becomes the entry of setup's label, shown on the overlay at its bounds.
  void lay_on_overlay(GtkOverlay* overlay, WebKitWebView* view, const ViewSetup& setup) {
    auto entry = std::make_unique<Entry>();
    entry->label = setup.label;
    entry->store = setup.store.text;
    entry->view = view;
    entry->bounds = setup.bounds;
    entry->handlers = setup.handlers;
    entry->in_world = !setup.user_scripts.empty();
    {
      std::lock_guard lock(table_->mutex);
      table_->entries.emplace(setup.label, std::move(entry));
    }
    gtk_overlay_add_overlay(overlay, GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
  }

  HostResult<> create_on_main(const ViewSetup& setup) {
    if (find(setup.label)) return std::unexpected(fmt::format("a web view labelled `{}` exists already", setup.label));
    GtkOverlay* overlay = overlay_on_main();
    if (!overlay) return std::unexpected("no main window");
    WebKitWebView* view = make_view(setup);
    lay_on_overlay(overlay, view, setup);
    webkit_web_view_load_uri(view, setup.url.c_str());
    return {};
  }

  void relayout(Entry& e) {
    if (e.window) return;
    if (overlay_) gtk_widget_queue_resize(GTK_WIDGET(overlay_));
  }

  void destroy(const std::string& label) {
    std::unique_ptr<Entry> gone;
    {
      std::lock_guard lock(table_->mutex);
      auto it = table_->entries.find(label);
      if (it == table_->entries.end()) return;
      gone = std::move(it->second);
      table_->entries.erase(it);
    }
    if (gone->window) {
      gtk_widget_destroy(gone->window);
    } else if (in_handler().contains(gone->view)) {
      // closed from its own new-window handler (a shield's take-over):
      // WebKit still uses the view until the signal returns
      GtkWidget* widget = GTK_WIDGET(gone->view);
      gtk_widget_hide(widget);
      g_idle_add(
          [](gpointer data) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(data));
            g_object_unref(data);
            return G_SOURCE_REMOVE;
          },
          g_object_ref(widget));
    } else {
      gtk_widget_destroy(GTK_WIDGET(gone->view));
    }
  }

  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    if (!WEBKIT_IS_WEB_VIEW(widget)) return FALSE;
    Entry* e = entry_of(WEBKIT_WEB_VIEW(widget));
    if (!e) return FALSE;
    const int w = static_cast<int>(std::max<std::int64_t>(e->bounds.width, 1));
    const int h = static_cast<int>(std::max<std::int64_t>(e->bounds.height, 1));
    allocation->width = w;
    allocation->height = h;
    if (e->shown && e->bounds.width > 0 && e->bounds.height > 0) {
      allocation->x = static_cast<int>(e->bounds.x);
      allocation->y = static_cast<int>(e->bounds.y);
    } else {
      // outside the overlay: mapped and painting, but neither seen nor reached
      allocation->x = -w - 64;
      allocation->y = -h - 64;
    }
    return TRUE;
  }

  // Un-premultiplies a cairo ARGB32 image into RGBA.
  static HostResult<Snapshot> to_rgba(cairo_surface_t* surface) {
    if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
      return std::unexpected("captureFailed");
    }
    cairo_surface_flush(surface);
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if ((format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) || width <= 0 || height <= 0 || !data ||
        stride < 4 * width) {
      return std::unexpected("captureFailed");
    }
    Snapshot out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < width; ++x) {
        const std::uint32_t px = row[x];
        const unsigned a = format == CAIRO_FORMAT_RGB24 ? 255u : (px >> 24) & 0xff;
        unsigned r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
        if (a != 0 && a != 255) {
          r = std::min(255u, (r * 255 + a / 2) / a);
          g = std::min(255u, (g * 255 + a / 2) / a);
          b = std::min(255u, (b * 255 + a / 2) / a);
        }
        std::uint8_t* o = &out.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        o[0] = static_cast<std::uint8_t>(r);
        o[1] = static_cast<std::uint8_t>(g);
        o[2] = static_cast<std::uint8_t>(b);
        o[3] = static_cast<std::uint8_t>(a);
      }
    }
    return out;
  }

  MainThread main_;
  std::filesystem::path root_;
  std::shared_ptr<StoreEraser> eraser_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  std::map<std::string, WebKitWebContext*> contexts_;  // main thread; one reference each
  GtkOverlay* overlay_ = nullptr;                      // main thread
};

}  // namespace

MainThread app_main_thread(api::App& app) {
  MainThread m;
  m.post = [&app](std::function<void()> task) { return app.run_on_main(std::move(task)).has_value(); };
  m.is_main = [&app] { return app.is_main_thread(); };
  m.overlay = [&app]() -> void* {
    auto window = app.window("main");
    if (!window) return nullptr;
    auto* view = static_cast<GtkWidget*>(window->native_webview().handle);
    if (!view) return nullptr;
    GtkWidget* parent = gtk_widget_get_parent(view);
    return parent && GTK_IS_OVERLAY(parent) ? parent : nullptr;
  };
  return m;
}

std::shared_ptr<WebviewHost> make_gtk_host(MainThread main, std::filesystem::path data_root,
                                           std::chrono::milliseconds stand_in_deadline,
                                           std::shared_ptr<StoreEraser> eraser) {
  if (!eraser) eraser = background_store_eraser();
  return std::make_shared<GtkHost>(std::move(main), std::move(data_root), stand_in_deadline, std::move(eraser));
}

}  // namespace browser
