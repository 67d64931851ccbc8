#include "app/platform/gtk_shell.hpp"

#include <EGL/egl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <string_view>
#include <utility>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "app/context/context.hpp"
#include "app/platform/bridge_scripts.hpp"
#include "app/platform/event_group.hpp"
#include "app/platform/gtk_shell_parts.hpp"
#include "app/platform/modules/modules.hpp"
#include "kit/capture.hpp"
#include "kit/dirs.hpp"
#include "kit/spawn_gate.hpp"

namespace platform {

using namespace shell_parts;

namespace {

// The interface's web process is kept near what a long conversation needs;
// the network process only carries the interface's own scheme.
constexpr guint kWebMemoryLimitMiB = 384;
constexpr guint kNetworkMemoryLimitMiB = 128;

// Whether GL renders on a GPU here: a DRM render node. Without one, GL is
// Mesa's software renderer, and compositing the page with it costs the web
// process about 90 MiB of buffers (measured under Xvfb, DEVELOPING.md
// "Memory and start") for a page that is drawn well without it.
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// libglvnd's variable naming the EGL vendors' files (their list, once read,
// holds for the process's life).
constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";


// ---- GLib signal trampolines ----------------------------------------------------

void on_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->on_scheme_request(request);
}

void on_activate_cb(GApplication*, gpointer data) { static_cast<GtkShell*>(data)->on_activate(); }

void on_window_removed_cb(GtkApplication*, GtkWindow*, gpointer data) {
  static_cast<GtkShell*>(data)->on_window_removed();
}

void on_query_end_cb(GtkApplication*, gpointer data) {
  // the quit hook first: it may list the agents' tmux sessions, a child the closed gate refuses
  static_cast<GtkShell*>(data)->on_quit_asked(api::QuitSource::Logout);
  spawn_gate::GATE.session_ending.store(true, std::memory_order_release);
  log("[vantory] INFO spawn_gate.session_ending source=query-end");
}

gboolean on_signal_cb(gpointer data) {
  static_cast<GtkShell*>(data)->on_quit_asked(api::QuitSource::Ordinary);
  return G_SOURCE_CONTINUE;
}

WebKitWebView* on_create_web_view_cb(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell*>(data)->automation_view();
}

void on_automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context().config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view_cb), shell);
}

// logind's PrepareForShutdown, read by the spawn gate's probe.
std::atomic<bool> g_shutting_down{false};
// The running shell, whose quit hooks hear of a shutdown (main thread).
std::atomic<api::App*> g_running_app{nullptr};

bool logind_probe() { return g_shutting_down.load(std::memory_order_acquire); }

// Every event of the application's windows passes here before GTK delivers
// it: the left button's presses and releases and the pointer's motion reach
// the pointer monitor, then the event goes on unchanged.
void on_gdk_event_cb(GdkEvent* event, gpointer) {
  std::optional<api::PointerEvent> seen;
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      if (event->button.button == GDK_BUTTON_PRIMARY) seen = api::PointerEvent::LeftDown;
      break;
    case GDK_BUTTON_RELEASE:
      if (event->button.button == GDK_BUTTON_PRIMARY) seen = api::PointerEvent::LeftUp;
      break;
    case GDK_MOTION_NOTIFY:
      seen = (event->motion.state & GDK_BUTTON1_MASK) != 0 ? api::PointerEvent::LeftDragged : api::PointerEvent::Moved;
      break;
    default: break;
  }
  if (seen) {
    if (api::App* app = g_running_app.load(std::memory_order_acquire)) {
      if (const auto monitor = app->pointer_monitor()) (*monitor)(*seen);
    }
  }
  gtk_main_do_event(event);
}

void on_prepare_for_shutdown_cb(GDBusConnection*, const char*, const char*, const char*, const char*,
                                GVariant* parameters, gpointer) {
  // a signal of another shape says nothing: it must not open a closed gate
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  const bool was = g_shutting_down.exchange(starting != 0, std::memory_order_acq_rel);
  if (starting) {
    log("[vantory] INFO spawn_gate.shutting_down source=logind");
    if (api::App* app = g_running_app.load(std::memory_order_acquire)) {
      if (const auto hooks = app->quit_hooks(); hooks && hooks->power_off) hooks->power_off();
    }
  } else if (was) {
    log("[vantory] INFO spawn_gate.shutdown_cancelled source=logind");
  }
}

