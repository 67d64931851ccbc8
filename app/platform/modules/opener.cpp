// open_url: the URL must match the opener's global scope, and is handed to its
// default handler through GIO, which starts it. reveal_item_in_dir (and the
// shell's reveal_item): the item is shown in its folder by the file manager's
// ShowItems over the session bus, else its parent folder is opened with the
// inode/directory handler; a folder asked to be opened goes to that handler
// at once. The item itself is never opened or run.
#include "app/platform/modules/opener.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "app/context/authority.hpp"
#include "app/context/context.hpp"
#include "app/platform/modules/args.hpp"
#include "app/platform/modules/modules.hpp"
#include "app/platform/modules/on_main.hpp"
#include "kit/spawn_gate.hpp"

namespace platform::modules {

namespace {

// Each entry is a JSON text such as {"url": "mailto:*"}. One that does not parse, is not an
// object, has no string url or does not compile as a glob is left out, and the remaining entries
// still count.
std::vector<app_context::Glob> url_patterns(const std::vector<std::string>& entries) {
  std::vector<app_context::Glob> out;
  for (const std::string& entry : entries) {
    std::error_code ec;
    boost::json::value value = boost::json::parse(entry, ec);
    if (ec || !value.is_object()) continue;
    const boost::json::value* url = value.as_object().if_contains("url");
    if (url == nullptr || !url->is_string()) continue;
    auto glob = app_context::Glob::compile(std::string_view(url->as_string()));
    if (glob) out.push_back(std::move(*glob));
  }
  return out;
}

}  // namespace

// A null scope leaves both lists empty, and allows then answers false for every URL.
UrlScope UrlScope::from(const app_context::Scope* scope) {
  UrlScope out;
  if (scope != nullptr) {
    out.allow_ = url_patterns(scope->allow);
    out.deny_ = url_patterns(scope->deny);
  }
  return out;
}

bool UrlScope::allows(std::string_view url) const {
  // The deny list is read first, so a URL that matches both lists is refused. One that matches
  // neither is refused too.
  for (const auto& glob : deny_) {
    if (glob.matches(url)) return false;
  }
  for (const auto& glob : allow_) {
    if (glob.matches(url)) return true;
  }
  return false;
}

api::Result<> check_open_url(const UrlScope& scope, std::string_view url) {
  if (!scope.allows(url)) return std::unexpected(fmt::format("Not allowed to open url {}", url));
  return {};
}

// Gives the path in the form the functions below rely on: absolute, normalized, without a trailing
// slash except for the root itself, and existing at the time of the check. The error texts quote
// the path as the caller wrote it.
api::Result<std::string> reveal_target(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(fmt::format("path {} is not absolute", path));
  // c_str() ends at the first NUL, so lstat would otherwise check a shorter path than the one held
  // in the string.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(fmt::format("path {} is not valid", path));
  // Works on the text alone and follows no links: /tmp/a/../b/ becomes /tmp/b/, and the loop below
  // then strips the slash to give /tmp/b. The size check there keeps "/" from becoming empty.
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link whose target is missing still counts as an
  // item that can be shown in its folder.
  if (::lstat(normal.c_str(), &st) != 0) return std::unexpected(fmt::format("path {} does not exist", path));
  return normal;
}

namespace {

// Limits the wait for the ShowItems reply, in milliseconds; running out of it is handled like any
// other failed call, by opening the folder.
constexpr int kShowItemsTimeoutMs = 5000;

// Both branches return a reference that the caller owns and must drop with g_object_unref.
GAppLaunchContext* launch_context() {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr) return G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  return g_app_launch_context_new();
}

// Takes over the error: the text is copied out before the error is freed, and the caller's own
// pointer must not be used afterwards. Null is accepted and gives "unknown error".
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Lives on the heap because the launch finishes after open_url_on_main has returned; the callback
// frees it.
struct OpenCall {
  api::Resolver resolver;
  std::string url;
};

void open_url_on_main(api::Resolver& resolver, const std::string& url) {
  auto* call = new OpenCall{std::move(resolver), url};
  GAppLaunchContext* context = launch_context();
  g_app_info_launch_default_for_uri_async(
      url.c_str(), context, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes ownership back from the user data pointer, so the call is freed on both the
        // success and the failure path.
        std::unique_ptr<OpenCall> call(static_cast<OpenCall*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          call->resolver.null();
        } else {
          call->resolver.error(fmt::format("failed to open url {}: {}", call->url, take_message(error)));
        }
      },
      call);
  // Only this function's reference is dropped; GIO holds its own for as long as the launch needs
  // the context.
  g_object_unref(context);
}