void on_system_bus_cb(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  auto** slot = static_cast<GDBusConnection**>(data);
  if (!bus) {
    g_clear_error(&error);  // no system bus: the gate keeps its session flag only
    return;
  }
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                     "PrepareForShutdown", "/org/freedesktop/login1", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_shutdown_cb, nullptr, nullptr);
  spawn_gate::GATE.probe.store(&logind_probe);
  *slot = bus;
}

void on_two_frames_cb(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<GtkShell>> weak(static_cast<std::weak_ptr<GtkShell>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool drawn = value != nullptr;
  if (value) g_object_unref(value);
  g_clear_error(&error);
  if (auto shell = weak->lock()) shell->on_startup_drawn(drawn);
}

gboolean on_startup_deadline_cb(gpointer data) {
  static_cast<GtkShell*>(data)->log_startup(true);
  return G_SOURCE_REMOVE;
}

}  // namespace

namespace shell_parts {

void log(std::string line) { spawn_gate::log_line(line); }

std::string log_safe(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 160)) {
    if (c > 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > 160) out += "...";
  return out;
}

api::Result<> done(api::Result<std::monostate> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace shell_parts

GtkShell::GtkShell(api::Builder builder, const app_context::AppContext& context, const Options& options)
    : builder_(std::move(builder)),
      context_(context),
      options_(options),
      main_(std::make_shared<MainQueue>()),
      impl_(std::make_unique<Impl>()),
      startup_(options_.startup ? options_.startup
                                : std::make_shared<api::StartupSteps>(api::StartupSteps::process_start())) {}

GtkShell::~GtkShell() {
  release_states();  // a state's threads may still reach the shell while they end
}

template <class T>
api::Result<T> GtkShell::on_main(std::function<api::Result<T>()> fn) {
  if (is_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<api::Result<T>>>();
  auto future = promise->get_future();
  if (!main_->post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) {
    return std::unexpected("the shell is not running");
  }
  if (future.wait_for(api::kMainThreadWait) != std::future_status::ready) {
    return std::unexpected(fmt::format("the main thread did not answer within {} s", api::kMainThreadWait.count()));
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected("the shell is not running");
  }
}

// ---- api::App ------------------------------------------------------------------------

api::Result<> GtkShell::emit(std::string_view event, std::optional<std::string_view> payload) {
  std::string_view text = payload.value_or("null");
  if (auto ok = check_event(event, text); !ok) return ok;
  if (ended_.load(std::memory_order_acquire)) return std::unexpected("the shell is not running");
  if (events_.append(PendingEvent{std::nullopt, std::string(event), std::string(text)})) {
    std::weak_ptr<GtkShell> weak = weak_from_this();
    if (!main_->post([weak] {
          if (auto s = weak.lock()) s->drain_events();
        })) {
      return std::unexpected("the shell is not running");
    }
  }
  return {};
}

api::Result<> GtkShell::emit_to(std::string_view window, std::string_view event,
                                std::optional<std::string_view> payload) {
  std::string_view text = payload.value_or("null");
  if (auto ok = check_event(event, text); !ok) return ok;
  if (ended_.load(std::memory_order_acquire)) return std::unexpected("the shell is not running");
  if (events_.append(PendingEvent{std::string(window), std::string(event), std::string(text)})) {
    std::weak_ptr<GtkShell> weak = weak_from_this();
    if (!main_->post([weak] {
          if (auto s = weak.lock()) s->drain_events();
        })) {
      return std::unexpected("the shell is not running");
    }
  }
  return {};
}

void GtkShell::drain_events() {
  std::vector<PendingEvent> events = events_.take();
  if (events.empty()) return;
  for (auto& w : windows_) {
    if (w->destroyed) continue;
    for (auto& v : w->webviews) {
      if (!v->bridge) continue;
      auto names = listeners_.names(v->id);
      std::string script = delivery_script(events, names, w->label, v->label);
      if (script.empty()) continue;
      webkit_web_view_evaluate_javascript(v->view, script.data(), static_cast<gssize>(script.size()), kBridgeWorld,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }
}

api::Result<> GtkShell::run_on_main(std::function<void()> task) {
  if (!main_->post(std::move(task))) return std::unexpected("the run loop has ended");
  return {};
}

bool GtkShell::is_main_thread() const { return main_->on_main(); }

api::Result<> GtkShell::register_plugin(api::Plugin plugin) {
  if (!is_main_thread()) return std::unexpected("plug-ins are registered on the main thread");
  if (plugins_.contains(plugin.name)) return std::unexpected(fmt::format("plugin {} is already registered", plugin.name));
  if (plugin.setup) {
    if (auto ok = plugin.setup(*this); !ok) return ok;
  }
  std::string name = plugin.name;
  if (!plugins_.add(std::make_shared<const api::Plugin>(std::move(plugin)))) {
    return std::unexpected(fmt::format("plugin {} is already registered", name));
  }
  return {};
}

std::shared_ptr<api::Window> GtkShell::window(std::string_view label) {
  std::lock_guard lock(handles_mutex_);
  for (auto& [l, h] : handles_) {
    if (l == label) return h;
  }
  return nullptr;
}

std::vector<std::shared_ptr<api::Window>> GtkShell::windows() {
  std::lock_guard lock(handles_mutex_);
  std::vector<std::shared_ptr<api::Window>> out;
  for (auto& [l, h] : handles_) out.push_back(h);
  return out;
}

api::Result<> GtkShell::restore_state(std::string_view label, unsigned flags) {
  std::string l(label);
  std::weak_ptr<GtkShell> weak = weak_from_this();
  return done(on_main<std::monostate>([weak, l, flags]() -> api::Result<std::monostate> {
           auto s = weak.lock();
           if (!s) return std::unexpected("the shell is not running");
           WindowRec* w = s->find_window(l);
           if (!w) return std::unexpected(fmt::format("window {} is gone", l));
           auto it = s->states_.find(l);
           if (it == s->states_.end()) return std::monostate{};  // nothing saved yet
           s->apply_state(*w, it->second, flags);
           return std::monostate{};
         }));
}

boost::asio::io_context& GtkShell::runtime() { return impl_->io; }

void GtkShell::exit(int code) {
  std::weak_ptr<GtkShell> weak = weak_from_this();
  main_->post([weak, code] {
    if (auto s = weak.lock()) s->request_exit(code);
  });
}

void GtkShell::on_quit_asked(api::QuitSource source) {
  GtkWindow* main = nullptr;
  if (WindowRec* rec = find_window("main")) main = rec->window;
  const bool now = impl_->quit_hold.ask(*this, source, impl_->app, main, impl_->system_bus);
  // a logout goes on by the session manager's hand
  if (now && source == api::QuitSource::Ordinary) request_exit(0);
}

void GtkShell::answer_quit(bool quit) {
  std::weak_ptr<GtkShell> weak = weak_from_this();
  main_->post([weak, quit] {
    auto s = weak.lock();
    if (!s || !s->impl_->quit_hold.release(s->impl_->app)) return;
    if (quit) {
      s->request_exit(0);
      return;
    }
    // the user kept the session: children may start again
    if (spawn_gate::GATE.session_ending.exchange(false, std::memory_order_acq_rel))
      log("[vantory] INFO spawn_gate.session_resumed source=declined");
  });
}

void GtkShell::request_exit(int code) {
  if (exit_requested_.exchange(true)) return;
  exit_code_ = code;
  run_event(api::RunEvent::ExitRequested);
  g_application_quit(G_APPLICATION(impl_->app));
}

void GtkShell::run_event(api::RunEvent event) {
  for (const auto& p : plugins_.all()) {
    if (p->on_run_event) p->on_run_event(*this, event);
  }
}

// ---- the start-up's timing ----------------------------------------------------------------------

void GtkShell::on_mapped(WindowRec& rec) {
  if (rec.label != "main" || startup_->has("shown")) return;
  startup_->mark("shown");
  if (options_.startup_call.empty() && !rec.webviews.empty()) await_startup_draw(*rec.webviews.front());
}

void GtkShell::on_answered(const std::string& command, WebviewRec& rec) {
  if (startup_draw_asked_ || options_.startup_call.empty() || command != options_.startup_call) return;
  if (rec.window_label != "main" || rec.label != rec.window_label) return;
  startup_->mark("answered");
  await_startup_draw(rec);
}

void GtkShell::await_startup_draw(WebviewRec& rec) {
  if (startup_draw_asked_) return;
  startup_draw_asked_ = true;
  // The second animation frame from now comes after the frame that drew what
  // the page did with the answer: its redraw was asked for before this runs.
  static constexpr std::string_view kTwoFrames =
      "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
  webkit_web_view_call_async_javascript_function(rec.view, kTwoFrames.data(), static_cast<gssize>(kTwoFrames.size()),
                                                 nullptr, kBridgeWorld, nullptr, nullptr, on_two_frames_cb,
                                                 new std::weak_ptr<GtkShell>(weak_from_this()));
}

void GtkShell::on_startup_drawn(bool drawn) {
  if (drawn) startup_->mark("drawn");
  log_startup(false);
}

void GtkShell::log_startup(bool deadline) {
  if (!deadline && impl_->startup_deadline != 0) g_source_remove(impl_->startup_deadline);
  impl_->startup_deadline = 0;
  if (!startup_->take_log_turn()) return;
  std::string fields = startup_->fields();
  if (deadline) fields += " drawn=no";
  applog::stamped(applog::Level::info, "startup.timing", fields);
  // The start parsed the workspace, the login shell's output and the page's
  // first answers and freed most of it again; hand the free pages inside
  // malloc's arenas back to the system once, instead of keeping them all run.
  (void)malloc_trim(0);
}

// ---- the run loop ----------------------------------------------------------------------------------

void GtkShell::register_builtin() {
  auto report = [](const std::string& name, const api::Result<>& done) {
    if (!done) log(fmt::format("[vantory] ERROR shell.plugin-init-failed app={} err={}", name, done.error()));
  };
  for (api::Plugin& group : modules::builtin_groups()) {
    std::string name = group.name;
    report(name, register_plugin(std::move(group)));
  }
  report("event", register_plugin(event_group(*this, listeners_)));
  for (api::Plugin& plugin : builder_.plugins) {
    std::string name = plugin.name;
    report(name, register_plugin(std::move(plugin)));
  }
  builder_.plugins.clear();
  if (!plugins_.contains("window-state")) {
    api::Plugin state;
    state.name = "window-state";
    state.invoke = [](api::Invocation&) { return false; };
    report("window-state", register_plugin(std::move(state)));
  }
}

void GtkShell::on_activate() {
  if (activated_) return;  // a second activation must not build twice
  activated_ = true;
  g_application_hold(G_APPLICATION(impl_->app));  // until the windows exist
  build_menu();
  register_builtin();
  bool first = true;
  for (const auto& config : context_.config.windows) {
    if (!config.create) continue;
    create_window(config, first && config.label == "main");
    if (config.label == "main") first = false;
  }
  g_application_release(G_APPLICATION(impl_->app));
  startup_->mark("window");
  manage(startup_);
  impl_->startup_deadline = g_timeout_add_seconds(60, on_startup_deadline_cb, this);
  if (builder_.setup) builder_.setup(*this);
  startup_->mark("setup");
  run_event(api::RunEvent::Ready);
  log(fmt::format("[vantory] INFO shell.ready windows={}", windows_.size()));
}

int GtkShell::run() {
  // the runtime
  impl_->guard.emplace(impl_->io.get_executor());
  unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this, i] {
      std::string name = fmt::format("vantory-rt-{}", i);
      pthread_setname_np(pthread_self(), name.c_str());
      impl_->io.run();
    });
  }
  ipc_ = std::make_unique<IpcThread>([this](api::Invocation& call) { dispatch_call(call, builder_.invoke, plugins_); });

  if (auto dir = kit::config_dir(kit::AppHandle{context_.config.identifier})) {
    state_file_.emplace(*dir / "window-state.json");
    states_ = state_file_->load();
  }

  impl_->app = gtk_application_new(context_.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_object_set(impl_->app, "register-session", TRUE, nullptr);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(on_activate_cb), this);
  g_signal_connect(impl_->app, "window-removed", G_CALLBACK(on_window_removed_cb), this);
  g_signal_connect(impl_->app, "query-end", G_CALLBACK(on_query_end_cb), this);
  g_running_app.store(this, std::memory_order_release);
  gdk_event_handler_set(on_gdk_event_cb, nullptr, nullptr);

  // One page of our own, served from memory, with no history to go back in:
  // WebKit's caches for browsing are memory held for nothing. The pressure
  // limits make each process release its caches and collect early, before
  // it grows; none is ever killed for its size (no kill threshold).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kNetworkMemoryLimitMiB);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // before the network process starts
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
  impl_->web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(impl_->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  impl_->accelerated = has_render_node();
  webkit_web_context_register_uri_scheme(impl_->web, "vantory", on_scheme_cb, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vantory");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vantory");
  register_asset_scheme(impl_->web, asset_scope_);
  if (options_.automation) {
    if (test_build()) {
      webkit_web_context_set_automation_allowed(impl_->web, TRUE);
      g_signal_connect(impl_->web, "automation-started", G_CALLBACK(on_automation_started_cb), this);
    } else {
      log("[vantory] WARN shell.option-ignored option=automation reason=releaseBuild");
    }
  }
  if (options_.main_url && !test_build()) log("[vantory] WARN shell.option-ignored option=main_url reason=releaseBuild");

  impl_->sigterm = g_unix_signal_add(SIGTERM, on_signal_cb, this);
  impl_->sigint = g_unix_signal_add(SIGINT, on_signal_cb, this);
  impl_->cancel = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SYSTEM, impl_->cancel, on_system_bus_cb, &impl_->system_bus);

  startup_->mark("web_context");
  g_application_run(G_APPLICATION(impl_->app), 0, nullptr);

  ended_.store(true, std::memory_order_release);
  main_->close();
  for (auto& w : windows_) {
    if (!w->destroyed && keeps_state(w->label)) states_[w->label] = capture_state(*w);
  }
  save_states(true);
  run_event(api::RunEvent::Exit);
  if (!ipc_->stop(IpcThread::kStopWait)) {
    log("[vantory] WARN shell.ipc-stuck err=a page call did not end at exit");
    (void)ipc_.release();  // its thread may still reach it
  }
  subprocess::end_in_flight_groups();
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  teardown();
  release_states();  // a state's threads may still reach the shell while they end
  return exit_code_;
}

void GtkShell::teardown() {
  g_running_app.store(nullptr, std::memory_order_release);
  impl_->quit_hold.release(nullptr);  // the run has ended: GTK is out of the session
  if (impl_->startup_deadline) g_source_remove(impl_->startup_deadline);
  impl_->startup_deadline = 0;
  if (impl_->sigterm) g_source_remove(impl_->sigterm);
  if (impl_->sigint) g_source_remove(impl_->sigint);
  g_cancellable_cancel(impl_->cancel);
  for (auto& w : windows_) {
    if (!w->destroyed) gtk_widget_destroy(GTK_WIDGET(w->window));
    g_object_unref(w->window);
  }
  windows_.clear();
  if (impl_->menu) g_object_unref(impl_->menu);
  if (impl_->system_bus) g_object_unref(impl_->system_bus);
  g_object_unref(impl_->cancel);
  g_object_unref(impl_->web);
  g_object_unref(impl_->app);
  // pending main-thread tasks (answers to pages that are gone) are released here, on the main thread
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// ---- entry -----------------------------------------------------------------------------------------

api::Result<api::NativeWebview> add_webview(api::App& app, std::string_view window, const WebviewOptions& options) {
  auto* shell = dynamic_cast<GtkShell*>(&app);
  if (!shell) return std::unexpected("not the GTK shell");
  return shell->add_webview(window, options);
}

api::Result<> load_url(api::App& app, std::string_view webview, std::string_view url) {
  auto* shell = dynamic_cast<GtkShell*>(&app);
  if (!shell) return std::unexpected("not the GTK shell");
  return shell->load_url(webview, url);
}

int run(api::Builder builder, const app_context::AppContext& context, const Options& options) {
  const bool inited = gtk_init_check(nullptr, nullptr);
  if (options.startup) options.startup->mark("gtk");
  if (!inited) {
    log("[vantory] ERROR shell.no-display err=cannot open the display (DISPLAY or WAYLAND_DISPLAY); the engine runs "
        "alone as `corrald`");
    return 1;
  }
  auto shell = std::make_shared<GtkShell>(std::move(builder), context, options);
  int code = shell->run();
  // The shell has let go of its states; it stays for the rest of the process.
  // Threads the exit does not join (a blocking-pool job of a page call, an
  // engine supervisor, a host's sweep) may still hold the application: they
  // are answered "the shell is not running", never reach a freed one.
  static auto& kept = *new std::vector<std::shared_ptr<GtkShell>>;
  static auto& kept_mutex = *new std::mutex;
  {
    std::lock_guard lock(kept_mutex);
    kept.push_back(std::move(shell));
  }
  return code;
}

void keep_gl_out_of_process(const Options& options) {
  if (has_render_node() || (options.automation && options.automation_composited && test_build())) return;
  const char* named = g_getenv(kEglVendorFiles);
  const std::optional<std::string> kept = named ? std::optional<std::string>(named) : std::nullopt;
  // a file that names no vendor: libglvnd finds none and every EGL call
  // here fails at once (WebKit then has no EGL display in this process)
  g_setenv(kEglVendorFiles, "/dev/null", TRUE);
  (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (kept) g_setenv(kEglVendorFiles, kept->c_str(), TRUE);
  else g_unsetenv(kEglVendorFiles);
}

}  // namespace platform