// One reveal or open request on its way through the asynchronous steps. It has a single owner at a
// time: release() hands it to GIO as user data and the callback wraps it again. Every path ends
// either in one call of done or in passing the request on to the next step.
struct RevealCall {
  RevealDone done;
  std::string path;    // the item
  std::string folder;  // the folder opened when no file manager shows the item
  const char* verb = "show";  // what a failure says was not done
};

// Launches `handler` (whose reference it takes) on the local file or folder
// `file`; `call->done` hears the outcome, a failure as "failed to <verb>
// <path>: …".
void launch_on(GAppInfo* handler, const std::string& file, std::unique_ptr<RevealCall> call) {
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    g_object_unref(handler);
    call->done(std::unexpected(fmt::format("path {} is not valid", call->path)));
    return;
  }
  // A one-node list on the stack, so only the URI string needs freeing at the end.
  GList uris{uri, nullptr, nullptr};
  GAppLaunchContext* context = launch_context();
  g_app_info_launch_uris_async(
      handler, &uris, context, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_uris_finish(G_APP_INFO(source), result, &error)) {
          call->done({});
        } else {
          call->done(std::unexpected(fmt::format("failed to {} {}: {}", call->verb, call->path, take_message(error))));
        }
      },
      call.release());
  g_object_unref(context);
  g_object_unref(handler);
  g_free(uri);
}

// Opens the item's folder with the inode/directory handler: a handler for
// the folder's URI, not for the item, so the item itself is never opened.
void open_folder(std::unique_ptr<RevealCall> call) {
  // FALSE also admits handlers that take paths but not URIs. The reference returned here is passed
  // on to launch_on, which drops it.
  GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (handler == nullptr) {
    call->done(std::unexpected(fmt::format("no file manager is available to show {}", call->path)));
    return;
  }
  // Copied before the call below because the order in which arguments are evaluated is not fixed:
  // call->folder could otherwise be read after call has been moved from.
  const std::string folder = call->folder;
  launch_on(handler, folder, std::move(call));
}

// Asks the file manager on the bus to select the item. A path that makes no URI, a missing
// service, an error reply and a timeout all lead to open_folder, so done hears of a failure only
// when that fails as well.
void show_items(GDBusConnection* bus, std::unique_ptr<RevealCall> call) {
  gchar* uri = g_filename_to_uri(call->path.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    open_folder(std::move(call));
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  // The builder has already copied the string. The builder itself is used up by g_variant_new
  // below, and the floating variant made there is taken over by the D-Bus call, so neither is
  // freed here.
  g_free(uri);
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          g_variant_unref(reply);
          call->done({});
          return;
        }
        // The bus error is dropped, not reported, because the request goes on with the folder.
        g_clear_error(&error);
        open_folder(std::move(call));
      },
      call.release());
}

void reveal_on_main(std::string path, api::RevealKind kind, RevealDone done) {
  auto call = std::make_unique<RevealCall>();
  call->done = std::move(done);
  if (kind == api::RevealKind::OpenFolder) {
    // Here the folder to open is the item itself. The copy has to come before path is moved on the
    // next line.
    call->folder = path;
    call->path = std::move(path);
    open_folder(std::move(call));
    return;
  }
  // Also read before path is moved: /tmp/b.txt gives /tmp, and both /b.txt and / give /.
  call->folder = std::filesystem::path(path).parent_path().string();
  if (call->folder.empty()) call->folder = "/";
  call->path = std::move(path);
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
          g_clear_error(&error);
          open_folder(std::move(call));
          return;
        }
        show_items(bus, std::move(call));
        // Drops the reference from g_bus_get_finish; the pending ShowItems call keeps the
        // connection alive until its callback has run.
        g_object_unref(bus);
      },
      call.release());
}

// Asked before a request is queued for the main thread, so that once the gate is closed a new
// request is answered with an error at once.
api::Result<> gate_open() {
  if (spawn_gate::GATE.closed()) return std::unexpected(std::string("nothing is opened while the session ends"));
  return {};
}

// Shared by the plugin's setup and invoke lambdas. setup must have run before invoke, which
// dereferences app; the pointer is not owned, so the App has to outlive the plugin's calls.
struct OpenerState {
  api::App* app = nullptr;
  UrlScope scope;
};

}  // namespace

// Reports in two ways: what is found wrong before queuing is returned and done is not called for
// it, while the outcome of a started request reaches done later, on the main thread. A caller has
// to handle both.
api::Result<> reveal_in_file_manager(api::App& app, std::string_view path, api::RevealKind kind, RevealDone done) {
  auto target = reveal_target(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (kind == api::RevealKind::OpenFolder) {
    struct stat st{};
    // stat follows links, unlike the lstat in reveal_target, so a link to a folder is accepted as
    // a folder.
    if (::stat(target->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(fmt::format("path {} is not a folder", path));
    }
  }
  if (auto ok = gate_open(); !ok) return ok;
  // mutable lets the task move its captured path and callback onward, which fits a task that runs
  // once.
  return app.run_on_main([target = std::move(*target), kind, done = std::move(done)]() mutable {
    reveal_on_main(std::move(target), kind, std::move(done));
  });
}

api::Result<> open_with_default_application(api::App& app, std::string_view path, RevealDone done) {
  auto target = reveal_target(path);
  if (!target) return std::unexpected(std::move(target.error()));
  struct stat st{};
  // Following the link matters here as well: a link to a folder is refused, and so is a link with
  // a missing target, although reveal_target lets it pass.
  if (::stat(target->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("path {} is not a file", path));
  }
  if (auto ok = gate_open(); !ok) return ok;
  return app.run_on_main([target = std::move(*target), done = std::move(done)]() mutable {
    const std::string name = std::filesystem::path(target).filename().string();
    gboolean uncertain = FALSE;
    // The guess uses the file name alone, as no data is passed: notes.txt gives text/plain,
    // whatever the file contains.
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    GAppInfo* handler = type != nullptr ? g_app_info_get_default_for_type(type, FALSE) : nullptr;
    // Copied before type is freed, since the message below still needs it.
    const std::string kind = type != nullptr ? type : "";
    g_free(type);
    if (handler == nullptr) {
      done(std::unexpected(fmt::format("no application opens {} ({})", target, kind)));
      return;
    }
    auto call = std::make_unique<RevealCall>();
    call->done = std::move(done);
    // folder stays empty because launch_on works from its file argument and reads only done, path
    // and verb from the call.
    call->path = target;
    call->verb = "open";
    launch_on(handler, target, std::move(call));
  });
}

api::Plugin opener() {
  auto state = std::make_shared<OpenerState>();
  api::Plugin plugin;
  plugin.name = "opener";
  plugin.setup = [state](api::App& app) -> api::Result<> {
    state->app = &app;
    state->scope = UrlScope::from(app.context().authority.global_scope("opener"));
    return {};
  };
  plugin.invoke = [state](api::Invocation& inv) {
    // False says that the command does not belong to this module; from here on each path answers
    // the call itself.
    if (inv.command != "open_url" && inv.command != "reveal_item_in_dir") return false;
    auto args = Args::parse(inv);
    if (!args) return refused(inv, args.error());
    if (inv.command == "open_url") {
      auto url = args->string("url");
      if (!url) return refused(inv, url.error());
      // Scope and gate are both checked before the resolver is moved away, because refused still
      // needs it inside inv.
      if (auto ok = check_open_url(state->scope, *url); !ok) return refused(inv, ok.error());
      if (auto ok = gate_open(); !ok) return refused(inv, ok.error());
      // The URL is captured by value, as args is gone by the time the main thread runs the task.
      on_main(*state->app, std::move(inv.resolver), [url = *url](api::Resolver& r) { open_url_on_main(r, url); });
      return true;
    }
    auto path = args->string("path");
    if (!path) return refused(inv, path.error());
    // Shared because either the callback or the failure branch below may have to answer, and
    // moving the resolver into the callback would leave the latter without one.
    auto resolver = std::make_shared<api::Resolver>(std::move(inv.resolver));
    auto started =
        reveal_in_file_manager(*state->app, *path, api::RevealKind::SelectItem, [resolver](api::Result<> shown) {
          if (shown) {
            resolver->null();
          } else {
            resolver->error(std::move(shown.error()));
          }
        });
    // A request that did not start never calls the callback, so the answer has to come from here.
    if (!started) resolver->error(std::move(started.error()));
    return true;
  };
  return plugin;
}

}  // namespace platform::modules
